// Database access: creating and opening ALLUSERS and ALLFILES with their
// creation parameters (read back by the structure checker), the nesting
// write lock, the lock-retry counter with its status line and pauses, and
// the fatal-error screen and exit.
#include "hostdb/database.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "db_fixture.h"
#include "dos/counters.h"
#include "dos/process.h"
#include "hostdb/retry.h"
#include "isam/file_layer.h"
#include "isam/isam.h"
#include "tests/support/files.h"
#include "tests/support/platform.h"
#include "text/text.h"

namespace hostdb {
namespace {

using testing::HostDbTest;
using testing::Pauses;

// Prints the screen rows of the error and the state after FatalError to
// standard error, where the death tests read it.
void ReportScreen() {
  // Runs as an exit handler inside the child process of a death test, whose memory the parent
  // cannot see, so screen, open files and pauses have to travel as text. The three attributes
  // sample column 1 (the word "Error"), column 6 (the blank after it) and column 7 (the first
  // character of the message).
  std::fprintf(stderr, "\nrow20=[%s]\nrow21=[%s]\nattrs=%02X,%02X,%02X\nopen=%zu pauses=%zu\n",
               text::TrimTrailing(dos::RowText(20)).c_str(),
               text::TrimTrailing(dos::RowText(21)).c_str(), dos::CellAt(20, 1).attr,
               dos::CellAt(20, 6).attr, dos::CellAt(20, 7).attr, isam::GetEngine().openFiles.size(),
               Pauses().size());
}

// What one index should look like; the position in the list given to ExpectSet is the key number
// less one.
struct ExpectedKey {
  int length;
  bool duplicates;
};

void ExpectSet(const std::string& base, int32_t recordLength, std::vector<ExpectedKey> keys) {
  check::Report r = check::CheckFileSet(base);
  EXPECT_TRUE(r.ok()) << r.Summary();
  EXPECT_EQ(r.recordLength, recordLength);
  // Both counts are asserted before the loop, because a shorter r.indexes would be read past its
  // end. A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(r.keyCount, static_cast<int>(keys.size()));
  ASSERT_EQ(r.indexes.size(), keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    EXPECT_EQ(r.indexes[k].keyLength, keys[k].length) << "key " << k + 1;
    EXPECT_EQ(r.indexes[k].duplicates, keys[k].duplicates) << "key " << k + 1;
  }
}

TEST_F(HostDbTest, OpenCreatesBothDatabasesWithTheHostParameters) {
  StartAndOpen();
  EXPECT_TRUE(IsDatabaseOpen(DbKind::kUsers));
  EXPECT_TRUE(IsDatabaseOpen(DbKind::kFiles));
  EXPECT_FALSE(IsDatabaseOpen(DbKind::kMessages));
  EXPECT_EQ(isam::GetEngine().pool.buffers.size(), 128u);  // the programs' pool
  // The checker works on the files by name, so both sets are closed before ExpectSet looks at
  // them.
  CloseAllDatabases();
  EXPECT_EQ(DatabaseHandle(DbKind::kUsers), nullptr);
  EXPECT_TRUE(isam::GetEngine().openFiles.empty());
  // The 3 is the fixture's conferenceSlots, at 4 bytes a slot: 870 + 12 = 882 bytes a record.
  ExpectSet(Base("ALLUSERS"), 870 + 4 * 3, {{19, false}, {27, false}, {2, true}, {19, false}});
  ExpectSet(Base("ALLFILES"), 297,
            {{9, false}, {11, false}, {8, true}, {10, false}, {19, true}, {8, true}});
}

TEST_F(HostDbTest, OpenKeepsAnExistingDatabase) {
  StartAndOpen();
  ASSERT_TRUE(LockDatabase(DbKind::kFiles));
  std::vector<uint8_t> record(297, 0xAB);
  int32_t ref = 0;
  isam::AddRecord(DatabaseHandle(DbKind::kFiles), ref, record.data());
  ASSERT_TRUE(isam::Status().ok);
  UnlockDatabase(DbKind::kFiles);
  CloseAllDatabases();

  // Opens again with the settings StartDatabases left behind; a set created anew here would lose
  // the record and its high-water mark of 1.
  OpenDatabases();
  CloseAllDatabases();
  check::Report r = check::CheckFileSet(Base("ALLFILES"));
  EXPECT_EQ(r.dataHighWater, 1) << "the record added before survives the second open";
}

TEST_F(HostDbTest, OpenDatabasesLeavesOpenDatabasesAlone) {
  StartAndOpen();
  isam::IsamFile* users = DatabaseHandle(DbKind::kUsers);
  // The count of file opens catches a close and reopen that happened to return the same handle
  // address, which comparing the handles alone would miss.
  const uint64_t opens = dos::Counters().opens;
  OpenDatabases();
  EXPECT_EQ(dos::Counters().opens, opens);
  EXPECT_EQ(DatabaseHandle(DbKind::kUsers), users);
}

TEST_F(HostDbTest, CloseOfAKindNotOpenDoesNothing) {
  StartDatabases(settings_);
  CloseDatabase(DbKind::kMessages);
  CloseAllDatabases();
  EXPECT_TRUE(isam::Status().ok);
}

TEST_F(HostDbTest, LockDatabaseNests) {
  StartAndOpen();
  EXPECT_TRUE(LockDatabase(DbKind::kUsers));
  EXPECT_FALSE(LockDatabase(DbKind::kUsers)) << "held already: the inner caller must not release";
  EXPECT_TRUE(Databases().locked[1]);
  EXPECT_EQ(Databases().lockName, "USER");
  // One unlock ends the lock although LockDatabase was called twice: nesting is not counted, so
  // only the caller that got true may unlock.
  UnlockDatabase(DbKind::kUsers);
  EXPECT_FALSE(Databases().locked[1]);
  EXPECT_TRUE(LockDatabase(DbKind::kFiles));
  EXPECT_EQ(Databases().lockName, "FILE");
  CloseDatabase(DbKind::kFiles);
  EXPECT_FALSE(Databases().locked[2]) << "closing ends the lock";
}

TEST_F(HostDbTest, RetryLineCountsUpAndTheScreenComesBack) {
  StartAndOpen();
  // Fills the part of the row the retry line covers, in another attribute, so that the restore at
  // the end can be seen. Columns count from 1 but string positions from 0: column 65 is position
  // 64 of the row text.
  dos::WriteAt(1, 60, 0x07, "abcdefghijklmnopqrstu");  // row 1, columns 60..80
  const std::string before = dos::RowText(1);
  // Twelve rounds take the shown number from 0 to 11, across the step from one digit to two. The
  // line shows the count before the increment, so round n displays n and leaves the counter at n +
  // 1.
  for (int n = 0; n < 12; ++n) {
    isam::Fail(isam::code::kWriteLockBusy);
    ASSERT_FALSE(RetryOnLock());
    EXPECT_EQ(Databases().retryCounter, n + 1);
    const std::string row = dos::RowText(1);
    const std::string shown = "Lock retry #" + std::to_string(n);
    EXPECT_EQ(row.substr(64, shown.size()), shown);
    EXPECT_EQ(row.substr(0, 64), before.substr(0, 64));
    EXPECT_EQ(dos::CellAt(1, 65).attr, 0x1F);
  }
  // "Lock retry #1" and then "#10": the longer text covers the shorter one.
  ASSERT_EQ(Pauses().size(), 12u);
  for (uint32_t ms : Pauses()) {
    EXPECT_GE(ms, 500u);
    EXPECT_LE(ms, 999u);
  }
  // With a good status RetryOnLock returns true, which ends a retry loop; that call also clears
  // the counter and puts back both text and attributes of the row.
  isam::ResetStatus();
  EXPECT_TRUE(RetryOnLock());
  EXPECT_EQ(Databases().retryCounter, 0);
  EXPECT_FALSE(Databases().retryLineShown);
  EXPECT_EQ(dos::RowText(1), before);
  EXPECT_EQ(dos::CellAt(1, 65).attr, 0x07);
}

TEST_F(HostDbTest, FailuresOtherThanConflictsAreNotRetried) {
  StartAndOpen();
  for (uint16_t code :
       {isam::code::kKeyNotFound, isam::code::kDamagedPage, isam::code::kInsertKeyUndone}) {
    isam::Fail(code);
    EXPECT_TRUE(RetryOnLock()) << code;
    EXPECT_EQ(isam::Status().code, code) << "the status stays for the caller";
    isam::ResetStatus();
  }
  // The database was just created and holds no entries, so the lookup fails for a reason other
  // than a lock and must come back without a pause or a retry line.
  int32_t ref = 0;
  RetryLookupKey(DatabaseHandle(DbKind::kUsers), 1, ref, isam::Key{});
  EXPECT_FALSE(isam::Status().ok);
  EXPECT_TRUE(Pauses().empty());
  EXPECT_EQ(dos::RowText(1).substr(64), std::string(16, ' '));
}

TEST_F(HostDbTest, FiftyFirstConflictEndsTheRun) {
  TANDRIX_SKIP_ON_WINDOWS(
      "GoogleTest's regular expressions there lack {}, [], () and matching across lines");
  StartAndOpen();
  // Locking and unlocking leaves "USER" as the lock name, which the error text shows later even
  // though the lock is no longer held.
  ASSERT_TRUE(LockDatabase(DbKind::kUsers));
  UnlockDatabase(DbKind::kUsers);
  EXPECT_EXIT(
      {
        dos::AddExitHandler(ReportScreen);
        for (int i = 0; i < 50; ++i) {
          // The first 50 conflicts must each ask for another try, and the 51st must not return.
          // Exit codes 5 and 6 tell a run that gave up early from one that went on too long; _Exit
          // skips the exit handlers, so neither prints a report.
          isam::Fail(isam::code::kWriteLockBusy);
          if (RetryOnLock()) std::_Exit(5);
        }
        isam::Fail(isam::code::kWriteLockBusy);
        RetryOnLock();
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(kFatalExitCode),
      "row20=\\[Error Unable to lock file USER  10330\\].*open=0 pauses=51");
  // 50 retry pauses and the 2000 ms of the error screen.
}

TEST_F(HostDbTest, LockNameBeforeAnyLockIsTheRetriedDatabase) {
  StartAndOpen();
  // No LockDatabase call comes before this, so the name FILE in the expected message can only stem
  // from the retried operation.
  RetryKeyCount(DatabaseHandle(DbKind::kFiles), 1);
  ASSERT_TRUE(isam::Status().ok);
  EXPECT_EXIT(
      {
        dos::AddExitHandler(ReportScreen);
        for (int i = 0; i <= 50; ++i) {
          // The loop runs 51 times, i from 0 to 50, and the last conflict ends the process. The
          // other lock code shows up as 10399 in place of 10330.
          isam::Fail(isam::code::kTempLockBusy);
          RetryOnLock();
        }
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(kFatalExitCode),
      "row20=\\[Error Unable to lock file FILE  10399\\]");
}

TEST_F(HostDbTest, FatalErrorScreenWrapsAndClosesEverything) {
  TANDRIX_SKIP_ON_WINDOWS(
      "GoogleTest's regular expressions there lack {}, [], () and matching across lines");
  StartAndOpen();
  // "Error " fills columns 1 to 6, the message 7 to 76 and two blanks 77 and 78, so "12" lands in
  // columns 79 and 80 and "34" wraps to row 21.
  const std::string message(70, 'M');  // 70 + 2 + 4 digits: 2 past column 80
  EXPECT_EXIT(
      {
        dos::AddExitHandler(ReportScreen);
        FatalError(1234, message);
      },
      ::testing::ExitedWithCode(kFatalExitCode),
      "row20=\\[Error M{70}  12\\]\nrow21=\\[34\\]\nattrs=0C,07,0F\nopen=0 pauses=1");
}

TEST_F(HostDbTest, FatalErrorShowsANegativeCode) {
  // No database is opened here, so the error screen has to work with only the start-up done.
  StartDatabases(settings_);
  EXPECT_EXIT(
      {
        dos::AddExitHandler(ReportScreen);
        FatalError(-5, "Bad");
      },
      ::testing::ExitedWithCode(kFatalExitCode), "row20=\\[Error Bad  -5\\]");
}

TEST_F(HostDbTest, UserRecordSizeMismatchEndsTheRun) {
  StartAndOpen();
  CloseAllDatabases();
  settings_.conferenceSlots = 4;
  // Replaces the settings without a new start: the file on disk has records for 3 slots (882
  // bytes), while 4 slots call for 886.
  Databases().settings = settings_;
  EXPECT_EXIT(
      {
        dos::AddExitHandler(ReportScreen);
        OpenDatabases();
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(kFatalExitCode), "row20=\\[Error User record size mismatch  0\\]");
}

TEST_F(HostDbTest, MoreSlotsThanTheAreaHoldsCreatesNothing) {
  settings_.conferenceSlots = 1001;
  StartDatabases(settings_);
  EXPECT_EXIT(
      {
        dos::AddExitHandler(ReportScreen);
        OpenDatabases();
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(kFatalExitCode), "User record size mismatch  0");
  // The child process works in the same directory, so a file it had created would be found here by
  // the parent.
  EXPECT_FALSE(std::filesystem::exists(Base("ALLUSERS.DAT")));
}

TEST_F(HostDbTest, OpenAndCreateFailuresEndTheRun) {
  TANDRIX_SKIP_ON_WINDOWS(
      "GoogleTest's regular expressions there lack {}, [], () and matching across lines");
  // The lambdas capture nothing and so convert to plain function pointers; each gets the directory
  // and its own copy of the settings to spoil.
  struct Case {
    const char* name;
    void (*prepare)(const std::string& dir, DatabaseSettings&);
    const char* message;
  };
  const Case cases[] = {
      {"user directory missing",
       [](const std::string&, DatabaseSettings& s) { s.userDbDirectory += "none/"; },
       "row20=\\[Error Unable to create user database  9900\\]"},
      {"file directory missing",
       [](const std::string&, DatabaseSettings& s) { s.fileDbDirectory += "none/"; },
       "row20=\\[Error Unable to create file database  9900\\]"},
      {"user data file damaged",
       [](const std::string& dir, DatabaseSettings&) {
         testsupport::WriteText(dir + "/ALLUSERS.DAT", "xyz");
       },
       "row20=\\[Error Unable to open user database  [0-9]+\\]"},
      {"file data file damaged",
       [](const std::string& dir, DatabaseSettings&) {
         testsupport::WriteText(dir + "/ALLFILES.DAT", "xyz");
       },
       "row20=\\[Error Unable to open file database  [0-9]+\\]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseSettings s = settings_;
    // Children of earlier cases may leave data files in the shared directory. They are removed
    // before prepare runs, since prepare may write a damaged one; removing a file that does not
    // exist is no error.
    std::filesystem::remove(Base("ALLUSERS.DAT"));
    std::filesystem::remove(Base("ALLFILES.DAT"));
    c.prepare(dir_.string(), s);
    EXPECT_EXIT(
        {
          dos::AddExitHandler(ReportScreen);
          StartDatabases(s);
          OpenDatabases();
          std::_Exit(6);
        },
        ::testing::ExitedWithCode(kFatalExitCode), c.message);
  }
}

TEST_F(HostDbTest, NetworkTypeOutOfRange) {
  settings_.networkType = 9;
  // An out-of-range type ends with exit code 201 instead of kFatalExitCode. The empty pattern
  // matches any output, so only the code is tested.
  EXPECT_EXIT(StartDatabases(settings_), ::testing::ExitedWithCode(201), "");
  settings_.networkType = 3;  // accepted by the range, refused by the engine
  EXPECT_EXIT(
      {
        dos::AddExitHandler(ReportScreen);
        StartDatabases(settings_);
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(kFatalExitCode),
      "row20=\\[Error Insufficient memory for pagestack   10310\\]");
}

}  // namespace
}  // namespace hostdb
