// File sets of the engine: how the three names of a set are built, the file
// layer through which the engine does all of its DOS file work, and the public
// operations that create, open and close a set.
//
// A set is a data file (".DAT", fixed-length records, record 0 the header), an
// index file (".IX", every B-tree index of the set, see isam/pages.h) and a DIA
// file (".DIA", node-slot area of a shared set and update journal of a
// journaled set, see isam/journal.h).
//
// Data-file header (21 bytes at offset 0 of record 0; the rest of record 0 is
// written as zeros at creation and never interpreted):
//   0  4  free head (-1 = empty chain)      12 4  record length R (>= 21)
//   4  4  free count                        16 4  key count n (low byte read)
//   8  4  high-water (0 in a new file)      20 1  update flag
//
// File layer. Each step records its outcome in the engine status: a failing
// DOS call is first checked for the critical error drive not ready (10110),
// then mapped with the table of its service (create 3 -> 9900, 4 -> 9901;
// open 2, 3 -> 9903, 4 -> 9901, 12 -> 9908; delete 2, 3 -> 9903; create,
// open, delete 5 (access denied) -> 9905; close, position, read, write 6 ->
// 9904; anything else 10140). A failure is
// recorded only where none stands yet (or where the standing one has code 0,
// as after a rejected duplicate key), so the first failure's code survives.
// The positioned writes (WriteAt, WriteZerosAt, TruncateAt) are skipped while
// a failure stands; they still set the position. Nothing here allocates.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "dos/errors.h"
#include "isam/engine.h"

namespace isam {

// ---- Names ---------------------------------------------------------------

inline constexpr int kMaxNameLength = 192;     // the name given by the caller
inline constexpr int kMaxFileNameLength = 64;  // each built file name

struct FileNames {
  std::array<char, kMaxFileNameLength + 1> data{};  // zero-terminated
  std::array<char, kMaxFileNameLength + 1> index{};
  std::array<char, kMaxFileNameLength + 1> dia{};
};

// Spaces removed; "DATA;INDEX" splits the base names (a second ";" ends the
// index part); the extension of each base name is replaced (a "." followed
// by a directory separator is no extension); each name is cut to 64
// characters. A name longer than 192 characters is cut to 192 first.
// False when a name was cut (the caller's name does not name this set).
bool BuildFileNames(std::string_view name, FileNames& out);

// ---- File layer ----------------------------------------------------------

enum class DosService : uint8_t { kCreate, kOpen, kClose, kDelete, kPosition, kRead, kWrite };

// The engine code for DOS error `e` of `service` (drive not ready first).
uint16_t MapDosError(DosService service, dos::DosError e);
// Records `e` (kOk: nothing) in the status; true when e is kOk.
bool CheckDos(DosService service, dos::DosError e);
// Records `code` unless a failure with a non-zero code already stands.
void RecordFailure(uint16_t code);

// Why the last operation refused a set, for the caller's message (each
// public operation clears it): 10010 when the data file's update flag is set
// (an unjournaled change of the set was left half made; `name` is its data
// file), 9905 when a file was refused access (`name` is that file). Code 0
// when the last operation failed for another reason, or did not fail.
struct SetRefusal {
  uint16_t code = 0;
  std::array<char, kMaxFileNameLength + 1> name{};  // zero-terminated
};
SetRefusal LastRefusal();
// Records the refusal (engine-internal).
void NoteRefusal(uint16_t code, const char* name);

// Creates (or truncates) f.name, open read-write. On failure f stays closed.
void FileCreate(FileRef& f);
// Creates the file only if no file of that name exists (DOS "create new
// file"). False with the status untouched when one exists already.
bool FileCreateNew(FileRef& f);
// Opens f.name: read-only or read-write; sharing mode deny-none when shared,
// else compatibility. On failure f stays closed.
void FileOpen(FileRef& f, bool shared, bool readOnly);
// Closes f if it is open (a second close does nothing); handle set to -1.
void FileClose(FileRef& f);
void FileDelete(const char* name);
// Moves the handle's position (no system call).
void FileSeek(FileRef& f, uint32_t offset);
// The file size; the position is left at the end. 0 on failure.
uint32_t FileSizeOf(FileRef& f);
// At the handle's position: fewer bytes than asked is 10070 / 10075. A write
// of 0 bytes cuts the file at the position. These run whatever the status.
void ReadExact(FileRef& f, void* buffer, uint32_t count);
void WriteExact(FileRef& f, const void* buffer, uint32_t count);
// Positioned forms, in pieces of at most 65520 bytes (one call for anything
// up to that, so a page is one read or one write).
void ReadAt(FileRef& f, uint32_t offset, void* buffer, uint32_t count);
void WriteAt(FileRef& f, uint32_t offset, const void* buffer, uint32_t count);
void WriteZerosAt(FileRef& f, uint32_t offset, uint32_t count);
// Cuts the file at `offset` (a 0-byte write there); the position is `offset`.
void TruncateAt(FileRef& f, uint32_t offset);

// Makes the file's written data safe on disk: commit (DOS 3.30 and later);
// else, or when the commit fails, duplicate the handle and close the
// duplicate; when no handle can be duplicated, a shared file fails with 10150
// and any other is closed and opened again (read-write, compatibility mode,
// position 0). Runs whatever the status (it records its own failures).
void CommitFile(FileRef& f, bool shared);

// ---- File sets -----------------------------------------------------------

// Key k of a new set is element k - 1: key length 1..30 and duplicates.
struct KeyDescriptor {
  uint8_t keyLength = 0;
  bool duplicates = false;
};
using KeyDescriptors = std::array<KeyDescriptor, kMaxKeys>;

// Public operations (status in Status()).
// Creates a new, empty, closed set (no DIA file). Every check (R >= 21,
// n <= 10, key lengths 1..30) is made before any file is touched.
void CreateIsamFile(std::string_view name, int32_t recordLength, uint16_t keyCount,
                    const KeyDescriptors& keys);
// On success `handle` refers to the open set; on failure it is unchanged.
// A shared set gets a LockState and its DIA file's node-slot area
// (isam/locking.h); on a network its opener holds the DIA gate throughout
// (10355 when another program holds it).
void OpenIsamFile(IsamFile*& handle, std::string_view name, bool readOnly, bool noLocking,
                  bool journaled, bool shared);
// On success, and whenever the set got closed, `handle` becomes nullptr.
void CloseIsamFile(IsamFile*& handle);
void CloseAllIsamFiles();

// True when `f` is in the open-file list (compares pointers only).
bool IsOpenSet(const IsamFile* f);

}  // namespace isam
