// What every platform's error table shares: which DOS errors are temporary.
// The tables themselves (errno on POSIX, Windows error codes on Windows) are
// in dos/posix/errors.cc and dos/win32/errors.cc.
#include "dos/errors.h"

namespace dos {

bool IsTemporary(DosError e) {
  return e == kSharingViolation || e == kLockViolation;
}

}  // namespace dos
