// The errno table (POSIX side): the one place where a POSIX error becomes a DOS error
// number. One line per errno; anything not listed is a general failure (31).
// Lock conflicts (EAGAIN, EACCES from F_OFD_SETLK) are told apart by the lock
// services themselves, since EACCES elsewhere means "access denied".
#include "dos/errors.h"

#include <cerrno>

namespace dos {

namespace {

struct ErrnoRow {
  int err;
  DosError dos;
};

constexpr ErrnoRow kErrnoTable[] = {
    {ENOENT, kFileNotFound},
    {ENOTDIR, kPathNotFound},  // a directory of the path is a file
    {ENAMETOOLONG, kPathNotFound},
    {ELOOP, kPathNotFound},
    {EMFILE, kTooManyOpenFiles},
    {ENFILE, kTooManyOpenFiles},
    {EACCES, kAccessDenied},
    {EPERM, kAccessDenied},
    {EISDIR, kAccessDenied},  // DOS refuses to open a directory as a file
    {ENOTEMPTY, kAccessDenied},
    {ETXTBSY, kAccessDenied},
    {EMLINK, kAccessDenied},
    {EBADF, kInvalidHandle},
    {ENOMEM, kInsufficientMemory},
    {EINVAL, kInvalidFunction},
    {ENOSYS, kInvalidFunction},
    {EOPNOTSUPP, kInvalidFunction},  // also ENOTSUP: no OFD locks on this file system
    {EROFS, kWriteProtected},        // a write; opening, creating, deleting: see FromErrno
    {ESPIPE, kSeekError},
    {EOVERFLOW, kSeekError},
    {EAGAIN, kLockViolation},  // also EWOULDBLOCK
    {EDEADLK, kLockViolation},
    {EBUSY, kSharingViolation},
    {ENOLCK, kSharingBufferExceeded},
    {ENOSPC, kDiskFull},
    {EDQUOT, kDiskFull},
    {EFBIG, kDiskFull},
    {EEXIST, kFileExists},
    // The medium or the network share went away.
    {ENXIO, kDriveNotReady},
    {ENODEV, kDriveNotReady},
    {ENOMEDIUM, kDriveNotReady},
    {ESTALE, kDriveNotReady},
    {ETIMEDOUT, kDriveNotReady},
    {ENOTCONN, kDriveNotReady},
    {EHOSTDOWN, kDriveNotReady},
    {EHOSTUNREACH, kDriveNotReady},
    {ENETDOWN, kDriveNotReady},
    {ENETUNREACH, kDriveNotReady},
    {ECONNRESET, kDriveNotReady},
    {ECONNABORTED, kDriveNotReady},
    {ECONNREFUSED, kDriveNotReady},
    {EREMOTEIO, kDriveNotReady},
    {ESHUTDOWN, kDriveNotReady},
};

}  // namespace

DosError FromErrno(int err) {
  return FromErrno(err, IoContext::kOther);
}

DosError FromErrno(int err, IoContext context) {
  if (err == EIO) {
    switch (context) {
      case IoContext::kRead:
        return kReadFault;
      case IoContext::kWrite:
        return kWriteFault;
      case IoContext::kOther:
        return kGeneralFailure;
    }
  }
  // A file on a read-only medium or share cannot be opened for writing,
  // made or deleted: DOS reports that as access denied, as for a read-only
  // file. Only a write through a handle already open meets a write-protected
  // medium.
  if (err == EROFS && context != IoContext::kWrite) return kAccessDenied;
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.err == err) return row.dos;
  }
  return kGeneralFailure;
}

}  // namespace dos
