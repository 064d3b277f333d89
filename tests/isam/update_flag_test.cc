// The update flag of an unjournaled set after a failure: a set whose change
// stopped half way (an operation failing after the first change, or any
// failure once the set was changed, as when a record and its keys are
// updated one after the other) keeps the flag at close and is refused at the
// next open; a refusal that changed nothing, and a failure before any
// change, leave the set as sound as before.
#include <gtest/gtest.h>

#include "dos/fault.h"
#include "isam/files.h"
#include "isam/keycode.h"
#include "isam/keys.h"
#include "isam/pages.h"
#include "isam/records.h"
#include "tests/isam/test_util.h"

namespace isam::testing {
namespace {

class UpdateFlagTest : public IsamTest {
 protected:
  // Opens X with one record holding key "A", closed cleanly in between.
  IsamFile* Prepared() {
    IsamFile* f = CreateAndOpen("X", 64, {8});
    std::vector<uint8_t> rec(64, 7);
    int32_t r = 0;
    AddRecord(f, r, rec.data());
    EXPECT_ISAM_OK();
    InsertKey(f, 1, r, MakeKey("A"));
    EXPECT_ISAM_OK();
    CloseIsamFile(f);
    EXPECT_ISAM_OK();
    OpenIsamFile(f, P("X").string(), false, false, false, false);
    EXPECT_ISAM_OK();
    ref_ = r;
    return f;
  }
  uint8_t FlagOnDisk() { return ReadBytes(P("X.DAT")).at(20); }
  void ExpectReopen(uint16_t code) {
    IsamFile* g = nullptr;
    OpenIsamFile(g, P("X").string(), false, false, false, false);
    if (code == 0) {
      EXPECT_ISAM_OK();
      CloseIsamFile(g);
    } else {
      EXPECT_ISAM_CODE(code);
    }
  }
  int32_t ref_ = 0;
};

TEST_F(UpdateFlagTest, FailureAfterAChangeKeepsTheFlagAndTheOpenRefuses) {
  IsamFile* f = Prepared();
  RemoveKey(f, 1, ref_, MakeKey("A"));  // the first half of a record's update
  ASSERT_ISAM_OK();
  std::vector<uint8_t> rec(64, 9);
  dos::fault::FailNth(dos::fault::Kind::kWrite, 1, dos::kWriteFault);
  WriteRecord(f, ref_, rec.data(), false);  // the second half fails
  EXPECT_FALSE(Status().ok);
  dos::fault::Reset();
  CloseIsamFile(f);
  EXPECT_ISAM_OK();
  EXPECT_EQ(FlagOnDisk(), 1);
  ExpectReopen(code::kIndexUnusable);
}

TEST_F(UpdateFlagTest, RefusalsAndFailuresBeforeAnyChangeLeaveTheSetSound) {
  IsamFile* f = Prepared();
  InsertKey(f, 1, ref_, MakeKey("A"));  // already there: refused, nothing changed
  EXPECT_ISAM_CODE(code::kKeyExists);
  RemoveKey(f, 1, ref_, MakeKey("B"));  // not there
  EXPECT_ISAM_CODE(code::kEntryToRemoveNotFound);
  std::vector<uint8_t> rec(64, 9);
  int32_t r = 0;
  DropFilePages(f);  // so that the lookup must read its page
  dos::fault::FailNth(dos::fault::Kind::kRead, 1, dos::kReadFault);
  LookupKey(f, 1, r, MakeKey("A"));  // a read failing changes nothing
  EXPECT_FALSE(Status().ok);
  dos::fault::Reset();
  CloseIsamFile(f);
  EXPECT_ISAM_OK();
  EXPECT_EQ(FlagOnDisk(), 0);
  ExpectReopen(0);
}

// A refused argument stops an operation before it changes anything, even
// after earlier changes: the set closes sound.
TEST_F(UpdateFlagTest, ArgumentRefusedAfterAChangeLeavesTheSetSound) {
  IsamFile* f = Prepared();
  InsertKey(f, 1, ref_, MakeKey("B"));
  ASSERT_ISAM_OK();
  InsertKey(f, 1, ref_, MakeKey("TOO-LONG-FOR-8"));
  EXPECT_ISAM_CODE(code::kKeyTooLong);
  std::vector<uint8_t> rec(64, 9);
  WriteRecord(f, 0, rec.data(), false);
  EXPECT_ISAM_CODE(code::kWriteRecordZero);
  CloseIsamFile(f);
  EXPECT_ISAM_OK();
  EXPECT_EQ(FlagOnDisk(), 0);
  ExpectReopen(0);
}

}  // namespace
}  // namespace isam::testing
