// Model-based randomized test of the B-tree indexes. One file set carries
// several indexes at once (key lengths 2 to 30, with and without
// duplicates); random InsertKey, RemoveKey, LookupKey, KeyAbove, SeekKey and
// next / previous steps run against a std::set model of each index, which
// also models the index's position so that every step's result is known.
// After every batch the set is closed, the independent structure checker
// reads the files itself (page fill 31..62, key order, one leaf depth,
// header counts, free chains, rows) and its key lists must equal the model;
// then the set is opened again and the run goes on.
//
// The default run grows the key-length-30 index to depth 3 and shrinks
// everything again in a few seconds. TANDRIX_SOAK=1 runs ten times as long
// over several seeds; TANDRIX_SEED=n picks the seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "isam/keycode.h"
#include "isam/keys.h"
#include "tests/isam/test_util.h"
#include "tools/check/check.h"

namespace isam {
namespace {

using Pair = std::pair<std::string, int32_t>;
using Rng = std::mt19937_64;

// ---- The independent check -------------------------------------------------

struct SetFigures {
  bool ok = false;
  std::string problems;
  std::vector<std::vector<Pair>> keys;  // per index, walk order
  std::vector<int> depth;
  std::vector<int32_t> entryCount;
};

// The one place that asks the structure checker (tools/check) about the set.
SetFigures CheckSet(const std::string& name) {
  check::Options opt;
  opt.collectKeys = true;
  opt.checkRecRefs = false;  // the indexes carry RecRefs without data records
  const check::Report r = check::CheckFileSet(name, opt);
  SetFigures out;
  out.ok = r.ok();
  out.problems = r.Summary();
  for (size_t i = 0; i < r.findings.size() && i < 10; ++i) {
    out.problems += "\n  " + check::FormatFinding(r.findings[i]);
  }
  for (const check::IndexKeys& k : r.keys) out.keys.emplace_back(k.begin(), k.end());
  for (const check::IndexFigures& x : r.indexes) {
    out.depth.push_back(x.depth);
    out.entryCount.push_back(x.entryCount);
  }
  return out;
}

// ---- The model -------------------------------------------------------------

enum class PosKind { kInvalid, kBeforeFirst, kAt };

struct IndexModel {
  int key = 0;
  int length = 0;
  bool dup = false;
  std::set<Pair> entries;
  PosKind pos = PosKind::kInvalid;
  Pair at;             // the entry of the position when kAt
  Pair caller{"", 0};  // the key and RecRef variables a walking caller keeps

  using It = std::set<Pair>::const_iterator;
  It End() const { return entries.end(); }
  It FirstAtOrAbove(const std::string& k) const { return entries.lower_bound({k, INT32_MIN}); }
  It FirstAbove(const std::string& k) const { return entries.upper_bound({k, INT32_MAX}); }
  It LastBelow(const std::string& k) const {
    auto it = FirstAtOrAbove(k);
    return it == entries.begin() ? End() : std::prev(it);
  }
  It After(const Pair& p) const { return dup ? entries.upper_bound(p) : FirstAbove(p.first); }
  It Before(const Pair& p) const {
    auto it = dup ? entries.lower_bound(p) : FirstAtOrAbove(p.first);
    return it == entries.begin() ? End() : std::prev(it);
  }
  bool HasKey(const std::string& k) const {
    auto it = FirstAtOrAbove(k);
    return it != End() && it->first == k;
  }
  void Land(It it) {
    if (it == End()) {
      pos = PosKind::kBeforeFirst;
    } else {
      pos = PosKind::kAt;
      at = *it;
    }
  }
};

struct Counts {
  uint64_t inserts = 0, refusedInserts = 0, removes = 0, refusedRemoves = 0, lookups = 0,
           aboves = 0, seeks = 0, nexts = 0, previouses = 0, batches = 0;
  uint64_t Total() const {
    return inserts + refusedInserts + removes + refusedRemoves + lookups + aboves + seeks + nexts +
           previouses;
  }
};

std::string Show(const std::string& s) {
  return ::testing::PrintToString(s);
}

class KeysModel {
 public:
  KeysModel(uint64_t seed, bool journaled) : rng_(seed), journaled_(journaled) {}

  void Create(const std::vector<std::pair<int, bool>>& layout) {
    KeyDescriptors d{};
    for (size_t i = 0; i < layout.size(); ++i) {
      d[i].keyLength = static_cast<uint8_t>(layout[i].first);
      d[i].duplicates = layout[i].second;
      IndexModel m;
      m.key = static_cast<int>(i + 1);
      m.length = layout[i].first;
      m.dup = layout[i].second;
      models_.push_back(m);
    }
    CreateIsamFile("MODEL", 32, static_cast<uint16_t>(layout.size()), d);
    ASSERT_ISAM_OK();
    Open();
  }
  void Open() {
    OpenIsamFile(f_, "MODEL", {.journaled = journaled_});
    ASSERT_ISAM_OK();
    for (IndexModel& m : models_) m.pos = PosKind::kInvalid;
  }
  void Close() {
    CloseIsamFile(f_);
    ASSERT_ISAM_OK();
  }

  // One batch of random operations; `weights` picks the index of each,
  // (insert, remove) the share of updates in percent.
  void Batch(int ops, const std::vector<int>& weights, int insertPct, int removePct) {
    int total = 0;
    for (int w : weights) total += w;
    for (int i = 0; i < ops && !::testing::Test::HasFatalFailure(); ++i) {
      int pick = static_cast<int>(rng_() % total), idx = 0;
      while (pick >= weights[idx]) pick -= weights[idx++];
      IndexModel& m = models_[idx];
      const int roll = static_cast<int>(rng_() % 100);
      if (roll < insertPct) {
        DoInsert(m);
      } else if (roll < insertPct + removePct) {
        DoRemove(m);
      } else {
        switch (rng_() % 5) {
          case 0:
            DoLookup(m);
            break;
          case 1:
            DoAbove(m);
            break;
          case 2:
            DoSeek(m);
            break;
          case 3:
            DoNext(m);
            break;
          default:
            DoPrevious(m);
            break;
        }
      }
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "stopped at operation " << counts_.Total() << " on index " << m.key;
        return;
      }
    }
    ++counts_.batches;
  }

  // Closes the set, checks it from its bytes against the model, opens it again.
  void Verify() {
    for (const IndexModel& m : models_) {
      EXPECT_EQ(KeyCount(f_, m.key), static_cast<int32_t>(m.entries.size())) << "index " << m.key;
    }
    Close();
    const SetFigures fig = CheckSet("MODEL");
    ASSERT_TRUE(fig.ok) << fig.problems;
    ASSERT_EQ(fig.keys.size(), models_.size());
    for (const IndexModel& m : models_) {
      const std::vector<Pair> expect(m.entries.begin(), m.entries.end());
      ASSERT_EQ(fig.keys[m.key - 1], expect) << "index " << m.key;
      ASSERT_EQ(fig.entryCount[m.key - 1], static_cast<int32_t>(m.entries.size()));
      maxDepth_[m.key - 1] = std::max(maxDepth_[m.key - 1], fig.depth[m.key - 1]);
    }
    lastDepth_ = fig.depth;
    Open();
  }
  // A journaled set is on disk after every update: check it while open.
  void VerifyOpen() {
    const SetFigures fig = CheckSet("MODEL");
    ASSERT_TRUE(fig.ok) << fig.problems;
    for (const IndexModel& m : models_) {
      const std::vector<Pair> expect(m.entries.begin(), m.entries.end());
      ASSERT_EQ(fig.keys[m.key - 1], expect) << "index " << m.key;
      maxDepth_[m.key - 1] = std::max(maxDepth_[m.key - 1], fig.depth[m.key - 1]);
    }
  }

  size_t Size(int key) const { return models_[key - 1].entries.size(); }
  int MaxDepth(int key) const { return maxDepth_[key - 1]; }
  int LastDepth(int key) const { return lastDepth_.empty() ? 0 : lastDepth_[key - 1]; }
  const Counts& counts() const { return counts_; }

 private:
  // ---- Keys ----
  std::string RandomBytes(int length, bool small) {
    static const uint8_t kAlphabet[] = {0x00, 0x01, 'A', 'B', 0x7F, 0x80, 0xFE, 0xFF};
    std::string s(static_cast<size_t>(length), '\0');
    for (char& c : s) c = static_cast<char>(small ? kAlphabet[rng_() % 8] : rng_() % 256);
    return s;
  }
  // A key of 0..L bytes: near an existing one, over a small alphabet (many
  // prefixes and equal keys), or random; `maxLength` may exceed L for
  // searches.
  std::string RandomKey(const IndexModel& m, int maxLength) {
    const int mode = static_cast<int>(rng_() % 10);
    if (mode < 3 && !m.entries.empty()) {
      auto it = m.entries.lower_bound({RandomBytes(m.length, false), 0});
      if (it == m.entries.end()) it = m.entries.begin();
      std::string k = it->first;
      switch (rng_() % 4) {
        case 0:
          break;
        case 1:
          k.resize(rng_() % (k.size() + 1));
          break;
        case 2:
          if (static_cast<int>(k.size()) < maxLength) k += static_cast<char>(rng_() % 256);
          break;
        default:
          if (!k.empty()) k.back() = static_cast<char>(k.back() + (rng_() % 2 ? 1 : -1));
          break;
      }
      return k;
    }
    const bool small = mode < (m.length >= 20 ? 4 : 7);
    const int length = rng_() % 10 < 7 ? m.length : static_cast<int>(rng_() % (maxLength + 1));
    return RandomBytes(std::min(length, maxLength), small);
  }
  int32_t RandomRef() { return static_cast<int32_t>(1 + rng_() % 1000000); }
  // An entry of the index, or End() when it is empty.
  IndexModel::It RandomEntry(const IndexModel& m) {
    if (m.entries.empty()) return m.End();
    auto it = m.entries.lower_bound({RandomBytes(m.length, false), 0});
    return it == m.entries.end() ? m.entries.begin() : it;
  }

  static std::string Of(const Key& k) { return std::string(KeyBytes(k)); }

  // ---- Operations ----
  void DoInsert(IndexModel& m) {
    std::string k;
    int32_t r = RandomRef();
    const int mode = static_cast<int>(rng_() % 20);
    auto existing = RandomEntry(m);
    if (mode == 0 && existing != m.End()) {
      k = existing->first;  // the same key (with duplicates: the same pair, too)
      if (m.dup) r = existing->second;
    } else if (mode < 6 && m.dup && existing != m.End()) {
      k = existing->first;  // another RecRef for a key present
    } else {
      k = RandomKey(m, m.length);
    }
    const bool exists = m.dup ? m.entries.count({k, r}) > 0 : m.HasKey(k);
    InsertKey(f_, m.key, r, MakeKey(k));
    m.pos = PosKind::kInvalid;
    if (exists) {
      EXPECT_ISAM_CODE(code::kKeyExists) << " insert " << Show(k) << " " << r;
      ++counts_.refusedInserts;
    } else {
      EXPECT_ISAM_OK() << " insert " << Show(k) << " " << r;
      m.entries.insert({k, r});
      ++counts_.inserts;
    }
  }

  void DoRemove(IndexModel& m) {
    auto existing = RandomEntry(m);
    std::string k;
    int32_t r = 0;
    const int mode = static_cast<int>(rng_() % 10);
    if (mode < 8 && existing != m.End()) {
      k = existing->first;
      r = existing->second;
      if (mode == 0) r = RandomRef();  // without duplicates any RecRef removes the key
    } else {
      k = RandomKey(m, m.length);
      r = RandomRef();
    }
    IndexModel::It victim = m.End();
    if (m.dup) {
      victim = m.entries.find({k, r});
    } else if (m.HasKey(k)) {
      victim = m.FirstAtOrAbove(k);
    }
    RemoveKey(f_, m.key, r, MakeKey(k));
    m.pos = PosKind::kInvalid;
    if (victim == m.End()) {
      EXPECT_ISAM_CODE(code::kEntryToRemoveNotFound) << " remove " << Show(k) << " " << r;
      ++counts_.refusedRemoves;
    } else {
      EXPECT_ISAM_OK() << " remove " << Show(k) << " " << r;
      m.entries.erase(victim);
      ++counts_.removes;
    }
  }

  void DoLookup(IndexModel& m) {
    const std::string k = RandomKey(m, m.length);
    int32_t r = -1;
    LookupKey(f_, m.key, r, MakeKey(k));
    ++counts_.lookups;
    auto it = m.FirstAtOrAbove(k);  // with duplicates: the lowest RecRef of k
    if (it != m.End() && it->first == k) {
      EXPECT_ISAM_OK() << " lookup " << Show(k);
      EXPECT_EQ(r, it->second) << " lookup " << Show(k);
      m.Land(it);
      m.caller = *it;
      return;
    }
    EXPECT_ISAM_CODE(code::kKeyNotFound) << " lookup " << Show(k);
    // Without duplicates the miss leaves the position below the key; with
    // them the step that looked for the lowest RecRef has moved past it.
    m.Land(m.dup ? m.FirstAbove(k) : m.LastBelow(k));
  }

  void DoAbove(IndexModel& m) {
    const std::string k = RandomKey(m, rng_() % 20 == 0 ? kMaxKeyLength : m.length);
    Key key = MakeKey(k);
    int32_t r = -1;
    KeyAbove(f_, m.key, r, key);
    ++counts_.aboves;
    // KeyAbove counts the key up and takes the first entry at or after the
    // count: k followed by 0 when shorter than the key length L, else its
    // first L bytes plus one with carry (the wrapped bytes 0); nothing above
    // L bytes of 255.
    std::string counted = k;
    bool none = false;
    if (static_cast<int>(k.size()) < m.length) {
      counted.push_back('\0');
    } else {
      counted.resize(static_cast<size_t>(m.length));
      int pos = m.length - 1;
      while (pos >= 0 && ++counted[static_cast<size_t>(pos)] == '\0') --pos;
      none = pos < 0;
    }
    auto it = none ? m.End() : m.FirstAtOrAbove(counted);
    if (it == m.End()) {
      EXPECT_ISAM_CODE(code::kNoEntryAbove) << " above " << Show(k);
      m.pos = PosKind::kBeforeFirst;
      return;
    }
    EXPECT_ISAM_OK() << " above " << Show(k);
    EXPECT_EQ(Pair(Of(key), r), *it) << " above " << Show(k);
    m.Land(it);
    m.caller = *it;
  }

  void DoSeek(IndexModel& m) {
    const std::string k = RandomKey(m, rng_() % 20 == 0 ? kMaxKeyLength : m.length);
    Key key = MakeKey(k);
    int32_t r = -1;
    SeekKey(f_, m.key, r, key);
    ++counts_.seeks;
    auto it = m.LastBelow(k);
    if (it == m.End()) {
      EXPECT_ISAM_CODE(code::kNoEntryBelow) << " seek " << Show(k);
      m.pos = PosKind::kBeforeFirst;
      return;
    }
    EXPECT_ISAM_OK() << " seek " << Show(k);
    EXPECT_EQ(Pair(Of(key), r), *it) << " seek " << Show(k);
    m.Land(it);
    m.caller = *it;
  }

  // A few steps in one direction, as a walking caller makes them: with the
  // key and RecRef the last step returned.
  void DoNext(IndexModel& m) {
    const int steps = 1 + static_cast<int>(rng_() % 40);
    for (int s = 0; s < steps; ++s) {
      IndexModel::It expect;
      switch (m.pos) {
        case PosKind::kAt:
          expect = m.After(m.at);
          break;
        case PosKind::kBeforeFirst:
          expect = m.entries.begin();
          break;
        default:
          expect = m.After(m.caller);
          break;
      }
      Key key = MakeKey(m.caller.first);
      int32_t r = m.caller.second;
      NextKeyEntry(f_, m.key, r, key);
      ++counts_.nexts;
      if (expect == m.End()) {
        EXPECT_ISAM_CODE(code::kEndOfIndex) << " next after " << Show(m.caller.first);
        m.pos = PosKind::kBeforeFirst;
        return;
      }
      ASSERT_ISAM_OK() << " next after " << Show(m.caller.first);
      ASSERT_EQ(Pair(Of(key), r), *expect);
      m.Land(expect);
      m.caller = *expect;
    }
  }

  void DoPrevious(IndexModel& m) {
    const int steps = 1 + static_cast<int>(rng_() % 40);
    for (int s = 0; s < steps; ++s) {
      IndexModel::It expect;
      switch (m.pos) {
        case PosKind::kAt:
          expect = m.Before(m.at);
          break;
        case PosKind::kBeforeFirst:
          expect = m.entries.empty() ? m.End() : std::prev(m.entries.end());
          break;
        default:
          expect = m.Before(m.caller);
          break;
      }
      Key key = MakeKey(m.caller.first);
      int32_t r = m.caller.second;
      ResetStatus();  // the previous-entry step is internal: no call frame
      PreviousEntryStep(f_, m.key, r, key);
      ++counts_.previouses;
      if (expect == m.End()) {
        EXPECT_ISAM_CODE(code::kStartOfIndex) << " previous of " << Show(m.caller.first);
        m.pos = PosKind::kBeforeFirst;
        return;
      }
      ASSERT_ISAM_OK() << " previous of " << Show(m.caller.first);
      ASSERT_EQ(Pair(Of(key), r), *expect);
      m.Land(expect);
      m.caller = *expect;
    }
  }

  Rng rng_;
  bool journaled_;
  IsamFile* f_ = nullptr;
  std::vector<IndexModel> models_;
  Counts counts_;
  std::vector<int> maxDepth_ = std::vector<int>(kMaxKeys, 0);
  std::vector<int> lastDepth_;
};

bool Soak() {
  const char* s = std::getenv("TANDRIX_SOAK");
  return s && *s && *s != '0';
}
std::vector<uint64_t> Seeds() {
  if (const char* s = std::getenv("TANDRIX_SEED")) return {std::strtoull(s, nullptr, 10)};
  if (Soak()) return {1, 2, 3, 4, 5};
  return {20240607};
}

class KeysModelTest : public testing::IsamTest {};

// Layout: (key length, duplicates) per index; index 4 (length 30) is the
// one driven to depth 3.
const std::vector<std::pair<int, bool>> kLayout = {{2, true},   {2, false}, {9, false},
                                                   {30, false}, {30, true}, {13, true}};

TEST_F(KeysModelTest, RandomOperationsMatchTheModelAndTheFilesStaySound) {
  const int scale = Soak() ? 10 : 1;
  for (uint64_t seed : Seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with TANDRIX_SEED)");
    const auto start = std::chrono::steady_clock::now();
    KeysModel model(seed, false);
    model.Create(kLayout);
    const std::vector<int> grow = {2, 2, 2, 9, 3, 2};
    // Grow: mostly insertions, the length-30 index past depth 3.
    for (int b = 0; b < 30 * scale && !HasFailure(); ++b) {
      model.Batch(600, grow, 70, 8);
      model.Verify();
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_GE(model.MaxDepth(4), 3) << model.Size(4) << " entries";
    // Churn: as many removals as insertions.
    for (int b = 0; b < 10 * scale && !HasFailure(); ++b) {
      model.Batch(600, {1, 1, 1, 3, 2, 1}, 40, 40);
      model.Verify();
    }
    // Shrink: removals until every index is nearly empty; the trees lose
    // their levels through root shrinks.
    for (int b = 0; b < 200 * scale && !HasFailure(); ++b) {
      model.Batch(600, grow, 5, 80);
      model.Verify();
      bool small = true;
      for (int k = 1; k <= static_cast<int>(kLayout.size()); ++k)
        small = small && model.Size(k) < 20;
      if (small) break;
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_LE(model.LastDepth(4), 1);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Counts& c = model.counts();
    std::printf("seed %" PRIu64 ": %" PRIu64 " operations in %" PRIu64
                " batches, %.1f s; depth reached "
                "%d (length 30); inserts %" PRIu64 " (+%" PRIu64 " refused), removes %" PRIu64
                " (+%" PRIu64 " refused), lookups %" PRIu64 ", above %" PRIu64 ", seek %" PRIu64
                ", next %" PRIu64 ", previous %" PRIu64 "\n",
                seed, c.Total(), c.batches, secs, model.MaxDepth(4), c.inserts, c.refusedInserts,
                c.removes, c.refusedRemoves, c.lookups, c.aboves, c.seeks, c.nexts, c.previouses);
  }
}

// The journaled path: every update is on disk when it returns, so the
// checker runs on the open set; smaller, since each update commits.
TEST_F(KeysModelTest, JournaledUpdatesMatchTheModel) {
  const int scale = Soak() ? 10 : 1;
  for (uint64_t seed : Seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    KeysModel model(seed + 77, true);
    model.Create({{2, true}, {30, false}});
    for (int b = 0; b < 8 * scale && !HasFailure(); ++b) {
      model.Batch(150, {1, 1}, 60, 25);
      model.VerifyOpen();
    }
    for (int b = 0; b < 8 * scale && !HasFailure(); ++b) {
      model.Batch(150, {1, 1}, 20, 65);
      model.VerifyOpen();
    }
    model.Verify();  // and once more after close and reopen
    EXPECT_GE(model.MaxDepth(2), 2);
  }
}

}  // namespace
}  // namespace isam
