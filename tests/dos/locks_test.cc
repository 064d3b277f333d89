// Region locks: exclusive, never waiting, between handles of one process,
// between processes, against a classic fcntl lock of another program (a
// python3 script with fcntl.lockf), across the close of another handle, for
// read-only handles, and the 0-length rule.
#include <grp.h>
#include <signal.h>

#include <cstdio>

#include "dos_test_util.h"
#include "tests/support/process.h"

namespace {

using namespace dos;
using dostest::DosTest;
using dostest::PutFile;
using testsupport::RunChild;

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
  EXPECT_EQ(LockRegion(dup, 0, 4), kOk);  // the same open file: no conflict
  ASSERT_EQ(CloseFile(dup), kOk);         // the original still holds them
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

// Runs python3 with a script; its stdin and stdout are pipes of ours.
struct Script {
  pid_t pid = -1;
  FILE* out = nullptr;
  int in = -1;
  std::string ReadLine() {
    char line[256];
    if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr) return "<eof>";
    return line;
  }
  int Finish() {
    if (in >= 0) close(in);
    in = -1;
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (out != nullptr) std::fclose(out);
    out = nullptr;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Script() { Finish(); }
};

void StartScript(Script& s, const std::string& code, const std::string& arg) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  fflush(nullptr);
  s.pid = fork();
  if (s.pid == 0) {
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    close(toChild[0]);
    close(toChild[1]);
    close(fromChild[0]);
    close(fromChild[1]);
    execlp("python3", "python3", "-c", code.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  s.in = toChild[1];
  s.out = fdopen(fromChild[0], "r");
}

TEST_F(LocksTest, ConflictsWithAClassicLockOfAnotherProgram) {
  // The script holds byte 40 with a classic (process-owned) fcntl lock.
  Script holder;
  StartScript(holder,
              "import fcntl, sys\n"
              "f = open(sys.argv[1], 'r+b')\n"
              "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 40)\n"
              "print('locked', flush=True)\n"
              "sys.stdin.read()\n",
              file_);
  ASSERT_EQ(holder.ReadLine(), "locked\n");
  Handle h = Open(), r = Open(Access::kRead);
  EXPECT_EQ(LockRegion(h, 40, 1), kLockViolation);
  EXPECT_EQ(LockRegion(h, 30, 20), kLockViolation);
  EXPECT_EQ(LockRegion(r, 40, 1), kLockViolation);
  EXPECT_EQ(LockRegion(h, 41, 10), kOk);
  EXPECT_EQ(holder.Finish(), 0);  // the script ends: its lock is gone
  EXPECT_EQ(LockRegion(h, 40, 1), kOk);
}

TEST_F(LocksTest, AnotherProgramsClassicLockIsRefusedByOurs) {
  Handle h = Open(Access::kRead);
  ASSERT_EQ(LockRegion(h, 60, 4), kOk);
  Script probe;
  StartScript(probe,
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
  EXPECT_EQ(probe.ReadLine(), "held free held\n");
  EXPECT_EQ(probe.Finish(), 0);
}

// A file that cannot be opened for writing at all: the read-only handle falls
// back to a read-only descriptor and read locks, which still keep writers'
// locks out. Run as an unprivileged user, since root may write anything.
TEST_F(LocksTest, TrulyReadOnlyFileFallsBackToReadLocks) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
  Handle w = Open();  // as root: read-write
  ASSERT_EQ(LockRegion(w, 50, 1), kOk);
  int report[2], release[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(release), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    close(release[1]);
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
    if (write(report[1], line, static_cast<size_t>(n)) != n) _exit(93);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);  // holds its read lock until the parent has tried
  }
  close(report[1]);
  close(release[0]);
  char line[64] = {};
  ssize_t n = read(report[0], line, sizeof line - 1);
  close(report[0]);
  if (n > 0) {
    EXPECT_STREQ(line, "0 0 33\n");                  // read locks; the writer's byte 50 is refused
    EXPECT_EQ(LockRegion(w, 5, 1), kLockViolation);  // the read lock keeps the writer out
    EXPECT_EQ(LockRegion(w, 10, 1), kOk);
  }
  close(release[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become unprivileged";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
