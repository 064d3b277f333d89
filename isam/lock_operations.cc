// The public lock operations (isam/isam.h): each one's call frame around
// its body in isam/locking.cc.
#include "isam/locking.h"

#include "isam/call_frame.h"
#include "isam/status.h"

namespace isam {

bool IsShared(IsamFile* f) {
  BeginCall(f, 0);
  // Tests the status first, so a failed BeginCall gives false without touching f.
  const bool shared = Status().ok && f->lock != nullptr;
  EndCall(f);
  return shared;
}

bool HasWriteLock(IsamFile* f) {
  BeginCall(f, 0);
  const bool held = Status().ok && f->lock != nullptr && f->lock->mode == LockMode::kWrite;
  EndCall(f);
  return held;
}

bool HasReadLock(IsamFile* f) {
  BeginCall(f, 0);
  // A write-locked set answers false here, since the mode holds one rung at a time.
  const bool held = Status().ok && f->lock != nullptr && f->lock->mode == LockMode::kRead;
  EndCall(f);
  return held;
}

void ReadLockFile(IsamFile* f) {
  BeginCall(f, 0);
  // On a write-locked set this publishes the changes and downgrades.
  if (Status().ok) ReadLockBody(f);
  EndCall(f);
}

void WriteLockFile(IsamFile* f) {
  BeginCall(f, 0);
  if (Status().ok) WriteLockBody(f);
  EndCall(f);
}

void UnlockFile(IsamFile* f) {
  BeginCall(f, 0);
  // If publishing fails, the write lock stays held.
  if (Status().ok) UnlockBody(f);
  EndCall(f);
}

bool IsRecordLocked(IsamFile* f, int32_t r) {
  BeginCall(f, 0);
  // Searches only this program's own list, so another node's lock on r gives false.
  const bool locked = Status().ok && OwnsRecordLock(f, r);
  EndCall(f);
  return locked;
}

}  // namespace isam
