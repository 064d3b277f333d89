// The file primitives on Windows (dos/internal.h) under the file services
// of dos/files.cc, and the services that are Windows's own (DeleteFile,
// FileExists, QueryRegionLocks).
//
// Every open shares reading, writing and deleting with every other open
// (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE): other nodes and
// programs work on the same files at once, and what keeps them apart is
// region locks, as on DOS with SHARE. Reads and writes are one ReadFile or
// WriteFile at the offset given in an OVERLAPPED (the handle is synchronous,
// so the call completes before it returns), one call per request as pread
// and pwrite on Linux. Commit is FlushFileBuffers; a cut is
// SetFileInformationByHandle (FileEndOfFileInfo). Every failure goes through
// the Windows error table (dos/win32/errors.cc).
//
// Region locks are LockFileEx with LOCKFILE_EXCLUSIVE_LOCK |
// LOCKFILE_FAIL_IMMEDIATELY (never waiting) and UnlockFileEx. They belong to
// the handle: two handles of this process exclude each other, closing a
// handle releases its locks and only its locks. Windows locks are mandatory:
// a read or write through any other handle into a range locked by someone
// else fails with ERROR_LOCK_VIOLATION (DOS error 33), as on DOS. A read-only
// handle takes exclusive locks too. DuplicateHandle makes a second Windows
// handle of the same file object, which shares its locks, as DOS duplicates
// share them. An unlock of a range this handle does not hold locked
// succeeds, as it does on Linux (the engine never relies on either answer).
//
// Names are native Windows paths (dos/win32/names.cc).
#include "dos/files.h"

#include "dos/counters.h"
#include "dos/internal.h"
#include "dos/names.h"
#include "dos/win32/win32.h"

namespace dos {

namespace {

using internal::NativeFile;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE Win(NativeFile file) {
  return reinterpret_cast<HANDLE>(file);
}

NativeFile Native(HANDLE file) {
  return reinterpret_cast<NativeFile>(file);
}

DWORD DesiredAccess(Access access) {
  switch (access) {
    case Access::kRead:
      return GENERIC_READ;
    case Access::kWrite:
      return GENERIC_WRITE;
    case Access::kReadWrite:
      break;
  }
  return GENERIC_READ | GENERIC_WRITE;
}

HANDLE OpenPath(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(win32::Widen(path).c_str(), access, kShareAll, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

bool Cut(HANDLE file, uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// The path a file is made at: the name itself, one call to make it (a
// missing directory is ERROR_PATH_NOT_FOUND from the create); a name that
// ends in a separator names a directory and is no file.
DosError NameToCreate(std::string_view name, std::string& path) {
  if (DosError e = TranslateName(name, path)) return e;
  if (path.back() == '\\' || path.back() == '/') return kPathNotFound;
  return kOk;
}

bool IsLink(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
}

}  // namespace

namespace internal {

// With followLink false the last component is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT), and a symbolic link found there is closed
// again before anything is cut or written. With truncate false an existing
// file keeps its bytes: the caller writes over it and cuts it at the end.
DosError CreateNative(std::string_view name, CreateOptions options, NativeFile& file,
                      std::string& path, bool& symbolicLink) {
  if (DosError e = NameToCreate(name, path)) return e;
  ++Counters().creates;
  HANDLE made = OpenPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                         options.followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  if (made == INVALID_HANDLE_VALUE) return win32::LastError();
  if (!options.followLink && IsLink(made)) {
    CloseHandle(made);
    symbolicLink = true;
    return kAccessDenied;
  }
  if (options.truncate) {
#ifdef DOS_FAULT_SEAM
    if (seam::Tracking()) seam::BeforeWrite(Native(made), path, 0, 0, true);
#endif
    if (!Cut(made, 0)) {
      DosError cut = win32::LastError(IoContext::kWrite);
      CloseHandle(made);
      return cut;
    }
  }
  file = Native(made);
  return kOk;
}

DosError CreateNewNative(std::string_view name, NativeFile& file, std::string& path) {
  if (DosError e = NameToCreate(name, path)) return e;
  ++Counters().creates;
  HANDLE made = OpenPath(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (made == INVALID_HANDLE_VALUE) return win32::LastError();
#ifdef DOS_FAULT_SEAM
  if (seam::Tracking()) seam::BeforeWrite(Native(made), path, 0, 0, true);
#endif
  file = Native(made);
  return kOk;
}

// A read-only handle and OpenFileReadOnly's are the same on Windows: its
// locks are exclusive all the same.
DosError OpenNative(std::string_view name, Access access, bool /*readOnly*/, NativeFile& file,
                    std::string& path, bool& exclusiveLocks) {
  DosError e = TranslateName(name, path);
  if (e != kOk) return e;
  ++Counters().opens;
  HANDLE opened = OpenPath(path, DesiredAccess(access), OPEN_EXISTING);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return win32::FromWindowsError(error);
    }
    // Which of the two: the file or a directory of its path.
    e = SearchName(name, NameUse::kExisting, path);
    return e != kOk ? e : win32::FromWindowsError(error);
  }
  file = Native(opened);
  exclusiveLocks = true;  // LockFileEx takes exclusive locks through any handle
  return kOk;
}

DosError ReadAt(NativeFile file, void* buf, uint32_t count, uint32_t offset, uint32_t& done) {
  OVERLAPPED at = At(offset);
  DWORD n = 0;
  if (!::ReadFile(Win(file), buf, count, &n, &at)) {
    const DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF) return win32::FromWindowsError(error, IoContext::kRead);
    n = 0;  // at or beyond the end: nothing read
  }
  done = static_cast<uint32_t>(n);
  return kOk;
}

DosError WriteAt(NativeFile file, const void* buf, uint32_t count, uint32_t offset,
                 uint32_t& done) {
  OVERLAPPED at = At(offset);
  DWORD n = 0;
  if (!::WriteFile(Win(file), buf, count, &n, &at)) {
    const DWORD error = GetLastError();
    // A full disk takes what fits, as on DOS: the count tells the caller.
    if (n == 0 || (error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL)) {
      return win32::FromWindowsError(error, IoContext::kWrite);
    }
  }
  done = static_cast<uint32_t>(n);
  return kOk;
}

DosError CutAt(NativeFile file, uint32_t size) {
  return Cut(Win(file), size) ? kOk : win32::LastError(IoContext::kWrite);
}

DosError SizeOf(NativeFile file, int64_t& size) {
  LARGE_INTEGER bytes{};
  if (!GetFileSizeEx(Win(file), &bytes)) return win32::LastError();
  size = bytes.QuadPart;
  return kOk;
}

DosError Commit(NativeFile file, Access access) {
  // A handle open for reading only has nothing of its own to flush, and
  // Windows refuses FlushFileBuffers on it: what others wrote is theirs to
  // commit, as on DOS.
  if (access != Access::kRead && !FlushFileBuffers(Win(file))) {
    return win32::LastError(IoContext::kWrite);
  }
  return kOk;
}

DosError Duplicate(NativeFile file, NativeFile& copy) {
  HANDLE made = INVALID_HANDLE_VALUE;
  const HANDLE self = GetCurrentProcess();
  if (!::DuplicateHandle(self, Win(file), self, &made, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return win32::LastError();
  }
  copy = Native(made);
  return kOk;
}

DosError Lock(NativeFile file, uint32_t offset, uint32_t length, bool /*exclusive*/) {
  OVERLAPPED at = At(offset);
  if (LockFileEx(Win(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0,
                 &at)) {
    return kOk;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING || error == ERROR_LOCK_FAILED) {
    return kLockViolation;
  }
  return win32::FromWindowsError(error);
}

DosError Unlock(NativeFile file, uint32_t offset, uint32_t length) {
  OVERLAPPED at = At(offset);
  if (UnlockFileEx(Win(file), 0, length, 0, &at)) return kOk;
  const DWORD error = GetLastError();
  // Windows refuses an unlock of a range this handle does not hold locked
  // (ERROR_NOT_LOCKED; Wine answers ERROR_LOCK_VIOLATION); Linux grants it.
  if (error == ERROR_NOT_LOCKED || error == ERROR_LOCK_VIOLATION) return kOk;
  if (error == ERROR_IO_PENDING || error == ERROR_LOCK_FAILED) return kLockViolation;
  return win32::FromWindowsError(error);
}

DosError Close(NativeFile file) {
  const BOOL ok = CloseHandle(Win(file));
  return ok ? kOk : win32::LastError(IoContext::kWrite);
}

}  // namespace internal

// Windows has no call that tells who holds a lock. Each range is asked by
// trying to lock it through a handle of the query's own: a lock violation
// means someone holds (part of) it; a lock that succeeds is given up again at
// once. The holder's own extent and process are not told: the range asked
// is reported, as exclusive, with pid -1.
DosError QueryRegionLocks(std::string_view name, std::span<const LockRange> ranges,
                          std::span<LockHolder> holders) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kOpen);
  std::string path;
  if (DosError e = ResolveName(name, NameUse::kExisting, path)) return e;
  ++Counters().opens;
  HANDLE file = OpenPath(path, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return win32::LastError();
  DosError result = kOk;
  for (size_t i = 0; i < ranges.size() && i < holders.size(); ++i) {
    LockHolder found;
    if (ranges[i].length != 0) {
      OVERLAPPED at = At(ranges[i].offset);
      if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, ranges[i].length,
                     0, &at)) {
        at = At(ranges[i].offset);
        UnlockFileEx(file, 0, ranges[i].length, 0, &at);
      } else {
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
          result = win32::FromWindowsError(error);
          break;
        }
        found.held = true;
        found.offset = ranges[i].offset;
        found.length = ranges[i].length;
        found.pid = -1;
        found.exclusive = true;
      }
    }
    holders[i] = found;
  }
  ++Counters().closes;
  CloseHandle(file);
  return result;
}

DosError DeleteFile(std::string_view name) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kDelete);
  std::string path;
  DosError e = TranslateName(name, path);
  if (e != kOk) return e;
  ++Counters().deletes;
  if (DeleteFileW(win32::Widen(path).c_str())) return kOk;
  const DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    return win32::FromWindowsError(error);
  }
  e = SearchName(name, NameUse::kExisting, path);
  return e != kOk ? e : win32::FromWindowsError(error);
}

bool FileExists(std::string_view name) {
  internal::BreakPoint();
  std::string path;
  if (TranslateName(name, path) != kOk) return false;
  ++Counters().exists;
  const DWORD attributes = GetFileAttributesW(win32::Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace dos
