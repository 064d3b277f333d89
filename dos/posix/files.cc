// DOS file services on POSIX (dos/files.h).
//
// Handle table: DOS handles 5..254 (0..4 are DOS's standard devices and are
// never file handles here); each holds a descriptor, the access and sharing
// mode it was opened with, its own position and the resolved path. Reads and
// writes are one pread/pwrite at the handle's position, so nothing here ever
// seeks. Every failure goes through the errno table (dos/errors.h).
//
// Descriptors and locks. Region locks are open-file-description locks
// (F_OFD_SETLK, never waiting). A write lock needs a description open for
// writing, so every open first asks for O_RDWR whatever the DOS access; the
// DOS access is then enforced here (reads through a write-only handle and
// writes through a read-only one fail with DOS error 5). Only when the file
// cannot be opened for writing (permissions, a read-only mount) does a
// read-only handle fall back to an O_RDONLY descriptor, whose region locks are
// read locks: they still keep every writer's lock out and fail against any
// lock held elsewhere, but two such read-only handles do not exclude each
// other. DuplicateHandle uses dup(), so the two handles share one description
// and its locks, as DOS duplicates share them; closing a handle closes only
// its descriptor, so the locks of other descriptions stay.
//
// Lock lengths: Linux takes a length of 0 as "to the end of all offsets"; a
// DOS lock or unlock of 0 bytes covers nothing, so it succeeds and does
// nothing. Offsets and lengths are 32-bit and cannot wrap in a 64-bit off_t.
#include "dos/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "dos/counters.h"
#include "dos/internal.h"
#include "dos/names.h"

namespace dos {

namespace {

constexpr int kFirstHandle = 5;
constexpr int kHandleLimit = 255;  // handles kFirstHandle .. kHandleLimit - 1
constexpr uint32_t kMaxPosition = 0xFFFFFFFFu;

struct HandleEntry {
  int fd = -1;
  Access access = Access::kRead;
  Sharing sharing = Sharing::kCompatibility;
  bool writableFd = false;  // the description is open for writing (write locks)
  uint32_t position = 0;
  std::string path;
};

std::array<HandleEntry, kHandleLimit> gHandles;

HandleEntry* Find(Handle h) {
  if (h < kFirstHandle || h >= kHandleLimit) return nullptr;
  HandleEntry& entry = gHandles[static_cast<size_t>(h)];
  return entry.fd >= 0 ? &entry : nullptr;
}

Handle FreeHandle() {
  for (int h = kFirstHandle; h < kHandleLimit; ++h) {
    if (gHandles[static_cast<size_t>(h)].fd < 0) return static_cast<Handle>(h);
  }
  return kNoHandle;
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens for reading and writing when the file allows it (so that region
// locks can be write locks), else with the DOS access's own mode.
int OpenForAccess(const std::string& path, Access access, bool& writableFd) {
  ++Counters().opens;
  int fd = OpenRetrying(path.c_str(), O_RDWR);
  if (fd >= 0) {
    writableFd = true;
    return fd;
  }
  int err = errno;
  if (access == Access::kReadWrite ||
      (err != EACCES && err != EPERM && err != EROFS && err != ETXTBSY)) {
    return -1;
  }
  ++Counters().opens;
  fd = OpenRetrying(path.c_str(), access == Access::kRead ? O_RDONLY : O_WRONLY);
  writableFd = fd >= 0 && access == Access::kWrite;
  return fd;
}

bool NotFound(int err) {
  return err == ENOENT || err == ENOTDIR;
}

Handle Install(int fd, Access access, Sharing sharing, bool writableFd, std::string path,
               uint32_t position = 0) {
  Handle h = FreeHandle();
  HandleEntry& entry = gHandles[static_cast<size_t>(h)];
  entry.fd = fd;
  entry.access = access;
  entry.sharing = sharing;
  entry.writableFd = writableFd;
  entry.position = position;
  entry.path = std::move(path);
  return h;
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
  struct flock region {};
  region.l_type = static_cast<short>(lock ? (entry->writableFd ? F_WRLCK : F_RDLCK) : F_UNLCK);
  region.l_whence = SEEK_SET;
  region.l_start = static_cast<off_t>(offset);
  region.l_len = static_cast<off_t>(length);
  region.l_pid = 0;
#ifdef DOS_FAULT_SEAM
  seam::AtClientFlush(entry->fd);
#endif
  int rc;
  do {
    if (lock) {
      ++Counters().locks;
    } else {
      ++Counters().unlocks;
    }
    rc = fcntl(entry->fd, F_OFD_SETLK, &region);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
#ifdef DOS_FAULT_SEAM
    seam::LockGranted(entry->fd, offset, length, lock);
#endif
    return kOk;
  }
  int err = errno;
  if (err == EAGAIN || err == EACCES) return kLockViolation;
  return FromErrno(err);
}

}  // namespace

namespace {

// CreateFile, CreateFileNoFollow and OpenForRewriteNoFollow. With
// followLink false every open of the last component carries O_NOFOLLOW, so a
// symbolic link there fails with ELOOP before anything is truncated or made;
// lstat tells that ELOOP from a loop in the directories. With truncate false
// an existing file keeps its bytes (and its blocks): the caller writes over
// it and cuts it at the end of what it wrote.
DosError CreateFileAt(std::string_view name, Handle& out, bool followLink, bool truncate,
                      bool& symbolicLink) {
  symbolicLink = false;
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kCreate);
  if (FreeHandle() == kNoHandle) return kTooManyOpenFiles;
  std::string path;
  DosError e = TranslateName(name, path);
  if (e != kOk) return e;
  if (path.back() == '/') return kPathNotFound;
  int flags = O_RDWR | (truncate ? O_TRUNC : 0) | (followLink ? 0 : O_NOFOLLOW);
  auto refuseLink = [&](int err) {
    struct stat st {};
    if (err == ELOOP && !followLink && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      symbolicLink = true;
      return true;
    }
    return false;
  };
#ifdef DOS_FAULT_SEAM
  // While tracking uncommitted writes the truncation is made below, so that
  // its pre-image can be kept first.
  if (seam::Tracking()) flags &= ~O_TRUNC;
#endif
  // An existing file of exactly this name is opened (and truncated) with one
  // call; only when there is none is the directory searched for a file that
  // differs in case before a new file is made.
  ++Counters().creates;
  int fd = OpenRetrying(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    if (refuseLink(err)) return kAccessDenied;
    if (!NotFound(err)) return FromErrno(err);
    e = SearchName(name, NameUse::kCreate, path);
    if (e != kOk) return e;
    ++Counters().creates;
    fd = OpenRetrying(path.c_str(), flags | O_CREAT, 0666);
    if (fd < 0) {
      err = errno;
      if (refuseLink(err)) return kAccessDenied;
      return NotFound(err) ? kPathNotFound : FromErrno(err);
    }
  }
#ifdef DOS_FAULT_SEAM
  if (seam::Tracking() && truncate) {
    seam::BeforeWrite(fd, path, 0, 0, true);
    if (ftruncate(fd, 0) != 0) {
      int err = errno;
      close(fd);
      return FromErrno(err, IoContext::kWrite);
    }
  }
#endif
  out = Install(fd, Access::kReadWrite, Sharing::kCompatibility, true, std::move(path));
  return kOk;
}

}  // namespace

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
  // A file of the name in another case (or several) exists too.
  if (FileExists(name)) return kFileExists;
  std::string path;
  DosError e = SearchName(name, NameUse::kCreate, path);
  if (e != kOk) return e;
  ++Counters().creates;
  int fd = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) return kFileExists;
    return NotFound(err) ? kPathNotFound : FromErrno(err);
  }
#ifdef DOS_FAULT_SEAM
  if (seam::Tracking()) seam::BeforeWrite(fd, path, 0, 0, true);
#endif
  out = Install(fd, Access::kReadWrite, Sharing::kCompatibility, true, std::move(path));
  return kOk;
}

DosError OpenFile(std::string_view name, Access access, Sharing sharing, Handle& out) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kOpen);
  if (access != Access::kRead && access != Access::kWrite && access != Access::kReadWrite) {
    return kInvalidAccess;
  }
  if (sharing != Sharing::kCompatibility && sharing != Sharing::kDenyNone) return kInvalidAccess;
  if (FreeHandle() == kNoHandle) return kTooManyOpenFiles;
  std::string path;
  DosError e = TranslateName(name, path);
  if (e != kOk) return e;
  bool writableFd = false;
  int fd = OpenForAccess(path, access, writableFd);
  if (fd < 0) {
    int err = errno;
    if (!NotFound(err)) return FromErrno(err);
    e = SearchName(name, NameUse::kExisting, path);
    if (e != kOk) return e;
    fd = OpenForAccess(path, access, writableFd);
    if (fd < 0) return FromErrno(errno);
  }
  out = Install(fd, access, sharing, writableFd, std::move(path));
  return kOk;
}

namespace {

// An existing file's descriptor opened for reading only, with the exact name
// tried first and the case-insensitive search after it, as OpenFile does.
DosError OpenReadOnlyDescriptor(std::string_view name, int& fd, std::string& path) {
  DosError e = TranslateName(name, path);
  if (e != kOk) return e;
  ++Counters().opens;
  fd = OpenRetrying(path.c_str(), O_RDONLY);
  if (fd >= 0) return kOk;
  const int err = errno;
  if (!NotFound(err)) return FromErrno(err);
  e = SearchName(name, NameUse::kExisting, path);
  if (e != kOk) return e;
  ++Counters().opens;
  fd = OpenRetrying(path.c_str(), O_RDONLY);
  return fd >= 0 ? kOk : FromErrno(errno);
}

}  // namespace

DosError OpenFileReadOnly(std::string_view name, Sharing sharing, Handle& out) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kOpen);
  if (sharing != Sharing::kCompatibility && sharing != Sharing::kDenyNone) return kInvalidAccess;
  if (FreeHandle() == kNoHandle) return kTooManyOpenFiles;
  int fd = -1;
  std::string path;
  if (DosError e = OpenReadOnlyDescriptor(name, fd, path)) return e;
  out = Install(fd, Access::kRead, sharing, false, std::move(path));
  return kOk;
}

DosError QueryRegionLocks(std::string_view name, std::span<const LockRange> ranges,
                          std::span<LockHolder> holders) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kOpen);
  int fd = -1;
  std::string path;
  if (DosError e = OpenReadOnlyDescriptor(name, fd, path)) return e;
  DosError result = kOk;
  for (size_t i = 0; i < ranges.size() && i < holders.size(); ++i) {
    LockHolder found;
    if (ranges[i].length != 0) {
      // A write-lock probe conflicts with every lock another description
      // holds, read or write; the system asks nothing of the descriptor's
      // access for a query.
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      probe.l_start = static_cast<off_t>(ranges[i].offset);
      probe.l_len = static_cast<off_t>(ranges[i].length);
      probe.l_pid = 0;
      int rc;
      do {
        rc = fcntl(fd, F_OFD_GETLK, &probe);
      } while (rc < 0 && errno == EINTR);
      if (rc != 0) {
        result = FromErrno(errno);
        break;
      }
      if (probe.l_type != F_UNLCK) {
        found.held = true;
        found.offset = static_cast<uint64_t>(probe.l_start);
        found.length = static_cast<uint64_t>(probe.l_len);
        found.pid = probe.l_pid > 0 ? static_cast<int32_t>(probe.l_pid) : -1;
        found.exclusive = probe.l_type == F_WRLCK;
      }
    }
    holders[i] = found;
  }
  ++Counters().closes;
  close(fd);
  return result;
}

DosError CloseFile(Handle h) {
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  DOS_SEAM_CHECK(fault::Kind::kClose);
#ifdef DOS_FAULT_SEAM
  seam::AtClientFlush(entry->fd);
#endif
#ifdef DOS_FAULT_SEAM
  seam::Closing(entry->fd);
#endif
  ++Counters().closes;
  // Linux releases the descriptor even when close reports an error (a late
  // write-back failure), so the handle is free either way.
  int rc = close(entry->fd);
  int err = errno;
  *entry = HandleEntry{};
  if (rc != 0 && err != EINTR) return FromErrno(err, IoContext::kWrite);
  return kOk;
}

DosError DeleteFile(std::string_view name) {
  internal::BreakPoint();
  DOS_SEAM_CHECK(fault::Kind::kDelete);
  std::string path;
  DosError e = TranslateName(name, path);
  if (e != kOk) return e;
  ++Counters().deletes;
  if (unlink(path.c_str()) == 0) return kOk;
  int err = errno;
  if (!NotFound(err)) return FromErrno(err);
  e = SearchName(name, NameUse::kExisting, path);
  if (e != kOk) return e;
  ++Counters().deletes;
  if (unlink(path.c_str()) == 0) return kOk;
  return FromErrno(errno);
}

bool FileExists(std::string_view name) {
  internal::BreakPoint();
  std::string path;
  if (TranslateName(name, path) != kOk) return false;
  struct stat st {};
  ++Counters().exists;
  if (stat(path.c_str(), &st) != 0) {
    if (!NotFound(errno)) return false;
    // A name that matches several entries differing only in case counts as
    // existing: callers that create a missing file must not replace (or
    // delete the companions of) a file that is there but ambiguous.
    if (SearchName(name, NameUse::kExisting, path) != kOk) return LastNameWasAmbiguous();
    ++Counters().exists;
    if (stat(path.c_str(), &st) != 0) return false;
  }
  return !S_ISDIR(st.st_mode);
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
  if (DosError locked = seam::CheckMandatory(entry->fd, entry->position, count)) return locked;
#endif
  ssize_t n;
  do {
    ++Counters().reads;
    n = pread(entry->fd, buf, count, static_cast<off_t>(entry->position));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FromErrno(errno, IoContext::kRead);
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
  int rc;
  if (count == 0) {
#ifdef DOS_FAULT_SEAM
    if (DosError locked = seam::CheckMandatory(entry->fd, entry->position, 0)) return locked;
    seam::BeforeWrite(entry->fd, entry->path, entry->position, 0, true);
#endif
    do {
      ++Counters().writes;
      rc = ftruncate(entry->fd, static_cast<off_t>(entry->position));
    } while (rc < 0 && errno == EINTR);
    return rc == 0 ? kOk : FromErrno(errno, IoContext::kWrite);
  }
  if (count > kMaxPosition - entry->position) count = kMaxPosition - entry->position;
  if (count == 0) return kDiskFull;  // at the last DOS position no byte fits
#ifdef DOS_FAULT_SEAM
  if (DosError locked = seam::CheckMandatory(entry->fd, entry->position, count)) return locked;
  seam::BeforeWrite(entry->fd, entry->path, entry->position, count, false);
#endif
  ssize_t n;
  do {
    ++Counters().writes;
    n = pwrite(entry->fd, buf, count, static_cast<off_t>(entry->position));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FromErrno(errno, IoContext::kWrite);
  done = static_cast<uint32_t>(n);  // fewer than asked: the disk is full
  entry->position += done;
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
    case Whence::kEnd: {
      struct stat st {};
      ++Counters().sizes;
      if (fstat(entry->fd, &st) != 0) return FromErrno(errno);
      base = st.st_size;
      break;
    }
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
  struct stat st {};
  ++Counters().sizes;
  if (fstat(entry->fd, &st) != 0) return FromErrno(errno);
  if (st.st_size > static_cast<off_t>(kMaxPosition)) return kSeekError;
  size = static_cast<uint32_t>(st.st_size);
  entry->position = size;
  return kOk;
}

DosError DuplicateHandle(Handle h, Handle& out) {
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  if (FreeHandle() == kNoHandle) return kTooManyOpenFiles;
  ++Counters().duplicates;
  int fd = fcntl(entry->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FromErrno(errno);
  out = Install(fd, entry->access, entry->sharing, entry->writableFd, entry->path, entry->position);
  return kOk;
}

DosError CommitFileData(Handle h) {
  internal::BreakPoint();
  HandleEntry* entry = Find(h);
  if (entry == nullptr) return kInvalidHandle;
  DOS_SEAM_CHECK(fault::Kind::kCommit);
  int rc;
  do {
    ++Counters().commits;
    rc = fsync(entry->fd);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) return FromErrno(errno, IoContext::kWrite);
#ifdef DOS_FAULT_SEAM
  seam::AfterCommit(entry->fd, entry->path);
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
  info.exclusiveLocks = entry->writableFd;
  return info;
}

}  // namespace dos
