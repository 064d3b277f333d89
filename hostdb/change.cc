// One change of one host database (see change.h).
#include "hostdb/change.h"

#include <cassert>

#include "dos/process.h"
#include "isam/isam.h"

namespace hostdb {

ChangeScope::ChangeScope(DbKind kind, Breaks breaks)
    : kind_(kind), tookLock_(LockDatabase(kind)), heldBreaks_(breaks == Breaks::kHeldFromLock) {
  if (heldBreaks_) dos::HoldBreaks();
}

ChangeScope::~ChangeScope() {
  assert(!begun_ && "a change was begun and neither committed nor failed");
  if (begun_) isam::AbandonJournalGroup(DatabaseHandle(kind_));
  if (heldBreaks_) dos::ReleaseBreaks();
  if (tookLock_) UnlockDatabase(kind_);
}

void ChangeScope::Begin(std::string_view failureMessage) {
  dos::HoldBreaksToEnd();  // the change begins: from here the command finishes
  isam::BeginJournalGroup(DatabaseHandle(kind_));
  if (!isam::Status().ok) Fail(failureMessage);
  begun_ = true;
}

void ChangeScope::Commit(std::string_view failureMessage) {
  begun_ = false;
  isam::EndJournalGroup(DatabaseHandle(kind_));
  if (!isam::Status().ok) Fail(failureMessage);
}

void ChangeScope::Fail(std::string_view message) {
  Fail(isam::Status().code, message);
}

void ChangeScope::Fail(int32_t code, std::string_view message) {
  FatalErrorInChange(kind_, code, message);
}

void FatalErrorInChange(DbKind kind, int32_t code, std::string_view message) {
  // Does nothing when no group of the set is open (none was begun, or a
  // failing end of the outermost one has rolled it back and closed it).
  isam::AbandonJournalGroup(DatabaseHandle(kind));
  FatalError(code, message);
}

}  // namespace hostdb
