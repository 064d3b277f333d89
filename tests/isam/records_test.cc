// Data records: numbering, the record free chain as stored bytes, the
// refusals and codes of each record operation, and the give-back of a number
// whose record could not be written.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "isam/headers.h"
#include "isam/isam.h"
#include "tests/isam/test_util.h"

namespace isam::testing {
namespace {

constexpr int32_t kR = 32;

std::vector<uint8_t> Filled(uint8_t v) {
  return std::vector<uint8_t>(kR, v);
}

class RecordsTest : public IsamTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Journaled() const { return GetParam(); }
  IsamFile* Open() { return CreateAndOpen("T", kR, {4}, Journaled()); }
  IsamFile* Reopen() {
    IsamFile* f = nullptr;
    OpenIsamFile(f, "T", {.journaled = Journaled()});
    EXPECT_ISAM_OK();
    return f;
  }
  int32_t Add(IsamFile* f, uint8_t fill) {
    int32_t r = 0;
    std::vector<uint8_t> b = Filled(fill);
    AddRecord(f, r, b.data());
    EXPECT_ISAM_OK();
    return r;
  }
  std::vector<uint8_t> Record(int32_t r) {
    std::vector<uint8_t> all = ReadBytes(P("T.DAT"));
    if (all.size() < static_cast<size_t>((r + 1) * kR)) return {};
    return std::vector<uint8_t>(all.begin() + r * kR, all.begin() + (r + 1) * kR);
  }
};

INSTANTIATE_TEST_SUITE_P(Sets, RecordsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Journaled" : "Plain"; });

TEST_P(RecordsTest, NewFileNumbersFromOneAndGrowsByOneRecord) {
  IsamFile* f = Open();
  EXPECT_EQ(Add(f, 0xA1), 1);
  EXPECT_EQ(SizeOf(P("T.DAT")), 2u * kR);
  EXPECT_EQ(Add(f, 0xA2), 2);
  EXPECT_EQ(Record(2), Filled(0xA2));
  EXPECT_EQ(RecordLength(f), kR);
}

// Records 3 and 5 freed in that order: free head 5, count 2, record 5 links
// to 3, record 3 ends the chain; reuse is last-freed first, then growth.
TEST_P(RecordsTest, FreeChainBytesAndReuseOrder) {
  IsamFile* f = Open();
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(Add(f, static_cast<uint8_t>(0x10 + i)), i);
  FreeRecord(f, 3);
  ASSERT_ISAM_OK();
  FreeRecord(f, 5);
  ASSERT_ISAM_OK();
  if (!Journaled()) {
    // An unjournaled set keeps the header in memory until the close.
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
  }
  std::vector<uint8_t> header = Record(0);
  EXPECT_EQ(dos::GetI32(header.data() + 0), 5);    // free head
  EXPECT_EQ(dos::GetI32(header.data() + 4), 2);    // free count
  EXPECT_EQ(dos::GetI32(header.data() + 8), 5);    // high-water
  EXPECT_EQ(dos::GetI32(header.data() + 12), kR);  // record length
  EXPECT_EQ(header[20], 0);                        // update flag
  std::vector<uint8_t> r5 = Record(5), r3 = Record(3);
  EXPECT_EQ(std::vector<uint8_t>(r5.begin(), r5.begin() + 4), (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(r3.begin(), r3.begin() + 4),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  // The rest of a freed record keeps what it held.
  EXPECT_EQ(std::vector<uint8_t>(r3.begin() + 4, r3.end()), std::vector<uint8_t>(kR - 4, 0x13));
  if (!Journaled()) f = Reopen();
  EXPECT_EQ(Add(f, 0xB5), 5);
  EXPECT_EQ(Add(f, 0xB3), 3);
  EXPECT_EQ(Add(f, 0xB6), 6);
  EXPECT_EQ(Record(5), Filled(0xB5));
}

TEST_P(RecordsTest, RefusalsChangeNothing) {
  IsamFile* f = Open();
  Add(f, 0x01);
  if (!Journaled()) {
    CloseIsamFile(f);
    f = Reopen();
  }
  const std::vector<uint8_t> before = ReadBytes(P("T.DAT"));
  std::vector<uint8_t> b = Filled(0xEE);
  struct Case {
    const char* what;
    std::function<void()> call;
    uint16_t code;
  };
  const Case cases[] = {
      {"write 0", [&] { WriteRecord(f, 0, b.data(), false); }, code::kWriteRecordZero},
      {"write -1", [&] { WriteRecord(f, -1, b.data(), false); }, code::kWriteRecordZero},
      {"free 0", [&] { FreeRecord(f, 0); }, code::kFreeRecordZero},
      {"free above high-water", [&] { FreeRecord(f, 2); }, code::kFreeRecordZero},
      {"free -7", [&] { FreeRecord(f, -7); }, code::kFreeRecordZero},
      {"read past end", [&] { ReadRecord(f, 9, b.data(), false); }, code::kShortRead},
      {"read -1", [&] { ReadRecord(f, -1, b.data(), false); }, code::kShortRead},
      {"read beyond 32-bit offsets", [&] { ReadRecord(f, 0x7FFFFFFF, b.data(), false); },
       code::kShortRead},
      {"write beyond 32-bit offsets", [&] { WriteRecord(f, 0x7FFFFFFF, b.data(), false); },
       code::kShortWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    EXPECT_ISAM_CODE(c.code);
    EXPECT_EQ(ReadBytes(P("T.DAT")), before);
  }
  // A nil handle: 10445 and RecordLength 0.
  EXPECT_EQ(RecordLength(nullptr), 0);
  EXPECT_ISAM_CODE(code::kBadHandle);
  int32_t r = 77;
  AddRecord(nullptr, r, b.data());
  EXPECT_ISAM_CODE(code::kBadHandle);
  EXPECT_EQ(r, 77);
}

TEST_P(RecordsTest, ReadRecordZeroIsTheHeaderRecord) {
  IsamFile* f = Open();
  Add(f, 0x01);
  if (!Journaled()) {
    CloseIsamFile(f);
    f = Reopen();
  }
  std::vector<uint8_t> b(kR, 0xCC);
  ReadRecord(f, 0, b.data(), false);
  ASSERT_ISAM_OK();
  EXPECT_EQ(b, Record(0));
  EXPECT_EQ(dos::GetI32(b.data() + 8), 1);  // high-water
}

TEST_P(RecordsTest, WriteAndReadBack) {
  IsamFile* f = Open();
  int32_t r = Add(f, 0x01);
  std::vector<uint8_t> w(kR);
  for (int i = 0; i < kR; ++i) w[i] = static_cast<uint8_t>(i * 7);
  dos::fault::Reset();
  WriteRecord(f, r, w.data(), false);
  ASSERT_ISAM_OK();
  // A journaled set commits the data file after a record write.
  EXPECT_EQ(dos::fault::Seen(dos::fault::Kind::kCommit), Journaled() ? 1u : 0u);
  std::vector<uint8_t> got(kR), nowait(kR);
  ReadRecord(f, r, got.data(), true);
  ASSERT_ISAM_OK();
  EXPECT_EQ(got, w);
  ReadRecordNoWait(f, r, nowait.data());
  ASSERT_ISAM_OK();
  EXPECT_EQ(nowait, w);
}

// A new data file: high-water 0 and an empty chain; a free head of 0 or above
// the high-water, or a stored link of 0, above the high-water or below -1:
// 10170 and no number handed out.
TEST_P(RecordsTest, DamagedFreeChainHandsOutNothing) {
  struct Case {
    const char* what;
    int32_t head;
    int32_t link;  // stored in record 2
  };
  const Case cases[] = {
      {"head 0", 0, -1}, {"head above high-water", 4, -1}, {"head -5", -5, -1},
      {"link 0", 2, 0},  {"link above high-water", 2, 4},  {"link -2", 2, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IsamFile* f = Open();
    Add(f, 1);
    Add(f, 2);
    Add(f, 3);
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    PokeI32(P("T.DAT"), 0, c.head);
    PokeI32(P("T.DAT"), 4, 1);
    PokeI32(P("T.DAT"), 2 * kR, c.link);
    const std::vector<uint8_t> before = ReadBytes(P("T.DAT"));
    f = Reopen();
    int32_t r = 99;
    std::vector<uint8_t> b = Filled(0x55);
    AddRecord(f, r, b.data());
    EXPECT_ISAM_CODE(code::kFreeChainDamaged);
    EXPECT_EQ(r, 99);
    EXPECT_EQ(f->keys[0].freeHead, c.head);
    EXPECT_EQ(f->keys[0].highWater, 3);
    CloseIsamFile(f);
    EXPECT_ISAM_OK();
    EXPECT_EQ(ReadBytes(P("T.DAT")), before);
  }
}

// A record that cannot be written (disk full) gives its number back: the next
// add hands out the same number, from growth or from the chain.
TEST_P(RecordsTest, FailedRecordWriteGivesTheNumberBack) {
  IsamFile* f = Open();
  for (int i = 1; i <= 3; ++i) Add(f, static_cast<uint8_t>(i));
  FreeRecord(f, 2);
  ASSERT_ISAM_OK();
  for (int32_t expected : {2, 4}) {
    SCOPED_TRACE(expected);
    const KeyState before = f->keys[0];
    // The record write is the first write of a plain add; a journaled add
    // writes its journal record first.
    dos::fault::Reset();
    dos::fault::FailNth(dos::fault::Kind::kWrite, Journaled() ? 2 : 1, dos::kDiskFull, true);
    int32_t r = 0;
    std::vector<uint8_t> b = Filled(0x77);
    AddRecord(f, r, b.data());
    EXPECT_ISAM_CODE(Journaled() ? code::kAddRecordUndone : code::kShortWrite);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(f->keys[0].freeHead, before.freeHead);
    EXPECT_EQ(f->keys[0].freeCount, before.freeCount);
    EXPECT_EQ(f->keys[0].highWater, before.highWater);
    dos::fault::Reset();
    EXPECT_EQ(Add(f, 0x78), expected);
  }
}

TEST_P(RecordsTest, UnrestorableChainRecordStaysOffTheChain) {
  if (Journaled()) GTEST_SKIP() << "a journaled set repairs the link by its roll-back";
  IsamFile* f = Open();
  for (int i = 1; i <= 3; ++i) Add(f, static_cast<uint8_t>(i));
  FreeRecord(f, 2);
  ASSERT_ISAM_OK();
  dos::fault::Reset();
  dos::fault::FailNth(dos::fault::Kind::kWrite, 1, dos::kDiskFull, true);  // half the record
  dos::fault::FailNth(dos::fault::Kind::kWrite, 2, dos::kWriteFault);      // and not the link
  int32_t r = 0;
  std::vector<uint8_t> b = Filled(0x77);
  AddRecord(f, r, b.data());
  EXPECT_ISAM_CODE(code::kShortWrite);
  dos::fault::Reset();
  EXPECT_EQ(f->keys[0].freeHead, -1);
  EXPECT_EQ(f->keys[0].freeCount, 0);
  EXPECT_EQ(Add(f, 0x78), 4);
}

// BeginUpdate: a plain set carries the update flag on disk from its first
// change until the close; a journaled one never sets it.
TEST_P(RecordsTest, UpdateFlagWhileAPlainSetChanges) {
  IsamFile* f = Open();
  EXPECT_EQ(Record(0)[20], 0);
  Add(f, 0x01);
  EXPECT_EQ(Record(0)[20], Journaled() ? 0 : 1);
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  EXPECT_EQ(Record(0)[20], 0);
  EXPECT_EQ(PeekI32(P("T.DAT"), 8), 1);
}

}  // namespace
}  // namespace isam::testing
