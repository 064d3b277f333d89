// The file services of every platform (dos/files.h): the handle table, each
// handle's position, the checks of the arguments, the call counters, the
// break points and the test seam's checks, in one order on every platform.
// The system calls under them are the platform's primitives
// (dos/internal.h; dos/posix/files.cc, dos/win32/files.cc), one per request:
// a read or write is one positioned call at the handle's position, so
// nothing here ever seeks, and moving a position costs no call at all.
//
// Handle table: DOS handles 5..254 (0..4 are DOS's standard devices and are
// never file handles here); each holds the platform's file, the access and
// sharing mode it was opened with, whether its region locks are exclusive,
// its own position and the resolved path. The DOS access is enforced here:
// reads through a write-only handle and writes through a read-only one fail
// with DOS error 5, whatever the platform's file was opened for.
//
// Lock lengths: a DOS lock or unlock of 0 bytes covers nothing, so it
// succeeds and does nothing. Offsets and lengths are 32-bit and cannot wrap
// in 64 bits.
#include "dos/files.h"

#include <array>
#include <vector>

#include "dos/counters.h"
#include "dos/internal.h"

namespace dos {

namespace internal {
DosVersion& CurrentDosVersion() {
  static DosVersion version{6, 22};
  return version;
}
}  // namespace internal

DosVersion GetDosVersion() {
  return internal::CurrentDosVersion();
}

namespace {

using internal::NativeFile;

constexpr int kFirstHandle = 5;
constexpr int kHandleLimit = 255;  // handles kFirstHandle .. kHandleLimit - 1
constexpr uint32_t kMaxPosition = 0xFFFFFFFFu;

struct HandleEntry {
  NativeFile file = internal::kNoFile;
  Access access = Access::kRead;
  Sharing sharing = Sharing::kCompatibility;
  bool exclusiveLocks = false;
  uint32_t position = 0;
  std::string path;
};

std::array<HandleEntry, kHandleLimit> gHandles;

HandleEntry* Find(Handle h) {
  if (h < kFirstHandle || h >= kHandleLimit) return nullptr;
  HandleEntry& entry = gHandles[static_cast<size_t>(h)];
  return entry.file != internal::kNoFile ? &entry : nullptr;
}

Handle FreeHandle() {
  for (int h = kFirstHandle; h < kHandleLimit; ++h) {
    if (gHandles[static_cast<size_t>(h)].file == internal::kNoFile) return static_cast<Handle>(h);
  }
  return kNoHandle;
}

bool ValidSharing(Sharing sharing) {
  return sharing == Sharing::kCompatibility || sharing == Sharing::kDenyNone;
}

// CreateFile, CreateFileNoFollow and OpenForRewriteNoFollow.
DosError CreateFileAt(std::string_view name, Handle& out, internal::CreateOptions options,
                      bool& symbolicLink) {
  symbolicLink = false;
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kCreate);
  if (FreeHandle() == kNoHandle) return kTooManyOpenFiles;
  NativeFile file = internal::kNoFile;
  std::string path;
  if (DosError e = internal::CreateNative(name, options, file, path, symbolicLink)) return e;
  out = internal::InstallHandle(file, Access::kReadWrite, Sharing::kCompatibility, true,
                                std::move(path));
  return kOk;
}

// OpenFile and OpenFileReadOnly, once their arguments are checked.
DosError OpenExisting(std::string_view name, Access access, bool readOnly, Sharing sharing,
                      Handle& out) {
  if (!ValidSharing(sharing)) return kInvalidAccess;
  if (FreeHandle() == kNoHandle) return kTooManyOpenFiles;
  NativeFile file = internal::kNoFile;
  std::string path;
  bool exclusiveLocks = false;
  if (DosError e = internal::OpenNative(name, access, readOnly, file, path, exclusiveLocks)) {
    return e;
  }
  out = internal::InstallHandle(file, access, sharing, exclusiveLocks, std::move(path));
  return kOk;
}

DosError ChangeLock(Handle h, uint32_t offset, uint32_t length, bool lock) {
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  if (length == 0) return kOk;  // a DOS region of 0 bytes covers nothing
#ifdef DOS_FAULT_SEAM
  seam::AtClientFlush(entry->file);
#endif
  DosError e;
  if (lock) {
    ++Counters().locks;
    e = internal::Lock(entry->file, offset, length, entry->exclusiveLocks);
  } else {
    ++Counters().unlocks;
    e = internal::Unlock(entry->file, offset, length);
  }
#ifdef DOS_FAULT_SEAM
  if (e == kOk) seam::LockGranted(entry->file, offset, length, lock);
#endif
  return e;
}

}  // namespace

namespace internal {

bool HandleAvailable() {
  return FreeHandle() != kNoHandle;
}

Handle InstallHandle(NativeFile file, Access access, Sharing sharing, bool exclusiveLocks,
                     std::string path, uint32_t position) {
  Handle h = FreeHandle();
  HandleEntry& entry = gHandles[static_cast<size_t>(h)];
  entry.file = file;
  entry.access = access;
  entry.sharing = sharing;
  entry.exclusiveLocks = exclusiveLocks;
  entry.position = position;
  entry.path = std::move(path);
  return h;
}

#ifdef DOS_FAULT_SEAM
// The seam's power loss puts old bytes back; where a lock of this process
// keeps a fresh handle out (mandatory locks, on Windows), it writes through
// the handles this process has open on the file for writing, one of which
// holds the lock.
std::vector<NativeFile> OpenHandlesOf(const FileIdentity& id) {
  std::vector<NativeFile> found;
  for (const HandleEntry& entry : gHandles) {
    FileIdentity other;
    if (entry.file != kNoFile && entry.access != Access::kRead && IdentifyFile(entry.file, other) &&
        other.SameFile(id)) {
      found.push_back(entry.file);
    }
  }
  return found;
}
#endif

}  // namespace internal

DosError CreateFile(std::string_view name, Handle& out) {
  bool symbolicLink = false;
  return CreateFileAt(name, out, {.followLink = true, .truncate = true}, symbolicLink);
}

DosError CreateFileNoFollow(std::string_view name, Handle& out, bool& symbolicLink) {
  return CreateFileAt(name, out, {.followLink = false, .truncate = true}, symbolicLink);
}

DosError OpenForRewriteNoFollow(std::string_view name, Handle& out, bool& symbolicLink) {
  return CreateFileAt(name, out, {.followLink = false, .truncate = false}, symbolicLink);
}

DosError CreateNewFile(std::string_view name, Handle& out) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kCreate);
  if (FreeHandle() == kNoHandle) return kTooManyOpenFiles;
  NativeFile file = internal::kNoFile;
  std::string path;
  if (DosError e = internal::CreateNewNative(name, file, path)) return e;
  out = internal::InstallHandle(file, Access::kReadWrite, Sharing::kCompatibility, true,
                                std::move(path));
  return kOk;
}

DosError OpenFile(std::string_view name, Access access, Sharing sharing, Handle& out) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kOpen);
  if (access != Access::kRead && access != Access::kWrite && access != Access::kReadWrite) {
    return kInvalidAccess;
  }
  return OpenExisting(name, access, false, sharing, out);
}

DosError OpenFileReadOnly(std::string_view name, Sharing sharing, Handle& out) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kOpen);
  return OpenExisting(name, Access::kRead, true, sharing, out);
}

DosError CloseFile(Handle h) {
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  DOS_SEAM_CHECK(fault::Kind::kClose);
#ifdef DOS_FAULT_SEAM
  seam::AtClientFlush(entry->file);
  seam::Closing(entry->file);
#endif
  ++Counters().closes;
  // The platform's file is closed even when the close reports an error (a
  // late write-back failure), so the handle is free either way.
  const DosError e = internal::Close(entry->file);
  *entry = HandleEntry{};
  return e;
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
  if (DosError locked = seam::CheckMandatory(entry->file, entry->position, count)) return locked;
#endif
  ++Counters().reads;
  if (DosError e = internal::ReadAt(entry->file, buf, count, entry->position, done)) return e;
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
    if (DosError locked = seam::CheckMandatory(entry->file, entry->position, 0)) return locked;
    seam::BeforeWrite(entry->file, entry->path, entry->position, 0, true);
#endif
    ++Counters().writes;
    return internal::CutAt(entry->file, entry->position);
  }
  if (count > kMaxPosition - entry->position) count = kMaxPosition - entry->position;
  if (count == 0) return kDiskFull;  // at the last DOS position no byte fits
#ifdef DOS_FAULT_SEAM
  if (DosError locked = seam::CheckMandatory(entry->file, entry->position, count)) return locked;
  seam::BeforeWrite(entry->file, entry->path, entry->position, count, false);
#endif
  ++Counters().writes;
  if (DosError e = internal::WriteAt(entry->file, buf, count, entry->position, done)) return e;
  entry->position += done;  // fewer than asked: the disk is full
  return kOk;
}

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
      ++Counters().sizes;
      if (DosError e = internal::SizeOf(entry->file, base)) return e;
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
  ++Counters().sizes;
  if (DosError e = internal::SizeOf(entry->file, bytes)) return e;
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
  NativeFile copy = internal::kNoFile;
  if (DosError e = internal::Duplicate(entry->file, copy)) return e;
  out = internal::InstallHandle(copy, entry->access, entry->sharing, entry->exclusiveLocks,
                                entry->path, entry->position);
  return kOk;
}

DosError CommitFileData(Handle h) {
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  DOS_SEAM_CHECK(fault::Kind::kCommit);
  ++Counters().commits;
  if (DosError e = internal::Commit(entry->file, entry->access)) return e;
#ifdef DOS_FAULT_SEAM
  seam::AfterCommit(entry->file, entry->path);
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
  info.exclusiveLocks = entry->exclusiveLocks;
  return info;
}

}  // namespace dos
