// The file primitives on POSIX (dos/internal.h) under the file services of
// dos/files.cc, and the services that are POSIX's own (DeleteFile,
// FileExists, QueryRegionLocks). Reads and writes are one pread/pwrite at the
// offset given, so nothing here ever seeks. Every failure goes through the
// errno table (dos/errors.h).
//
// Descriptors and locks. Region locks are open-file-description locks
// (F_OFD_SETLK, never waiting). A write lock needs a description open for
// writing, so every open first asks for O_RDWR whatever the DOS access; the
// DOS access is then enforced by the handle table (dos/files.cc). Only when
// the file cannot be opened for writing (permissions, a read-only mount)
// does a read-only handle fall back to an O_RDONLY descriptor, whose region
// locks are read locks: they still keep every writer's lock out and fail
// against any lock held elsewhere, but two such read-only handles do not
// exclude each other. DuplicateHandle uses dup(), so the two handles share
// one description and its locks, as DOS duplicates share them; closing a
// handle closes only its descriptor, so the locks of other descriptions
// stay.
//
// Lock lengths: Linux takes a length of 0 as "to the end of all offsets";
// the services never ask for one (a DOS region of 0 bytes covers nothing).
#include "dos/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dos/counters.h"
#include "dos/internal.h"
#include "dos/names.h"

namespace dos {

namespace {

int Fd(internal::NativeFile file) {
  return static_cast<int>(file);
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

// One F_OFD_SETLK of the region: a lock of `type` or its release. A lock
// held elsewhere is EAGAIN or EACCES: a lock violation.
DosError SetLock(int fd, short type, uint32_t offset, uint32_t length) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = static_cast<off_t>(offset);
  region.l_len = static_cast<off_t>(length);
  region.l_pid = 0;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &region);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return kOk;
  int err = errno;
  if (err == EAGAIN || err == EACCES) return kLockViolation;
  return FromErrno(err);
}

}  // namespace

namespace internal {

// With followLink false every open of the last component carries
// O_NOFOLLOW, so a symbolic link there fails with ELOOP before anything is
// truncated or made; lstat tells that ELOOP from a loop in the directories.
// With truncate false an existing file keeps its bytes (and its blocks): the
// caller writes over it and cuts it at the end of what it wrote.
DosError CreateNative(std::string_view name, CreateOptions options, NativeFile& file,
                      std::string& path, bool& symbolicLink) {
  DosError e = TranslateName(name, path);
  if (e != kOk) return e;
  if (path.back() == '/') return kPathNotFound;
  int flags = O_RDWR | (options.truncate ? O_TRUNC : 0) | (options.followLink ? 0 : O_NOFOLLOW);
  auto refuseLink = [&](int err) {
    struct stat st {};
    if (err == ELOOP && !options.followLink && lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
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
  if (seam::Tracking() && options.truncate) {
    seam::BeforeWrite(fd, path, 0, 0, true);
    if (ftruncate(fd, 0) != 0) {
      int err = errno;
      close(fd);
      return FromErrno(err, IoContext::kWrite);
    }
  }
#endif
  file = fd;
  return kOk;
}

DosError CreateNewNative(std::string_view name, NativeFile& file, std::string& path) {
  // A file of the name in another case (or several) exists too.
  if (FileExists(name)) return kFileExists;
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
  file = fd;
  return kOk;
}

DosError OpenNative(std::string_view name, Access access, bool readOnly, NativeFile& file,
                    std::string& path, bool& exclusiveLocks) {
  int fd = -1;
  if (readOnly) {
    if (DosError e = OpenReadOnlyDescriptor(name, fd, path)) return e;
    file = fd;
    exclusiveLocks = false;
    return kOk;
  }
  DosError e = TranslateName(name, path);
  if (e != kOk) return e;
  bool writableFd = false;
  fd = OpenForAccess(path, access, writableFd);
  if (fd < 0) {
    int err = errno;
    if (!NotFound(err)) return FromErrno(err);
    e = SearchName(name, NameUse::kExisting, path);
    if (e != kOk) return e;
    fd = OpenForAccess(path, access, writableFd);
    if (fd < 0) return FromErrno(errno);
  }
  file = fd;
  exclusiveLocks = writableFd;
  return kOk;
}

DosError ReadAt(NativeFile file, void* buf, uint32_t count, uint32_t offset, uint32_t& done) {
  ssize_t n;
  do {
    n = pread(Fd(file), buf, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FromErrno(errno, IoContext::kRead);
  done = static_cast<uint32_t>(n);
  return kOk;
}

DosError WriteAt(NativeFile file, const void* buf, uint32_t count, uint32_t offset,
                 uint32_t& done) {
  ssize_t n;
  do {
    n = pwrite(Fd(file), buf, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FromErrno(errno, IoContext::kWrite);
  done = static_cast<uint32_t>(n);
  return kOk;
}

DosError CutAt(NativeFile file, uint32_t size) {
  int rc;
  do {
    rc = ftruncate(Fd(file), static_cast<off_t>(size));
  } while (rc < 0 && errno == EINTR);
  return rc == 0 ? kOk : FromErrno(errno, IoContext::kWrite);
}

DosError SizeOf(NativeFile file, int64_t& size) {
  struct stat st {};
  if (fstat(Fd(file), &st) != 0) return FromErrno(errno);
  size = st.st_size;
  return kOk;
}

DosError Commit(NativeFile file, Access /*access*/) {
  int rc;
  do {
    rc = fsync(Fd(file));
  } while (rc < 0 && errno == EINTR);
  return rc == 0 ? kOk : FromErrno(errno, IoContext::kWrite);
}

DosError Duplicate(NativeFile file, NativeFile& copy) {
  int fd = fcntl(Fd(file), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FromErrno(errno);
  copy = fd;
  return kOk;
}

DosError Lock(NativeFile file, uint32_t offset, uint32_t length, bool exclusive) {
  return SetLock(Fd(file), exclusive ? F_WRLCK : F_RDLCK, offset, length);
}

DosError Unlock(NativeFile file, uint32_t offset, uint32_t length) {
  return SetLock(Fd(file), F_UNLCK, offset, length);
}

DosError Close(NativeFile file) {
  // Linux releases the descriptor even when close reports an error.
  int rc = close(Fd(file));
  int err = errno;
  if (rc != 0 && err != EINTR) return FromErrno(err, IoContext::kWrite);
  return kOk;
}

}  // namespace internal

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

}  // namespace dos
