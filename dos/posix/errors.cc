// The errno table (POSIX side): the one place where a POSIX error becomes a DOS error
// number. One line per errno; anything not listed is a general failure (31).
// Lock conflicts (EAGAIN, EACCES from F_OFD_SETLK) are told apart by the lock
// services themselves, since EACCES elsewhere means "access denied".
#include "dos/errors.h"

#include <cerrno>

#include "dos/internal.h"

namespace dos {

namespace {

constexpr internal::ErrorRow kErrnoTable[] = {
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

DosError FromErrno(int err, IoContext context) {
  return internal::FromErrorTable(kErrnoTable, static_cast<uint32_t>(err), context, err == EIO,
                                  err == EROFS);
}

}  // namespace dos
