// Chained long records: the stored blocks byte for byte and their write
// order, partial and capped reads, update and free against the record free
// chain as the data file holds it (walked here from the file bytes and by the
// structure checker), damaged chains, and failures at every step of an update.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam/keycode.h"
#include "tests/isam/test_util.h"
#include "tools/check/check.h"

namespace isam::testing {
namespace {

std::vector<uint8_t> Message(size_t n, int seed) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 31 + seed * 17 + 1 + i / 251);
  return m;
}

// What the data file holds, read from its bytes after the set is closed.
struct Ledger {
  int32_t highWater = 0;
  int32_t freeCount = 0;
  std::vector<int32_t> freeList;  // in chain order from the free head
};

class ChainTest : public IsamTest {
 protected:
  void SetUp() override {
    IsamTest::SetUp();
    ASSERT_TRUE(AllocChainBuffer(kChainBufferSize));
  }
  void TearDown() override {
    FreeChainBuffer();
    IsamTest::TearDown();
  }

  IsamFile* Open(int32_t l, bool journaled = false, const std::string& name = "C") {
    l_ = l;
    name_ = name;
    f_ = CreateAndOpen(name, l, {4}, journaled);
    return f_;
  }
  fs::path Dat() const { return P(name_ + ".DAT"); }
  void Close() {
    CloseIsamFile(f_);
    ASSERT_ISAM_OK();
  }

  int32_t Add(const std::vector<uint8_t>& d) {
    int32_t r = 0;
    AddChained(f_, d.data(), static_cast<uint16_t>(d.size()), r);
    EXPECT_ISAM_OK();
    return r;
  }
  // Adds and indexes the chain under its first RecRef, so the checker sees
  // whether a first block ever lands on the free chain.
  int32_t AddIndexed(const std::vector<uint8_t>& d) {
    const int32_t r = Add(d);
    InsertKey(f_, 1, r, EncodeLongKey(r));
    EXPECT_ISAM_OK();
    return r;
  }
  std::vector<uint8_t> ReadAll(int32_t r) {
    std::vector<uint8_t> out(kChainedReadMax);
    uint16_t n = 1;
    ReadChainedMax(f_, r, out.data(), n);
    out.resize(n);
    return out;
  }

  std::vector<uint8_t> Block(int32_t r) const {
    std::vector<uint8_t> all = ReadBytes(Dat());
    const size_t at = static_cast<size_t>(r) * l_;
    if (all.size() < at + l_) return {};
    return std::vector<uint8_t>(all.begin() + at, all.begin() + at + l_);
  }
  uint64_t Trailer(int32_t r) const { return static_cast<uint64_t>(r) * l_ + l_ - 6; }
  // The chain's blocks as the file links them (at most 1000).
  std::vector<int32_t> FileChain(int32_t first) const {
    std::vector<uint8_t> all = ReadBytes(Dat());
    std::vector<int32_t> blocks;
    for (int32_t r = first; r != 0 && blocks.size() < 1000;) {
      const size_t at = static_cast<size_t>(r) * l_;
      if (r < 0 || all.size() < at + l_) break;
      blocks.push_back(r);
      r = dos::GetI32(all.data() + at + l_ - 4);
    }
    return blocks;
  }
  Ledger ReadLedger() const {
    std::vector<uint8_t> all = ReadBytes(Dat());
    Ledger g;
    g.freeCount = dos::GetI32(all.data() + 4);
    g.highWater = dos::GetI32(all.data() + 8);
    for (int32_t r = dos::GetI32(all.data()); r != -1 && g.freeList.size() <= 1000;) {
      const size_t at = static_cast<size_t>(r) * l_;
      if (r <= 0 || all.size() < at + 4) break;
      g.freeList.push_back(r);
      r = dos::GetI32(all.data() + at);
    }
    return g;
  }
  void ExpectCheckerClean(bool updateFlagExpected = false) const {
    check::Report report = check::CheckFileSet((dir_ / name_).string());
    if (updateFlagExpected) {
      EXPECT_EQ(report.updateFlag, 1) << report.Summary();
      for (const check::Finding& finding : report.findings) {
        EXPECT_NE(finding.what.find("update flag set"), std::string::npos)
            << check::FormatFinding(finding);
      }
      return;
    }
    EXPECT_TRUE(report.ok()) << report.Summary() << "\n"
                             << (report.findings.empty()
                                     ? ""
                                     : check::FormatFinding(report.findings[0]));
  }
  // No block of the chains is free, and no block belongs to two chains.
  void ExpectChainsDisjointFromFree(const std::vector<std::vector<int32_t>>& chains) const {
    const Ledger g = ReadLedger();
    const std::set<int32_t> free(g.freeList.begin(), g.freeList.end());
    std::set<int32_t> used;
    for (const auto& chain : chains) {
      for (int32_t b : chain) {
        EXPECT_EQ(free.count(b), 0u) << "block " << b << " is referenced and free";
        EXPECT_TRUE(used.insert(b).second) << "block " << b << " is in two chains";
      }
    }
  }

  IsamFile* f_ = nullptr;
  int32_t l_ = 0;
  std::string name_;
};

// ---- Stored form -----------------------------------------------------------

struct LayoutCase {
  int32_t l;
  uint16_t n;
  std::vector<uint16_t> pieces;  // in chain order
};

// Blocks of a new chain in a new file, byte for byte: pieces of L - 6 and
// L - 7 bytes, marker 1 on continuation blocks, zeros beyond each piece; the
// last piece is added first (record 1), the first block last.
TEST_F(ChainTest, StoredBlocksAndWriteOrder) {
  const std::vector<LayoutCase> cases = {
      {512, 0, {0}},
      {512, 506, {506}},                      // N = L - 6: one block
      {512, 507, {506, 1}},                   // N = L - 5: a 1-byte continuation
      {512, 1247, {506, 505, 236}},           // a message: 236 added first
      {512, 506 + 2 * 505, {506, 505, 505}},  // exact multiple fills the last block
      {297, 291 + 3 * 290 + 7, {291, 290, 290, 290, 7}},
      {21, 100, {15, 14, 14, 14, 14, 14, 14, 1}},
  };
  int i = 0;
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE("L " + std::to_string(c.l) + " N " + std::to_string(c.n));
    Open(c.l, false, "S" + std::to_string(i++));
    std::vector<int32_t> written;
    const std::string dat = Dat().filename().string();
    dos::fault::SetWriteObserver([&](const std::string& path, uint32_t offset, uint32_t length) {
      if (path.size() >= dat.size() &&
          path.compare(path.size() - dat.size(), dat.size(), dat) == 0 &&
          length == static_cast<uint32_t>(c.l))
        written.push_back(static_cast<int32_t>(offset / c.l));
    });
    const std::vector<uint8_t> data = Message(c.n, i);
    const int32_t first = Add(data);
    dos::fault::SetWriteObserver(nullptr);
    const int32_t k = static_cast<int32_t>(c.pieces.size());
    EXPECT_EQ(first, k);
    std::vector<int32_t> order(k);
    for (int32_t j = 0; j < k; ++j) order[j] = j + 1;
    EXPECT_EQ(written, order);

    // Block j of the chain is record k - j.
    size_t at = 0;
    for (int32_t j = 0; j < k; ++j) {
      std::vector<uint8_t> expected(c.l, 0);
      const size_t start = j == 0 ? 0 : 1;
      if (j > 0) expected[0] = 1;
      std::copy(data.begin() + at, data.begin() + at + c.pieces[j], expected.begin() + start);
      at += c.pieces[j];
      dos::PutU16(expected.data() + c.l - 6, c.pieces[j]);
      dos::PutI32(expected.data() + c.l - 4, j + 1 < k ? k - j - 1 : 0);
      EXPECT_EQ(Block(k - j), expected) << "block " << j;
    }
    EXPECT_EQ(at, c.n);
    EXPECT_EQ(ReadAll(first), data);
    Close();
  }
}

TEST_F(ChainTest, JournaledSetStoresTheSameChain) {
  Open(512, true);
  const std::vector<uint8_t> data = Message(1247, 3);
  const int32_t first = Add(data);
  EXPECT_EQ(FileChain(first), (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(ReadAll(first), data);
  ExpectCheckerClean();  // header written and journal cut after every step
}

// ---- Reads -----------------------------------------------------------------

// The accepted length bounds what is delivered and how many blocks are read:
// the walk stops after the block that fills it.
TEST_F(ChainTest, AcceptedLengthLimitsDeliveryAndBlocksRead) {
  Open(512);
  const std::vector<uint8_t> data = Message(1247, 5);
  const int32_t first = Add(data);
  struct Case {
    uint16_t accept, delivered;
    uint64_t reads;
  };
  for (const Case& c : std::vector<Case>{{247, 247, 1},
                                         {0, 0, 1},
                                         {506, 506, 1},
                                         {507, 507, 2},
                                         {1247, 1247, 3},
                                         {4000, 1247, 3}}) {
    SCOPED_TRACE("accepted " + std::to_string(c.accept));
    // Exactly the accepted size plus a guard that must stay untouched.
    std::vector<uint8_t> out(c.accept + 16u, 0xEE);
    uint16_t n = c.accept;
    const uint64_t before = dos::fault::Seen(dos::fault::Kind::kRead);
    ReadChained(f_, first, out.data(), n);
    ASSERT_ISAM_OK();
    EXPECT_EQ(dos::fault::Seen(dos::fault::Kind::kRead) - before, c.reads);
    ASSERT_EQ(n, c.delivered);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, data.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + std::max<size_t>(n, c.accept), out.end(),
                            [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST_F(ChainTest, ReadChainedMaxDeliversAtMost65520Bytes) {
  Open(512);
  const std::vector<uint8_t> data = Message(65535, 7);
  const int32_t first = Add(data);
  EXPECT_EQ(FileChain(first).size(), 130u);
  std::vector<uint8_t> out = ReadAll(first);
  ASSERT_ISAM_OK();
  ASSERT_EQ(out.size(), 65520u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));

  std::vector<uint8_t> whole(65535);
  uint16_t n = 65535;
  ReadChained(f_, first, whole.data(), n);
  ASSERT_ISAM_OK();
  EXPECT_EQ(n, 65535);
  EXPECT_EQ(whole, data);
}

// ---- Update and free ---------------------------------------------------------

// The first block keeps its RecRef (the index entry stays valid), the new
// tail takes no block of the old one, and exactly the old tail is freed.
TEST_F(ChainTest, UpdateKeepsFirstBlockAndFreesExactlyTheOldTail) {
  struct Case {
    uint16_t before, after;
  };
  const std::vector<Case> cases = {{1247, 100}, {100, 1247}, {1247, 3000}, {0, 0},
                                   {3000, 507}, {507, 506},  {2000, 2000}};
  int i = 0;
  for (bool journaled : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(journaled ? "journaled " : "plain ") + std::to_string(c.before) +
                   " -> " + std::to_string(c.after));
      Open(512, journaled, "U" + std::to_string(i++));
      const int32_t a = AddIndexed(Message(c.before, 1));
      const std::vector<uint8_t> other = Message(777, 2);
      const int32_t b = AddIndexed(other);
      const std::vector<int32_t> oldChain = FileChain(a);
      const std::vector<uint8_t> data = Message(c.after, 9);

      UpdateChained(f_, a, data.data(), c.after);
      ASSERT_ISAM_OK();
      EXPECT_EQ(ReadAll(a), data);
      EXPECT_EQ(ReadAll(b), other);
      int32_t found = 0;
      EXPECT_TRUE(LookupKey(f_, 1, found, EncodeLongKey(a)));
      EXPECT_EQ(found, a);
      const std::vector<int32_t> newChain = FileChain(a);
      ASSERT_FALSE(newChain.empty());
      EXPECT_EQ(newChain[0], a);
      for (size_t j = 1; j < newChain.size(); ++j)
        EXPECT_EQ(std::count(oldChain.begin() + 1, oldChain.end(), newChain[j]), 0)
            << "new tail reuses old block " << newChain[j];

      Close();
      const Ledger g = ReadLedger();
      std::vector<int32_t> freed = g.freeList, oldTail(oldChain.begin() + 1, oldChain.end());
      std::sort(freed.begin(), freed.end());
      std::sort(oldTail.begin(), oldTail.end());
      EXPECT_EQ(freed, oldTail);
      EXPECT_EQ(g.freeCount, static_cast<int32_t>(oldTail.size()));
      ExpectCheckerClean();
    }
  }
}

TEST_F(ChainTest, FreeChainFreesEveryBlockFirstBlockFirst) {
  struct Case {
    uint16_t n;
    size_t blocks;
  };
  int i = 0;
  for (bool journaled : {false, true}) {
    for (const Case& c : std::vector<Case>{{300, 1}, {1247, 3}, {5000, 10}}) {
      SCOPED_TRACE(std::string(journaled ? "journaled " : "plain ") + std::to_string(c.n));
      Open(512, journaled, "F" + std::to_string(i++));
      const int32_t before = AddIndexed(Message(600, 1));
      const int32_t victim = Add(Message(c.n, 2));
      const int32_t after = AddIndexed(Message(900, 3));
      const std::vector<int32_t> chain = FileChain(victim);
      ASSERT_EQ(chain.size(), c.blocks);

      FreeChain(f_, victim);
      ASSERT_ISAM_OK();
      EXPECT_EQ(ReadAll(before), Message(600, 1));
      EXPECT_EQ(ReadAll(after), Message(900, 3));
      Close();
      // Freed in chain order, so the last block is the free head.
      const Ledger g = ReadLedger();
      std::vector<int32_t> reversed(chain.rbegin(), chain.rend());
      EXPECT_EQ(g.freeList, reversed);
      EXPECT_EQ(g.freeCount, static_cast<int32_t>(c.blocks));
      ExpectCheckerClean();
    }
  }
}

// A freed chain's blocks are reused by the next add, last freed first.
TEST_F(ChainTest, FreedBlocksAreReusedBeforeTheFileGrows) {
  Open(512);
  const int32_t a = Add(Message(1247, 1));
  FreeChain(f_, a);
  ASSERT_ISAM_OK();
  const int32_t hw = f_->keys[0].highWater;
  const std::vector<uint8_t> data = Message(1600, 4);
  const int32_t b = Add(data);
  EXPECT_EQ(f_->keys[0].highWater, hw + 1);  // 4 blocks: 3 reused, 1 new
  EXPECT_EQ(ReadAll(b), data);
  Close();
  ExpectCheckerClean();
}

// ---- Refusals ----------------------------------------------------------------

TEST_F(ChainTest, RefusalsChangeNothing) {
  Open(297);
  const std::vector<uint8_t> data = Message(1000, 1);
  const int32_t a = Add(data);
  const int32_t hw = f_->keys[0].highWater;

  UpdateChained(f_, 0, data.data(), 1000);
  EXPECT_ISAM_CODE(code::kWriteRecordZero);
  FreeChain(f_, 0);
  EXPECT_ISAM_CODE(code::kFreeRecordZero);
  FreeChain(f_, hw + 1);
  EXPECT_ISAM_CODE(code::kFreeRecordZero);

  uint16_t n = 77;
  std::vector<uint8_t> out(1000);
  ReadChained(nullptr, a, out.data(), n);
  EXPECT_ISAM_CODE(code::kBadHandle);
  EXPECT_EQ(n, 77);  // left as it was: nothing was read

  int32_t r = -5;
  WriteChainTail(f_, data.data(), 0, r);
  ASSERT_ISAM_OK();
  EXPECT_EQ(r, 0);

  // Without a buffer, or with one shorter than the record length.
  for (uint16_t size : {uint16_t{0}, uint16_t{296}}) {
    FreeChainBuffer();
    if (size > 0) {
      ASSERT_TRUE(AllocChainBuffer(size));
    }
    int32_t b = -1;
    AddChained(f_, data.data(), 10, b);
    EXPECT_ISAM_CODE(code::kNoChainBuffer);
    EXPECT_EQ(b, -1);
    ReadChained(f_, a, out.data(), n);
    EXPECT_ISAM_CODE(code::kNoChainBuffer);
    UpdateChained(f_, a, data.data(), 10);
    EXPECT_ISAM_CODE(code::kNoChainBuffer);
    FreeChain(f_, a);
    EXPECT_ISAM_CODE(code::kNoChainBuffer);
  }
  FreeChainBuffer();
  FreeChainBuffer();  // a second release does nothing
  EXPECT_EQ(ChainBuffer(), nullptr);
  ASSERT_TRUE(AllocChainBuffer(297));
  EXPECT_EQ(ChainBufferLength(), 297);
  EXPECT_EQ(ReadAll(a), data);
  EXPECT_EQ(f_->keys[0].highWater, hw);
  EXPECT_EQ(f_->keys[0].freeCount, 0);
}

// ---- Damaged chains ------------------------------------------------------------

struct Damage {
  const char* what;
  bool linkDamage;                                  // FreeChain and UpdateChained must refuse too
  std::vector<std::pair<int32_t, int32_t>> pieces;  // block, stored piece length
  std::vector<std::pair<int32_t, int32_t>> links;   // block, stored link
};

// Blocks are named as a 1247-byte message in a new file would have them
// (3 -> 2 -> 1); a record added in front shifts them by one. Each damage is
// reported as 10190 without reading out of bounds or looping; a damaged link
// frees nothing and updates nothing.
TEST_F(ChainTest, DamagedChainIsReportedAndChangesNothing) {
  const std::vector<Damage> cases = {
      {"first piece above L - 6", false, {{3, 507}}, {}},
      {"first piece 65535", false, {{3, 65535}}, {}},
      {"continuation piece above L - 7", false, {{2, 506}}, {}},
      {"last block links back to the first", true, {}, {{1, 3}}},
      {"last block links back to the second", true, {}, {{1, 2}}},
      {"first block links to itself", true, {}, {{3, 3}}},
      {"empty pieces in a cycle", true, {{2, 0}, {1, 0}}, {{1, 2}}},
      {"link above the high-water mark", true, {}, {{2, 4}}},
      {"negative link", true, {}, {{2, -1}}},
  };
  int i = 0;
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    Open(512, false, "D" + std::to_string(i++));
    const int32_t other = Add(Message(100, 8));  // record 1; the message is 4 -> 3 -> 2
    const int32_t first = Add(Message(1247, 4));
    ASSERT_EQ(first, 4);
    for (auto [block, piece] : d.pieces)
      PokeU16(Dat(), Trailer(block + 1), static_cast<uint16_t>(piece));
    for (auto [block, link] : d.links)
      PokeI32(Dat(), Trailer(block + 1) + 2, link > 0 ? link + 1 : link);
    const std::vector<uint8_t> firstBlock = Block(first);
    const int32_t hw = f_->keys[0].highWater;

    std::vector<uint8_t> out(kChainedReadMax);
    uint16_t n = 9;
    ReadChainedMax(f_, first, out.data(), n);
    EXPECT_ISAM_CODE(code::kDamagedPage);
    EXPECT_EQ(n, 0);

    const std::vector<uint8_t> data = Message(2000, 6);
    UpdateChained(f_, first, data.data(), 2000);
    if (d.linkDamage) {
      EXPECT_ISAM_CODE(code::kDamagedPage);
      EXPECT_EQ(Block(first), firstBlock);
      EXPECT_EQ(f_->keys[0].highWater, hw);
      FreeChain(f_, first);
      EXPECT_ISAM_CODE(code::kDamagedPage);
      EXPECT_EQ(f_->keys[0].freeCount, 0);
    } else {
      // Only the pieces are damaged: the links are sound, so the chain can
      // be replaced and freed.
      EXPECT_ISAM_OK();
      EXPECT_EQ(ReadAll(first), data);
      FreeChain(f_, first);
      EXPECT_ISAM_OK();
    }
    EXPECT_EQ(ReadAll(other), Message(100, 8));
    Close();
    ExpectCheckerClean();
  }
}

// A short accepted length never reaches damage further down the chain.
TEST_F(ChainTest, PartialReadStopsBeforeADamagedTail) {
  Open(512);
  const int32_t first = Add(Message(1247, 4));
  PokeI32(Dat(), Trailer(1) + 2, first);  // last block back to the first
  std::vector<uint8_t> out(247);
  uint16_t n = 247;
  ReadChained(f_, first, out.data(), n);
  EXPECT_ISAM_OK();
  EXPECT_EQ(n, 247);
}

// ---- Failures during an update -------------------------------------------------

// A failure at each write (and each read) of an update in turn: the first
// block always stays readable, holding the old record or the new one, and no
// block is ever both in a chain and on the free chain. One of the failures
// falls after the first block was rewritten and before the old tail was
// freed: the new record is then already in place.
TEST_F(ChainTest, FailureAtEveryStepOfAnUpdateLeavesAReadableChain) {
  int i = 0;
  for (bool journaled : {false, true}) {
    for (auto kind : {dos::fault::Kind::kWrite, dos::fault::Kind::kRead}) {
      int newAfterFailure = 0;
      bool completed = false;
      for (uint64_t nth = 1; nth < 200 && !completed; ++nth) {
        SCOPED_TRACE(std::string(journaled ? "journaled " : "plain ") +
                     (kind == dos::fault::Kind::kWrite ? "write " : "read ") + std::to_string(nth));
        Open(512, journaled, "W" + std::to_string(i++));
        const std::vector<uint8_t> old = Message(1247, 1), other = Message(1800, 2);
        const int32_t a = AddIndexed(old);
        const int32_t b = AddIndexed(other);
        FreeChain(f_, Add(Message(700, 3)));  // two free blocks for the new tail
        ASSERT_ISAM_OK();

        const std::vector<uint8_t> data = Message(1600, 5);
        dos::fault::FailNth(kind, nth,
                            kind == dos::fault::Kind::kWrite ? dos::kWriteFault : dos::kReadFault);
        UpdateChained(f_, a, data.data(), static_cast<uint16_t>(data.size()));
        const bool failed = !Status().ok;
        dos::fault::Reset();
        completed = !failed;

        const std::vector<uint8_t> now = ReadAll(a);
        ASSERT_ISAM_OK();
        EXPECT_TRUE(now == old || now == data);
        if (failed && now == data) ++newAfterFailure;
        EXPECT_EQ(ReadAll(b), other);
        const std::vector<int32_t> chainA = FileChain(a), chainB = FileChain(b);
        Close();
        ExpectChainsDisjointFromFree({chainA, chainB});
        // An unjournaled set that met a failure after it had been changed
        // keeps its update flag set, so that the next open refuses it; the
        // rest of its structure is still sound.
        ExpectCheckerClean(failed && !journaled);
      }
      EXPECT_TRUE(completed);
      if (kind == dos::fault::Kind::kWrite) {
        EXPECT_GT(newAfterFailure, 0);
      }
    }
  }
}

}  // namespace
}  // namespace isam::testing
