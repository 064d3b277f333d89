// Tests of the structure checker (tools/check). The file sets are written
// byte by byte by a small writer of the formats here in the test, not by the
// engine, so the checker is compared with an independent reading of the
// layouts: a clean empty set, a clean two-level tree, and one defect per rule,
// each expected to give its own finding. The isamcheck command is run as a
// process for its exit codes.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos/bytes.h"
#include "tests/support/files.h"
#include "tests/support/platform.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/check/check.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// IndexHeader field offsets.
constexpr int kFreeHead = 0, kFreeCount = 4, kHighWater = 8, kPageSize = 12, kRoot = 16,
              kDuplicates = 20, kEntryCount = 22;

// Describes one index: the key length in bytes and whether equal keys are allowed. The position in
// SetWriter::shapes gives the index number, which counts from 1, so shapes[0] is index 1.
struct IndexShape {
  int keyLength;
  bool duplicates;
};

// One key entry of a page. On disk it takes keyLength + 9 bytes: RecRef (4), child link (4), a
// length byte, then the key bytes. The child is the page holding the keys above this one; 0 means
// no child, as in a leaf.
struct Entry {
  std::string key;
  int32_t ref = 0;
  int32_t child = 0;
};

// Writes a file set of the engine's formats from scratch.
struct SetWriter {
  // Used as the stride of the data file. Record r starts at r * recordLength, and record 0 is the
  // header, so the length must leave room for the 21 header bytes.
  int32_t recordLength;
  std::vector<IndexShape> shapes;
  // Raw images of the three files. The defect cases change these bytes directly, so nothing here
  // keeps them consistent once a set has been built.
  Bytes dat, ix, dia;
  bool hasDia = false;

  // Builds a set with headers only. The data header holds the free head (-1 for an empty chain),
  // free count, high-water, record length and key count at offsets 0, 4, 8, 12 and 16. The shapes
  // argument is moved into the member first, and everything after that reads the member.
  SetWriter(int32_t r, std::vector<IndexShape> s) : recordLength(r), shapes(std::move(s)) {
    dat.assign(static_cast<size_t>(r), 0);
    SetData(0, -1);
    SetData(4, 0);
    SetData(8, 0);
    SetData(12, r);
    SetData(16, static_cast<int32_t>(shapes.size()));
    // Without keys there is no index row to lay out. The index image stays empty and Write makes
    // no .IX file.
    if (shapes.empty()) return;
    // Row 0 of the index file holds the headers, one per index, each at the start of that index's
    // slot. Pages therefore start at row 1, and 0 is free to mean "no page".
    ix.assign(static_cast<size_t>(RowSize()), 0);
    for (int k = 1; k <= static_cast<int>(shapes.size()); ++k) {
      SetHeader(k, kFreeHead, -1);
      SetHeader(k, kPageSize, PageSize(k));
      // The duplicates flag is a single byte, unlike the 32-bit fields around it, so it is set
      // without SetHeader. A 32-bit write at offset 20 would run over the first two bytes of the
      // entry count at 22.
      ix[static_cast<size_t>(SlotOffset(k) + kDuplicates)] = shapes[k - 1].duplicates ? 1 : 0;
    }
  }

  // A page holds a 2-byte count, a 4-byte left child and 62 entries of keyLength + 9 bytes: 6 + 62
  // * 9 = 564, plus 62 per key byte. Key length 8 gives 1060 and key length 2 gives 688.
  int32_t PageSize(int k) const { return 62 * shapes[k - 1].keyLength + 564; }
  // Adds up the page sizes of the indexes before k, which gives the start of index k inside a row.
  // With key lengths 8 and 2, index 1 is at 0 and index 2 at 1060.
  int64_t SlotOffset(int k) const {
    int64_t off = 0;
    for (int i = 1; i < k; ++i) off += PageSize(i);
    return off;
  }
  // Asks for the slot one past the last index, which is the sum of all page sizes: 1060 + 688 =
  // 1748 for the usual two indexes.
  int64_t RowSize() const { return SlotOffset(static_cast<int>(shapes.size()) + 1); }
  // Row p holds page p of every index side by side. Page 1 of index 2 in the usual set is at 1748
  // + 1060 = 2808. Page 0 would be the header slot.
  int64_t PageOffset(int k, int32_t p) const { return p * RowSize() + SlotOffset(k); }

  void SetData(int offset, int32_t v) { dos::PutI32(dat.data() + offset, v); }
  // Writes into row 0 only, so it works as soon as the constructor has laid out that row. The
  // field is a byte offset within the header, not a field number.
  void SetHeader(int k, int field, int32_t v) { dos::PutI32(ix.data() + SlotOffset(k) + field, v); }
  int32_t Header(int k, int field) const { return dos::GetI32(ix.data() + SlotOffset(k) + field); }

  // Data records 1..count (record r holds r in its first bytes), high-water count.
  void AddRecords(int32_t count) {
    // One record more than the count, because record 0 is the header. For 70 records of 32 bytes
    // the file becomes 71 * 32 = 2272 bytes.
    dat.resize(static_cast<size_t>(count + 1) * recordLength, 0);
    // The number written is r * 1000, so record 7 begins with 7000. FreeRecords later overwrites
    // these same four bytes with a chain link.
    for (int32_t r = 1; r <= count; ++r) dos::PutI32(dat.data() + r * recordLength, r * 1000);
    SetData(8, count);
  }
  // Frees the records in this order (the last one freed is the head).
  void FreeRecords(const std::vector<int32_t>& refs) {
    for (int32_t r : refs) {
      // The old head goes into the record before the header is changed, otherwise the rest of the
      // chain would be lost. Freeing 68 and then 65 leaves head 65, record 65 linking to 68, and
      // record 68 holding -1 as the end.
      dos::PutI32(dat.data() + r * recordLength, dos::GetI32(dat.data()));
      SetData(0, r);
      SetData(4, dos::GetI32(dat.data() + 4) + 1);
    }
  }

  // Only grows the image, with zero bytes, and leaves every high-water as it was. The extra row is
  // the header row, so room for page 4 means five rows. Growing may move the buffer, so pointers
  // from Page or EntryAt must be taken afterwards.
  void EnsureRows(int32_t pageRows) {
    const size_t want = static_cast<size_t>((pageRows + 1) * RowSize());
    if (ix.size() < want) ix.resize(want, 0);
  }
  // Stores a page and raises the index's high-water to it when needed.
  void PutPage(int k, int32_t p, int32_t leftChild, const std::vector<Entry>& entries) {
    EnsureRows(p);
    // Taken after EnsureRows, because a resize could leave an earlier pointer dangling.
    uint8_t* page = ix.data() + PageOffset(k, p);
    const int l = shapes[k - 1].keyLength;
    dos::PutU16(page, static_cast<uint16_t>(entries.size()));
    dos::PutI32(page + 2, leftChild);
    for (size_t i = 0; i < entries.size(); ++i) {
      // Entries start behind the 6 bytes of count and left child and have a fixed stride, whatever
      // the real key length is. For key length 8 the stride is 17, so the third entry is at 6 + 2
      // * 17 = 40.
      uint8_t* e = page + 6 + i * (l + 9);
      dos::PutI32(e, entries[i].ref);
      dos::PutI32(e + 4, entries[i].child);
      e[8] = static_cast<uint8_t>(entries[i].key.size());
      std::copy(entries[i].key.begin(), entries[i].key.end(), e + 9);
    }
    // Raises the mark and never lowers it, so pages may be stored in any order.
    if (Header(k, kHighWater) < p) SetHeader(k, kHighWater, p);
  }
  uint8_t* Page(int k, int32_t p) { return ix.data() + PageOffset(k, p); }
  // Within the returned entry, bytes 0 to 3 are the RecRef, 4 to 7 the child link, 8 the key
  // length and 9 onwards the key. The defect cases count on this: [9 + 3] is the fourth key
  // character, the last digit of a "K000" key.
  uint8_t* EntryAt(int k, int32_t p, int i) {  // i is 1-based
    return Page(k, p) + 6 + (i - 1) * (shapes[k - 1].keyLength + 9);
  }
  // Puts page p on index k's free chain (link = the old head).
  void FreePage(int k, int32_t p) {
    EnsureRows(p);
    dos::PutI32(Page(k, p), Header(k, kFreeHead));
    SetHeader(k, kFreeHead, p);
    SetHeader(k, kFreeCount, Header(k, kFreeCount) + 1);
    if (Header(k, kHighWater) < p) SetHeader(k, kHighWater, p);
  }

  // Writes only the files the set has and removes none. A .DIA from an earlier call with the same
  // base stays on disk unless the test deletes it.
  void Write(const std::string& base) const {
    testsupport::WriteBytes(base + ".DAT", dat);
    if (!shapes.empty()) testsupport::WriteBytes(base + ".IX", ix);
    if (hasDia) testsupport::WriteBytes(base + ".DIA", dia);
  }
};

// The three digits are zero-padded so that byte order and number order agree: "K009" sorts before
// "K010", where "K9" would sort after "K10".
std::string KeyOf(int i) {  // "K000".."K999": 4 bytes, in key order
  char b[8];
  std::snprintf(b, sizeof b, "K%03d", i);
  return b;
}

// The RecRef is i + 1 because records count from 1. The child links are 0, so the result can be
// stored as a leaf as it stands.
std::vector<Entry> Keys(int from, int to) {  // keys from..to inclusive, RecRef i + 1
  std::vector<Entry> e;
  for (int i = from; i <= to; ++i) e.push_back({KeyOf(i), i + 1, 0});
  return e;
}

// The clean set used by the defect cases. Data: R 32, 70 records, 65 and 68
// free. Index 1 (L 8, no duplicates): 63 keys in a two-level tree, leaves 1
// and 2, root 3, page 4 free. Index 2 (L 2, duplicates): one leaf root with
// an empty key and equal keys ordered by RecRef.
SetWriter CleanTwoLevel() {
  SetWriter w(32, {{8, false}, {2, true}});
  // Records have to exist before FreeRecords links some of them, since it writes into their bytes.
  w.AddRecords(70);
  w.FreeRecords({68, 65});
  w.PutPage(1, 1, 0, Keys(0, 30));
  w.PutPage(1, 2, 0, Keys(32, 62));
  // Key 31 sits in the root between the leaves: the left child is page 1 (keys 0 to 30) and the
  // entry's own child is page 2 (keys 32 to 62). It is a real key with RecRef 32, not a copy of
  // one in a leaf.
  w.PutPage(1, 3, 1, {{KeyOf(31), 32, 2}});
  // Freeing page 4 also raises index 1's high-water to 4, which is the upper bound quoted in the
  // expected "outside 1..4" texts.
  w.FreePage(1, 4);
  w.SetHeader(1, kRoot, 3);
  // 31 + 1 + 31, since the key in the root counts too.
  w.SetHeader(1, kEntryCount, 63);
  w.PutPage(2, 1, 0, {{"", 4, 0}, {"AB", 2, 0}, {"AB", 5, 0}, {"AC", 1, 0}, {"B", 9, 0}});
  w.SetHeader(2, kRoot, 1);
  w.SetHeader(2, kEntryCount, 5);
  return w;
}

// Gives each test its own directory and a base path in it. Check ties the parts together: it
// writes a SetWriter to disk and runs the checker on the files, so the checker sees nothing but
// bytes.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's own name goes into the directory name, to keep the files of different tests
    // apart. Parameterized tests carry a '/' in their names, which would act as a path separator,
    // so it is replaced.
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    tmp_.emplace("isamcheck_" + name);
    dir_ = tmp_->Path();
    base_ = (dir_ / "SET").string();
  }
  void TearDown() override { tmp_.reset(); }

  check::Report Check(const SetWriter& w, const check::Options& opt = {}) {
    w.Write(base_);
    return check::CheckFileSet(base_, opt);
  }

  // Lists every finding and note, so that a failed expectation shows what the checker really said.
  static std::string Dump(const check::Report& r) {
    std::string s = r.Summary() + "\n";
    for (const auto& f : r.findings) s += "  " + check::FormatFinding(f) + "\n";
    for (const auto& n : r.notes) s += "  " + check::FormatNote(n) + "\n";
    return s;
  }

  // Optional because the directory's name depends on the running test and is not known until
  // SetUp.
  std::optional<testsupport::TempDir> tmp_;
  fs::path dir_;
  std::string base_;
};

TEST_F(CheckTest, CleanEmptySet) {
  SetWriter w(32, {{8, false}, {2, true}});
  check::Report r = Check(w);
  ASSERT_TRUE(r.ok()) << Dump(r);
  EXPECT_EQ(r.recordLength, 32);
  EXPECT_EQ(r.keyCount, 2);
  // The header counts as a record here, so an empty data file holds 1. The page rows below are
  // counted without the header row and give 0.
  EXPECT_EQ(r.recordsInFile, 1);
  EXPECT_EQ(r.dataHighWater, 0);
  EXPECT_EQ(r.rowSize, (62 * 8 + 564) + (62 * 2 + 564));
  EXPECT_EQ(r.pageRowsInFile, 0);
  ASSERT_EQ(r.indexes.size(), 2u);
  EXPECT_EQ(r.indexes[0].keyLength, 8);
  EXPECT_EQ(r.indexes[1].keyLength, 2);
  EXPECT_TRUE(r.indexes[1].duplicates);
  EXPECT_EQ(r.indexes[0].depth, 0);
  EXPECT_EQ(r.dia, check::DiaState::kAbsent);
}

TEST_F(CheckTest, CleanSetWithoutKeysNeedsNoIndexFile) {
  // 21 is the smallest record length accepted, just enough for the header, as the defect case with
  // length 20 shows from the other side.
  SetWriter w(21, {});
  check::Report r = Check(w);
  EXPECT_TRUE(r.ok()) << Dump(r);
  EXPECT_FALSE(r.indexPresent);
}

TEST_F(CheckTest, CleanTwoLevelTreeFiguresAndKeys) {
  check::Options opt;
  opt.collectKeys = true;
  check::Report r = Check(CleanTwoLevel(), opt);
  ASSERT_TRUE(r.ok()) << Dump(r);
  EXPECT_EQ(r.dataHighWater, 70);
  EXPECT_EQ(r.dataFreeCount, 2);
  EXPECT_EQ(r.dataFreeFound, 2);
  EXPECT_EQ(r.pageRowsInFile, 4);
  const check::IndexFigures& i1 = r.indexes[0];
  EXPECT_EQ(i1.entryCount, 63);
  EXPECT_EQ(i1.keysFound, 63);
  EXPECT_EQ(i1.depth, 2);
  // The pages add up: three in the tree, one free and none leaked make the high-water of 4.
  EXPECT_EQ(i1.treePages, 3);
  EXPECT_EQ(i1.freePagesFound, 1);
  EXPECT_EQ(i1.leakedPages, 0);
  EXPECT_EQ(r.indexes[1].depth, 1);
  ASSERT_EQ(r.keys.size(), 2u);
  ASSERT_EQ(r.keys[0].size(), 63u);
  // The keys come back in tree order across pages, so position 31, the key held in the root, must
  // fall between the two leaves.
  for (int i = 0; i < 63; ++i) EXPECT_EQ(r.keys[0][i], std::make_pair(KeyOf(i), i + 1));
  const check::IndexKeys want2 = {{"", 4}, {"AB", 2}, {"AB", 5}, {"AC", 1}, {"B", 9}};
  EXPECT_EQ(r.keys[1], want2);
}

TEST_F(CheckTest, CleanDiaStates) {
  struct Case {
    const char* name;
    Bytes dia;
    int nodeLimit;
    check::DiaState state;
  };
  // Two keys: d = 1 byte per slot; A = (NodeLimit + 1) + 3.
  Bytes slots250(254, 0);
  dos::PutU16(slots250.data() + 1, 2000);
  Bytes slots0(4, 0);
  dos::PutU16(slots0.data() + 1, 2000);
  const std::vector<Case> cases = {
      {"one byte", Bytes{0}, 250, check::DiaState::kClean},
      {"node slots, limit 250", slots250, 250, check::DiaState::kSlots},
      {"node slots, limit 0", slots0, 0, check::DiaState::kSlots},
  };
  for (const Case& c : cases) {
    SetWriter w = CleanTwoLevel();
    w.hasDia = true;
    w.dia = c.dia;
    check::Options opt;
    opt.nodeLimit = c.nodeLimit;
    check::Report r = Check(w, opt);
    EXPECT_TRUE(r.ok()) << c.name << "\n" << Dump(r);
    EXPECT_EQ(r.dia, c.state) << c.name;
  }
}

// A valid journal: a data-header image, an index header image and a page image.
Bytes ValidJournal(const SetWriter& w) {
  Bytes j{0};
  auto word = [&](uint16_t v) {
    j.push_back(static_cast<uint8_t>(v));
    j.push_back(static_cast<uint8_t>(v >> 8));
  };
  // Shifts the value as unsigned, lowest byte first, so that -2 becomes FE FF FF FF.
  auto i32 = [&](int32_t v) {
    for (int s = 0; s < 32; s += 8)
      j.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> s));
  };
  word(1000);
  word(0);
  // The data header has 21 bytes and the index header image below has 26 (the entry count at 22
  // plus 4), so five zero bytes bring both to the same size.
  j.insert(j.end(), w.dat.begin(), w.dat.begin() + 21);
  j.insert(j.end(), 5, 0);
  i32(-2);
  word(1000);
  word(1);
  j.insert(j.end(), w.ix.begin(), w.ix.begin() + 26);
  i32(4);
  // Page 1 of index 2 (5 entries of 11 bytes).
  const uint8_t* page = w.ix.data() + w.PageOffset(2, 1);
  // For a page image the first word is the entry count, here 5, and the second the index number.
  // That is why 0 and 63 serve as bad kinds in the defect cases: a page holds 1 to 62 entries.
  word(5);
  word(2);
  word(0);
  // Skips the page's count and left child and copies just the five entries, each 2 + 9 = 11 bytes.
  j.insert(j.end(), page + 6, page + 6 + 5 * 11);
  i32(1);
  i32(0);
  return j;
}

// One way to damage the clean set and the finding it must give. Both texts are matched as
// substrings, so a row can leave out the parts of a message that don't matter to it.
struct DefectCase {
  const char* name;
  std::function<void(SetWriter&)> damage;
  const char* where;  // substring of the finding's place
  const char* what;   // substring of the finding's text
  bool allowJournal = false;
};

// The table is built once, on the first call. Each damage function gets a fresh clean set, so the
// rows don't depend on their order.
const std::vector<DefectCase>& DefectCases() {
  static const std::vector<DefectCase> cases = {
      {"page count 63", [](SetWriter& w) { dos::PutU16(w.Page(1, 1), 63); }, "index 1 page 1",
       "entry count 63 outside 1..62"},
      {"page count 0", [](SetWriter& w) { dos::PutU16(w.Page(1, 2), 0); }, "index 1 page 2",
       "entry count 0 outside"},
      {"non-root page below 31",
       [](SetWriter& w) {
         dos::PutU16(w.Page(1, 2), 30);
         // The header is lowered along with the page, 31 + 30 + 1 = 62, so the total stays right
         // and only the page's minimum is broken.
         w.SetHeader(1, kEntryCount, 62);
       },
       "index 1 page 2", "below 31"},
      {"key length byte above L", [](SetWriter& w) { w.EntryAt(1, 1, 3)[8] = 9; },
       "index 1 page 1 entry 3", "key length byte 9 above the key length 8"},
      {"keys out of order in a page", [](SetWriter& w) { w.EntryAt(1, 1, 2)[9 + 3] = '9'; },
       "index 1 page 1 entry 3", "out of order"},
      {"separator out of order with its right subtree",
       [](SetWriter& w) { w.EntryAt(1, 3, 1)[9 + 1] = '9'; }, "index 1 page 2 entry 1",
       "out of order"},
      {"equal keys without duplicates", [](SetWriter& w) { w.EntryAt(1, 1, 2)[9 + 3] = '0'; },
       "index 1 page 1 entry 2", "without duplicates"},
      {"same key and RecRef twice with duplicates",
       [](SetWriter& w) { dos::PutI32(w.EntryAt(2, 1, 3), 2); }, "index 2 page 1 entry 3",
       "same key and RecRef 2"},
      {"duplicates ordered by signed RecRef",
       [](SetWriter& w) { dos::PutI32(w.EntryAt(2, 1, 3), -5); }, "index 2 page 1 entry 3",
       "out of order"},
      {"unequal leaf depth",
       [](SetWriter& w) {
         // Root 3: leaf 1 on the left, inner page 2 on the right over leaves 5 and 6.
         w.PutPage(1, 5, 0, Keys(32, 62));
         // The RecRefs of these keys run from 65 to 95, so some name free records or pass the data
         // high-water of 70. The test searches all findings for the expected one, so others beside
         // it do no harm.
         w.PutPage(1, 6, 0, Keys(64, 94));
         // Turns leaf 2 into an inner page. Leaf 1, met first, stays at depth 2, while pages 5 and
         // 6 are now at depth 3. The entries add up to 31 + 1 + 31 + 1 + 31 = 95, the count set in
         // the header.
         w.PutPage(1, 2, 5, {{KeyOf(63), 64, 6}});
         w.SetHeader(1, kEntryCount, 95);
       },
       "index 1 page 5", "leaf at depth 3, the first leaf was at depth 2"},
      {"child link out of range", [](SetWriter& w) { dos::PutI32(w.EntryAt(1, 3, 1) + 4, 99); },
       "index 1 page 3 entry 1 child", "child link 99 outside 1..4"},
      {"child link in a leaf", [](SetWriter& w) { dos::PutI32(w.EntryAt(1, 1, 5) + 4, 2); },
       "index 1 page 1 entry 5", "in a leaf"},
      {"cycle in the tree", [](SetWriter& w) { dos::PutI32(w.EntryAt(1, 3, 1) + 4, 3); },
       "index 1 page 3 entry 1 child", "reached a second time"},
      {"page shared by two parents", [](SetWriter& w) { dos::PutI32(w.EntryAt(1, 3, 1) + 4, 1); },
       "index 1 page 3 entry 1 child", "reached a second time"},
      {"free chain cycle", [](SetWriter& w) { dos::PutI32(w.Page(1, 4), 4); }, "index 1 page 4",
       "cycle"},
      {"free chain link out of range", [](SetWriter& w) { dos::PutI32(w.Page(1, 4), 0); },
       "index 1 page 4", "free link 0 outside 1..4"},
      {"free page also in the tree", [](SetWriter& w) { w.SetHeader(1, kFreeHead, 2); },
       "index 1 header", "also in the tree"},
      {"free count wrong", [](SetWriter& w) { w.SetHeader(1, kFreeCount, 2); }, "index 1 header",
       "free count 2 but the free chain holds 1"},
      {"wrong entry count in header", [](SetWriter& w) { w.SetHeader(1, kEntryCount, 64); },
       "index 1 header", "entry count 64 but the tree holds 63"},
      {"root without entries",
       [](SetWriter& w) {
         w.SetHeader(2, kRoot, 0);
         w.SetHeader(2, kEntryCount, 5);
       },
       "index 2 header", "root 0 with entry count 5"},
      {"leaked page",
       [](SetWriter& w) {
         // EnsureRows adds the row without touching the high-water, so it is raised by hand. Page
         // 5 then counts as used but is neither in the tree nor on the free chain.
         w.EnsureRows(5);
         w.SetHeader(1, kHighWater, 5);
       },
       "index 1 page 5", "leaked"},
      {"bad page size", [](SetWriter& w) { w.SetHeader(2, kPageSize, 689); }, "index 2 header",
       "page size 689"},
      {"bad page size hides later indexes", [](SetWriter& w) { w.SetHeader(1, kPageSize, 1000); },
       "index 1 header", "cannot be located"},
      {"duplicates flag not boolean",
       [](SetWriter& w) { w.ix[static_cast<size_t>(w.SlotOffset(2) + kDuplicates)] = 7; },
       "index 2 header", "duplicates flag 7"},
      {"update flag set", [](SetWriter& w) { w.dat[20] = 1; }, "data header", "update flag set"},
      {"key count above 10", [](SetWriter& w) { w.dat[16] = 11; }, "data header",
       "key count 11 above 10"},
      {"record length below 21", [](SetWriter& w) { w.SetData(12, 20); }, "data header",
       "record length 20 below 21"},
      {"truncated data file", [](SetWriter& w) { w.dat.resize(50 * 32); }, "data file",
       "truncated: high-water 70 but the file ends after record 49"},
      {"partial record of a truncated data file", [](SetWriter& w) { w.dat.resize(50 * 32 + 5); },
       "data file", "partial record of 5 bytes"},
      {"truncated index file",
       [](SetWriter& w) { w.ix.resize(static_cast<size_t>(4 * w.RowSize())); }, "index 1 header",
       "high-water 4 but the index file holds only 3 page rows"},
      {"partial row of a truncated index file",
       [](SetWriter& w) { w.ix.resize(static_cast<size_t>(4 * w.RowSize()) + 100); }, "index file",
       "partial row of 100 bytes"},
      {"index file too short for its headers", [](SetWriter& w) { w.ix.resize(700); },
       "index 2 header", "ends before this header"},
      {"data free count wrong", [](SetWriter& w) { w.SetData(4, 3); }, "data header",
       "free count 3 but the free chain holds 2"},
      {"data free chain cycle", [](SetWriter& w) { dos::PutI32(w.dat.data() + 68 * 32, 65); },
       "data record 68", "free link 65 returns to a record already on the chain (cycle)"},
      {"data free head out of range", [](SetWriter& w) { w.SetData(0, 71); }, "data header",
       "free head 71 outside 1..70"},
      {"RecRef names a free record", [](SetWriter& w) { dos::PutI32(w.EntryAt(2, 1, 5), 65); },
       "index 2 page 1 entry 5", "RecRef 65 names a record on the free chain"},
      {"RecRef above the data high-water",
       [](SetWriter& w) { dos::PutI32(w.EntryAt(2, 1, 5), 71); }, "index 2 page 1 entry 5",
       "RecRef 71 outside 1..70"},
      {"journal pending",
       [](SetWriter& w) {
         w.hasDia = true;
         w.dia = ValidJournal(w);
       },
       "DIA file", "journal pending"},
      {"node-slot area of another node limit",
       [](SetWriter& w) {
         w.hasDia = true;
         // 20 bytes, where the default node limit of 250 needs 254.
         w.dia.assign(20, 0);
         dos::PutU16(w.dia.data() + 1, 2000);
       },
       "DIA file", "node-slot area for node limit 250 is 254 bytes"},
      {"bad journal kind 63",
       [](SetWriter& w) {
         w.hasDia = true;
         w.dia = ValidJournal(w);
         // Appended behind three good records, so the bad kind is met at offset 138, after the
         // checker has found its way through all of them.
         w.dia.push_back(63);
         w.dia.push_back(0);
       },
       "DIA file offset", "bad journal record kind 63", true},
      {"bad journal kind 0",
       [](SetWriter& w) {
         w.hasDia = true;
         w.dia = {0, 0, 0, 1, 2};
       },
       "DIA file offset 1", "bad journal record kind 0", true},
      {"journal page image of an unknown key",
       [](SetWriter& w) {
         w.hasDia = true;
         w.dia = ValidJournal(w);
         // The third record starts at 1 + 34 + 34 = 69, and its index number follows the two bytes
         // of the kind. The set has two indexes, so 3 names none.
         w.dia[1 + 34 + 34 + 2] = 3;  // key number of the page image
       },
       "DIA file offset 69", "key number 3", true},
      {"journal header image with a wrong page size",
       [](SetWriter& w) {
         w.hasDia = true;
         w.dia = ValidJournal(w);
         // Byte 51 is the low byte of the page size in the index header image: record start 35, 4
         // bytes of kind and number, field offset 12. The size 1060 is 0x0424, and clearing the
         // low byte makes it 1024.
         w.dia[1 + 34 + 4 + 12] = 0;
       },
       "DIA file offset 35", "page size", true},
  };
  return cases;
}

TEST_F(CheckTest, EachDefectGivesItsFinding) {
  for (const DefectCase& c : DefectCases()) {
    SetWriter w = CleanTwoLevel();
    // Damage is done to the image in memory, after the set is complete, so the writer has no
    // chance to put headers or counts right again.
    c.damage(w);
    check::Options opt;
    opt.allowJournal = c.allowJournal;
    check::Report r = Check(w, opt);
    EXPECT_FALSE(r.ok()) << c.name;
    bool found = false;
    for (const auto& f : r.findings)
      found |=
          f.where.find(c.where) != std::string::npos && f.what.find(c.what) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": expected \"" << c.where << ": ..." << c.what << "\"\n"
                       << Dump(r);
    // Write doesn't remove a .DIA, so the file of a journal case would otherwise be read together
    // with the next row's set.
    fs::remove(base_ + ".DIA");
  }
}

// Bytes after the last whole record or page row that no high-water reaches
// are ignored by the engine (it takes the extent from the high-waters, and
// writes the next record or row whole over them): a note, and the set is
// clean. The same bytes where a high-water lies beyond the whole records or
// rows are part of a set cut short: findings.
TEST_F(CheckTest, TailsPastTheHighWaterAreNotes) {
  // The two damaged cuts follow from the clean sizes. 2272 - 5 leaves 70 whole records and 32 - 5
  // = 27 bytes, and an index file of five rows less 5 bytes ends with 1748 - 5 = 1743 bytes of row
  // 4.
  struct Case {
    const char* name;
    std::function<void(SetWriter&)> change;
    std::vector<std::string> notes;  // expected in order, by their text
    std::string finding;             // expected when the set is damaged, "" when clean
  } cases[] = {
      {"partial record after the high-water",
       [](SetWriter& w) { w.dat.resize(w.dat.size() + 5); },
       {"data file: ends with a partial record of 5 bytes (record length 32) after the "
        "high-water"},
       ""},
      {"whole records and a partial one after the high-water",
       [](SetWriter& w) { w.dat.resize(w.dat.size() + 3 * 32 + 31); },
       {"data file: ends with a partial record of 31 bytes"},
       ""},
      {"partial row after every high-water",
       [](SetWriter& w) { w.ix.resize(w.ix.size() + 100); },
       {"index file: ends with a partial row of 100 bytes (row size 1748) after every "
        "high-water"},
       ""},
      {"both tails",
       [](SetWriter& w) {
         w.dat.resize(w.dat.size() + 1);
         w.ix.resize(w.ix.size() + 1);
       },
       {"data file: ends with a partial record of 1 bytes",
        "index file: ends with a partial row of 1 bytes"},
       ""},
      {"partial record of a record below the high-water",
       [](SetWriter& w) { w.dat.resize(w.dat.size() - 5); },
       {},
       "data file: ends with a partial record of 27 bytes"},
      {"partial row holding a page in use",
       [](SetWriter& w) { w.ix.resize(w.ix.size() - 5); },
       {},
       "index file: ends with a partial row of 1743 bytes"},
      {"a tail note beside a finding that breaks the set",
       [](SetWriter& w) {
         w.dat.resize(w.dat.size() + 5);
         w.SetHeader(1, kEntryCount, 64);
       },
       {"data file: ends with a partial record of 5 bytes"},
       "index 1 header: entry count 64 but the tree holds 63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetWriter w = CleanTwoLevel();
    c.change(w);
    const check::Report r = Check(w);
    // Fatal on purpose: the loop below indexes both lists by the same number.
    ASSERT_EQ(r.notes.size(), c.notes.size()) << Dump(r);
    // rfind with position 0 can match at the start only, so this is a prefix test. The expected
    // text may stop early but must begin the line.
    for (size_t i = 0; i < c.notes.size(); ++i)
      EXPECT_EQ(check::FormatFinding(r.notes[i]).rfind(c.notes[i], 0), 0u) << Dump(r);
    // Notes alone must leave the set clean. The last case has a note and a finding together, and
    // there ok() must be false.
    EXPECT_EQ(r.ok(), c.finding.empty()) << Dump(r);
    if (!c.finding.empty()) {
      bool found = false;
      for (const auto& f : r.findings) found |= check::FormatFinding(f).rfind(c.finding, 0) == 0;
      EXPECT_TRUE(found) << c.finding << "\n" << Dump(r);
    }
  }
}

TEST_F(CheckTest, AllowedJournalIsParsedAndClean) {
  SetWriter w = CleanTwoLevel();
  w.hasDia = true;
  w.dia = ValidJournal(w);
  // A record cut short at the end is where a crash stopped the append: the
  // roll-back ends there too, so it is no finding.
  w.dia.insert(w.dia.end(), {5, 0, 2, 0, 0});
  check::Options opt;
  opt.allowJournal = true;
  check::Report r = Check(w, opt);
  EXPECT_TRUE(r.ok()) << Dump(r);
  EXPECT_EQ(r.dia, check::DiaState::kJournal);
  EXPECT_EQ(r.journalRecords, 3);
}

TEST_F(CheckTest, MissingFilesAreFindings) {
  // Nothing has been written yet, so even the data file is absent.
  check::Report r = check::CheckFileSet(base_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.findings[0].what.find("missing"), std::string::npos);
  SetWriter w = CleanTwoLevel();
  w.Write(base_);
  // The data header still says there are two keys, which is what makes the absent index file a
  // finding. A set without keys does well without one.
  fs::remove(base_ + ".IX");
  r = check::CheckFileSet(base_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.findings[0].where, "index file");
}

TEST_F(CheckTest, NamesFollowTheEngineAndIgnoreCase) {
  SetWriter w = CleanTwoLevel();
  w.Write((dir_ / "users").string());  // users.DAT, users.IX
  for (const std::string& name : {std::string("users"), std::string("USERS"),
                                  std::string("users.BAK"), std::string("Users.dat")}) {
    check::Report r = check::CheckFileSet((dir_ / name).string());
    EXPECT_TRUE(r.ok()) << name << "\n" << Dump(r);
  }
  // The part before the semicolon names the data and .DIA files and the part after it the index
  // file. The extension is cut from the last path component only, so the dot in DATA.V1 survives.
  const check::FileSetPaths p = check::PathsForName("/x/DATA.V1/USERS.OLD;/y/KEYS");
  EXPECT_EQ(p.data, "/x/DATA.V1/USERS.DAT");
  EXPECT_EQ(p.index, "/y/KEYS.IX");
  EXPECT_EQ(p.dia, "/x/DATA.V1/USERS.DIA");
}

TEST_F(CheckTest, FindingsAreCappedPerPart) {
  SetWriter w = CleanTwoLevel();
  // Length 30 is above the key length 8 in all 31 entries, far more findings than the cap allows.
  // Five are listed and one closing line says there are more, which gives the 6 below.
  for (int i = 1; i <= 31; ++i) w.EntryAt(1, 1, i)[8] = 30;
  check::Options opt;
  opt.maxFindingsPerPart = 5;
  check::Report r = Check(w, opt);
  ASSERT_EQ(r.findings.size(), 6u) << Dump(r);
  EXPECT_NE(r.findings.back().what.find("further findings not listed"), std::string::npos);
}

// Damaged input of every kind must end in a report, never a crash or a hang:
// random byte changes in all three files and cuts at random lengths.
TEST_F(CheckTest, SurvivesRandomDamage) {
  // The fixed seed makes every run try the same damage, so a failure can be repeated.
  std::mt19937 rng(20240611);
  const SetWriter clean = CleanTwoLevel();
  int damaged = 0;
  for (int round = 0; round < 1500; ++round) {
    SetWriter w = clean;
    w.hasDia = round % 3 == 0;
    if (w.hasDia) w.dia = ValidJournal(w);
    Bytes* files[] = {&w.dat, &w.ix, &w.dia};
    // One to six bytes are changed per round, so that single faults and combinations of them are
    // both tried.
    const int changes = 1 + static_cast<int>(rng() % 6);
    for (int c = 0; c < changes; ++c) {
      Bytes& b = *files[rng() % (w.hasDia ? 3 : 2)];
      // The modulo below would divide by zero on an empty file.
      if (b.empty()) continue;
      // Bias towards headers and page starts, where the structure lives.
      size_t at = rng() % 2 ? rng() % std::min<size_t>(b.size(), 64) : rng() % b.size();
      b[at] = static_cast<uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
    }
    if (rng() % 8 == 0) {
      Bytes& b = *files[rng() % 3];
      // The new size is always less than the old one and may be 0. The third file can be picked in
      // rounds without a journal, hence the test for an empty vector.
      b.resize(b.empty() ? 0 : rng() % b.size());
    }
    check::Report r = Check(w);
    damaged += r.ok() ? 0 : 1;
    EXPECT_LE(r.findings.size(), 5u * 101u);
  }
  // Not every round has to end in findings, since a random byte may equal the one it replaces. The
  // lower bound makes sure the test really does damage sets.
  EXPECT_GT(damaged, 1000);
}

// The command: exit 0 on a clean set, 1 with findings, 2 on a wrong command line.
TEST_F(CheckTest, CommandExitCodes) {
  TANDRIX_SKIP_ON_WINDOWS("it runs a POSIX shell command");
  const std::string tool =
      std::string(TANDRIX_BIN_DIR) + "/tools/isamcheck" + testsupport::kExeSuffix;
  ASSERT_TRUE(fs::exists(tool)) << tool;
  // Error output is joined to the normal output because the usage text is looked for in the same
  // string. The callers put paths in single quotes to keep the shell from splitting them.
  auto run = [&](const std::string& args) {
    int code = -1;
    std::string text = testsupport::CommandOutput(tool + " " + args + " 2>&1", &code);
    return std::make_pair(code, text);
  };
  SetWriter w = CleanTwoLevel();
  w.Write(base_);
  auto [clean, cleanText] = run("'" + base_ + "'");
  EXPECT_EQ(clean, 0) << cleanText;
  EXPECT_NE(cleanText.find("clean: "), std::string::npos) << cleanText;

  auto [dat, datText] = run("'" + base_ + ".DAT'");
  EXPECT_EQ(dat, 0) << datText;

  // A partial record after the high-water: a note, and still clean.
  w.dat.resize(w.dat.size() + 5);
  w.Write(base_);
  auto [noted, notedText] = run("'" + base_ + "'");
  EXPECT_EQ(noted, 0) << notedText;
  EXPECT_NE(notedText.find("note: data file: ends with a partial record of 5 bytes"),
            std::string::npos)
      << notedText;
  EXPECT_NE(notedText.find("clean: "), std::string::npos) << notedText;
  EXPECT_NE(notedText.find("0 findings, 1 note"), std::string::npos) << notedText;

  // A bad child link and a pending journal together. The next run with --allow-journal drops the
  // journal finding, but the link still keeps the exit code at 1.
  dos::PutI32(w.EntryAt(1, 3, 1) + 4, 99);
  w.hasDia = true;
  w.dia = ValidJournal(w);
  w.Write(base_);
  auto [bad, badText] = run("'" + base_ + "'");
  EXPECT_EQ(bad, 1) << badText;
  EXPECT_NE(badText.find("index 1 page 3 entry 1 child: child link 99 outside 1..4"),
            std::string::npos)
      << badText;
  EXPECT_NE(badText.find("DIA file: journal pending"), std::string::npos) << badText;
  EXPECT_NE(badText.find("note: data file: ends with a partial record"), std::string::npos)
      << badText;
  EXPECT_NE(badText.find("damaged: "), std::string::npos) << badText;
  auto [allowed, allowedText] = run("--allow-journal --node-limit 4 '" + base_ + "'");
  EXPECT_EQ(allowed, 1) << allowedText;
  EXPECT_EQ(allowedText.find("journal pending"), std::string::npos) << allowedText;

  // In order: no name, an unknown option, an option without its value, a node limit just above
  // 250, and two names instead of one.
  for (const std::string& args :
       {std::string(""), std::string("--bogus x"), std::string("--node-limit"),
        std::string("--node-limit 251 x"), std::string("a b")}) {
    auto [code, text] = run(args);
    EXPECT_EQ(code, 2) << args << "\n" << text;
    EXPECT_NE(text.find("usage: isamcheck"), std::string::npos) << text;
  }
}

}  // namespace
