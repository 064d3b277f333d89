// The fault seam: the Nth call of a kind fails or comes up short, a crash at
// the Nth write leaves only the earlier writes, a signal raised at the Nth
// write lets the write go on, power loss puts back every uncommitted byte and
// size (at once, at the Nth write or after the Nth commit, with a network
// client's flushes counting as commits when asked), observers see writes and
// commits in order, and the DOS version can be lowered.
#include <signal.h>

#include <vector>

#include "dos/process.h"
#include "dos_test_util.h"
#include "tests/support/process.h"

namespace {

using namespace dos;
using dostest::DosTest;
using dostest::GetFile;
using dostest::PutFile;
using testsupport::RunChild;
namespace fault = dos::fault;

class FaultTest : public DosTest {
 protected:
  Handle Create(const std::string& name) {
    Handle h = kNoHandle;
    EXPECT_EQ(CreateFile(Path(name), h), kOk);
    return h;
  }
  DosError WriteAt(Handle h, uint32_t offset, const std::string& bytes,
                   uint32_t* doneOut = nullptr) {
    uint32_t pos, done = 0;
    EXPECT_EQ(SeekFile(h, offset, Whence::kStart, pos), kOk);
    DosError e = WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()), done);
    if (doneOut != nullptr) *doneOut = done;
    return e;
  }
};

TEST_F(FaultTest, NthCallOfAKindFailsOnce) {
  Handle h = Create("f.dat");
  ASSERT_EQ(WriteAt(h, 0, "a"), kOk);
  fault::FailNth(fault::Kind::kWrite, 2, kDiskFull);  // counted from here
  EXPECT_EQ(WriteAt(h, 1, "b"), kOk);
  EXPECT_EQ(WriteAt(h, 2, "c"), kDiskFull);
  EXPECT_EQ(WriteAt(h, 3, "d"), kOk);
  EXPECT_EQ(GetFile(Path("f.dat")), std::string("ab\0d", 4));
  EXPECT_EQ(fault::Seen(fault::Kind::kWrite), 4u);

  struct Case {
    fault::Kind kind;
    DosError error;
  };
  const Case cases[] = {
      {fault::Kind::kRead, kReadFault},       {fault::Kind::kLock, kLockViolation},
      {fault::Kind::kUnlock, kLockViolation}, {fault::Kind::kCommit, kWriteFault},
      {fault::Kind::kOpen, kDriveNotReady},   {fault::Kind::kCreate, kAccessDenied},
      {fault::Kind::kSize, kDriveNotReady},   {fault::Kind::kDelete, kAccessDenied},
      {fault::Kind::kClose, kInvalidHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    fault::FailNth(c.kind, 1, c.error);
    char buf[4];
    uint32_t done, size;
    Handle other;
    DosError got = kOk;
    switch (c.kind) {
      case fault::Kind::kRead:
        got = ReadFile(h, buf, 1, done);
        break;
      case fault::Kind::kLock:
        got = LockRegion(h, 0, 1);
        break;
      case fault::Kind::kUnlock:
        got = UnlockRegion(h, 0, 1);
        break;
      case fault::Kind::kCommit:
        got = CommitFileData(h);
        break;
      case fault::Kind::kOpen:
        got = OpenFile(Path("f.dat"), Access::kRead, Sharing::kDenyNone, other);
        break;
      case fault::Kind::kCreate:
        got = CreateFile(Path("g.dat"), other);
        break;
      case fault::Kind::kSize:
        got = FileSize(h, size);
        break;
      case fault::Kind::kDelete:
        got = DeleteFile(Path("f.dat"));
        break;
      case fault::Kind::kClose:
        got = CloseFile(h);
        break;
      default:
        break;
    }
    EXPECT_EQ(got, c.error);
  }
  EXPECT_FALSE(testsupport::Exists(Path("g.dat")));  // the failed create made nothing
  EXPECT_TRUE(DescribeHandle(h).open);               // a failed close leaves it open
  EXPECT_EQ(GetFile(Path("f.dat")), std::string("ab\0d", 4));
}

TEST_F(FaultTest, ShortCountsTransferHalf) {
  Handle h = Create("s.dat");
  uint32_t done = 0;
  fault::FailNth(fault::Kind::kWrite, 1, kOk, true);
  ASSERT_EQ(WriteAt(h, 0, "12345678", &done), kOk);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(GetFile(Path("s.dat")), "1234");
  uint32_t pos;
  ASSERT_EQ(FilePosition(h, pos), kOk);
  EXPECT_EQ(pos, 4u);
  ASSERT_EQ(SeekFile(h, 0, Whence::kStart, pos), kOk);
  fault::FailNth(fault::Kind::kRead, 1, kOk, true);
  char buf[8];
  ASSERT_EQ(ReadFile(h, buf, 4, done), kOk);
  EXPECT_EQ(done, 2u);
}

TEST_F(FaultTest, CrashAtAWriteLeavesOnlyTheEarlierWrites) {
  DOS_SKIP_WITHOUT_FORK();
  std::string file = Path("crash.dat");
  auto child = RunChild([file] {
    Handle h;
    if (CreateFile(file, h) != kOk) _exit(90);
    fault::CrashAtWrite(3, 42);
    uint32_t done;
    WriteFile(h, "AA", 2, done);
    WriteFile(h, "BB", 2, done);
    WriteFile(h, "CC", 2, done);  // ends the process before it reaches the file
    WriteFile(h, "DD", 2, done);
    _exit(0);
  });
  EXPECT_EQ(child.exitCode, 42);
  EXPECT_EQ(GetFile(file), "AABB");
}

// A break at a chosen call: the break handler runs as the nth write begins,
// the write itself goes on, and a held write is acted on at the section's end.
TEST_F(FaultTest, NthWriteRaisesASignalAndGoesOn) {
  DOS_SKIP_WITHOUT_FORK();
  const std::string file = Path("s.dat");
  auto child = RunChild([file] {
    InstallBreakHandling();
    Handle h;
    if (CreateFile(file, h) != kOk) _exit(90);
    fault::RaiseAt(fault::Kind::kWrite, 2, SIGTERM);
    uint32_t done;
    HoldBreaks();
    WriteFile(h, "AA", 2, done);
    if (BreakPending()) _exit(91);
    WriteFile(h, "BB", 2, done);  // the signal comes, the bytes still go in
    if (!BreakPending()) _exit(92);
    WriteFile(h, "CC", 2, done);  // held: the run goes on
    ReleaseBreaks();              // ends the run
    _exit(93);
  });
  EXPECT_EQ(child.exitCode, kBreakExitCode);
  EXPECT_EQ(GetFile(file), "AABBCC");
}

TEST_F(FaultTest, PowerLossPutsBackEveryUncommittedByteAndSize) {
  PutFile(Path("old.dat"), "0123456789");
  fault::TrackUncommitted(true);
  Handle a = Create("a.dat");
  ASSERT_EQ(WriteAt(a, 0, "hello"), kOk);
  ASSERT_EQ(CommitFileData(a), kOk);  // "hello" is safe
  ASSERT_EQ(WriteAt(a, 5, " world"), kOk);
  ASSERT_EQ(WriteAt(a, 0, "J"), kOk);
  ASSERT_EQ(WriteAt(a, 3, ""), kOk);  // truncation at 3
  ASSERT_EQ(WriteAt(a, 20, "far"), kOk);

  Handle o, o2;
  ASSERT_EQ(OpenFile(Path("old.dat"), Access::kReadWrite, Sharing::kDenyNone, o), kOk);
  ASSERT_EQ(OpenFile(Path("old.dat"), Access::kReadWrite, Sharing::kDenyNone, o2), kOk);
  ASSERT_EQ(WriteAt(o, 2, "xx"), kOk);
  ASSERT_EQ(CommitFileData(o2), kOk);  // a commit through any handle of the file counts
  ASSERT_EQ(WriteAt(o, 8, "yyyy"), kOk);
  ASSERT_EQ(WriteAt(o2, 0, ""), kOk);

  Handle n = Create("never.dat");
  ASSERT_EQ(WriteAt(n, 0, "lost"), kOk);
  Handle t = Create("old2.dat");
  ASSERT_EQ(WriteAt(t, 0, "committed"), kOk);
  ASSERT_EQ(CommitFileData(t), kOk);
  ASSERT_EQ(CloseFile(t), kOk);
  ASSERT_EQ(CreateFile(Path("old2.dat"), t), kOk);  // truncating create, not committed

  EXPECT_EQ(GetFile(Path("a.dat")), std::string("Jel", 3) + std::string(17, '\0') + "far");
  fault::PowerLoss();
  EXPECT_EQ(GetFile(Path("a.dat")), "hello");
  EXPECT_EQ(GetFile(Path("old.dat")), "01xx456789");
  EXPECT_EQ(GetFile(Path("never.dat")), "");
  EXPECT_EQ(GetFile(Path("old2.dat")), "committed");
  // The handles stay open; after power loss the test reopens what it checks.
  EXPECT_TRUE(DescribeHandle(a).open);
}

TEST_F(FaultTest, PowerLossKeepsTheLocksOfOpenHandles) {
  fault::TrackUncommitted(true);
  Handle a = Create("l.dat");
  ASSERT_EQ(WriteAt(a, 0, "data"), kOk);
  ASSERT_EQ(LockRegion(a, 0, 1), kOk);
  fault::PowerLoss();
  Handle b;
  ASSERT_EQ(OpenFile(Path("l.dat"), Access::kReadWrite, Sharing::kDenyNone, b), kOk);
  EXPECT_EQ(LockRegion(b, 0, 1), kLockViolation);
}

// The power going at a chosen write or after a chosen commit: in a child
// that writes to two files (writes 1 to 4, commits 1 and 2 as below), each
// file is left as it was at its last commit before that moment, and the
// child ends with the arm's code.
TEST_F(FaultTest, PowerGoesAtTheNthWriteOrAfterTheNthCommit) {
  DOS_SKIP_WITHOUT_FORK();
  struct Case {
    const char* what;
    bool atCommit;
    uint64_t n;
    const char* a;
    const char* b;
  };
  const Case cases[] = {
      {"at write 1", false, 1, "", "old b"},
      {"at write 2 (after commit 1)", false, 2, "AA", "old b"},
      {"at write 3", false, 3, "AA", "old b"},
      {"at write 4 (after commit 2)", false, 4, "AA", "BBd b"},
      {"after commit 1", true, 1, "AA", "old b"},
      {"after commit 2", true, 2, "AA", "BBd b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = Path("a.dat"), b = Path("b.dat");
    PutFile(b, "old b");
    auto child = RunChild([&] {
      Handle ha, hb;
      if (CreateFile(a, ha) != kOk) _exit(90);
      if (OpenFile(b, Access::kReadWrite, Sharing::kDenyNone, hb) != kOk) _exit(91);
      if (c.atCommit)
        fault::PowerLossAfterCommit(c.n, 43);
      else
        fault::PowerLossAtWrite(c.n, 43);
      uint32_t done;
      WriteFile(ha, "AA", 2, done);  // write 1
      CommitFileData(ha);            // commit 1
      WriteFile(hb, "BB", 2, done);  // write 2
      WriteFile(ha, "CC", 2, done);  // write 3
      CommitFileData(hb);            // commit 2
      WriteFile(hb, "", 0, done);    // write 4: b cut at 2
      _exit(0);
    });
    EXPECT_EQ(child.exitCode, 43);
    EXPECT_EQ(GetFile(a), c.a);
    EXPECT_EQ(GetFile(b), c.b);
  }
}

// With ClientFlushes a lock or unlock call on a file, or the close of one of
// its handles, keeps what was written to it before (a network client's
// flush); other files keep none.
TEST_F(FaultTest, ClientFlushesCommitTheFileLockedOrClosed) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "client flushes" : "no client flushes");
    fault::Reset();
    fault::TrackUncommitted(true);
    fault::ClientFlushes(on);
    Handle a = Create("la.dat"), b = Create("lb.dat"), c = Create("lc.dat");
    Handle c2 = kNoHandle;
    ASSERT_EQ(DuplicateHandle(c, c2), kOk);
    ASSERT_EQ(WriteAt(a, 0, "a1"), kOk);
    ASSERT_EQ(WriteAt(b, 0, "b1"), kOk);
    ASSERT_EQ(WriteAt(c, 0, "c1"), kOk);
    ASSERT_EQ(LockRegion(a, 0, 1), kOk);
    ASSERT_EQ(WriteAt(a, 2, "a2"), kOk);
    ASSERT_EQ(WriteAt(b, 2, "b2"), kOk);
    ASSERT_EQ(UnlockRegion(b, 0, 1), kOk);
    ASSERT_EQ(CloseFile(c2), kOk);
    ASSERT_EQ(WriteAt(a, 4, "a3"), kOk);
    ASSERT_EQ(WriteAt(c, 2, "c2"), kOk);
    fault::PowerLoss();
    EXPECT_EQ(GetFile(Path("la.dat")), on ? "a1" : "");
    EXPECT_EQ(GetFile(Path("lb.dat")), on ? "b1b2" : "");
    EXPECT_EQ(GetFile(Path("lc.dat")), on ? "c1" : "");
    dostest::CloseAllHandles();
  }
}

TEST_F(FaultTest, ObserversSeeWritesAndCommitsInOrder) {
  std::vector<std::string> events;
  fault::SetWriteObserver([&](const std::string& path, uint32_t offset, uint32_t length) {
    events.push_back("w " + path.substr(path.rfind('/') + 1) + " " + std::to_string(offset) + " " +
                     std::to_string(length) + " now " + std::to_string(GetFile(path).size()));
  });
  fault::SetCommitObserver(
      [&](const std::string& path) { events.push_back("c " + path.substr(path.rfind('/') + 1)); });
  Handle j = Create("j.dia"), d = Create("d.dat");
  ASSERT_EQ(WriteAt(j, 0, "before"), kOk);
  ASSERT_EQ(CommitFileData(j), kOk);
  ASSERT_EQ(WriteAt(d, 512, "page"), kOk);
  ASSERT_EQ(WriteAt(j, 0, ""), kOk);
  const std::vector<std::string> expected = {
      "w j.dia 0 6 now 0",  // called before the bytes reach the file
      "c j.dia",
      "w d.dat 512 4 now 0",
      "w j.dia 0 0 now 6",
  };
  EXPECT_EQ(events, expected);
}

TEST_F(FaultTest, DosVersionCanBeLowered) {
  fault::SetDosVersion(DosVersion{3, 10});
  EXPECT_EQ(GetDosVersion().major, 3);
  EXPECT_EQ(GetDosVersion().minor, 10);
  fault::Reset();
  EXPECT_EQ(GetDosVersion().major, 6);
  EXPECT_EQ(GetDosVersion().minor, 22);
}

}  // namespace
