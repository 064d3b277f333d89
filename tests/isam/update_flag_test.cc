// The update flag of an unjournaled set after a failure: a set whose change
// stopped half way (an operation failing after the first change, or any
// failure once the set was changed, as when a record and its keys are
// updated one after the other) keeps the flag at close and is refused at the
// next open; a refusal that changed nothing, and a failure before any
// change, leave the set as sound as before.
#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <functional>

#include "dos/fault.h"
#include "isam/isam.h"
#include "isam/keycode.h"
#include "isam/pages.h"
#include "isam/pool.h"
#include "tests/isam/test_util.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"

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
    OpenIsamFile(f, P("X").string(), {});
    EXPECT_ISAM_OK();
    ref_ = r;
    return f;
  }
  uint8_t FlagOnDisk() { return ReadBytes(P("X.DAT")).at(20); }
  void ExpectReopen(uint16_t code) {
    IsamFile* g = nullptr;
    OpenIsamFile(g, P("X").string(), {});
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

// Regression: the engine judged "something was changed" by the dos layer's
// call counters, which count a write that failed or was cut short. A disk
// full at an add's record write (the set's second write, after the update
// flag) left the flag set although nothing of the set had changed, and every
// later open refused it. The engine now keeps its own record of the bytes it
// put into the set's files, leaving out the writes that change nothing the
// set relies on. Each case: one operation on a set that was opened sound, its
// Nth write failing (counted from the operation); then the close, the flag on
// disk, the next open and the structure checker.
TEST_F(UpdateFlagTest, OnlyAFailureThatChangedTheSetKeepsTheFlag) {
  const std::vector<uint8_t> rec(64, 9);
  auto add = [&](IsamFile* f) {
    int32_t r = 0;
    AddRecord(f, r, rec.data());
  };
  struct Case {
    const char* name;
    std::function<void(IsamFile*)> prepare;  // before the fault is armed
    std::function<void(IsamFile*)> op;
    uint64_t nth;
    dos::DosError error;
    bool shortCount;
    uint8_t flag;  // on disk after the close
  } cases[] = {
      {"add: the new record's write cut short", nullptr, add, 2, dos::kDiskFull, true, 0},
      {"add: disk full at the new record", nullptr, add, 2, dos::kDiskFull, false, 0},
      {"add: write fault at the new record", nullptr, add, 2, dos::kWriteFault, false, 0},
      {"add: the update flag's own write fails", nullptr, add, 1, dos::kWriteFault, false, 0},
      {"add from the free chain: record cut short, its link written back",
       [&](IsamFile* f) {
         RemoveKey(f, 1, ref_, MakeKey("A"));
         FreeRecord(f, ref_);
         CloseIsamFile(f);
         OpenIsamFile(f, P("X").string(), {});
       },
       add, 2, dos::kDiskFull, true, 0},
      {"a record in use cut short", nullptr,
       [&](IsamFile* f) { WriteRecord(f, ref_, rec.data(), false); }, 1, dos::kDiskFull, true, 1},
      {"a freed record's link cut short", nullptr, [&](IsamFile* f) { FreeRecord(f, ref_); }, 2,
       dos::kDiskFull, true, 1},
      {"insert: a page of the index written, then the add fails (its first write: the flag "
       "is set already)",
       [&](IsamFile* f) {
         InsertKey(f, 1, ref_, MakeKey("B"));
         FlushFile(f, false);
       },
       add, 1, dos::kDiskFull, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsamFile* f = Prepared();
    if (c.prepare) {
      c.prepare(f);
      ASSERT_ISAM_OK();
      f = GetEngine().openFiles.back();
    }
    dos::fault::Reset();
    dos::fault::FailNth(dos::fault::Kind::kWrite, c.nth, c.error, c.shortCount);
    c.op(f);
    EXPECT_FALSE(Status().ok);
    dos::fault::Reset();
    CloseIsamFile(f);
    EXPECT_ISAM_OK();
    EXPECT_EQ(FlagOnDisk(), c.flag);
    ExpectReopen(c.flag ? code::kIndexUnusable : 0);
    if (c.flag == 0) {
      // Sound: at most a partial record after the last whole one, which the
      // engine does not read.
      const check::Report report = check::CheckFileSet(P("X").string(), check::Options{});
      for (const check::Finding& finding : report.findings)
        EXPECT_NE(finding.what.find("partial"), std::string::npos) << check::FormatFinding(finding);
    }
  }
}

// The same with a real limit on the file size (RLIMIT_FSIZE, SIGXFSZ
// ignored), in a child process: the record write is refused whole (EFBIG) or
// cut short at the limit, as a full disk does it.
TEST_F(UpdateFlagTest, RealFileSizeLimitAtAnAddLeavesTheSetSound) {
#ifdef _WIN32
  GTEST_SKIP() << testsupport::kNotOnWindows
               << "the file size limit is RLIMIT_FSIZE, set in a forked child";
#else
  for (const uint64_t beyond : {0u, 10u}) {
    SCOPED_TRACE(beyond);
    IsamFile* f = Prepared();
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    const uint64_t size = SizeOf(P("X.DAT"));
    const int status = InChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{size + beyond, size + beyond};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      IsamFile* g = nullptr;
      OpenIsamFile(g, P("X").string(), {});
      if (!Status().ok) _exit(3);
      std::vector<uint8_t> rec(64, 9);
      int32_t r = 0;
      AddRecord(g, r, rec.data());
      if (Status().ok) _exit(4);
      CloseIsamFile(g);
      _exit(Status().ok ? 0 : 5);
    });
    ASSERT_EQ(status, 0) << "exit code, or 128 + the signal";
    EXPECT_EQ(SizeOf(P("X.DAT")), size + beyond) << "the limit did its work";
    EXPECT_EQ(FlagOnDisk(), 0);
    ExpectReopen(0);
  }
#endif
}

}  // namespace
}  // namespace isam::testing
