// DOS error numbers as the DOS file services report them, and the one table
// that turns a POSIX errno into them. Every service of this layer reports its
// failures with these numbers, so the layers above see exactly what a DOS
// program would see.
#pragma once

#include <cstdint>

namespace dos {

using DosError = uint16_t;  // 0 = success

inline constexpr DosError kOk = 0;
inline constexpr DosError kInvalidFunction = 1;
inline constexpr DosError kFileNotFound = 2;
inline constexpr DosError kPathNotFound = 3;
inline constexpr DosError kTooManyOpenFiles = 4;
inline constexpr DosError kAccessDenied = 5;
inline constexpr DosError kInvalidHandle = 6;
inline constexpr DosError kInsufficientMemory = 8;
inline constexpr DosError kInvalidAccess = 12;
inline constexpr DosError kInvalidData = 13;
inline constexpr DosError kInvalidDrive = 15;
inline constexpr DosError kWriteProtected = 19;
inline constexpr DosError kDriveNotReady = 21;  // vanished medium or network share
inline constexpr DosError kSeekError = 25;
inline constexpr DosError kWriteFault = 29;
inline constexpr DosError kReadFault = 30;
inline constexpr DosError kGeneralFailure = 31;
inline constexpr DosError kSharingViolation = 32;
inline constexpr DosError kLockViolation = 33;
inline constexpr DosError kSharingBufferExceeded = 36;  // no lock could be recorded (ENOLCK)
inline constexpr DosError kDiskFull = 39;
inline constexpr DosError kFileExists = 80;

// The errno table: every failing POSIX call of this layer goes through it.
// EIO depends on what failed: a read fault (30) for reads, a write fault (29)
// for writes, truncations and commits, a general failure (31) elsewhere. The
// errors of a medium or network share that went away (ENXIO, ENOMEDIUM,
// ESTALE, ETIMEDOUT, ENOTCONN, EHOSTDOWN and their kind) are "drive not
// ready" (21), which the engine reports as its drive-not-ready code. EROFS
// is "write protected" (19) for writes and "access denied" (5) for opens,
// creates and deletes.
enum class IoContext : uint8_t { kOther, kRead, kWrite };
DosError FromErrno(int err);  // same as FromErrno(err, IoContext::kOther)
DosError FromErrno(int err, IoContext context);

// True for the errors that DOS reports as a temporary situation (sharing and
// lock violations): a second try may succeed.
bool IsTemporary(DosError e);

}  // namespace dos
