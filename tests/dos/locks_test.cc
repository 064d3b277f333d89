// Region locks: exclusive, never waiting, between handles of one process,
// between processes, against a classic fcntl lock of another program (a
// python3 script with fcntl.lockf), across the close of another handle, for
// read-only handles, and the 0-length rule.
#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#endif

#include <cstdio>

#include "dos_test_util.h"
#include "tests/support/process.h"

namespace {

using namespace dos;
using dostest::DosTest;
using dostest::PutFile;
using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::RunChild;
using testsupport::Watch;

class LocksTest : public DosTest {
 protected:
  void SetUp() override {
    DosTest::SetUp();
    file_ = Path("locks.dat");
    PutFile(file_, std::string(100, 'L'));
  }
  Handle Open(Access access = Access::kReadWrite) {
    Handle h = kNoHandle;
    EXPECT_EQ(OpenFile(file_, access, Sharing::kDenyNone, h), kOk);
    return h;
  }
  std::string file_;
};

TEST_F(LocksTest, TwoHandlesOfOneProcessExcludeEachOther) {
  Handle a = Open(), b = Open();
  ASSERT_EQ(LockRegion(a, 10, 5), kOk);  // bytes 10..14
  EXPECT_EQ(LockRegion(b, 14, 1), kLockViolation);
  EXPECT_EQ(LockRegion(b, 0, 11), kLockViolation);
  EXPECT_EQ(LockRegion(b, 0, 100), kLockViolation);
  EXPECT_EQ(LockRegion(b, 15, 1), kOk);  // next to it is free
  EXPECT_EQ(LockRegion(b, 9, 1), kOk);
  EXPECT_EQ(LockRegion(a, 15, 1), kLockViolation);  // and now held by b
  ASSERT_EQ(UnlockRegion(a, 10, 5), kOk);
  EXPECT_EQ(LockRegion(b, 10, 5), kOk);
  EXPECT_EQ(Counters().locks, 8u);
  EXPECT_EQ(Counters().unlocks, 1u);
}

TEST_F(LocksTest, LocksSurviveTheCloseOfAnotherHandleOfTheFile) {
  Handle a = Open(), b = Open(), c = Open();
  ASSERT_EQ(LockRegion(a, 0, 4), kOk);
  ASSERT_EQ(LockRegion(b, 50, 4), kOk);
  ASSERT_EQ(CloseFile(b), kOk);  // releases b's lock only
  EXPECT_EQ(LockRegion(c, 0, 4), kLockViolation);
  EXPECT_EQ(LockRegion(c, 50, 4), kOk);
  Handle d = Open();
  ASSERT_EQ(CloseFile(d), kOk);
  EXPECT_EQ(LockRegion(c, 2, 1), kLockViolation);
}

TEST_F(LocksTest, DuplicateSharesTheLocksOfItsHandle) {
  Handle a = Open(), other = Open(), dup;
  ASSERT_EQ(DuplicateHandle(a, dup), kOk);
  ASSERT_EQ(LockRegion(a, 0, 4), kOk);
#ifdef _WIN32
  // Windows, as DOS, refuses a second lock over a locked range even through
  // the same open file; what the duplicate shares shows in the unlock below.
  EXPECT_EQ(LockRegion(dup, 0, 4), kLockViolation);
#else
  EXPECT_EQ(LockRegion(dup, 0, 4), kOk);  // the same open file: no conflict
#endif
  ASSERT_EQ(CloseFile(dup), kOk);  // the original still holds them
  EXPECT_EQ(LockRegion(other, 0, 1), kLockViolation);
  ASSERT_EQ(CloseFile(a), kOk);  // last handle of that open file: released
  EXPECT_EQ(LockRegion(other, 0, 1), kOk);
}

TEST_F(LocksTest, ReadOnlyHandleTakesExclusiveLocks) {
  Handle r = Open(Access::kRead), w = Open();
  EXPECT_TRUE(DescribeHandle(r).exclusiveLocks);
  ASSERT_EQ(LockRegion(r, 20, 2), kOk);
  EXPECT_EQ(LockRegion(w, 21, 1), kLockViolation);
  Handle r2 = Open(Access::kRead);
  EXPECT_EQ(LockRegion(r2, 20, 1), kLockViolation);  // read-only handles exclude each other
  ASSERT_EQ(LockRegion(w, 30, 1), kOk);
  EXPECT_EQ(LockRegion(r, 30, 1), kLockViolation);
}

TEST_F(LocksTest, ZeroLengthCoversNothing) {
  Handle a = Open(), b = Open();
  ASSERT_EQ(LockRegion(a, 10, 0), kOk);
  EXPECT_EQ(LockRegion(b, 10, 1), kOk);  // not "to the end of the file"
  EXPECT_EQ(LockRegion(b, 1000000, 1), kOk);
  ASSERT_EQ(UnlockRegion(a, 0, 0), kOk);
  EXPECT_EQ(LockRegion(a, 10, 1), kLockViolation);  // b's lock was not touched
}

TEST_F(LocksTest, HighOffsetsStayExact) {
  Handle a = Open(), b = Open();
  ASSERT_EQ(LockRegion(a, 0xFFFFFFF0u, 0x10), kOk);
  EXPECT_EQ(LockRegion(b, 0xFFFFFFFFu, 1), kLockViolation);
  EXPECT_EQ(LockRegion(b, 0xFFFFFFEFu, 1), kOk);
  EXPECT_EQ(LockRegion(b, 0xFFFFFFFFu, 0xFFFFFFFFu), kLockViolation);
}

#ifndef _WIN32
TEST_F(LocksTest, LocksConflictBetweenProcesses) {
  Handle a = Open();
  ASSERT_EQ(LockRegion(a, 10, 10), kOk);
  std::string file = file_;
  auto child = RunChild([file] {
    Handle h;
    if (OpenFile(file, Access::kReadWrite, Sharing::kDenyNone, h) != kOk) _exit(90);
    std::printf("%d %d %d\n", LockRegion(h, 19, 1), LockRegion(h, 5, 5), LockRegion(h, 0, 50));
    std::fflush(stdout);
    _exit(0);
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.out, "33 0 33\n");
  // And the other way round: the child's locks ended with it.
  Handle b = Open();
  EXPECT_EQ(LockRegion(b, 5, 5), kOk);
}

// python3 running `code` on `arg`; its input and output are pipes of ours.
ChildProcess Script(const std::string& code, const std::string& arg) {
  return ChildProcess("python3", {"-c", code, arg}, {.input = true, .watch = Watch::kOut});
}

constexpr int kLineWaitMs = 20000;

TEST_F(LocksTest, ConflictsWithAClassicLockOfAnotherProgram) {
  // The script holds byte 40 with a classic (process-owned) fcntl lock.
  ChildProcess holder = Script(
      "import fcntl, sys\n"
      "f = open(sys.argv[1], 'r+b')\n"
      "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 40)\n"
      "print('locked', flush=True)\n"
      "sys.stdin.read()\n",
      file_);
  ASSERT_EQ(holder.NextLine(kLineWaitMs), "locked");
  Handle h = Open(), r = Open(Access::kRead);
  EXPECT_EQ(LockRegion(h, 40, 1), kLockViolation);
  EXPECT_EQ(LockRegion(h, 30, 20), kLockViolation);
  EXPECT_EQ(LockRegion(r, 40, 1), kLockViolation);
  EXPECT_EQ(LockRegion(h, 41, 10), kOk);
  EXPECT_EQ(holder.Join().exitCode, 0);  // the script ends: its lock is gone
  EXPECT_EQ(LockRegion(h, 40, 1), kOk);
}

TEST_F(LocksTest, AnotherProgramsClassicLockIsRefusedByOurs) {
  Handle h = Open(Access::kRead);
  ASSERT_EQ(LockRegion(h, 60, 4), kOk);
  ChildProcess probe = Script(
      "import fcntl, sys\n"
      "f = open(sys.argv[1], 'r+b')\n"
      "def probe(start, length):\n"
      "    try:\n"
      "        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, length, start)\n"
      "        fcntl.lockf(f, fcntl.LOCK_UN, length, start)\n"
      "        return 'free'\n"
      "    except OSError:\n"
      "        return 'held'\n"
      "print(probe(63, 1), probe(64, 1), probe(0, 61), flush=True)\n",
      file_);
  EXPECT_EQ(probe.NextLine(kLineWaitMs), "held free held");
  EXPECT_EQ(probe.Join().exitCode, 0);
}

// A file that cannot be opened for writing at all: the read-only handle falls
// back to a read-only descriptor and read locks, which still keep writers'
// locks out. Run as an unprivileged user, since root may write anything.
TEST_F(LocksTest, TrulyReadOnlyFileFallsBackToReadLocks) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
  Handle w = Open();  // as root: read-write
  ASSERT_EQ(LockRegion(w, 50, 1), kOk);
  // The child reports on its standard output and holds its read lock until
  // its input ends, once the parent has tried.
  const auto unprivileged = [&] {
    if (geteuid() == 0) {
      setgroups(0, nullptr);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    }
    Handle h;
    char line[64];
    if (OpenFile(file_, Access::kReadWrite, Sharing::kDenyNone, h) != kAccessDenied) _exit(91);
    if (OpenFile(file_, Access::kRead, Sharing::kDenyNone, h) != kOk) _exit(92);
    int n = std::snprintf(line, sizeof line, "%d %d %d\n", DescribeHandle(h).exclusiveLocks ? 1 : 0,
                          LockRegion(h, 0, 10), LockRegion(h, 50, 1));
    if (write(STDOUT_FILENO, line, static_cast<size_t>(n)) != n) _exit(93);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    _exit(0);
  };
  ChildProcess child(unprivileged, {.input = true, .watch = Watch::kOut});
  const std::optional<std::string> line = child.NextLine(kLineWaitMs);
  if (line) {
    // Read locks; the writer's byte 50 is refused.
    EXPECT_EQ(*line, "0 0 33");
    EXPECT_EQ(LockRegion(w, 5, 1), kLockViolation);  // the read lock keeps the writer out
    EXPECT_EQ(LockRegion(w, 10, 1), kOk);
  }
  const ChildResult ended = child.Join();
  if (ended.exitCode == 77) GTEST_SKIP() << "cannot become unprivileged";
  EXPECT_EQ(ended.exitCode, 0) << "signal " << ended.signal;
}

// QueryRegionLocks tells who holds what without touching any lock: an
// open-file-description lock of another handle of this process (no pid), a
// classic lock of another program (with its pid), ranges nobody holds; and
// the holders keep their locks afterwards, which another handle's failing
// LockRegion shows.
TEST_F(LocksTest, QueryTellsTheHoldersWithoutDisturbingThem) {
  ChildProcess classic = Script(
      "import fcntl, sys\n"
      "f = open(sys.argv[1], 'r+b')\n"
      "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 2, 70)\n"
      "print('locked', flush=True)\n"
      "sys.stdin.read()\n",
      file_);
  ASSERT_EQ(classic.NextLine(kLineWaitMs), "locked");
  Handle holder = Open();
  ASSERT_EQ(LockRegion(holder, 10, 5), kOk);
  struct Case {
    LockRange range;
    bool held;
    uint64_t offset, length;
    bool classicHolder;
  };
  const Case cases[] = {
      {{10, 5}, true, 10, 5, false},                                  // exactly the held range
      {{14, 1}, true, 10, 5, false},                                  // its last byte
      {{0, 50}, true, 10, 5, false},                                  // a range around it
      {{15, 5}, false, 0, 0, false},                                  // right after it
      {{71, 1}, true, 70, 2, true},                                   // the other program's lock
      {{72, 20}, false, 0, 0, false}, {{10, 0}, false, 0, 0, false},  // 0 bytes cover nothing
  };
  std::vector<LockRange> ranges;
  for (const Case& c : cases) ranges.push_back(c.range);
  std::vector<LockHolder> holders(ranges.size());
  const CallCounters before = Counters();
  ASSERT_EQ(QueryRegionLocks(file_, ranges, holders), kOk);
  EXPECT_EQ(Counters().locks, before.locks);
  EXPECT_EQ(Counters().unlocks, before.unlocks);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("range " + std::to_string(cases[i].range.offset) + "+" +
                 std::to_string(cases[i].range.length));
    EXPECT_EQ(holders[i].held, cases[i].held);
    if (!cases[i].held) continue;
    EXPECT_EQ(holders[i].offset, cases[i].offset);
    EXPECT_EQ(holders[i].length, cases[i].length);
    EXPECT_TRUE(holders[i].exclusive);
    if (cases[i].classicHolder) {
      EXPECT_EQ(holders[i].pid, classic.Pid());
    } else {
      EXPECT_EQ(holders[i].pid, -1);
    }
  }
  Handle other = Open(Access::kRead);
  EXPECT_EQ(LockRegion(other, 12, 1), kLockViolation);
  EXPECT_EQ(LockRegion(other, 70, 1), kLockViolation);
  EXPECT_EQ(QueryRegionLocks(Path("missing.dat"), ranges, holders), kFileNotFound);
  EXPECT_EQ(classic.Join().exitCode, 0);
}

#else
TEST(LocksOnWindows, OtherProgramCasesArePosixOnly) {
  GTEST_SKIP() << "these cases fork, use python3 fcntl.lockf and chmod/setgid; Windows locks are "
                  "tested against another program by the Windows lock holder of the test support";
}
#endif

}  // namespace
