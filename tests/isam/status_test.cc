// Engine status, code classes, start and stop, the call frame and the exit
// hook.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "dos/process.h"
#include "isam/call_frame.h"
#include "isam/file_layer.h"
#include "isam/headers.h"
#include "isam/isam.h"
#include "isam/pages.h"
#include "tests/isam/test_util.h"
#include "tests/support/platform.h"

namespace isam::testing {
namespace {

TEST(ClassifyTest, TableOfCodes) {
  struct Case {
    uint16_t code;
    uint16_t cls;
  } cases[] = {
      {0, 0},     {9900, 1},  {9903, 1},  {10200, 1}, {10205, 1}, {10250, 1}, {10260, 1},
      {10299, 1}, {10410, 1}, {10110, 2}, {10305, 2}, {10330, 2}, {10332, 2}, {10335, 2},
      {10355, 2}, {10397, 2}, {10399, 2}, {10001, 3}, {10003, 3}, {10009, 3}, {9901, 4},
      {9904, 4},  {9908, 4},  {10000, 4}, {10010, 4}, {10140, 4}, {10170, 4}, {10190, 4},
      {10300, 4}, {10310, 4}, {10398, 4}, {10445, 4}, {10455, 4}, {10199, 4}, {10411, 4},
      {9905, 4},  // access denied: a failure, never a lock conflict to wait out
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyCode(c.code), c.cls) << "code " << c.code;
    Status() = IsamStatus{c.code == 0, c.code};
    EXPECT_EQ(ClassifyError(), c.cls) << "code " << c.code;
  }
  ResetStatus();
}

// Every code outside the class lists of the host's engine is a failure; the
// lists: not found 9900, 9903, 10200 to 10299, 10410; conflicts 10110, 10305,
// 10330, 10332, 10335, 10355, 10397, 10399; undone 10001 to 10009.
TEST(ClassifyTest, EveryCodeOutsideTheClassListsIsAFailure) {
  const std::set<uint32_t> notFound = {9900, 9903, 10410};
  const std::set<uint32_t> conflict = {10110, 10305, 10330, 10332, 10335, 10355, 10397, 10399};
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    uint16_t expected = 4;
    if (c == 0) {
      expected = 0;
    } else if (notFound.count(c) != 0 || (c >= 10200 && c <= 10299)) {
      expected = 1;
    } else if (conflict.count(c) != 0) {
      expected = 2;
    } else if (c >= 10001 && c <= 10009) {
      expected = 3;
    }
    ASSERT_EQ(ClassifyCode(static_cast<uint16_t>(c)), expected) << "code " << c;
  }
}

// The readable name of a code comes from the same table as its class; codes
// of a range without a row of their own take the range's name.
TEST(CodeNameTest, NamesFromTheTable) {
  struct Case {
    uint16_t code;
    std::string_view name;
  } cases[] = {
      {0, "success"},
      {code::kFileNotFound, "file or path not found"},
      {code::kIndexUnusable, "index cannot be opened, or update flag set"},
      {code::kShortRead, "short read"},
      {code::kJournalGroupFull, "journal group full"},
      {code::kNoChainBuffer, "no chain buffer for the record length"},
      {code::kKeyNotFound, "key not found"},
      {code::kEndOfIndex, "end of the index"},
      {code::kWriteLockBusy, "write lock not obtainable"},
      {code::kNotStarted, "engine not started"},
      {10009, "update failed and undone"},  // range only
      {10299, "not found"},                 // range only
      {9902, "unknown code"},
      {10300, "unknown code"},
      {65535, "unknown code"},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeName(c.code), c.name) << "code " << c.code;
}

// Cases that start the engine themselves.
class EngineStartTest : public IsamTest {
 protected:
  EngineStartTest() { startEngine_ = false; }
};

TEST_F(EngineStartTest, MinimalPoolHasEightBuffersInOneRing) {
  EXPECT_EQ(StartEngine(0, kMinimalPool), 8);
  ASSERT_ISAM_OK();
  PagePool& pool = GetEngine().pool;
  ASSERT_EQ(pool.buffers.size(), 8u);
  // Forward from the head the ring visits every buffer once.
  PageBuffer* b = pool.head;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(b->next->prev, b);
    EXPECT_EQ(b->owner, nullptr);
    b = b->next;
  }
  EXPECT_EQ(b, pool.head);
}

TEST_F(EngineStartTest, SecondStartFailsAndKeepsThePool) {
  ASSERT_EQ(StartEngine(0, kMinimalPool), 8);
  PageBuffer* first = GetEngine().pool.buffers.data();
  EXPECT_EQ(StartEngine(0, 0), 0);
  EXPECT_ISAM_CODE(code::kAlreadyStarted);
  EXPECT_TRUE(GetEngine().started);
  EXPECT_EQ(GetEngine().pool.buffers.data(), first);
  EXPECT_EQ(GetEngine().pool.buffers.size(), 8u);
}

TEST_F(EngineStartTest, UnknownNetworkTypesAreRefused) {
  // Types 0, 1 and 2 exist (tests/isam/locking_test.cc starts 1 and 2).
  for (int type : {3, 255}) {
    SetIsamNode(5);
    EXPECT_EQ(StartEngine(static_cast<uint8_t>(type), kMinimalPool), 0) << type;
    EXPECT_ISAM_CODE(code::kBadNetworkType);
    EXPECT_FALSE(GetEngine().started);
    EXPECT_TRUE(GetEngine().pool.buffers.empty());
    EXPECT_EQ(GetEngine().pool.head, nullptr);
  }
}

TEST_F(EngineStartTest, MemoryFigureSizesThePool) {
  // A figure below 0x40000000 asks for as many buffers as fit.
  int32_t many = StartEngine(0, 0);
  ASSERT_ISAM_OK();
  EXPECT_GT(many, 8);
  EXPECT_EQ(GetEngine().pool.buffers.size(), static_cast<size_t>(many));
  StopEngine();
  ASSERT_ISAM_OK();
  // A reserve that leaves no room for 8 buffers: 10000, not started.
  EXPECT_EQ(StartEngine(0, kMinimalPool + 0x3FFFFFFF), 0);
  EXPECT_ISAM_CODE(code::kTooFewBuffers);
  EXPECT_FALSE(GetEngine().started);
  EXPECT_TRUE(GetEngine().pool.buffers.empty());
}

TEST_F(EngineStartTest, OperationsBeforeStartFailWith10455) {
  KeyDescriptors d = Keys({2});
  CreateIsamFile("X", 32, 1, d);
  EXPECT_ISAM_CODE(code::kNotStarted);
  EXPECT_FALSE(fs::exists(P("X.DAT")));
  IsamFile* f = nullptr;
  OpenIsamFile(f, "X", {});
  EXPECT_ISAM_CODE(code::kNotStarted);
  CloseAllIsamFiles();
  EXPECT_ISAM_CODE(code::kNotStarted);
  StopEngine();
  EXPECT_ISAM_CODE(code::kNotStarted);
  BeginCall(nullptr, 0);
  EXPECT_ISAM_CODE(code::kNotStarted);
}

TEST_F(EngineStartTest, DosVersionDecidesCommit) {
  struct Case {
    uint8_t major, minor;
    bool commit;
  } cases[] = {{2, 11, false}, {3, 20, false}, {3, 30, true}, {4, 0, true}, {6, 22, true}};
  for (const Case& c : cases) {
    ResetEngineForTests();
    dos::fault::SetDosVersion({c.major, c.minor});
    StartEngine(0, kMinimalPool);
    ASSERT_ISAM_OK();
    EXPECT_EQ(GetEngine().commitAvailable, c.commit) << int(c.major) << "." << int(c.minor);
    StopEngine();
  }
}

TEST_F(EngineStartTest, StopClosesEveryOpenSet) {
  StartEngine(0, kMinimalPool);
  IsamFile* a = CreateAndOpen("A", 30, {4});
  IsamFile* b = CreateAndOpen("B", 30, {});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  BeginUpdate(a);  // update flag 1 on disk until the close
  EXPECT_EQ(ReadBytes(P("A.DAT"))[20], 1);
  StopEngine();
  ASSERT_ISAM_OK();
  EXPECT_FALSE(GetEngine().started);
  EXPECT_TRUE(GetEngine().openFiles.empty());
  EXPECT_EQ(ReadBytes(P("A.DAT"))[20], 0);
}

// A reset puts every piece of engine state back as at program start, the
// open journal group and the ChainBuffer included, so no case inherits them
// from the one before.
TEST_F(EngineStartTest, ResetForgetsTheOpenGroupAndTheChainBuffer) {
  StartEngine(0, kMinimalPool);
  ASSERT_ISAM_OK();
  IsamFile* f = CreateAndOpen("G", 30, {4}, /*journaled=*/true);
  ASSERT_NE(f, nullptr);
  BeginJournalGroup(f);
  ASSERT_ISAM_OK();
  ASSERT_TRUE(JournalGroupOpen(f));
  ASSERT_TRUE(AllocChainBuffer(kChainBufferSize));
  ASSERT_NE(ChainBuffer(), nullptr);

  ResetEngineForTests();
  EXPECT_FALSE(GetEngine().started);
  EXPECT_TRUE(GetEngine().openFiles.empty());
  EXPECT_FALSE(JournalGroupOpen(f));
  EXPECT_EQ(ChainBuffer(), nullptr);
  EXPECT_EQ(ChainBufferLength(), 0);

  // The reset closes nothing: hand the set to the restarted engine, which
  // closes it (no group to end any more) and frees it.
  StartEngine(0, kMinimalPool);
  ASSERT_ISAM_OK();
  GetEngine().openFiles.push_back(f);
  CloseIsamFile(f);
  EXPECT_ISAM_OK();
  EXPECT_EQ(f, nullptr);
}

using CallFrameTest = IsamTest;

TEST_F(CallFrameTest, NilAndClosedHandlesAreRefused) {
  BeginCall(nullptr, 0);
  EXPECT_ISAM_CODE(code::kBadHandle);
  EndCall(nullptr);
  EXPECT_ISAM_CODE(code::kBadHandle);

  IsamFile* f = CreateAndOpen("X", 30, {4});
  IsamFile* stale = f;
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  EXPECT_EQ(f, nullptr);
  // The record is freed: the frame must refuse it without reading it.
  BeginCall(stale, 0);
  EXPECT_ISAM_CODE(code::kBadHandle);
  EndCall(stale);
  EXPECT_ISAM_CODE(code::kBadHandle);
  CloseIsamFile(f);
  EXPECT_ISAM_CODE(code::kBadHandle);
}

TEST_F(CallFrameTest, HandleLeftOverAfterCloseAllIsRefused) {
  IsamFile* f = CreateAndOpen("X", 30, {4});
  CloseAllIsamFiles();
  ASSERT_ISAM_OK();
  CloseIsamFile(f);
  EXPECT_ISAM_CODE(code::kBadHandle);
  EXPECT_NE(f, nullptr);  // the caller's variable is left as it was
}

TEST_F(CallFrameTest, KeyNumberCheck) {
  IsamFile* f = CreateAndOpen("X", 30, {4, 6});
  struct Case {
    int key;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {255, false}};
  for (const Case& c : cases) {
    BeginCall(f, static_cast<uint16_t>(kCheckKey | c.key));
    EXPECT_EQ(Status().ok, c.ok) << "key " << c.key;
    if (!c.ok) {
      EXPECT_EQ(Status().code, code::kBadKeyNumber);
    }
    EndCall(f);
  }
}

TEST_F(CallFrameTest, DosErrorOnReadOnlySetBecomesRetryable) {
  IsamFile* w = CreateAndOpen("W", 30, {});
  CreateIsamFile("R", 30, 0, Keys({}));
  IsamFile* r = nullptr;
  OpenIsamFile(r, "R", {.readOnly = true});
  ASSERT_ISAM_OK();
  uint8_t buffer[21];
  struct Case {
    IsamFile* f;
    uint16_t expected;
  } cases[] = {{w, code::kDosError}, {r, code::kSharedDosError}};
  for (const Case& c : cases) {
    BeginCall(c.f, 0);
    dos::fault::FailNth(dos::fault::Kind::kRead, 1, dos::kReadFault);
    ReadAt(c.f->data, 0, buffer, sizeof buffer);
    EndCall(c.f);
    EXPECT_ISAM_CODE(c.expected);
    dos::fault::Reset();
  }
  EXPECT_EQ(ClassifyError(), 2);
}

TEST_F(CallFrameTest, DriveNotReadyIsClassTwo) {
  CreateIsamFile("X", 30, 1, Keys({4}));
  ASSERT_ISAM_OK();
  // Drive not ready on any call of the file layer: open, read, write.
  struct Case {
    dos::fault::Kind kind;
    uint64_t n;
  } cases[] = {{dos::fault::Kind::kOpen, 1},
               {dos::fault::Kind::kOpen, 2},
               {dos::fault::Kind::kRead, 1},
               {dos::fault::Kind::kRead, 2}};
  for (const Case& c : cases) {
    dos::fault::Reset();
    dos::fault::FailNth(c.kind, c.n, dos::kDriveNotReady);
    IsamFile* f = nullptr;
    OpenIsamFile(f, "X", {});
    EXPECT_ISAM_CODE(code::kDriveNotReady);
    EXPECT_EQ(ClassifyError(), 2);
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(GetEngine().openFiles.empty());
  }
}

// The exit hook closes every set however the program ends: a run that ends
// through the exit chain in the middle of an unjournaled update leaves the
// update flag cleared and the headers written.
TEST_F(CallFrameTest, ExitHookClosesOpenSets) {
  TANDRIX_SKIP_ON_WINDOWS(
      "GoogleTest runs a death test again in a new process there, in a temporary directory of its "
      "own");
  CreateIsamFile("X", 30, 1, Keys({4}));
  ASSERT_ISAM_OK();
  EXPECT_EXIT(
      {
        InstallExitHook();
        IsamFile* f = nullptr;
        OpenIsamFile(f, "X", {});
        if (!Status().ok) std::_Exit(9);
        BeginUpdate(f);
        int32_t page = 0;
        PageBuffer* b = NewPage(f, 1, page);
        if (b == nullptr) std::_Exit(9);
        b->image.count = 1;
        b->image.entries[0].ref = 77;
        b->image.entries[0].key.length = 1;
        b->image.entries[0].key.bytes[0] = 'A';
        MarkPageDirty(b);
        dos::Terminate(3);
      },
      ::testing::ExitedWithCode(3), "");
  std::vector<uint8_t> dat = ReadBytes(P("X.DAT"));
  ASSERT_GE(dat.size(), 21u);
  EXPECT_EQ(dat[20], 0);  // update flag cleared by the close
  std::vector<uint8_t> ix = ReadBytes(P("X.IX"));
  const uint32_t slot = PageSizeFor(4);
  ASSERT_EQ(ix.size(), 2u * slot);
  EXPECT_EQ(dos::GetI32(ix.data() + 8), 1);     // header high-water 1
  EXPECT_EQ(dos::GetU16(ix.data() + slot), 1);  // page 1 written: one entry
  EXPECT_EQ(dos::GetI32(ix.data() + slot + 6), 77);
}

}  // namespace
}  // namespace isam::testing
