// B-tree indexes: key order, search and traversal outcomes, the exact page
// shapes of splits, rotations, borrows, merges and root shrinks (read back
// from the index file's bytes), the I/O cost of searches and steps, damaged
// pages, and the journaled update paths.
#include "isam/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "isam/keycode.h"
#include "isam/pages.h"
#include "tests/isam/test_util.h"
#include "tools/check/check.h"

// The allocation count of the test program, where a test file of this
// executable counts them (it replaces the global operator new); absent in
// sanitizer builds.
extern "C" uint64_t TandrixAllocationCount() __attribute__((weak));

namespace isam {
namespace {

using testing::IsamTest;
using testing::Keys;
using Pair = std::pair<std::string, int32_t>;

std::string Word(uint16_t v) {
  return std::string(KeyBytes(EncodeWordKey(v)));
}
Key W(uint16_t v) {
  return EncodeWordKey(v);
}
Key S(const std::string& s) {
  return MakeKey(s);
}

// ---- Reading the index file itself -----------------------------------------

struct RawEntry {
  int32_t ref = 0;
  int32_t child = 0;
  std::string key;
};
struct RawPage {
  int count = 0;
  int32_t left = 0;
  std::vector<RawEntry> e;
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const RawEntry& x : e) out.push_back(x.key);
    return out;
  }
};
struct RawHeader {
  int32_t freeHead = 0, freeCount = 0, highWater = 0, pageSize = 0, root = 0, entryCount = 0;
  int duplicates = 0;
};

// The index file as bytes, with the geometry derived from the key lengths.
class IxFile {
 public:
  IxFile(const testing::fs::path& path, std::vector<int> lengths) : lengths_(std::move(lengths)) {
    bytes_ = testing::ReadBytes(path);
    for (int l : lengths_) row_ += 62 * l + 564;
  }
  uint64_t Slot(int key) const {
    uint64_t s = 0;
    for (int k = 1; k < key; ++k) s += 62 * lengths_[k - 1] + 564;
    return s;
  }
  RawHeader Header(int key) const {
    const uint8_t* p = bytes_.data() + Slot(key);
    RawHeader h;
    h.freeHead = dos::GetI32(p);
    h.freeCount = dos::GetI32(p + 4);
    h.highWater = dos::GetI32(p + 8);
    h.pageSize = dos::GetI32(p + 12);
    h.root = dos::GetI32(p + 16);
    h.duplicates = p[20];
    h.entryCount = dos::GetI32(p + 22);
    return h;
  }
  RawPage Page(int key, int32_t page) const {
    const int L = lengths_[key - 1];
    const uint64_t at = static_cast<uint64_t>(page) * row_ + Slot(key);
    EXPECT_LE(at + 62 * L + 564, bytes_.size()) << "page " << page << " beyond the file";
    RawPage out;
    if (at + 62 * L + 564 > bytes_.size()) return out;
    const uint8_t* p = bytes_.data() + at;
    out.count = dos::GetU16(p);
    out.left = dos::GetI32(p + 2);
    for (int i = 0; i < out.count && i < 62; ++i) {
      const uint8_t* e = p + 6 + i * (L + 9);
      out.e.push_back({dos::GetI32(e), dos::GetI32(e + 4),
                       std::string(reinterpret_cast<const char*>(e + 9), std::min<int>(e[8], L))});
    }
    return out;
  }
  int32_t Link(int key, int32_t page) const {  // a free page's link
    return dos::GetI32(bytes_.data() + static_cast<uint64_t>(page) * row_ + Slot(key));
  }
  uint64_t Size() const { return bytes_.size(); }

 private:
  std::vector<int> lengths_;
  std::vector<uint8_t> bytes_;
  uint64_t row_ = 0;
};

// ---- Fixture ---------------------------------------------------------------

class KeysTest : public IsamTest {
 protected:
  void Open(std::vector<int> lengths, std::vector<bool> dups = {}, bool journaled = false) {
    lengths_ = lengths;
    KeyDescriptors d{};
    for (size_t i = 0; i < lengths.size(); ++i) {
      d[i].keyLength = static_cast<uint8_t>(lengths[i]);
      d[i].duplicates = i < dups.size() && dups[i];
    }
    CreateIsamFile("KEYS", 64, static_cast<uint16_t>(lengths.size()), d);
    ASSERT_ISAM_OK();
    journaled_ = journaled;
    Reopen();
  }
  void Reopen() {
    if (f_) Close();
    OpenIsamFile(f_, "KEYS", {.journaled = journaled_});
    ASSERT_ISAM_OK();
  }
  void Close() {
    CloseIsamFile(f_);
    ASSERT_ISAM_OK();
  }
  // The index file after writing every changed page and header.
  IxFile Ix() {
    if (f_ && !journaled_) {
      ResetStatus();
      FlushFile(f_, false);
      EXPECT_ISAM_OK();
    }
    return IxFile(P("KEYS.IX"), lengths_);
  }

  void Insert(int key, const Key& k, int32_t r) {
    InsertKey(f_, key, r, k);
    ASSERT_ISAM_OK() << " inserting " << ::testing::PrintToString(std::string(KeyBytes(k)));
  }
  void Remove(int key, const Key& k, int32_t r) {
    RemoveKey(f_, key, r, k);
    ASSERT_ISAM_OK() << " removing " << ::testing::PrintToString(std::string(KeyBytes(k)));
  }
  // The whole index by ResetKeyPosition and NextKeyEntry; stops at 10250.
  std::vector<Pair> Walk(int key) {
    std::vector<Pair> out;
    ResetKeyPosition(f_, key);
    EXPECT_ISAM_OK();
    Key k;
    int32_t r = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      if (!NextKeyEntry(f_, key, r, k)) break;
      out.emplace_back(std::string(KeyBytes(k)), r);
    }
    EXPECT_ISAM_CODE(code::kEndOfIndex);
    return out;
  }
  // The index's keys (refs dropped), in walk order.
  std::vector<std::string> WalkKeys(int key) {
    std::vector<std::string> out;
    for (const Pair& p : Walk(key)) out.push_back(p.first);
    return out;
  }

  // Key 1 (length 2): words 10, 20, ..., 630 ascending, which splits into
  // page 1 [10..310], root page 3 with 320, page 2 [330..630]; then
  // leftExtra keys 11, 21, ... into page 1 and rightExtra keys 331, 341, ...
  // into page 2.
  void TwoLeaves(int leftExtra, int rightExtra) {
    Open({2});
    for (int v = 10; v <= 630; v += 10) Insert(1, W(v), v);
    for (int i = 1; i <= leftExtra; ++i) Insert(1, W(10 * i + 1), 10 * i + 1);
    for (int i = 33; i < 33 + rightExtra; ++i) Insert(1, W(10 * i + 1), 10 * i + 1);
  }

  IsamFile* f_ = nullptr;
  bool journaled_ = false;
  std::vector<int> lengths_;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
std::vector<std::string> Slice(const std::vector<std::string>& v, size_t from, size_t to) {
  return {v.begin() + from, v.begin() + to};
}

// ---- Key order -----------------------------------------------------------

TEST(KeyOrder, CompareKeys) {
  struct Case {
    std::string s;
    int32_t r;
    std::string e;
    int32_t f;
    bool dup;
    int expect;
  } cases[] = {
      {"AB", 0, "ABC", 0, false, -1},  // a prefix sorts first
      {"ABC", 0, "AB", 0, false, 1},
      {"\xC8", 0, "\x64", 0, false, 1},             // bytes compare unsigned: 200 > 100
      {"", 0, std::string(1, '\0'), 0, false, -1},  // the empty key sorts before every other
      {"", 5, "", 9, false, 0},
      {"SMITH", 3, "SMITH", 7, false, 0},  // without duplicates RecRefs play no part
      {"SMITH", 3, "SMITH", 7, true, -1},
      {"SMITH", 7, "SMITH", 7, true, 0},
      {"SMITH", -1, "SMITH", 1, true, -1},  // RecRefs compare signed
      {"SMITH", 9, "SMITHE", 2, true, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareKeys(S(c.s), c.r, S(c.e), c.f, c.dup), c.expect) << c.s << " vs " << c.e;
  }
}

TEST(KeyOrder, SearchPageBounds) {
  PageImage page;
  for (int i = 0; i < 5; ++i) {
    page.entries[i].key = W(static_cast<uint16_t>(10 * (i + 1)));  // 10 20 30 40 50
    page.entries[i].ref = i + 1;
  }
  page.count = 5;
  struct Case {
    uint16_t v;
    bool equal;
    int mid;
    int hi;
  } cases[] = {{5, false, 0, 0},  {10, true, 1, 0}, {30, true, 3, 2},
               {35, false, 0, 3}, {50, true, 5, 4}, {60, false, 0, 5}};
  for (const Case& c : cases) {
    const PageSearch ps = SearchPage(page, W(c.v), 0, false);
    EXPECT_EQ(ps.equal, c.equal) << c.v;
    if (c.equal) {
      EXPECT_EQ(ps.mid, c.mid) << c.v;
    }
    EXPECT_EQ(ps.hi, c.hi) << c.v;
  }
  page.count = 0;  // no entries: nothing equal, descend the leftmost child
  const PageSearch empty = SearchPage(page, W(1), 0, false);
  EXPECT_FALSE(empty.equal);
  EXPECT_EQ(empty.hi, 0);
}

// ---- Search and traversal outcomes ------------------------------------------

TEST_F(KeysTest, EmptyIndexOutcomes) {
  Open({2});
  Key k = W(5);
  int32_t r = 0;
  EXPECT_EQ(KeyCount(f_, 1), 0);
  EXPECT_ISAM_OK();
  ResetKeyPosition(f_, 1);
  NextKeyEntry(f_, 1, r, k);
  EXPECT_ISAM_CODE(code::kEndOfIndex);
  LookupKey(f_, 1, r, k);
  EXPECT_ISAM_CODE(code::kKeyNotFound);
  KeyAbove(f_, 1, r, k);
  EXPECT_ISAM_CODE(code::kNoEntryAbove);
  k = W(5);
  SeekKey(f_, 1, r, k);
  EXPECT_ISAM_CODE(code::kNoEntryBelow);
  RemoveKey(f_, 1, 1, W(5));
  EXPECT_ISAM_CODE(code::kEntryToRemoveNotFound);
  EXPECT_EQ(ClassifyError(), 1);
  KeyCount(f_, 2);  // key number outside 1..n
  EXPECT_ISAM_CODE(code::kBadKeyNumber);
  LookupKey(f_, 0, r, k);
  EXPECT_ISAM_CODE(code::kBadKeyNumber);
  InsertKey(f_, 300, 1, k);  // does not wrap into the low byte of the flags
  EXPECT_ISAM_CODE(code::kBadKeyNumber);
}

TEST_F(KeysTest, WalkOfThreeEntriesThenEndThenFirstAgain) {
  Open({2});
  Insert(1, W(9), 90);
  Insert(1, W(1), 10);
  Insert(1, W(5), 50);
  EXPECT_EQ(KeyCount(f_, 1), 3);
  ResetKeyPosition(f_, 1);
  Key k;
  int32_t r = 0;
  for (uint16_t v : {1, 5, 9}) {
    ASSERT_TRUE(NextKeyEntry(f_, 1, r, k));
    EXPECT_EQ(DecodeWordKey(k), v);
    EXPECT_EQ(r, v * 10);
  }
  NextKeyEntry(f_, 1, r, k);
  EXPECT_ISAM_CODE(code::kEndOfIndex);
  EXPECT_EQ(DecodeWordKey(k), 9);  // the key variable is left as it was
  ASSERT_TRUE(NextKeyEntry(f_, 1, r, k));
  EXPECT_EQ(DecodeWordKey(k), 1);
}

TEST_F(KeysTest, DuplicatesOrderLookupAndRemove) {
  Open({10}, {true});
  Insert(1, S("SMITH"), 7);
  Insert(1, S("SMITH"), 3);
  Insert(1, S("SMITHE"), 2);
  InsertKey(f_, 1, 7, S("SMITH"));  // only the same pair is refused
  EXPECT_ISAM_CODE(code::kKeyExists);
  EXPECT_EQ(Walk(1), (std::vector<Pair>{{"SMITH", 3}, {"SMITH", 7}, {"SMITHE", 2}}));
  int32_t r = 0;
  ASSERT_TRUE(LookupKey(f_, 1, r, S("SMITH")));
  EXPECT_EQ(r, 3);
  ASSERT_TRUE(LookupKey(f_, 1, r, S("SMITHE")));
  EXPECT_EQ(r, 2);
  LookupKey(f_, 1, r, S("SMIT"));  // a prefix is not the key
  EXPECT_ISAM_CODE(code::kKeyNotFound);
  // After the lookup the walk goes on from the entry it returned.
  ASSERT_TRUE(LookupKey(f_, 1, r, S("SMITH")));
  Key k = S("SMITH");
  ASSERT_TRUE(NextKeyEntry(f_, 1, r, k));
  EXPECT_EQ(r, 7);
  RemoveKey(f_, 1, 5, S("SMITH"));
  EXPECT_ISAM_CODE(code::kEntryToRemoveNotFound);
  Remove(1, S("SMITH"), 7);
  EXPECT_EQ(Walk(1), (std::vector<Pair>{{"SMITH", 3}, {"SMITHE", 2}}));
  EXPECT_EQ(KeyCount(f_, 1), 2);
}

TEST_F(KeysTest, WithoutDuplicatesTheRecRefPlaysNoPart) {
  Open({4, 30});
  Insert(1, S("ABCD"), 1);
  InsertKey(f_, 1, 2, S("ABCD"));
  EXPECT_ISAM_CODE(code::kKeyExists);
  InsertKey(f_, 1, 2, S("ABCDE"));  // longer than the key length
  EXPECT_ISAM_CODE(code::kKeyTooLong);
  EXPECT_EQ(ClassifyError(), 4);
  Insert(1, S(""), 3);  // the empty key is a key, and sorts first
  Insert(1, S("\x01"), 4);
  EXPECT_EQ(Walk(1), (std::vector<Pair>{{"", 3}, {"\x01", 4}, {"ABCD", 1}}));
  int32_t r = 0;
  ASSERT_TRUE(LookupKey(f_, 1, r, S("ABCD")));
  EXPECT_EQ(r, 1);
  Remove(1, S("ABCD"), 999);  // removed whatever its RecRef
  EXPECT_EQ(KeyCount(f_, 1), 2);
  // A key of more than 30 bytes is cut to 30 in an index of key length 30.
  Key longKey;
  longKey.length = 40;
  longKey.bytes.fill('Q');
  Insert(2, longKey, 5);
  EXPECT_EQ(Walk(2), (std::vector<Pair>{{std::string(30, 'Q'), 5}}));
}

TEST_F(KeysTest, KeyAboveAndSeekKeyOnOneFiveNine) {
  Open({2});
  for (uint16_t v : {1, 5, 9}) Insert(1, W(v), v * 100);
  struct Case {
    bool above;
    std::string key;
    uint16_t code;
    uint16_t result;
  } cases[] = {
      {true, Word(0), 0, 1},
      {true, Word(5), 0, 9},
      {true, Word(9), code::kNoEntryAbove, 0},
      {true, "\x00", 0, 1},  // shorter than the key length: 0, 0 is the next key
      {false, Word(0xFFFF), 0, 9},
      {false, Word(5), 0, 1},
      {false, Word(6), 0, 5},
      {false, Word(1), code::kNoEntryBelow, 0},
      {false, "", code::kNoEntryBelow, 0},
  };
  for (const Case& c : cases) {
    Key k = S(c.key);
    int32_t r = 0;
    if (c.above) {
      KeyAbove(f_, 1, r, k);
    } else {
      SeekKey(f_, 1, r, k);
    }
    SCOPED_TRACE((c.above ? "KeyAbove " : "SeekKey ") + ::testing::PrintToString(c.key));
    if (c.code != 0) {
      EXPECT_ISAM_CODE(c.code);
      continue;
    }
    ASSERT_ISAM_OK();
    EXPECT_EQ(DecodeWordKey(k), c.result);
    EXPECT_EQ(r, c.result * 100);
    // The position is at the entry returned: the walk goes on from there.
    if (c.result != 9) {
      ASSERT_TRUE(NextKeyEntry(f_, 1, r, k));
      EXPECT_GT(DecodeWordKey(k), c.result);
    }
  }
}

TEST_F(KeysTest, KeyAboveCountsUpWithCarry) {
  Open({2});
  // 0, 255 at full length: the search starts from 1, 0.
  Insert(1, S(std::string("\x00\xFF", 2)), 1);
  Key k = S(std::string("\x00\xFF", 2));
  int32_t r = 0;
  KeyAbove(f_, 1, r, k);
  EXPECT_ISAM_CODE(code::kNoEntryAbove);
  EXPECT_EQ(std::string(KeyBytes(k)), std::string("\x01\x00", 2));
  Insert(1, S(std::string("\x01\x00", 2)), 2);
  k = S(std::string("\x00\xFF", 2));
  ASSERT_TRUE(KeyAbove(f_, 1, r, k));
  EXPECT_EQ(std::string(KeyBytes(k)), std::string("\x01\x00", 2));
  EXPECT_EQ(r, 2);
  // A key shorter than the key length between them is passed over: the
  // count goes from 0, 255 to 1, 0.
  Insert(1, S("\x01"), 3);
  k = S(std::string("\x00\xFF", 2));
  ASSERT_TRUE(KeyAbove(f_, 1, r, k));
  EXPECT_EQ(std::string(KeyBytes(k)), std::string("\x01\x00", 2));
  EXPECT_EQ(r, 2);
  // All bytes 255: nothing can be above; the position is before the first.
  k = S("\xFF\xFF");
  KeyAbove(f_, 1, r, k);
  EXPECT_ISAM_CODE(code::kNoEntryAbove);
  ASSERT_TRUE(NextKeyEntry(f_, 1, r, k));
  EXPECT_EQ(r, 1);
  // A key longer than the key length counts up at its last stored byte.
  k = S(std::string("\x00\xFF\x07", 3));
  ASSERT_TRUE(KeyAbove(f_, 1, r, k));
  EXPECT_EQ(r, 2);
}

// Regression: after a carry the search left the wrapped bytes off, so
// KeyAbove(0, 255) searched from the 1-byte key 1 and returned it (RecRef
// 10). It searches from 1, 0: bytes that wrap stay 0 and the key keeps its
// length.
TEST_F(KeysTest, KeyAboveAfterACarrySearchesFromTheWrappedBytes) {
  Open({2});
  for (uint16_t v : {1, 5, 9}) Insert(1, W(v), v);
  Insert(1, S("\x01"), 10);
  struct Case {
    std::string key;
    uint16_t code;
    int32_t ref;
    std::string after;  // the caller's key afterwards: the entry's, or the count
  } cases[] = {
      {std::string("\x00\xFF", 2), code::kNoEntryAbove, 0, std::string("\x01\x00", 2)},
      {std::string("\x00\xFF\x07", 3), code::kNoEntryAbove, 0, std::string("\x01\x00", 2)},
      {std::string("\x01", 1), code::kNoEntryAbove, 0, std::string("\x01\x00", 2)},
      // No carry: the shorter key above the count is the answer.
      {std::string("\x00\xFE", 2), 0, 10, std::string("\x01", 1)},
      {std::string("\x00\x05", 2), 0, 9, std::string("\x00\x09", 2)},
      {std::string("\x00", 1), 0, 1, std::string("\x00\x01", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.key));
    Key k = S(c.key);
    int32_t r = 0;
    KeyAbove(f_, 1, r, k);
    if (c.code != 0) {
      EXPECT_ISAM_CODE(c.code);
    } else {
      ASSERT_ISAM_OK();
      EXPECT_EQ(r, c.ref);
    }
    EXPECT_EQ(std::string(KeyBytes(k)), c.after);
  }
  // A key of full length at the count is found.
  Insert(1, S(std::string("\x01\x00", 2)), 100);
  Key k = S(std::string("\x00\xFF", 2));
  int32_t r = 0;
  ASSERT_TRUE(KeyAbove(f_, 1, r, k));
  EXPECT_EQ(r, 100);
}

TEST_F(KeysTest, WalkContinuesAfterInsertAndRemove) {
  Open({2, 2}, {false, true});
  for (uint16_t v = 1; v <= 300; ++v) {
    Insert(1, W(v * 2), v);
    Insert(2, W(v % 50), v);
  }
  struct Case {
    int key;
    const char* change;  // what happens to the index between two steps
  } cases[] = {{1, "insert after"}, {1, "insert before"},  {1, "remove current"},
               {1, "remove next"},  {2, "remove current"}, {2, "insert same key"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.change) + " in index " + std::to_string(c.key));
    const std::vector<Pair> before = Walk(c.key);
    std::set<Pair> now(before.begin(), before.end());
    ResetKeyPosition(f_, c.key);
    Key k;
    int32_t r = 0;
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(NextKeyEntry(f_, c.key, r, k));
    const Pair current{std::string(KeyBytes(k)), r};
    const std::string change = c.change;
    Pair p;
    if (change == "insert after") p = {Word(static_cast<uint16_t>(DecodeWordKey(k) + 1)), 9999};
    if (change == "insert before") p = {Word(static_cast<uint16_t>(DecodeWordKey(k) - 1)), 9999};
    if (change == "insert same key") p = {current.first, r + 1000};
    if (change == "remove current") p = current;
    if (change == "remove next") p = *now.upper_bound(current);
    if (change.rfind("insert", 0) == 0) {
      Insert(c.key, S(p.first), p.second);
      now.insert(p);
    } else {
      Remove(c.key, S(p.first), p.second);
      now.erase(p);
    }
    // The change made the position invalid: the step finds it again from
    // the key and RecRef passed in and returns what follows them now.
    EXPECT_FALSE(f_->keys[c.key].positionValid);
    auto expect = now.upper_bound(current);
    ASSERT_NE(expect, now.end());
    ASSERT_TRUE(NextKeyEntry(f_, c.key, r, k));
    EXPECT_EQ(Pair(std::string(KeyBytes(k)), r), *expect);
  }
}

TEST_F(KeysTest, StepRightAfterAnUpdateContinuesAfterTheLastEntry) {
  Open({2});
  for (uint16_t v = 1; v <= 200; ++v) Insert(1, W(v * 2), v);
  ResetKeyPosition(f_, 1);
  Key k;
  int32_t r = 0;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(NextKeyEntry(f_, 1, r, k));
  ASSERT_EQ(DecodeWordKey(k), 100);
  Insert(1, W(101), 5000);  // the index changed: the position is rebuilt
  ASSERT_TRUE(NextKeyEntry(f_, 1, r, k));
  EXPECT_EQ(DecodeWordKey(k), 101);
  Remove(1, W(101), 5000);  // the entry just returned is gone
  ASSERT_TRUE(NextKeyEntry(f_, 1, r, k));
  EXPECT_EQ(DecodeWordKey(k), 102);
}

TEST_F(KeysTest, PreviousStepsWalkBackwardsOverSeveralLevels) {
  Open({2});
  std::vector<std::string> all;
  for (uint16_t v = 1; v <= 2000; ++v) {
    const uint16_t x = static_cast<uint16_t>((v * 7919) % 65521);
    Insert(1, W(x), v);
    all.push_back(Word(x));
  }
  all = Sorted(all);
  // From before the first, the previous step starts at the last entry.
  ResetKeyPosition(f_, 1);
  std::vector<std::string> back;
  Key k;
  int32_t r = 0;
  ResetStatus();
  while (PreviousEntryStep(f_, 1, r, k)) back.push_back(std::string(KeyBytes(k)));
  EXPECT_ISAM_CODE(code::kStartOfIndex);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, all);
  // SeekKey from above every key, repeated with the key it returns.
  k = W(0xFFFF);
  back.clear();
  while (SeekKey(f_, 1, r, k)) back.push_back(std::string(KeyBytes(k)));
  EXPECT_ISAM_CODE(code::kNoEntryBelow);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, all);
  // KeyAbove from below every key, likewise forwards.
  k = S("");
  std::vector<std::string> fwd;
  while (KeyAbove(f_, 1, r, k)) fwd.push_back(std::string(KeyBytes(k)));
  EXPECT_EQ(fwd, all);
}

// ---- Page shapes -------------------------------------------------------------

TEST_F(KeysTest, SixtyThirdKeySplitsLeafRoot) {
  struct Order {
    const char* name;
    std::vector<uint16_t> values;
  };
  std::vector<uint16_t> up, down, middle;
  for (uint16_t v = 1; v <= 63; ++v) up.push_back(v * 10);
  down.assign(up.rbegin(), up.rend());
  middle = up;
  std::swap(middle[40], middle[62]);  // the 63rd key lands inside the page
  for (const Order& o :
       {Order{"ascending", up}, Order{"descending", down}, Order{"middle", middle}}) {
    SCOPED_TRACE(o.name);
    Open({2});
    for (size_t i = 0; i < 62; ++i) Insert(1, W(o.values[i]), o.values[i]);
    {
      const IxFile ix = Ix();
      EXPECT_EQ(ix.Header(1).root, 1);
      EXPECT_EQ(ix.Page(1, 1).count, 62);
      EXPECT_EQ(ix.Header(1).highWater, 1);
    }
    Insert(1, W(o.values[62]), o.values[62]);
    const IxFile ix = Ix();
    const RawHeader h = ix.Header(1);
    std::vector<std::string> all;
    for (uint16_t v : up) all.push_back(Word(v));
    EXPECT_EQ(h.highWater, 3);
    EXPECT_EQ(h.entryCount, 63);
    ASSERT_EQ(h.root, 3);
    const RawPage root = ix.Page(1, 3);
    ASSERT_EQ(root.count, 1);
    EXPECT_EQ(root.left, 1);
    EXPECT_EQ(root.e[0].child, 2);
    EXPECT_EQ(root.e[0].key, all[31]);  // the 32nd smallest
    EXPECT_EQ(root.e[0].ref, 320);
    EXPECT_EQ(ix.Page(1, 1).Keys(), Slice(all, 0, 31));
    EXPECT_EQ(ix.Page(1, 2).Keys(), Slice(all, 32, 63));
    EXPECT_EQ(ix.Page(1, 1).left, 0);
    EXPECT_EQ(ix.Page(1, 2).left, 0);
    // Only c * (L + 9) + 6 bytes of a page are meaningful; the file is 4 rows.
    EXPECT_EQ(ix.Size(), 4u * 688u);
    Close();
  }
}

TEST_F(KeysTest, FullLeafRotatesIntoItsOneNeighbour) {
  struct Case {
    const char* name;
    int leftExtra, rightExtra;
    uint16_t insert;
    int leftCount, rightCount;
  } cases[] = {
      // A full first child uses its right neighbour of 40: N = 104.
      {"right", 31, 9, 5, 52, 51},
      // A full last child uses its left neighbour of 40.
      {"left", 9, 31, 635, 51, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoLeaves(c.leftExtra, c.rightExtra);
    std::vector<std::string> all = WalkKeys(1);
    {
      const IxFile ix = Ix();
      ASSERT_EQ(ix.Page(1, 1).count, 31 + c.leftExtra);
      ASSERT_EQ(ix.Page(1, 2).count, 31 + c.rightExtra);
    }
    Insert(1, W(c.insert), c.insert);
    all = Sorted([&] {
      all.push_back(Word(c.insert));
      return all;
    }());
    const IxFile ix = Ix();
    EXPECT_EQ(ix.Header(1).highWater, 3);  // no page allocated
    const RawPage root = ix.Page(1, 3);
    ASSERT_EQ(root.count, 1);
    EXPECT_EQ(root.left, 1);
    EXPECT_EQ(root.e[0].child, 2);
    const size_t lc = static_cast<size_t>(c.leftCount);
    EXPECT_EQ(ix.Page(1, 1).count, c.leftCount);
    EXPECT_EQ(ix.Page(1, 2).count, c.rightCount);
    EXPECT_EQ(ix.Page(1, 1).Keys(), Slice(all, 0, lc));
    EXPECT_EQ(root.e[0].key, all[lc]);
    EXPECT_EQ(ix.Page(1, 2).Keys(), Slice(all, lc + 1, all.size()));
    EXPECT_EQ(WalkKeys(1), all);
    Close();
  }
}

TEST_F(KeysTest, FullLeafSplitsWhenItsChosenNeighbourIsFull) {
  TwoLeaves(31, 31);       // 62 | 62
  Insert(1, W(635), 635);  // last child, left neighbour full: split
  {
    const IxFile ix = Ix();
    const RawPage root = ix.Page(1, 3);
    ASSERT_EQ(root.count, 2);
    EXPECT_EQ(ix.Header(1).highWater, 4);
    EXPECT_EQ(ix.Page(1, 1).count, 62);
    EXPECT_EQ(ix.Page(1, 2).count, 31);
    EXPECT_EQ(ix.Page(1, 4).count, 31);
    EXPECT_EQ(root.e[1].child, 4);
  }
  for (int i = 1; i <= 12; ++i) Remove(1, W(10 * i + 1), 10 * i + 1);  // page 1: 50
  // Fill pages 2 and 4 to 62 each with new keys (last digit 2..9) just above
  // the separator in front of each.
  const RawPage root = Ix().Page(1, 3);
  for (int i : {0, 1}) {
    const int32_t page = root.e[i].child;
    int missing = 62 - Ix().Page(1, page).count;
    for (uint16_t v = DecodeWordKey(S(root.e[i].key)) + 1; missing > 0; ++v) {
      if (v % 10 < 2) continue;
      Insert(1, W(v), v);
      --missing;
    }
  }
  IxFile ix = Ix();
  ASSERT_EQ(ix.Page(1, 1).count, 50);
  ASSERT_EQ(ix.Page(1, 2).count, 62);
  ASSERT_EQ(ix.Page(1, 4).count, 62);
  // Page 2 is the middle child: it tries its right neighbour only, which is
  // full, so it splits although its left neighbour has room.
  uint16_t v = 0;  // a new key inside page 2's range
  const RawPage p2 = ix.Page(1, 2);
  for (size_t i = 1; i < p2.e.size() && v == 0; ++i) {
    const uint16_t a = DecodeWordKey(S(p2.e[i - 1].key)), b = DecodeWordKey(S(p2.e[i].key));
    if (b - a > 1) v = static_cast<uint16_t>(a + 1);
  }
  ASSERT_NE(v, 0);
  std::vector<std::string> all = WalkKeys(1);
  all.push_back(Word(v));
  Insert(1, W(v), v);
  ix = Ix();
  EXPECT_EQ(ix.Header(1).highWater, 5);
  EXPECT_EQ(ix.Page(1, 3).count, 3);
  EXPECT_EQ(ix.Page(1, 1).count, 50);
  EXPECT_EQ(ix.Page(1, 2).count, 31);
  EXPECT_EQ(ix.Page(1, 5).count, 31);
  EXPECT_EQ(ix.Page(1, 4).count, 62);
  EXPECT_EQ(WalkKeys(1), Sorted(all));
}

TEST_F(KeysTest, RemovingTheOnlyKeyReleasesTheRoot) {
  Open({2});
  Insert(1, W(7), 7);
  Remove(1, W(7), 7);
  const IxFile ix = Ix();
  const RawHeader h = ix.Header(1);
  EXPECT_EQ(h.root, 0);
  EXPECT_EQ(h.entryCount, 0);
  EXPECT_EQ(h.freeHead, 1);
  EXPECT_EQ(h.freeCount, 1);
  EXPECT_EQ(ix.Link(1, 1), -1);
  // The next key reuses page 1.
  Insert(1, W(8), 8);
  EXPECT_EQ(Ix().Header(1).root, 1);
  EXPECT_EQ(Ix().Header(1).freeHead, -1);
}

TEST_F(KeysTest, LeafRootMayHoldFewerThanThirtyOne) {
  Open({2});
  for (uint16_t v = 1; v <= 5; ++v) Insert(1, W(v), v);
  Remove(1, W(3), 3);
  const IxFile ix = Ix();
  EXPECT_EQ(ix.Header(1).root, 1);
  EXPECT_EQ(ix.Page(1, 1).count, 4);
  EXPECT_EQ(ix.Header(1).freeCount, 0);
}

TEST_F(KeysTest, UnderflowBorrowsFromItsOneNeighbour) {
  struct Case {
    const char* name;
    int leftExtra, rightExtra;
    uint16_t remove;
  } cases[] = {
      {"right neighbour of 40", 0, 9, 100},  // page 1: 31 -> 30, borrows k = 5
      {"left neighbour of 40", 9, 0, 500},   // page 2 is the last child
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoLeaves(c.leftExtra, c.rightExtra);
    std::vector<std::string> all = WalkKeys(1);
    all.erase(std::find(all.begin(), all.end(), Word(c.remove)));
    Remove(1, W(c.remove), c.remove);
    const IxFile ix = Ix();
    EXPECT_EQ(ix.Page(1, 1).count, 35);
    EXPECT_EQ(ix.Page(1, 2).count, 35);
    EXPECT_EQ(ix.Page(1, 3).count, 1);
    EXPECT_EQ(ix.Page(1, 1).Keys(), Slice(all, 0, 35));
    EXPECT_EQ(ix.Page(1, 3).e[0].key, all[35]);
    EXPECT_EQ(ix.Header(1).freeCount, 0);
    EXPECT_EQ(WalkKeys(1), all);
    Close();
  }
}

TEST_F(KeysTest, UnderflowMergesAndTheEmptyRootGivesWay) {
  struct Case {
    const char* name;
    uint16_t remove;
    int32_t released;  // the merged-away leaf
  } cases[] = {{"from the first leaf", 100, 2},
               {"from the last leaf", 500, 2},
               {"the separator itself", 320, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoLeaves(0, 0);  // 31 | 32 | 31
    Remove(1, W(c.remove), c.remove);
    const IxFile ix = Ix();
    const RawHeader h = ix.Header(1);
    EXPECT_EQ(h.root, 1);  // the merged leaf is the root
    EXPECT_EQ(h.entryCount, 62);
    EXPECT_EQ(ix.Page(1, 1).count, 62);
    EXPECT_EQ(ix.Page(1, 1).left, 0);
    // Released: the neighbour, then the old root, most recent first.
    EXPECT_EQ(h.freeCount, 2);
    EXPECT_EQ(h.freeHead, 3);
    EXPECT_EQ(ix.Link(1, 3), c.released);
    EXPECT_EQ(ix.Link(1, c.released), -1);
    std::vector<std::string> expect;
    for (int v = 10; v <= 630; v += 10) {
      if (v != c.remove) expect.push_back(Word(static_cast<uint16_t>(v)));
    }
    EXPECT_EQ(ix.Page(1, 1).Keys(), expect);
    Close();
  }
}

TEST_F(KeysTest, MergeUnderARootThatKeepsOneEntry) {
  TwoLeaves(31, 31);
  Insert(1, W(635), 635);  // leaves: page 1 (62), page 2 (31), page 4 (31)
  for (int i = 1; i <= 31; ++i) Remove(1, W(10 * i + 1), 10 * i + 1);  // page 1: 31
  std::vector<std::string> all = WalkKeys(1);
  const RawPage p2 = Ix().Page(1, 2);
  const uint16_t v = DecodeWordKey(S(p2.e[3].key));
  all.erase(std::find(all.begin(), all.end(), Word(v)));
  Remove(1, W(v), v);  // page 2: 30, its right neighbour holds 31: merge
  const IxFile ix = Ix();
  EXPECT_EQ(ix.Header(1).root, 3);
  EXPECT_EQ(ix.Page(1, 3).count, 1);
  EXPECT_EQ(ix.Page(1, 2).count, 62);
  EXPECT_EQ(ix.Header(1).freeHead, 4);
  EXPECT_EQ(WalkKeys(1), all);
}

TEST_F(KeysTest, InnerKeyIsReplacedByItsPredecessor) {
  TwoLeaves(9, 0);  // page 1: 40 keys, the largest 310
  Remove(1, W(320), 320);
  const IxFile ix = Ix();
  EXPECT_EQ(ix.Page(1, 3).e[0].key, Word(310));
  EXPECT_EQ(ix.Page(1, 3).e[0].ref, 310);
  EXPECT_EQ(ix.Page(1, 3).e[0].child, 2);
  EXPECT_EQ(ix.Page(1, 1).count, 39);
  std::vector<std::string> keys = WalkKeys(1);
  EXPECT_EQ(keys.size(), 71u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::find(keys.begin(), keys.end(), Word(320)), keys.end());
}

// ---- I/O cost -------------------------------------------------------------

TEST_F(KeysTest, SearchReadsOnePagePerLevelAndLeafStepsReadNothing) {
  Open({30});
  std::mt19937 rng(5);
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) {
    std::string k(30, '\0');
    for (char& c : k) c = static_cast<char>('A' + rng() % 26);
    Insert(1, S(k), i + 1);
    keys.push_back(k);
  }
  int32_t r = 0;
  int deepest = 0;
  for (int i : {17, 1234, 2500, 4999}) {
    FlushFile(f_, true);  // every buffer free: the next reads are counted
    ASSERT_ISAM_OK();
    dos::ResetCounters();
    ASSERT_TRUE(LookupKey(f_, 1, r, S(keys[i])));
    EXPECT_EQ(r, i + 1);
    // One read per level down to the level where the key was found.
    EXPECT_EQ(dos::Counters().reads, static_cast<uint64_t>(f_->keys[1].depth));
    deepest = std::max<int>(deepest, f_->keys[1].depth);
  }
  EXPECT_GE(deepest, 3);
  // Steps that stay in the leaf read nothing; neither does KeyCount.
  ResetKeyPosition(f_, 1);
  Key k;
  ASSERT_TRUE(NextKeyEntry(f_, 1, r, k));  // down to the first leaf
  const uint64_t reads = dos::Counters().reads;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(NextKeyEntry(f_, 1, r, k));
  EXPECT_EQ(KeyCount(f_, 1), 5000);
  EXPECT_EQ(dos::Counters().reads, reads);
  // A search for a key of a page in the pool reads nothing either.
  ASSERT_TRUE(LookupKey(f_, 1, r, k));
  EXPECT_EQ(dos::Counters().reads, reads);
  EXPECT_EQ(dos::Counters().seeks, 0u);
}

TEST_F(KeysTest, OperationsAllocateNothing) {
  if (TandrixAllocationCount == nullptr)
    GTEST_SKIP() << "allocations are not counted in this build";
  for (bool journaled : {false, true}) {
    SCOPED_TRACE(journaled ? "journaled" : "unjournaled");
    if (f_) Close();
    Open({2, 30}, {true, false}, journaled);
    auto key30 = [](uint32_t v) {  // built without a std::string: no allocation here
      Key k;
      k.length = 30;
      k.bytes.fill('K');
      for (int i = 0; i < 4; ++i) k.bytes[26 + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
      return k;
    };
    for (uint32_t v = 0; v < 1500; ++v) {
      Insert(1, W(static_cast<uint16_t>(v % 97)), static_cast<int32_t>(v + 1));
      Insert(2, key30(v * 2654435761u), static_cast<int32_t>(v + 1));
    }
    const uint64_t before = TandrixAllocationCount();
    for (uint32_t v = 0; v < 600; ++v) {
      int32_t r = 0;
      Key k = W(static_cast<uint16_t>(v % 97));
      InsertKey(f_, 1, static_cast<int32_t>(5000 + v), k);  // a split now and then
      RemoveKey(f_, 2, 0, key30(v * 2654435761u));          // merges, borrows
      LookupKey(f_, 1, r, k);
      KeyAbove(f_, 2, r, k);
      SeekKey(f_, 1, r, k);
      NextKeyEntry(f_, 2, r, k);
      KeyCount(f_, 1);
    }
    EXPECT_EQ(TandrixAllocationCount() - before, 0u);
    EXPECT_EQ(KeyCount(f_, 2), 900);
  }
}

// ---- Damaged pages ----------------------------------------------------------

TEST_F(KeysTest, DamagedPagesAreRefusedWithoutCrashOrEndlessLoop) {
  // Two leaves under a root: page 1 [10..310], root 3 [320], page 2 [330..630].
  // Page p of key 1 (length 2) lies at p * 688; entry i at 6 + (i - 1) * 11.
  struct Case {
    const char* name;
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  auto i32 = [](int32_t v) {
    std::vector<uint8_t> b(4);
    dos::PutI32(b.data(), v);
    return b;
  };
  const uint64_t root = 3 * 688, leaf1 = 688, leaf2 = 2 * 688;
  const Case cases[] = {
      {"child beyond the high-water", root + 6 + 4, i32(99)},
      {"negative child", root + 2, i32(-5)},
      {"leftmost child is the page itself", root + 2, i32(3)},
      {"child points back to the root", root + 6 + 4, i32(3)},
      {"leaf points back to the root", leaf1 + 6 + 4, i32(3)},
      {"count above 62", leaf1, {63, 0}},
      {"count 0 in a leaf", leaf2, {0, 0}},
      {"key length byte above the key length", leaf1 + 6 + 4 * 11 + 8, {3}},
      {"root beyond the high-water", 16, i32(50)},
      {"root page number negative", 16, i32(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoLeaves(0, 0);
    Close();
    testing::PokeBytes(P("KEYS.IX"), c.offset, c.bytes);
    Reopen();
    bool damageSeen = false;
    auto note = [&] {
      if (!Status().ok && Status().code != 0) {
        const uint16_t cls = ClassifyCode(Status().code);
        EXPECT_TRUE(cls == 1 || cls == 4) << Status().code;
        if (Status().code == code::kDamagedPage) damageSeen = true;
      }
    };
    ResetKeyPosition(f_, 1);
    Key k;
    int32_t r = 0;
    for (int i = 0; i < 200 && NextKeyEntry(f_, 1, r, k); ++i) {
    }
    note();
    for (uint16_t v : {5, 10, 100, 320, 400, 630, 700}) {
      LookupKey(f_, 1, r, W(v));
      note();
      k = W(v);
      SeekKey(f_, 1, r, k);
      note();
      k = W(v);
      KeyAbove(f_, 1, r, k);
      note();
      InsertKey(f_, 1, v + 1, W(static_cast<uint16_t>(v + 1)));
      note();
      RemoveKey(f_, 1, v, W(v));
      note();
    }
    EXPECT_TRUE(damageSeen);
    CloseIsamFile(f_);
  }
}

TEST_F(KeysTest, ReadOnlySetTakesNoKeyChanges) {
  Open({2});
  Insert(1, W(1), 1);
  Close();
  OpenIsamFile(f_, "KEYS", {.readOnly = true});
  ASSERT_ISAM_OK();
  for (int round = 0; round < 2; ++round) {  // every time, not only the first
    InsertKey(f_, 1, 2, W(2));
    EXPECT_ISAM_CODE(code::kSharedDosError);
    RemoveKey(f_, 1, 1, W(1));
    EXPECT_ISAM_CODE(code::kSharedDosError);
  }
  EXPECT_EQ(KeyCount(f_, 1), 1);
  EXPECT_EQ(Walk(1), (std::vector<Pair>{{Word(1), 1}}));
}

// ---- Journaled sets ---------------------------------------------------------

class KeysJournaledTest : public KeysTest {};

TEST_F(KeysJournaledTest, EveryUpdateLeavesAnEmptyJournal) {
  Open({2}, {}, true);
  for (int v = 10; v <= 630; v += 10) Insert(1, W(v), v);  // includes a split
  EXPECT_EQ(testing::SizeOf(P("KEYS.DIA")), 1u);
  InsertKey(f_, 1, 5, W(10));  // refused: nothing changed, no journal left
  EXPECT_ISAM_CODE(code::kKeyExists);
  EXPECT_EQ(testing::SizeOf(P("KEYS.DIA")), 1u);
  RemoveKey(f_, 1, 5, W(11));
  EXPECT_ISAM_CODE(code::kEntryToRemoveNotFound);
  EXPECT_EQ(testing::SizeOf(P("KEYS.DIA")), 1u);
  Remove(1, W(100), 100);  // a merge and a root shrink
  EXPECT_EQ(testing::SizeOf(P("KEYS.DIA")), 1u);
  // Every page and header is on disk after each update.
  const check::Report rep = check::CheckFileSet(P("KEYS").string(), [] {
    check::Options o;
    o.checkRecRefs = false;
    return o;
  }());
  EXPECT_TRUE(rep.ok()) << rep.Summary();
  EXPECT_EQ(rep.indexes.at(0).entryCount, 62);
  Close();
  Reopen();
  EXPECT_EQ(KeyCount(f_, 1), 62);
}

TEST_F(KeysJournaledTest, RecordOrderInTheJournal) {
  Open({2}, {}, true);
  for (uint16_t v = 1; v <= 5; ++v) Insert(1, W(v * 10), v);
  std::vector<std::pair<uint32_t, uint32_t>> diaWrites;  // offset, length
  dos::fault::SetWriteObserver([&](const std::string& path, uint32_t offset, uint32_t length) {
    if (path.size() >= 4 && path.substr(path.size() - 4) == ".DIA" && length > 0) {
      diaWrites.emplace_back(offset, length);
    }
  });
  // An insertion that neither splits nor rotates: the leaf (5 entries
  // before), then the header with X = -2.
  Insert(1, W(25), 9);
  ASSERT_EQ(diaWrites.size(), 2u);
  EXPECT_EQ(diaWrites[0], std::make_pair(1u, 5u * 11u + 14u));
  EXPECT_EQ(diaWrites[1], std::make_pair(1u + 5u * 11u + 14u, 34u));
  // A deletion journals the header first.
  diaWrites.clear();
  Remove(1, W(25), 9);
  ASSERT_EQ(diaWrites.size(), 2u);
  EXPECT_EQ(diaWrites[0], std::make_pair(1u, 34u));
  EXPECT_EQ(diaWrites[1], std::make_pair(35u, 6u * 11u + 14u));
  dos::fault::SetWriteObserver(nullptr);
}

// Fails the nth write of one update, for every n until the update runs
// through: each failed update reports 10003 / 10004 and leaves the set as it
// was (or, when the failure hit after the update was complete, as it was or
// as it became, once reopened); the structure is sound every time.
TEST_F(KeysJournaledTest, AFailedWriteAnywhereRollsTheUpdateBack) {
  struct Case {
    const char* name;
    bool insert;
    uint16_t value;
    uint16_t undone;
  } cases[] = {
      {"insert with a split", true, 635, code::kInsertKeyUndone},
      {"remove with a merge and root shrink", false, 100, code::kRemoveKeyUndone},
  };
  check::Options opt;
  opt.checkRecRefs = false;
  opt.collectKeys = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int undoneSeen = 0;
    uint64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE("write " + std::to_string(n));
      if (f_) CloseIsamFile(f_);
      // 62 | 62 (split case) or 31 | 31 (merge case).
      Open({2}, {}, true);
      for (int v = 10; v <= 630; v += 10) Insert(1, W(v), v);
      if (c.insert) {
        for (int i = 1; i <= 31; ++i) Insert(1, W(10 * i + 1), 1);
        for (int i = 33; i <= 63; ++i) Insert(1, W(10 * i + 1), 1);
      }
      const std::vector<Pair> before = Walk(1);
      dos::fault::Reset();
      dos::fault::FailNth(dos::fault::Kind::kWrite, n, dos::kWriteFault);
      if (c.insert) {
        InsertKey(f_, 1, 1, W(c.value));
      } else {
        RemoveKey(f_, 1, c.value, W(c.value));
      }
      const IsamStatus outcome = Status();
      const bool fired = dos::fault::Seen(dos::fault::Kind::kWrite) >= n;
      dos::fault::Reset();
      // Every failure is undone, a failed cut of the journal at the very end
      // included.
      if (!outcome.ok) {
        EXPECT_EQ(outcome.code, c.undone);
      }
      if (outcome.code == c.undone) {
        ++undoneSeen;
        EXPECT_EQ(Walk(1), before);
      }
      Close();
      Reopen();  // rolls back a journal the failure may have left
      const std::vector<Pair> after = Walk(1);
      if (!outcome.ok) {
        EXPECT_EQ(after, before);
      } else {
        EXPECT_NE(after, before);
      }
      Close();
      const check::Report rep = check::CheckFileSet(P("KEYS").string(), opt);
      EXPECT_TRUE(rep.ok()) << rep.Summary() << "\n"
                            << (rep.findings.empty() ? "" : check::FormatFinding(rep.findings[0]));
      EXPECT_EQ(rep.indexes.at(0).leakedPages, 0);
      if (!fired) {
        EXPECT_TRUE(outcome.ok);
        break;
      }
      ASSERT_LT(n, 200u);
    }
    EXPECT_EQ(undoneSeen, static_cast<int>(n - 1));
    EXPECT_GE(undoneSeen, 3);
    std::printf("%s: %d of %d failed writes undone\n", c.name, undoneSeen, static_cast<int>(n - 1));
  }
}

}  // namespace
}  // namespace isam
