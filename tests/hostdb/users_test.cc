// The user operations on a real ALLUSERS: finding, reading, adding,
// deleting and updating users, with every index read back by the structure
// checker after the set is closed, so the keys are checked against the files
// themselves.
#include "hostdb/users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "db_fixture.h"
#include "dos/bytes.h"
#include "hostdb/database.h"
#include "isam/keycode.h"

namespace hostdb {
namespace {

using Entries = std::set<std::pair<std::string, int32_t>>;

// Copies the key bytes into a std::string, the form in which the entries read back from the index
// are held, so that expected and stored keys compare directly.
std::string KeyString(const isam::Key& k) {
  return std::string(isam::KeyBytes(k));
}

// Builds a record through the same setters a caller would use, then plants two bytes that no
// setter here touches. The whole-record comparisons then notice an add or update that stores only
// the named fields. An empty second name leaves the user without a key 4 entry.
UserRecord MakeUser(const char* name, const char* level, uint16_t date, const char* second) {
  UserRecord r;
  SetUserName(r, name);
  SetSecurityLevel(r, level);
  SetIndexDate(r, date);
  SetSecondName(r, second);
  r.bytes[500] = 0x5C;      // an opaque byte of the host
  r.bytes[870 + 4] = 0x01;  // conference entry 1
  return r;
}

class UsersTest : public testing::HostDbTest {
 protected:
  // Number of leading record bytes compared: 870 plus three 4-byte entries, 882 in all. The byte
  // that MakeUser sets at 874 falls inside this range; anything beyond it is ignored.
  static constexpr uint32_t kLength = 870 + 4 * 3;

  void SetUp() override {
    HostDbTest::SetUp();
    StartAndOpen();
  }

  // The index entries of ALLUSERS as stored (the set is closed and reopened).
  std::vector<Entries> Stored() {
    // The set must be closed before its index is read from disk, and opened again so that the test
    // can go on. RecRefs obtained earlier stay usable, but the set is briefly closed on every
    // call.
    CloseAllDatabases();
    auto raw = IndexEntries(Base("ALLUSERS"));
    OpenDatabases();
    std::vector<Entries> out;
    for (const auto& k : raw) out.emplace_back(k.begin(), k.end());
    return out;
  }

  // The entries that records `users` (with their RecRefs) must have.
  static std::vector<Entries> Expected(const std::vector<std::pair<UserRecord, int32_t>>& users) {
    // One set per key, even when it stays empty, so that the comparison with Stored() also covers
    // keys without entries. Key k is at position k - 1.
    std::vector<Entries> out(kUserKeyCount);
    for (const auto& [r, ref] : users)
      for (int k = 1; k <= kUserKeyCount; ++k) {
        isam::Key key = BuildUserKey(k, r);
        // A key of length 0 means the record has no entry under it. A user with second name ""
        // thus adds nothing to out[3].
        if (key.length) out[k - 1].insert({KeyString(key), ref});
      }
    return out;
  }

  // Reads by RecRef rather than by name, so a record can be checked even after its name has
  // changed.
  std::vector<uint8_t> StoredRecord(int32_t ref) {
    UserRecord r;
    ReadUser(ref, r, "Unable to read user record");
    EXPECT_TRUE(isam::Status().ok);
    return std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + kLength);
  }

  static std::vector<uint8_t> Bytes(const UserRecord& r) {
    return std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + kLength);
  }
};

TEST_F(UsersTest, AddFindAndRead) {
  const UserRecord john = MakeUser("JOHN Q PUBLIC", "SYSOP", 40000, "");
  const UserRecord anne = MakeUser("ANNE SMITH", "NEW", 40000, "ANNIE");
  ASSERT_TRUE(AddUser(john));
  ASSERT_TRUE(AddUser(anne));
  EXPECT_FALSE(Databases().locked[1]) << "the lock taken by AddUser is released";

  int32_t johnRef = 0;
  ASSERT_TRUE(FindUserByName("JOHN Q PUBLIC", johnRef));
  EXPECT_EQ(UserRefByName("john q public"), johnRef) << "packing folds the case";
  const int32_t anneRef = UserRefByName("ANNE SMITH");
  EXPECT_NE(anneRef, 0);
  EXPECT_NE(anneRef, johnRef);
  int32_t ref = 0;
  EXPECT_TRUE(FindUserKey("ANNIE", ref, 4));
  EXPECT_EQ(ref, anneRef);

  EXPECT_EQ(StoredRecord(johnRef), Bytes(john));
  // Both users share IndexDate 40000 in key 3; John has no key 4 entry.
  EXPECT_EQ(Stored(), Expected({{john, johnRef}, {anne, anneRef}}));
}

TEST_F(UsersTest, AbsentUserIsFoundAtOnce) {
  int32_t ref = 77;
  EXPECT_FALSE(FindUserByName("NOBODY", ref));
  EXPECT_EQ(UserRefByName("NOBODY"), 0);
  EXPECT_TRUE(testing::Pauses().empty()) << "not found is no reason to retry";
  EXPECT_FALSE(Databases().retryLineShown);
}

TEST_F(UsersTest, AddRefusesATakenNameOrSecondNameAndStoresNothing) {
  const UserRecord john = MakeUser("JOHN SMITH", "SYSOP", 1, "JS");
  ASSERT_TRUE(AddUser(john));
  const int32_t johnRef = UserRefByName("JOHN SMITH");
  // Snapshot of every index entry with John alone in the set; each refused add must leave exactly
  // this.
  const auto before = Stored();
  struct Case {
    const char* what;
    UserRecord r;
  };
  const Case cases[] = {
      {"same name", MakeUser("JOHN SMITH", "NEW", 2, "")},
      {"same name as packed", MakeUser("john smith", "NEW", 2, "")},
      {"same second name", MakeUser("OTHER USER", "NEW", 2, "JS")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(AddUser(c.r));
    // Catches an add that inserts some keys before it meets the duplicate. In the last case the
    // name OTHER USER is free and only JS clashes, so no entry for the new name may remain.
    EXPECT_EQ(Stored(), before);
  }
  CloseAllDatabases();
  check::Report report = check::CheckFileSet(Base("ALLUSERS"));
  // Freeing a record does not lower the high-water mark, so 1 also rules out a record that was
  // written and then taken back.
  EXPECT_EQ(report.dataHighWater, 1) << "no record was added";
  OpenDatabases();
  EXPECT_EQ(UserRefByName("JOHN SMITH"), johnRef);
}

TEST_F(UsersTest, DeleteRemovesRecordAndKeys) {
  const UserRecord john = MakeUser("JOHN SMITH", "SYSOP", 7, "JS");
  const UserRecord anne = MakeUser("ANNE SMITH", "NEW", 7, "");
  ASSERT_TRUE(AddUser(john));
  ASSERT_TRUE(AddUser(anne));
  const int32_t anneRef = UserRefByName("ANNE SMITH");

  // Only the name is filled in; DeleteUser finds the user by it and overwrites the rest with the
  // stored record.
  UserRecord request;
  SetUserName(request, "JOHN SMITH");
  ASSERT_TRUE(DeleteUser(request));
  EXPECT_EQ(Bytes(request), Bytes(john)) << "the area holds the stored record";
  EXPECT_EQ(UserRefByName("JOHN SMITH"), 0);
  EXPECT_EQ(Stored(), Expected({{anne, anneRef}}));
  EXPECT_FALSE(DeleteUser(request)) << "no such user any more";

  CloseAllDatabases();
  check::Report report = check::CheckFileSet(Base("ALLUSERS"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  // John's slot is now on the free chain, while Anne's record keeps its place.
  EXPECT_EQ(report.dataFreeCount, 1);
}

TEST_F(UsersTest, UpdateReplacesOnlyTheChangedKeys) {
  // One update of John: `change` edits a copy of his record, `presentName` is the name he is
  // looked up under, and `result` is what UpdateUser must return.
  struct Case {
    const char* what;
    void (*change)(UserRecord&);
    const char* presentName;
    bool result;
  };
  const Case cases[] = {
      {"nothing keyed", [](UserRecord& r) { r.bytes[600] = 0x99; }, "JOHN SMITH", true},
      {"level", [](UserRecord& r) { SetSecurityLevel(r, "TWIT"); }, "JOHN SMITH", true},
      {"date", [](UserRecord& r) { SetIndexDate(r, 9); }, "JOHN SMITH", true},
      {"new name", [](UserRecord& r) { SetUserName(r, "JACK SMITH"); }, "JOHN SMITH", true},
      {"second name cleared", [](UserRecord& r) { SetSecondName(r, ""); }, "JOHN SMITH", true},
      {"second name changed", [](UserRecord& r) { SetSecondName(r, "JOHNNY"); }, "JOHN SMITH",
       true},
      // The name as the exchange file may carry it: it differs from the present
      // name, but only where packing cannot tell. It is still John's own name.
      {"own name with a trailing space", [](UserRecord& r) { SetUserName(r, "JOHN SMITH "); },
       "JOHN SMITH", true},
      {"name of another user", [](UserRecord& r) { SetUserName(r, "ANNE SMITH"); }, "JOHN SMITH",
       false},
      {"second name of another user", [](UserRecord& r) { SetSecondName(r, "ANNIE"); },
       "JOHN SMITH", false},
      {"present name unknown", [](UserRecord&) {}, "NOBODY", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the fixture so that each case starts from the same two users; otherwise a rename in
    // one case would break the lookup in the next.
    TearDown();
    SetUp();
    const UserRecord john = MakeUser("JOHN SMITH", "SYSOP", 7, "JS");
    const UserRecord anne = MakeUser("ANNE SMITH", "NEW", 8, "ANNIE");
    ASSERT_TRUE(AddUser(john));
    ASSERT_TRUE(AddUser(anne));
    const int32_t johnRef = UserRefByName("JOHN SMITH");
    const int32_t anneRef = UserRefByName("ANNE SMITH");
    UserRecord changed = john;
    c.change(changed);

    // The record carries the new name and the second argument the one still stored: in the "new
    // name" case the record says JACK SMITH but is found as JOHN SMITH.
    EXPECT_EQ(UpdateUser(changed, c.presentName), c.result);
    // After a refusal John's old record and old keys are expected, so a half-done update fails the
    // checks below.
    const UserRecord& now = c.result ? changed : john;
    // Reading through the RecRef taken before the update shows that the record was rewritten in
    // place, even after a rename.
    EXPECT_EQ(StoredRecord(johnRef), Bytes(now));
    EXPECT_EQ(Stored(), Expected({{now, johnRef}, {anne, anneRef}}));
    // The lock must be given back on the refused updates as well as on the successful ones.
    EXPECT_FALSE(Databases().locked[1]);
  }
}

TEST_F(UsersTest, GivingASecondNameInsertsKeyFour) {
  UserRecord john = MakeUser("JOHN SMITH", "SYSOP", 7, "");
  ASSERT_TRUE(AddUser(john));
  const int32_t ref = UserRefByName("JOHN SMITH");
  // Index 3 is key 4, which stays empty while the second name is blank.
  EXPECT_TRUE(Stored()[3].empty());
  SetSecondName(john, "JS");
  ASSERT_TRUE(UpdateUser(john, "JOHN SMITH"));
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(Stored()[3], (Entries{{KeyString(BuildUserKey(4, john)), ref}}));
}

TEST_F(UsersTest, OperationsInsideAHeldLockLeaveItHeld) {
  ASSERT_TRUE(LockDatabase(DbKind::kUsers));
  ASSERT_TRUE(AddUser(MakeUser("JOHN SMITH", "SYSOP", 7, "")));
  EXPECT_TRUE(Databases().locked[1]) << "the caller's lock stays";
  UserRecord r;
  SetUserName(r, "JOHN SMITH");
  ASSERT_TRUE(DeleteUser(r));
  EXPECT_TRUE(Databases().locked[1]);
  // Neither operation released the lock, so the caller that took it has to.
  UnlockDatabase(DbKind::kUsers);
}

}  // namespace
}  // namespace hostdb
