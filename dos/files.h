// DOS file services on POSIX: handles with a position of their own, read and
// write at that position (one pread/pwrite each, never a seek call), a 0-byte
// write that truncates, commit, duplicate, delete, and exclusive byte-range
// region locks that never wait.
//
// Names are DOS names: "\" or "/" separate directories, a leading drive letter
// is looked up in the drive table, and each component is matched exactly
// first, then case-insensitively (see dos/names.h). Every service resolves its
// name through that one step.
//
// Every service returns kOk or a DOS error number (dos/errors.h). Nothing here
// writes to the console or ends the program.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dos/errors.h"

namespace dos {

using Handle = int16_t;  // DOS file handle; -1 = not open
inline constexpr Handle kNoHandle = -1;

enum class Access : uint8_t { kRead = 0, kWrite = 1, kReadWrite = 2 };
// Linux enforces no sharing modes; the mode is recorded per handle.
enum class Sharing : uint8_t { kCompatibility = 0x00, kDenyNone = 0x40 };

// Creates (or truncates) a file with normal attributes, open for reading and
// writing, position 0.
DosError CreateFile(std::string_view name, Handle& out);
// As CreateFile, but a symbolic link as the last component of the name is
// never followed: a link there (found under the exact name or in another
// case, pointing at a file, a directory or nothing) fails with kAccessDenied
// and `symbolicLink` set, and nothing is created, truncated or written. For
// files written into a directory that others may write to (the exchange
// files of the current directory), where a planted link would otherwise make
// the program create or overwrite the link's target. Any other failure is
// CreateFile's, with `symbolicLink` false.
DosError CreateFileNoFollow(std::string_view name, Handle& out, bool& symbolicLink);
// As CreateFileNoFollow (made when missing, with the same permissions; a
// symbolic link refused the same way; every failure the same), but an
// existing file is not truncated: it keeps its bytes until the caller has
// written over them from position 0 and cut the file at the end of what it
// wrote (a 0-byte WriteFile). For files rewritten whole on every run (the
// exchange files): a truncation to nothing makes the file system free the
// file's blocks and then write the file out at its close, which costs more
// than all the rest of writing it.
DosError OpenForRewriteNoFollow(std::string_view name, Handle& out, bool& symbolicLink);
// Creates a new file only when no file of the name exists (in any case):
// kFileExists otherwise, and nothing is touched. As DOS "create new file",
// it lets one of several programs claim the making of a file.
DosError CreateNewFile(std::string_view name, Handle& out);
// Opens an existing file with the given access and sharing mode, position 0.
DosError OpenFile(std::string_view name, Access access, Sharing sharing, Handle& out);
// As OpenFile with read access, but the description is opened for reading
// only even where the file permits writing (OpenFile asks for a writable one
// so that its locks can be write locks): for a program that must not hold
// any file open for writing, such as a sysop's look at a running host. Its
// region locks are read locks.
DosError OpenFileReadOnly(std::string_view name, Sharing sharing, Handle& out);
DosError CloseFile(Handle h);
DosError DeleteFile(std::string_view name);
bool FileExists(std::string_view name);

// Reads up to `count` bytes at the handle's position into `buf`; `done` is the
// number read (short at end of file). The position advances by `done`.
DosError ReadFile(Handle h, void* buf, uint32_t count, uint32_t& done);
// Writes `count` bytes at the handle's position. A count of 0 truncates the
// file at the position. The position advances by `done`.
DosError WriteFile(Handle h, const void* buf, uint32_t count, uint32_t& done);

enum class Whence : uint8_t { kStart = 0, kCurrent = 1, kEnd = 2 };
// Moves the handle's position (costs no system call except from the end, which
// measures the file). `pos` receives the new position.
DosError SeekFile(Handle h, int64_t offset, Whence whence, uint32_t& pos);
// Current position of the handle.
DosError FilePosition(Handle h, uint32_t& pos);
// File size; the position is left at the end, as DOS function 42h method 2.
DosError FileSize(Handle h, uint32_t& size);
// A second handle to the same open file (sharing its locks and position
// semantics of DOS: the new handle starts at the old one's position).
DosError DuplicateHandle(Handle h, Handle& out);
// Makes written data safe on disk (fsync).
DosError CommitFileData(Handle h);

// Exclusive byte-range locks through Linux open-file-description locks: they
// conflict between two handles of one process, survive the close of another
// handle of the same file, and conflict with classic fcntl locks of other
// programs. Conflict: kLockViolation at once, never a wait. A handle opened
// read-only can take them too (the layer keeps a writable description for
// locking where the file permits it).
DosError LockRegion(Handle h, uint32_t offset, uint32_t length);
DosError UnlockRegion(Handle h, uint32_t offset, uint32_t length);

// Who holds a lock over a byte range of a file, found without taking,
// changing or waiting for any lock (F_OFD_GETLK through a description of the
// query's own, opened read-only). The first lock found that overlaps the
// range is described; locks of this process's other descriptions count as
// another program's, as they do for LockRegion.
struct LockRange {
  uint32_t offset = 0;
  uint32_t length = 0;  // 0 covers nothing: never held
};
struct LockHolder {
  bool held = false;
  uint64_t offset = 0;  // the lock found: its first byte
  uint64_t length = 0;  // and its length; 0 = to the end of all offsets
  // The holder's process for a classic (process-owned) lock; -1 for an
  // open-file-description lock, whose process the system does not tell.
  int32_t pid = -1;
  bool exclusive = false;  // a write lock; false for a read lock
};
// Opens the existing file `name` (resolved as OpenFile resolves it) for
// reading only, asks about each of `ranges` in turn into the element of
// `holders` of the same index, and closes it again. The close cannot drop a
// lock of this program: the layer takes only open-file-description locks,
// which belong to their own descriptions. kOk, or the DOS error of the open
// or of the first query that failed (the holders from there on are left as
// they were). REQUIRES: holders.size() >= ranges.size().
DosError QueryRegionLocks(std::string_view name, std::span<const LockRange> ranges,
                          std::span<LockHolder> holders);

// What the handle was opened with (for tests and assertions).
struct HandleInfo {
  bool open = false;
  Access access = Access::kRead;
  Sharing sharing = Sharing::kCompatibility;
  std::string path;  // resolved Linux path
  // Region locks of this handle are exclusive (write) locks; false only for a
  // read-only handle of a file that cannot be opened for writing, whose locks
  // are read locks (see files.cc).
  bool exclusiveLocks = false;
};
HandleInfo DescribeHandle(Handle h);

// DOS version as (major, minor); 3.30 or later means commit is available.
// Reports 6.22 (the test seam can set another).
struct DosVersion {
  uint8_t major;
  uint8_t minor;
};
DosVersion GetDosVersion();

}  // namespace dos
