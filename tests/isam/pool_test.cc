// The page pool's index over many buffers: a long random run of fetches, new
// pages, changes, releases, frees, flushes and drops over three open sets,
// checked after every step against what the ring holds (walked buffer by
// buffer) and against a model of every page's contents, so a look-up that
// finds a stale buffer, misses the one holding the page or leaves an entry
// behind shows as a wrong page, a second buffer for one page, a read of a
// page the pool holds or an index that disagrees with the ring.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "isam/pages.h"
#include "isam/pool.h"
#include "tests/isam/test_util.h"

namespace isam::testing {
namespace {

constexpr int kBuffers = 200;
constexpr int kSets = 3;
constexpr int kKeys = 3;

using PageId = std::tuple<const IsamFile*, int, int32_t>;  // owner, key, page

class PoolIndexTest : public IsamTest {
 protected:
  PoolIndexTest() { startEngine_ = false; }
};

// The pages the ring holds, walked from the head; fails on a broken ring or
// on a page held twice.
std::map<PageId, PageBuffer*> RingPages() {
  std::map<PageId, PageBuffer*> held;
  PagePool& pool = GetEngine().pool;
  PageBuffer* b = pool.head;
  for (size_t i = 0; i < pool.buffers.size(); ++i, b = b->next) {
    EXPECT_EQ(b->next->prev, b);
    if (b->owner == nullptr) continue;
    const bool fresh = held.emplace(PageId{b->owner, b->key, b->page}, b).second;
    EXPECT_TRUE(fresh) << "page " << b->page << " of key " << b->key << " in two buffers";
  }
  EXPECT_EQ(b, pool.head) << "the ring is not one ring of every buffer";
  return held;
}

// The index holds exactly the ring's owned buffers: each page any step ever
// used is found in the buffer holding it or not at all, and the index has
// one entry per owned buffer.
void ExpectIndexMatchesRing(const std::set<PageId>& everUsed) {
  const std::map<PageId, PageBuffer*> held = RingPages();
  for (const PageId& id : everUsed) {
    const auto it = held.find(id);
    PageBuffer* found = FindBuffer(std::get<0>(id), std::get<2>(id), std::get<1>(id));
    ASSERT_EQ(found, it == held.end() ? nullptr : it->second)
        << "page " << std::get<2>(id) << " of key " << std::get<1>(id);
  }
  size_t entries = 0;
  for (uint32_t slot : GetEngine().pool.slots) entries += slot != 0 ? 1 : 0;
  EXPECT_EQ(entries, held.size());
}

TEST_F(PoolIndexTest, LookUpFindsExactlyWhatTheRingHoldsThroughEveryStep) {
  ASSERT_EQ(StartEngine(0, MemoryFigureFor(kBuffers)), kBuffers);
  std::array<IsamFile*, kSets> sets{};
  for (int s = 0; s < kSets; ++s) sets[s] = CreateAndOpen("SET" + std::to_string(s), 40, {2, 5, 2});
  ASSERT_FALSE(HasFailure());

  // The model: each live page's version (entry 1's RecRef); entry 1's child
  // names the page, so a buffer of another page is told apart.
  std::map<PageId, int32_t> version;
  std::set<PageId> everUsed;
  auto tagOf = [&](int s, int key, int32_t page) { return (s * 16 + key) * 100000 + page; };
  auto fill = [&](PageBuffer* b, int s, int key, int32_t page, int32_t v) {
    b->image.count = 1;
    b->image.leftChild = 0;
    b->image.entries[0].ref = v;
    b->image.entries[0].child = tagOf(s, key, page);
    b->image.entries[0].key.length = 1;
    b->image.entries[0].key.bytes.fill(0);
    b->image.entries[0].key.bytes[0] = 'P';
    MarkPageDirty(b);
  };
  std::mt19937 rng(20240611);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  auto livePage = [&](int s, int key) -> int32_t {
    std::vector<int32_t> pages;
    for (const auto& [id, v] : version)
      if (std::get<0>(id) == sets[s] && std::get<1>(id) == key) pages.push_back(std::get<2>(id));
    return pages.empty() ? 0 : pages[below(static_cast<int>(pages.size()))];
  };

  int fetches = 0;
  int fetchesFromPool = 0;
  for (int step = 0; step < 4000; ++step) {
    const int s = below(kSets);
    IsamFile* f = sets[s];
    const int key = 1 + below(kKeys);
    const int op = below(100);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    const int32_t page = livePage(s, key);
    if (op < 30 || page == 0) {  // a new page
      int32_t p = 0;
      PageBuffer* b = NewPage(f, key, p);
      ASSERT_ISAM_OK();
      ASSERT_NE(b, nullptr);
      fill(b, s, key, p, 1);
      version[{f, key, p}] = 1;
      everUsed.insert({f, key, p});
    } else if (op < 75) {  // a fetch, checked, and maybe a change
      const bool inPool = RingPages().count({f, key, page}) != 0;
      dos::ResetCounters();
      PageBuffer* b = FetchPage(f, page, key);
      ASSERT_ISAM_OK();
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(dos::Counters().reads, inPool ? 0u : 1u);
      ++fetches;
      fetchesFromPool += inPool ? 1 : 0;
      EXPECT_EQ(b->owner, f);
      EXPECT_EQ(b->page, page);
      EXPECT_EQ(b->image.entries[0].child, tagOf(s, key, page));
      EXPECT_EQ(b->image.entries[0].ref, (version[{f, key, page}]));
      if (below(2) == 0) fill(b, s, key, page, ++version[{f, key, page}]);
    } else if (op < 84) {  // a release
      PageBuffer* b = FetchPage(f, page, key);
      ASSERT_NE(b, nullptr);
      ReleasePage(b);
      ASSERT_ISAM_OK();
      version.erase({f, key, page});
    } else if (op < 88) {  // a page freed without its buffer
      FreePage(f, key, page);
      ASSERT_ISAM_OK();
      version.erase({f, key, page});
    } else if (op < 94) {  // a flush, keeping or dropping the buffers
      FlushFilePages(f, below(2) == 0);
      ASSERT_ISAM_OK();
    } else if (op < 98) {  // an index another program changed: its pages go
      FlushFilePages(f, false);
      ASSERT_ISAM_OK();
      DropKeyPages(f, key);
    } else {  // the set closed: every page of it goes
      FlushFilePages(f, false);
      ASSERT_ISAM_OK();
      DropFilePages(f);
    }
    ExpectIndexMatchesRing(everUsed);
    if (HasFailure()) return;
  }
  // The run went through both kinds of fetch, and through more pages than
  // the pool has buffers.
  EXPECT_GT(fetchesFromPool, fetches / 10);
  EXPECT_LT(fetchesFromPool, fetches);
  EXPECT_GT(everUsed.size(), static_cast<size_t>(2 * kBuffers));
}

}  // namespace
}  // namespace isam::testing
