// The Windows error table: the one place where a Windows error code becomes a
// DOS error number. One line per code; anything not listed is a general
// failure (31). Windows keeps the DOS numbers for the DOS errors, so most
// lines map a code to itself; the rest are the codes Windows added for the
// same situations (a full disk, a file that exists, a share that went away).
// FromErrno serves what the C runtime reports, the few errno values it has.
#include <cerrno>

#include "dos/internal.h"
#include "dos/win32/win32.h"

namespace dos {

namespace {

constexpr internal::ErrorRow kWindowsErrorTable[] = {
    {ERROR_INVALID_FUNCTION, kInvalidFunction},
    {ERROR_FILE_NOT_FOUND, kFileNotFound},
    {ERROR_PATH_NOT_FOUND, kPathNotFound},
    {ERROR_TOO_MANY_OPEN_FILES, kTooManyOpenFiles},
    {ERROR_ACCESS_DENIED, kAccessDenied},
    {ERROR_INVALID_HANDLE, kInvalidHandle},
    {ERROR_NOT_ENOUGH_MEMORY, kInsufficientMemory},
    {ERROR_OUTOFMEMORY, kInsufficientMemory},
    {ERROR_INVALID_ACCESS, kInvalidAccess},
    {ERROR_INVALID_DATA, kInvalidData},
    {ERROR_INVALID_DRIVE, kInvalidDrive},
    {ERROR_WRITE_PROTECT, kWriteProtected},
    {ERROR_NOT_READY, kDriveNotReady},
    {ERROR_SEEK, kSeekError},
    {ERROR_NEGATIVE_SEEK, kSeekError},
    {ERROR_WRITE_FAULT, kWriteFault},
    {ERROR_READ_FAULT, kReadFault},
    {ERROR_GEN_FAILURE, kGeneralFailure},
    {ERROR_SHARING_VIOLATION, kSharingViolation},
    {ERROR_LOCK_VIOLATION, kLockViolation},
    {ERROR_LOCK_FAILED, kLockViolation},
    {ERROR_SHARING_BUFFER_EXCEEDED, kSharingBufferExceeded},
    {ERROR_NOT_LOCKED, kLockViolation},  // an unlock of a range never locked
    {ERROR_HANDLE_DISK_FULL, kDiskFull},
    {ERROR_DISK_FULL, kDiskFull},
    {ERROR_FILE_TOO_LARGE, kDiskFull},
    {ERROR_FILE_EXISTS, kFileExists},
    {ERROR_ALREADY_EXISTS, kFileExists},
    {ERROR_INVALID_NAME, kPathNotFound},
    {ERROR_BAD_PATHNAME, kPathNotFound},
    {ERROR_FILENAME_EXCED_RANGE, kPathNotFound},
    {ERROR_DIRECTORY, kPathNotFound},
    {ERROR_CANT_RESOLVE_FILENAME, kPathNotFound},  // a loop of links
    {ERROR_DIR_NOT_EMPTY, kAccessDenied},
    {ERROR_DELETE_PENDING, kAccessDenied},  // deleted, still open elsewhere
    {ERROR_PRIVILEGE_NOT_HELD, kAccessDenied},
    {ERROR_NOT_SUPPORTED, kInvalidFunction},
    {ERROR_INVALID_PARAMETER, kInvalidFunction},
    {ERROR_CALL_NOT_IMPLEMENTED, kInvalidFunction},
    // The medium or the network share went away.
    {ERROR_NO_MEDIA_IN_DRIVE, kDriveNotReady},
    {ERROR_DEVICE_NOT_CONNECTED, kDriveNotReady},
    {ERROR_DEV_NOT_EXIST, kDriveNotReady},
    {ERROR_BAD_NETPATH, kDriveNotReady},
    {ERROR_NETWORK_BUSY, kDriveNotReady},
    {ERROR_UNEXP_NET_ERR, kDriveNotReady},
    {ERROR_NETNAME_DELETED, kDriveNotReady},
    {ERROR_BAD_NET_NAME, kDriveNotReady},
    {ERROR_NETWORK_ACCESS_DENIED, kAccessDenied},
    {ERROR_REM_NOT_LIST, kDriveNotReady},
    {ERROR_BAD_NET_RESP, kDriveNotReady},
    {ERROR_SEM_TIMEOUT, kDriveNotReady},
    {ERROR_NETWORK_UNREACHABLE, kDriveNotReady},
    {ERROR_HOST_UNREACHABLE, kDriveNotReady},
    {ERROR_CONNECTION_ABORTED, kDriveNotReady},
    {ERROR_CONNECTION_REFUSED, kDriveNotReady},
    {ERROR_NOT_CONNECTED, kDriveNotReady},
    {ERROR_VC_DISCONNECTED, kDriveNotReady},
    {ERROR_NO_NETWORK, kDriveNotReady},
};

constexpr internal::ErrorRow kErrnoTable[] = {
    {ENOENT, kFileNotFound},
    {ENOTDIR, kPathNotFound},
    {ENAMETOOLONG, kPathNotFound},
    {EMFILE, kTooManyOpenFiles},
    {ENFILE, kTooManyOpenFiles},
    {EACCES, kAccessDenied},
    {EPERM, kAccessDenied},
    {EISDIR, kAccessDenied},
    {ENOTEMPTY, kAccessDenied},
    {EBADF, kInvalidHandle},
    {ENOMEM, kInsufficientMemory},
    {EINVAL, kInvalidFunction},
    {ENOSYS, kInvalidFunction},
    {EROFS, kWriteProtected},
    {ESPIPE, kSeekError},
    {EAGAIN, kLockViolation},
    {EDEADLK, kLockViolation},
    {EBUSY, kSharingViolation},
    {ENOLCK, kSharingBufferExceeded},
    {ENOSPC, kDiskFull},
    {EFBIG, kDiskFull},
    {EEXIST, kFileExists},
    {ENXIO, kDriveNotReady},
    {ENODEV, kDriveNotReady},
};

}  // namespace

namespace win32 {

// As on POSIX: a failing device is a read or write fault by what failed; a
// read-only medium refuses an open for writing, a create or a delete as
// access denied, and only a write meets it as write-protected.
DosError FromWindowsError(DWORD error, IoContext context) {
  return internal::FromErrorTable(kWindowsErrorTable, error, context,
                                  error == ERROR_IO_DEVICE || error == ERROR_CRC,
                                  error == ERROR_WRITE_PROTECT);
}

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), size, out.data(), n);
  return out;
}

}  // namespace win32

DosError FromErrno(int err, IoContext context) {
  return internal::FromErrorTable(kErrnoTable, static_cast<uint32_t>(err), context, err == EIO,
                                  err == EROFS);
}

}  // namespace dos
