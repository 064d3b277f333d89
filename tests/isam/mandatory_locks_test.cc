// The engine under mandatory locks. Windows (like DOS with SHARE) refuses a
// read or write through one handle into a range that another handle holds
// locked, even when both handles belong to one process; Linux locks are
// advisory and refuse nothing. So every command of the engine on a shared
// set must read and write each range only through the handle that locked it.
//
// The cases run with the seam's mandatory locks on (dos::fault::MandatoryLocks),
// which refuses such calls among this process's own handles on every
// platform. On Linux only the seam can show such a fault, and so under Wine
// (8.0), which keeps locks from conflicting with locks but lets ReadFile and
// WriteFile through them; on Windows itself the system refuses the calls as
// well, and there the cases also show that the dos layer and the engine agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dos/fault.h"
#include "dos/files.h"
#include "isam/isam.h"
#include "isam/keycode.h"
#include "tests/isam/test_util.h"
#include "tools/check/check.h"

namespace isam::testing {
namespace {

constexpr int32_t kR = 64;

KeyDescriptors TwoKeys() {
  KeyDescriptors d{};
  d[0].keyLength = 4;
  d[0].duplicates = false;
  d[1].keyLength = 4;
  d[1].duplicates = true;
  return d;
}

class MandatoryLocksTest : public IsamTest, public ::testing::WithParamInterface<bool> {
 protected:
  MandatoryLocksTest() { startEngine_ = false; }
  void SetUp() override {
    IsamTest::SetUp();
    SetIsamNode(1);
    StartEngine(2, kMinimalPool);
    ASSERT_ISAM_OK();
    dos::fault::MandatoryLocks(true);
  }
  bool Journaled() const { return GetParam(); }

  // Record i: "Kiii" in both keys' bytes, then its number as text.
  static void Fill(uint8_t* rec, int i) {
    std::snprintf(reinterpret_cast<char*>(rec), kR, "K%03d record %d", i, i);
  }
  static Key KeyOf(int i) {
    char k[8];
    std::snprintf(k, sizeof k, "K%03d", i);
    return MakeKey(std::string_view(k, 4));
  }
};

// The seam refuses what Windows refuses: bytes locked through one handle
// cannot be read, written or cut through another of this process, while the
// locking handle itself reads and writes them.
TEST_F(IsamTest, SeamMandatoryLocksRefuseOtherHandlesOfTheProcess) {
  dos::fault::MandatoryLocks(true);
  dos::Handle a = dos::kNoHandle, b = dos::kNoHandle;
  ASSERT_EQ(dos::CreateFile("F.DAT", a), dos::kOk);
  uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint32_t done = 0;
  ASSERT_EQ(dos::WriteFile(a, bytes, sizeof bytes, done), dos::kOk);
  ASSERT_EQ(dos::OpenFile("F.DAT", dos::Access::kReadWrite, dos::Sharing::kDenyNone, b), dos::kOk);
  ASSERT_EQ(dos::LockRegion(a, 4, 4), dos::kOk);
  uint32_t pos = 0;
  uint8_t got[16] = {};
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t count;
    bool write;
    dos::DosError expected;
  };
  const Case cases[] = {
      {"read over the locked bytes", 2, 4, false, dos::kLockViolation},
      {"write into them", 6, 1, true, dos::kLockViolation},
      {"cut inside them", 5, 0, true, dos::kLockViolation},
      {"read before them", 0, 4, false, dos::kOk},
      {"write after them", 8, 4, true, dos::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(dos::SeekFile(b, c.offset, dos::Whence::kStart, pos), dos::kOk);
    EXPECT_EQ(
        c.write ? dos::WriteFile(b, bytes, c.count, done) : dos::ReadFile(b, got, c.count, done),
        c.expected);
  }
  ASSERT_EQ(dos::SeekFile(a, 4, dos::Whence::kStart, pos), dos::kOk);
  EXPECT_EQ(dos::ReadFile(a, got, 4, done), dos::kOk) << "the locking handle reads its own range";
  EXPECT_EQ(done, 4u);
  ASSERT_EQ(dos::UnlockRegion(a, 4, 4), dos::kOk);
  ASSERT_EQ(dos::SeekFile(b, 4, dos::Whence::kStart, pos), dos::kOk);
  EXPECT_EQ(dos::ReadFile(b, got, 4, done), dos::kOk) << "unlocked, the bytes are anyone's";
  ASSERT_EQ(dos::LockRegion(a, 4, 4), dos::kOk);
  EXPECT_EQ(dos::CloseFile(a), dos::kOk);
  ASSERT_EQ(dos::SeekFile(b, 4, dos::Whence::kStart, pos), dos::kOk);
  EXPECT_EQ(dos::ReadFile(b, got, 4, done), dos::kOk) << "a close gives its locks up";
  EXPECT_EQ(dos::CloseFile(b), dos::kOk);
}

// Every command of the engine on a shared set, journaled and not, under
// mandatory locks: each succeeds, and the checker finds the set sound.
TEST_P(MandatoryLocksTest, EveryCommandOnASharedSet) {
  CreateIsamFile("SET", kR, 2, TwoKeys());
  ASSERT_ISAM_OK();
  IsamFile* f = nullptr;
  OpenIsamFile(f, "SET", {.journaled = Journaled(), .shared = true});
  ASSERT_ISAM_OK();

  WriteLockFile(f);
  ASSERT_ISAM_OK();
  int32_t refs[6] = {};
  for (int i = 0; i < 6; ++i) {
    uint8_t rec[kR] = {};
    Fill(rec, i);
    AddRecord(f, refs[i], rec);
    ASSERT_ISAM_OK();
    for (int k = 1; k <= 2; ++k) {
      ASSERT_TRUE(InsertKey(f, k, refs[i], KeyOf(i)));
      ASSERT_ISAM_OK();
    }
  }
  UnlockFile(f);
  ASSERT_ISAM_OK();

  // Reads under the call's own temporary lock, with the record's lock taken
  // around each read, and under a read lock of the set.
  uint8_t rec[kR] = {}, want[kR] = {};
  ReadRecordNoWait(f, refs[2], rec);
  ASSERT_ISAM_OK();
  Fill(want, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec)), std::string(reinterpret_cast<char*>(want)));
  ReadLockFile(f);
  ASSERT_ISAM_OK();
  int32_t r = 0;
  EXPECT_TRUE(LookupKey(f, 1, r, KeyOf(4)));
  ASSERT_ISAM_OK();
  EXPECT_EQ(r, refs[4]);
  ReadRecord(f, r, rec, false);
  ASSERT_ISAM_OK();
  EXPECT_EQ(KeyCount(f, 2), 6);
  ASSERT_ISAM_OK();

  // Changes under the write lock, taken as an upgrade of the read lock, in a
  // journal group where the set is journaled.
  WriteLockFile(f);
  ASSERT_ISAM_OK();
  if (Journaled()) {
    BeginJournalGroup(f);
    ASSERT_ISAM_OK();
  }
  Fill(rec, 40);
  WriteRecord(f, refs[1], rec, false);
  ASSERT_ISAM_OK();
  ASSERT_TRUE(RemoveKey(f, 1, refs[3], KeyOf(3)));
  ASSERT_TRUE(RemoveKey(f, 2, refs[3], KeyOf(3)));
  FreeRecord(f, refs[3]);
  ASSERT_ISAM_OK();
  if (Journaled()) {
    EndJournalGroup(f);
    ASSERT_ISAM_OK();
  }
  ReadLockFile(f);  // the downgrade publishes the change
  ASSERT_ISAM_OK();
  UnlockFile(f);
  ASSERT_ISAM_OK();

  // A second open of the set in this process (as tandrix opens a set beside
  // its own reads): its own DIA and data handles, its own locks. It either
  // opens, or meets the first open's locks as another program's (a lock
  // conflict, class 2), never a failed read or write.
  IsamFile* g = nullptr;
  OpenIsamFile(g, "SET", {.journaled = Journaled(), .shared = true});
  if (Status().ok) {
    EXPECT_EQ(KeyCount(g, 1), 5);
    EXPECT_ISAM_OK();
    CloseIsamFile(g);
    EXPECT_ISAM_OK();
  } else {
    EXPECT_EQ(ClassifyError(), 2) << "code " << Status().code;
  }
  ResetStatus();

  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  dos::fault::MandatoryLocks(false);
  check::Options options;
  options.nodeLimit = 250;
  const check::Report report = check::CheckFileSet(P("SET").string(), options);
  EXPECT_TRUE(report.ok()) << report.Summary();
}

INSTANTIATE_TEST_SUITE_P(Modes, MandatoryLocksTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Journaled" : "Unjournaled";
                         });

}  // namespace
}  // namespace isam::testing
