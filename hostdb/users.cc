// The user operations on ALLUSERS (see users.h).
#include "hostdb/users.h"

#include <string>

#include "hostdb/change.h"
#include "hostdb/database.h"
#include "hostdb/retry.h"
#include "isam/isam.h"

namespace hostdb {

namespace {

// Begin and Commit of a user change fail with this message.
constexpr std::string_view kUpdateFailed = "Unable to update user database";

isam::IsamFile* Users() {
  return DatabaseHandle(DbKind::kUsers);
}

std::string Numbered(std::string_view message, int key) {
  return std::string(message) + text::NumberToText(static_cast<int32_t>(key));
}

// Looks `k` up in index `key`. Only "not found" is an answer: a lookup that
// failed (a damaged index, a set that cannot be read) is not a missing user.
// Taken as one, the node's user would lose its level, a command would answer
// "no such user" and an add would go ahead over a name already taken.
bool LookupUser(int key, const isam::Key& k, int32_t& ref) {
  RetryLookupKey(Users(), key, ref, k);
  if (isam::Status().ok) return true;
  if (isam::ClassifyError() != 1) FatalError(LastEngineCode(), "Unable to search user index");
  return false;
}

// True when index `key` holds `k` with a RecRef other than `own` (0: any).
bool HeldByAnother(int key, const isam::Key& k, int32_t own) {
  if (k.length == 0) return false;
  int32_t ref = 0;
  return LookupUser(key, k, ref) && ref != own;
}

}  // namespace

bool FindUserKey(std::string_view text, int32_t& ref, int key) {
  return LookupUser(key, UserNameKey(text), ref);
}

bool FindUserByName(std::string_view name, int32_t& ref) {
  return FindUserKey(NameKeyOrder(name), ref, 1);
}

int32_t UserRefByName(std::string_view name) {
  int32_t ref = 0;
  return FindUserByName(name, ref) ? ref : 0;
}

void ReadUser(int32_t ref, UserRecord& r, std::string_view failureMessage) {
  RetryReadRecord(Users(), ref, r.bytes.data());
  if (!isam::Status().ok) FatalError(LastEngineCode(), failureMessage);
}

bool AddUser(const UserRecord& r) {
  ChangeScope change(DbKind::kUsers);
  if (HeldByAnother(1, BuildUserKey(1, r), 0)) return false;
  // A second name is unique among users: refuse it before anything is
  // stored, rather than fail on its key after the record and three keys.
  if (HeldByAnother(4, BuildUserKey(4, r), 0)) return false;
  change.Begin(kUpdateFailed);
  int32_t ref = 0;
  isam::AddRecord(Users(), ref, r.bytes.data());
  if (!isam::Status().ok) change.Fail("Unable to add user record");
  for (int k = 1; k <= kUserKeyCount; ++k) {
    const isam::Key key = BuildUserKey(k, r);
    if (key.length == 0) continue;
    isam::InsertKey(Users(), k, ref, key);
    if (!isam::Status().ok) change.Fail(Numbered("Unable to add user key #", k));
  }
  change.Commit(kUpdateFailed);
  return true;
}

bool DeleteUser(UserRecord& r) {
  ChangeScope change(DbKind::kUsers);
  int32_t ref = 0;
  RetryLookupKey(Users(), 1, ref, BuildUserKey(1, r));
  if (!isam::Status().ok) return false;
  ReadUser(ref, r, "Unable to load user record on delete");
  change.Begin(kUpdateFailed);
  for (int k = 1; k <= kUserKeyCount; ++k) {
    const isam::Key key = BuildUserKey(k, r);
    if (key.length == 0) continue;
    isam::RemoveKey(Users(), k, ref, key);
    if (!isam::Status().ok) change.Fail("Unable to delete user key");
  }
  isam::FreeRecord(Users(), ref);
  if (!isam::Status().ok) change.Fail("Unable to delete user record");
  change.Commit(kUpdateFailed);
  return true;
}

bool UpdateUser(const UserRecord& r, std::string_view presentName) {
  UserRecord old;
  SetUserName(old, presentName.substr(0, kNameKeyCharacters));
  ChangeScope change(DbKind::kUsers);
  int32_t ref = 0;
  RetryLookupKey(Users(), 1, ref, BuildUserKey(1, old));
  if (!isam::Status().ok) return false;
  // The new name, and the new second name, must not belong to another user.
  // The user's own entry does not count: a name that differs from the
  // present one only where packing cannot tell (case, trailing spaces) is
  // still this user's.
  if (presentName != UserName(r) && HeldByAnother(1, BuildUserKey(1, r), ref)) return false;
  if (HeldByAnother(4, BuildUserKey(4, r), ref)) return false;
  ReadUser(ref, old, "Unable to load user record on update");

  isam::Key oldKeys[kUserKeyCount + 1];
  isam::Key newKeys[kUserKeyCount + 1];
  for (int k = 1; k <= kUserKeyCount; ++k) {
    oldKeys[k] = BuildUserKey(k, old);
    newKeys[k] = BuildUserKey(k, r);
  }
  change.Begin(kUpdateFailed);
  for (int k = 1; k <= kUserKeyCount; ++k) {
    if (oldKeys[k].length == 0 || SameKey(oldKeys[k], newKeys[k])) continue;
    isam::RemoveKey(Users(), k, ref, oldKeys[k]);
    if (!isam::Status().ok) change.Fail(Numbered("Unable to delete user key #", k));
  }
  isam::WriteRecord(Users(), ref, r.bytes.data(), false);
  if (!isam::Status().ok) change.Fail("Unable to update user record");
  for (int k = 1; k <= kUserKeyCount; ++k) {
    if (newKeys[k].length == 0 || SameKey(newKeys[k], oldKeys[k])) continue;
    isam::InsertKey(Users(), k, ref, newKeys[k]);
    if (!isam::Status().ok) change.Fail("Unable to add user key");
  }
  change.Commit(kUpdateFailed);
  return true;
}

}  // namespace hostdb
