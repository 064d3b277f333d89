// The file layer: every DOS file call of the engine goes through these
// functions, which turn its outcome into the engine status.
//
// Each step records its outcome in the engine status: a failing DOS call is
// first checked for the critical error drive not ready (10110), then mapped
// with the table of its service (create 3 -> 9900, 4 -> 9901; open 2, 3 ->
// 9903, 4 -> 9901, 12 -> 9908; delete 2, 3 -> 9903; create, open, delete 5
// (access denied) -> 9905; close, position, read, write 6 -> 9904; anything
// else 10140). A failure is recorded only where none stands yet (or where
// the standing one has code 0, as after a rejected duplicate key), so the
// first failure's code survives (RecordFailure, isam/engine.h). The
// positioned writes (WriteAt, WriteZerosAt, TruncateAt) are skipped while a
// failure stands; they still set the position. Every write that puts bytes
// into a file (or cuts one) is noted in the engine's record of what the
// running operation wrote (Engine::setWritten). Nothing here allocates.
#pragma once

#include <cstdint>

#include "dos/errors.h"
#include "isam/engine.h"

namespace isam {

enum class DosService : uint8_t { kCreate, kOpen, kClose, kDelete, kPosition, kRead, kWrite };

// The engine code for DOS error `e` of `service` (drive not ready first).
uint16_t MapDosError(DosService service, dos::DosError e);
// Records `e` (kOk: nothing) in the status; true when e is kOk.
bool CheckDos(DosService service, dos::DosError e);

// Records why the running operation refused a set, for LastRefusal
// (isam/isam.h): the code and the file it names.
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
// Reads at most `count` bytes at `offset` with one read (count is at most
// 65520) and returns how many there were: fewer at the end of the file is no
// failure. A DOS error records its code and returns 0.
uint32_t ReadUpTo(FileRef& f, uint32_t offset, void* buffer, uint32_t count);
void WriteAt(FileRef& f, uint32_t offset, const void* buffer, uint32_t count);
void WriteZerosAt(FileRef& f, uint32_t offset, uint32_t count);
// Cuts the file at `offset` (a 0-byte write there); the position is `offset`.
void TruncateAt(FileRef& f, uint32_t offset);

// Makes the file's written data safe on disk: commit (DOS 3.30 and later);
// else, or when the commit fails, duplicate the handle and close the
// duplicate; when no handle can be duplicated, a shared file fails with 10150
// and any other is closed and opened again (read-write, compatibility mode,
// position 0). Runs whatever the status (it records its own failures).
// Success clears f.uncommitted.
void CommitFile(FileRef& f, bool shared);
// CommitFile, only when something was written to f since its last commit
// (f.uncommitted): a commit with nothing new to make safe is a disk flush
// for nothing. Every commit the engine's operations make goes through here.
void CommitWrites(FileRef& f, bool shared);

}  // namespace isam
