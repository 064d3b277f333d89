// The engine status record, the class of each code, and the frame of every
// public operation.
//
// BeginCall resets the status and admits the call: engine started, handle of
// an open set, key number in range, and on a shared set the lock checks. The
// multi-user locking layer is not part of this engine yet, so a set carrying a
// LockState (which no open produces today) is refused with 10310 instead of
// being run without its locks. EndCall turns a DOS error (10140) on a
// read-only set into 10397, the class-2 code a caller repeats on.
#include "isam/status.h"

#include "isam/engine.h"
#include "isam/files.h"

namespace isam {

IsamStatus& Status() {
  return GetEngine().status;
}

void Fail(uint16_t code) {
  IsamStatus& s = Status();
  s.ok = false;
  s.code = code;
}

void ResetStatus() {
  Status() = IsamStatus{};
}

uint16_t ClassifyCode(uint16_t c) {
  if (c == 0) return 0;
  if (c == code::kCreatePathNotFound || c == code::kFileNotFound || (c >= 10200 && c <= 10299) ||
      c == 10410)
    return 1;
  switch (c) {
    case 10110:
    case 10305:
    case 10330:
    case 10332:
    case 10335:
    case 10355:
    case 10397:
    case 10399:
      return 2;
    default:
      break;
  }
  if (c >= 10001 && c <= 10009) return 3;
  return 4;
}

uint16_t ClassifyError() {
  return ClassifyCode(Status().code);
}

void BeginCall(IsamFile* file, uint16_t flags) {
  ResetStatus();
  if (!GetEngine().started) {
    Fail(code::kNotStarted);
    return;
  }
  // The open-file list is consulted before the record is touched, so the
  // handle of a set that was closed (and freed) is refused without reading it.
  if (file == nullptr || !IsOpenSet(file) || file->signature1 != kSignature1 ||
      file->signature2 != kSignature2) {
    Fail(code::kBadHandle);
    return;
  }
  if (file->lock != nullptr) {
    // Shared sets need the locking layer (write-lock check, temporary read
    // lock); it is not built into this engine.
    Fail(code::kBadNetworkType);
    return;
  }
  if (flags & kCheckKey) {
    int k = flags & 0xFF;
    if (k < 1 || k > file->keyCount) {
      Fail(code::kBadKeyNumber);
      return;
    }
  }
}

void EndCall(IsamFile* file) {
  if (!GetEngine().started || Status().code == code::kBadHandle || file == nullptr) return;
  if (Status().code == code::kDosError && file->readOnly) Status().code = code::kSharedDosError;
  if (file->lock == nullptr) return;
  if (Status().code == code::kDosError) Status().code = code::kSharedDosError;
}

void BeginCallNoFile() {
  ResetStatus();
  if (!GetEngine().started) Fail(code::kNotStarted);
}

void EndCallNoFile() {}

}  // namespace isam
