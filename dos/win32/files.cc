// DOS file services on Windows (dos/files.h).
//
// Handle table: DOS handles 5..254, as on POSIX; each holds a Windows file
// handle, the access and sharing mode it was opened with, its own position
// and the path. Every open shares reading, writing and deleting with every
// other open (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE): other
// nodes and programs work on the same files at once, and what keeps them
// apart is region locks, as on DOS with SHARE. Reads and writes are one
// ReadFile or WriteFile at the handle's position given in an OVERLAPPED
// offset (the handle is synchronous, so the call completes before it
// returns), one call per request as pread and pwrite on Linux. Commit is
// FlushFileBuffers; a 0-byte write cuts the file at the position
// (SetFileInformationByHandle, FileEndOfFileInfo). Every failure goes through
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
// share them.
//
// Lock lengths: a DOS lock or unlock of 0 bytes covers nothing, so it
// succeeds and does nothing. An unlock of a range this handle does not hold
// locked succeeds, as it does on Linux (the engine never relies on either
// answer). Offsets and lengths are 32-bit and cannot wrap in 64 bits.
//
// Names are native Windows paths (dos/win32/names.cc).
#include "dos/files.h"

#include <array>
#include <vector>

#include "dos/counters.h"
#include "dos/internal.h"
#include "dos/names.h"
#include "dos/win32/win32.h"

namespace dos {

namespace {

constexpr int kFirstHandle = 5;
constexpr int kHandleLimit = 255;  // handles kFirstHandle .. kHandleLimit - 1
constexpr uint32_t kMaxPosition = 0xFFFFFFFFu;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct HandleEntry {
  HANDLE file = INVALID_HANDLE_VALUE;
  Access access = Access::kRead;
  Sharing sharing = Sharing::kCompatibility;
  uint32_t position = 0;
  std::string path;
};

std::array<HandleEntry, kHandleLimit> gHandles;

HandleEntry* Find(Handle h) {
  if (h < kFirstHandle || h >= kHandleLimit) return nullptr;
  HandleEntry& entry = gHandles[static_cast<size_t>(h)];
  return entry.file != INVALID_HANDLE_VALUE ? &entry : nullptr;
}

Handle FreeHandle() {
  for (int h = kFirstHandle; h < kHandleLimit; ++h) {
    if (gHandles[static_cast<size_t>(h)].file == INVALID_HANDLE_VALUE)
      return static_cast<Handle>(h);
  }
  return kNoHandle;
}

Handle Install(HANDLE file, Access access, Sharing sharing, std::string path,
               uint32_t position = 0) {
  Handle h = FreeHandle();
  HandleEntry& entry = gHandles[static_cast<size_t>(h)];
  entry.file = file;
  entry.access = access;
  entry.sharing = sharing;
  entry.position = position;
  entry.path = std::move(path);
  return h;
}

#ifdef DOS_FAULT_SEAM
internal::NativeFile Native(HANDLE file) {
  return reinterpret_cast<internal::NativeFile>(file);
}
#endif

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

HANDLE OpenNative(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(win32::Widen(path).c_str(), access, kShareAll, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

bool CutAt(HANDLE file, uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

#ifdef DOS_FAULT_SEAM
#define DOS_SEAM_CHECK(kind)                       \
  do {                                             \
    seam::Decision decision_ = seam::Before(kind); \
    if (decision_.fail) return decision_.error;    \
  } while (0)
#else
#define DOS_SEAM_CHECK(kind) \
  do {                       \
  } while (0)
#endif

DosError ChangeLock(Handle h, uint32_t offset, uint32_t length, bool lock) {
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  if (length == 0) return kOk;  // a DOS region of 0 bytes covers nothing
#ifdef DOS_FAULT_SEAM
  seam::AtClientFlush(Native(entry->file));
#endif
  OVERLAPPED at = At(offset);
  BOOL ok;
  if (lock) {
    ++Counters().locks;
    ok = LockFileEx(entry->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0,
                    &at);
  } else {
    ++Counters().unlocks;
    ok = UnlockFileEx(entry->file, 0, length, 0, &at);
  }
  if (ok) {
#ifdef DOS_FAULT_SEAM
    seam::LockGranted(Native(entry->file), offset, length, lock);
#endif
    return kOk;
  }
  const DWORD error = GetLastError();
  // Windows refuses an unlock of a range this handle does not hold locked
  // (ERROR_NOT_LOCKED; Wine answers ERROR_LOCK_VIOLATION); Linux grants it.
  if (!lock && (error == ERROR_NOT_LOCKED || error == ERROR_LOCK_VIOLATION)) return kOk;
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING || error == ERROR_LOCK_FAILED) {
    return kLockViolation;
  }
  return win32::FromWindowsError(error);
}

bool IsLink(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
}

// CreateFile, CreateFileNoFollow and OpenForRewriteNoFollow. With
// followLink false the last component is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT), and a symbolic link found there is closed
// again before anything is cut or written. With truncate false an existing
// file keeps its bytes: the caller writes over it and cuts it at the end.
DosError CreateFileAt(std::string_view name, Handle& out, bool followLink, bool truncate,
                      bool& symbolicLink) {
  symbolicLink = false;
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kCreate);
  if (FreeHandle() == kNoHandle) return kTooManyOpenFiles;
  std::string path;
  DosError e = SearchName(name, NameUse::kCreate, path);
  if (e != kOk) return e;
  ++Counters().creates;
  HANDLE file = OpenNative(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                           followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  if (file == INVALID_HANDLE_VALUE) return win32::LastError();
  if (!followLink && IsLink(file)) {
    CloseHandle(file);
    symbolicLink = true;
    return kAccessDenied;
  }
  if (truncate) {
#ifdef DOS_FAULT_SEAM
    if (seam::Tracking()) seam::BeforeWrite(Native(file), path, 0, 0, true);
#endif
    if (!CutAt(file, 0)) {
      DosError cut = win32::LastError(IoContext::kWrite);
      CloseHandle(file);
      return cut;
    }
  }
  out = Install(file, Access::kReadWrite, Sharing::kCompatibility, std::move(path));
  return kOk;
}

}  // namespace

#ifdef DOS_FAULT_SEAM
namespace internal {
// The seam's power loss puts old bytes back; where a lock of this process
// keeps a fresh handle out (locks are mandatory), it writes through the
// handles this process has open on the file, one of which holds the lock.
std::vector<NativeFile> OpenHandlesOf(const FileIdentity& id) {
  std::vector<NativeFile> found;
  for (const HandleEntry& entry : gHandles) {
    FileIdentity other;
    if (entry.file != INVALID_HANDLE_VALUE && entry.access != Access::kRead &&
        IdentifyFile(Native(entry.file), other) && other.SameFile(id)) {
      found.push_back(Native(entry.file));
    }
  }
  return found;
}
}  // namespace internal
#endif

DosError CreateFile(std::string_view name, Handle& out) {
  bool symbolicLink = false;
  return CreateFileAt(name, out, true, true, symbolicLink);
}

DosError CreateFileNoFollow(std::string_view name, Handle& out, bool& symbolicLink) {
  return CreateFileAt(name, out, false, true, symbolicLink);
}

DosError OpenForRewriteNoFollow(std::string_view name, Handle& out, bool& symbolicLink) {
  return CreateFileAt(name, out, false, false, symbolicLink);
}

DosError CreateNewFile(std::string_view name, Handle& out) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kCreate);
  if (FreeHandle() == kNoHandle) return kTooManyOpenFiles;
  std::string path;
  DosError e = SearchName(name, NameUse::kCreate, path);
  if (e != kOk) return e;
  ++Counters().creates;
  HANDLE file = OpenNative(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (file == INVALID_HANDLE_VALUE) return win32::LastError();
#ifdef DOS_FAULT_SEAM
  if (seam::Tracking()) seam::BeforeWrite(Native(file), path, 0, 0, true);
#endif
  out = Install(file, Access::kReadWrite, Sharing::kCompatibility, std::move(path));
  return kOk;
}

namespace {

DosError OpenExisting(std::string_view name, Access access, Sharing sharing, Handle& out) {
  if (sharing != Sharing::kCompatibility && sharing != Sharing::kDenyNone) return kInvalidAccess;
  if (FreeHandle() == kNoHandle) return kTooManyOpenFiles;
  std::string path;
  DosError e = TranslateName(name, path);
  if (e != kOk) return e;
  ++Counters().opens;
  HANDLE file = OpenNative(path, DesiredAccess(access), OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return win32::FromWindowsError(error);
    }
    // Which of the two: the file or a directory of its path.
    e = SearchName(name, NameUse::kExisting, path);
    return e != kOk ? e : win32::FromWindowsError(error);
  }
  out = Install(file, access, sharing, std::move(path));
  return kOk;
}

}  // namespace

DosError OpenFile(std::string_view name, Access access, Sharing sharing, Handle& out) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kOpen);
  if (access != Access::kRead && access != Access::kWrite && access != Access::kReadWrite) {
    return kInvalidAccess;
  }
  return OpenExisting(name, access, sharing, out);
}

DosError OpenFileReadOnly(std::string_view name, Sharing sharing, Handle& out) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kOpen);
  return OpenExisting(name, Access::kRead, sharing, out);
}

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
  HANDLE file = OpenNative(path, GENERIC_READ, OPEN_EXISTING);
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

DosError CloseFile(Handle h) {
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  DOS_SEAM_CHECK(fault::Kind::kClose);
#ifdef DOS_FAULT_SEAM
  seam::AtClientFlush(Native(entry->file));
#endif
#ifdef DOS_FAULT_SEAM
  seam::Closing(Native(entry->file));
#endif
  ++Counters().closes;
  const BOOL ok = CloseHandle(entry->file);
  const DWORD error = GetLastError();
  *entry = HandleEntry{};
  return ok ? kOk : win32::FromWindowsError(error, IoContext::kWrite);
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

DosError ReadFile(Handle h, void* buf, uint32_t count, uint32_t& done) {
  done = 0;
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  if (entry->access == Access::kWrite) return kAccessDenied;
#ifdef DOS_FAULT_SEAM
  seam::Decision decision = seam::Before(fault::Kind::kRead);
  if (decision.fail) return decision.error;
  if (decision.shortCount) count /= 2;
#endif
  if (count > kMaxPosition - entry->position) count = kMaxPosition - entry->position;
  if (count == 0) return kOk;
#ifdef DOS_FAULT_SEAM
  if (DosError locked = seam::CheckMandatory(Native(entry->file), entry->position, count)) {
    return locked;
  }
#endif
  OVERLAPPED at = At(entry->position);
  DWORD n = 0;
  ++Counters().reads;
  if (!::ReadFile(entry->file, buf, count, &n, &at)) {
    const DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF) return win32::FromWindowsError(error, IoContext::kRead);
    n = 0;  // at or beyond the end: nothing read
  }
  done = static_cast<uint32_t>(n);
  entry->position += done;
  return kOk;
}

DosError WriteFile(Handle h, const void* buf, uint32_t count, uint32_t& done) {
  done = 0;
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  if (entry->access == Access::kRead) return kAccessDenied;
#ifdef DOS_FAULT_SEAM
  seam::Decision decision = seam::Before(fault::Kind::kWrite);
  if (decision.fail) return decision.error;
  if (decision.shortCount) {
    count /= 2;
    if (count == 0) return kOk;  // nothing written, and no truncation either
  }
#endif
  if (count == 0) {
#ifdef DOS_FAULT_SEAM
    if (DosError locked = seam::CheckMandatory(Native(entry->file), entry->position, 0)) {
      return locked;
    }
    seam::BeforeWrite(Native(entry->file), entry->path, entry->position, 0, true);
#endif
    ++Counters().writes;
    return CutAt(entry->file, entry->position) ? kOk : win32::LastError(IoContext::kWrite);
  }
  if (count > kMaxPosition - entry->position) count = kMaxPosition - entry->position;
  if (count == 0) return kDiskFull;  // at the last DOS position no byte fits
#ifdef DOS_FAULT_SEAM
  if (DosError locked = seam::CheckMandatory(Native(entry->file), entry->position, count)) {
    return locked;
  }
  seam::BeforeWrite(Native(entry->file), entry->path, entry->position, count, false);
#endif
  OVERLAPPED at = At(entry->position);
  DWORD n = 0;
  ++Counters().writes;
  if (!::WriteFile(entry->file, buf, count, &n, &at)) {
    const DWORD error = GetLastError();
    // A full disk takes what fits, as on DOS: the count tells the caller.
    if (n == 0 || (error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL)) {
      return win32::FromWindowsError(error, IoContext::kWrite);
    }
  }
  done = static_cast<uint32_t>(n);  // fewer than asked: the disk is full
  entry->position += done;
  return kOk;
}

namespace {

DosError SizeOf(HANDLE file, int64_t& size) {
  LARGE_INTEGER bytes{};
  ++Counters().sizes;
  if (!GetFileSizeEx(file, &bytes)) return win32::LastError();
  size = bytes.QuadPart;
  return kOk;
}

}  // namespace

DosError SeekFile(Handle h, int64_t offset, Whence whence, uint32_t& pos) {
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  int64_t base = 0;
  switch (whence) {
    case Whence::kStart:
      base = 0;
      break;
    case Whence::kCurrent:
      base = entry->position;
      break;
    case Whence::kEnd:
      if (DosError e = SizeOf(entry->file, base)) return e;
      break;
    default:
      return kInvalidFunction;
  }
  if (offset > static_cast<int64_t>(kMaxPosition) || offset < -static_cast<int64_t>(kMaxPosition)) {
    return kSeekError;
  }
  int64_t target = base + offset;
  if (target < 0 || target > static_cast<int64_t>(kMaxPosition)) return kSeekError;
  entry->position = static_cast<uint32_t>(target);
  pos = entry->position;
  return kOk;
}

DosError FilePosition(Handle h, uint32_t& pos) {
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  pos = entry->position;
  return kOk;
}

DosError FileSize(Handle h, uint32_t& size) {
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  DOS_SEAM_CHECK(fault::Kind::kSize);
  int64_t bytes = 0;
  if (DosError e = SizeOf(entry->file, bytes)) return e;
  if (bytes > static_cast<int64_t>(kMaxPosition)) return kSeekError;
  size = static_cast<uint32_t>(bytes);
  entry->position = size;
  return kOk;
}

DosError DuplicateHandle(Handle h, Handle& out) {
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  if (FreeHandle() == kNoHandle) return kTooManyOpenFiles;
  ++Counters().duplicates;
  HANDLE copy = INVALID_HANDLE_VALUE;
  const HANDLE self = GetCurrentProcess();
  if (!::DuplicateHandle(self, entry->file, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return win32::LastError();
  }
  out = Install(copy, entry->access, entry->sharing, entry->path, entry->position);
  return kOk;
}

DosError CommitFileData(Handle h) {
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  DOS_SEAM_CHECK(fault::Kind::kCommit);
  ++Counters().commits;
  // A handle open for reading only has nothing of its own to flush, and
  // Windows refuses FlushFileBuffers on it: what others wrote is theirs to
  // commit, as on DOS.
  if (entry->access != Access::kRead && !FlushFileBuffers(entry->file)) {
    return win32::LastError(IoContext::kWrite);
  }
#ifdef DOS_FAULT_SEAM
  seam::AfterCommit(Native(entry->file), entry->path);
#endif
  return kOk;
}

DosError LockRegion(Handle h, uint32_t offset, uint32_t length) {
  internal::BreakPoint();
  if (Find(h) == nullptr) return kInvalidHandle;
  DOS_SEAM_CHECK(fault::Kind::kLock);
  return ChangeLock(h, offset, length, true);
}

DosError UnlockRegion(Handle h, uint32_t offset, uint32_t length) {
  internal::BreakPoint();
  if (Find(h) == nullptr) return kInvalidHandle;
  DOS_SEAM_CHECK(fault::Kind::kUnlock);
  return ChangeLock(h, offset, length, false);
}

HandleInfo DescribeHandle(Handle h) {
  HandleInfo info;
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return info;
  info.open = true;
  info.access = entry->access;
  info.sharing = entry->sharing;
  info.path = entry->path;
  info.exclusiveLocks = true;  // LockFileEx takes exclusive locks through any handle
  return info;
}

}  // namespace dos
