// What every platform's error table shares (dos/errors.h): which DOS errors
// are temporary, and the rule each table is read by. The tables themselves
// (errno on POSIX, Windows error codes and the C runtime's errno on Windows)
// are in dos/posix/errors.cc and dos/win32/errors.cc.
#include "dos/errors.h"

#include "dos/internal.h"

namespace dos {

bool IsTemporary(DosError e) {
  return e == kSharingViolation || e == kLockViolation;
}

DosError FromErrno(int err) {
  return FromErrno(err, IoContext::kOther);
}

namespace internal {

DosError FromErrorTable(std::span<const ErrorRow> table, uint32_t code, IoContext context,
                        bool ioFault, bool readOnlyMedium) {
  if (ioFault) {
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
  if (readOnlyMedium && context != IoContext::kWrite) return kAccessDenied;
  for (const ErrorRow& row : table) {
    if (row.code == code) return row.dos;
  }
  return kGeneralFailure;
}

}  // namespace internal

}  // namespace dos
