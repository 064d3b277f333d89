// The frame of every public operation (isam/call_frame.h).
//
// BeginCall resets the status and admits the call: engine started, handle of
// an open set, on a shared set the write lock where the operation needs it,
// key number in range, and the temporary read lock of a reading operation on
// a shared set that holds no lock (isam/locking.h). EndCall turns a DOS error
// (10140) on a shared or read-only set into 10397, a conflict the caller
// repeats the operation on, and drops the temporary read lock.
//
// Break signals are held for the length of every public operation (HoldBreaks
// in BeginCall, ReleaseBreaks at the end of EndCall, on every path), so a
// break never ends the run in the middle of a change.
#include "isam/call_frame.h"

#include "dos/process.h"
#include "isam/locking.h"
#include "isam/status.h"

namespace isam {

void BeginCall(IsamFile* file, uint16_t flags) {
  dos::HoldBreaks();
  ResetStatus();
  Engine& e = GetEngine();
  e.updateBegun = false;
  e.pagesMarked = 0;
  e.setWritten = false;
  e.refusalCode = 0;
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
  if (file->lock != nullptr) file->lock->temporaryLock = false;
  if ((flags & kNeedWriteLock) && file->lock != nullptr && file->lock->mode != LockMode::kWrite) {
    Fail(code::kNotWriteLocked);
    return;
  }
  if (flags & kCheckKey) {
    int k = flags & 0xFF;
    if (k < 1 || k > file->keyCount) {
      Fail(code::kBadKeyNumber);
      return;
    }
  }
  BeginCallLocks(file, (flags & kTempReadLock) != 0);
}

namespace {
// The failures that can stop a change half way: the disk or the file set
// failed (as opposed to a refused argument or a missing lock, which stop an
// operation before it changes anything).
bool IsIoFailure(uint16_t c) {
  switch (c) {
    case code::kInvalidHandle:
    case code::kShortRead:
    case code::kShortWrite:
    case code::kDriveNotReady:
    case code::kDosError:
    case code::kSharedDosError:
    case code::kCannotFlushShared:
    case code::kFreeChainDamaged:
    case code::kDamagedPage:
      return true;
    default:
      return false;
  }
}
}  // namespace

void EndCall(IsamFile* file) {
  if (GetEngine().started && Status().code != code::kBadHandle && file != nullptr) {
    // An I/O or damage failure of an unjournaled set that has been changed
    // (by this operation or an earlier one) leaves the set half changed.
    // This holds for a failing read too: the caller's update of a record and
    // its keys (delete the old keys, read, rewrite, add the new keys) stops
    // at the read, half way.
    // A failure that changed nothing (no page marked, no byte of the set
    // written that it relies on) leaves the set as sound as before: its
    // update flag is cleared again when the headers are written.
    const Engine& e = GetEngine();
    const bool changedNow = e.pagesMarked > 0 || e.setWritten;
    if (e.updateBegun && changedNow) file->changesMade = true;
    if (!Status().ok && !file->journaled && !file->readOnly && file->changesMade &&
        IsIoFailure(Status().code)) {
      file->updateFailed = true;
    }
    if (Status().code == code::kDosError && file->readOnly) Status().code = code::kSharedDosError;
    if (file->lock != nullptr) {
      if (Status().code == code::kDosError) Status().code = code::kSharedDosError;
      EndCallLocks(file);
    }
  }
  dos::ReleaseBreaks();
}

void BeginCallNoFile() {
  dos::HoldBreaks();
  ResetStatus();
  GetEngine().refusalCode = 0;
  if (!GetEngine().started) Fail(code::kNotStarted);
}

void EndCallNoFile() {
  dos::ReleaseBreaks();
}

}  // namespace isam
