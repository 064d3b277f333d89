// The user operations on ALLUSERS: find, read, add, delete and update a
// user, keeping the four indexes in step with the record (record layout and
// keys in user_record.h).
//
// Add, delete and update each run entirely under the database's write lock
// (taken unless held, released only if taken here), so the existence checks,
// the record change and the key changes form one unit for other programs.
// Every engine failure while changing the database ends the run through
// FatalError; a missing user, an existing one or a taken name is a false
// result with nothing changed. Finding and reading take no lock of their own.
#pragma once

#include <cstdint>
#include <string_view>

#include "hostdb/user_record.h"

namespace hostdb {

// True when index `key` holds UserNameKey(text) (the first 25 characters
// packed into 19 bytes); `ref` then holds the entry's RecRef. Any failure,
// not only an absent key, counts as not found.
bool FindUserKey(std::string_view text, int32_t& ref, int key);
// FindUserKey(NameKeyOrder(name), ref, 1).
bool FindUserByName(std::string_view name, int32_t& ref);
// The RecRef of the user, or 0.
int32_t UserRefByName(std::string_view name);
// Reads record `ref` into `r` (retrying on lock conflicts). A user that
// was found but cannot be read (a damaged database) is never taken for an
// empty one: the failure ends the run through FatalError(failureMessage).
void ReadUser(int32_t ref, UserRecord& r, std::string_view failureMessage);

// True: stored with its keys. False, with nothing stored: a user with the
// same name (key 1) exists, or another user has the same SecondName (key 4).
bool AddUser(const UserRecord& r);
// The user named by r's UserName. True: removed with its keys, and `r`
// holds the stored record. False: no such user.
bool DeleteUser(UserRecord& r);
// The user now named `presentName` gets record `r` (which may carry a new
// name). True: rewritten and the changed keys replaced. False, with nothing
// changed: no user under the present name, or r's UserName or SecondName
// belongs to another user.
bool UpdateUser(const UserRecord& r, std::string_view presentName);

}  // namespace hostdb
