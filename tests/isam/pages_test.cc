// Index pages, free chains and the page pool: stored form byte for byte, the
// row geometry, the LRU ring, the write-ahead rule, I/O cost, and damaged
// pages and chains.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "isam/file_layer.h"
#include "isam/headers.h"
#include "isam/isam.h"
#include "isam/journal.h"
#include "isam/page_codec.h"
#include "isam/pages.h"
#include "isam/pool.h"
#include "tests/isam/test_util.h"

// Every allocation of the test executable is counted, so a test can assert
// that an engine operation on an open set allocates nothing. (This is the
// one replacement of the global operator new in isam_tests; the sanitizer
// build keeps its own allocator, and the test is skipped there.)
namespace {
// Atomic because allocations may come from threads other than the one running a test. Its internal
// linkage is why other test files go through the accessor function below.
std::atomic<uint64_t> gAllocations{0};
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define ISAM_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The check is nested
// because a compiler without __has_feature could not parse the call in the #elif line itself.
#define ISAM_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef ISAM_COUNT_ALLOCATIONS
#define ISAM_COUNT_ALLOCATIONS 1
#endif

#if ISAM_COUNT_ALLOCATIONS

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The count goes up before malloc, so a failed request is counted too. malloc(0) may return null,
// which would look like exhausted memory here, so a zero size asks for one byte.
void* operator new(std::size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  // Forwarding to the single-object form counts an array allocation exactly once and shares its
  // zero-size and failure handling.
  return ::operator new(size);
}
// Memory from the replaced operator new comes from malloc, so each replaced form of delete has to
// hand it to free. The sized forms ignore the size.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

// The count, for the other tests of this executable (keys_test.cc).
extern "C" uint64_t TandrixAllocationCount() {
  return gAllocations.load();
}
#endif

namespace isam::testing {
namespace {

// Fills an image with values that follow from the seed, so a test can predict a field: seed 2
// gives entry 5 the ref 2 * 100 + 5 = 205. The page is not marked dirty; a caller working on a
// pool buffer does that afterwards.
void FillPage(PageImage& image, int count, int keyLength, int32_t seed) {
  image.count = static_cast<uint16_t>(count);
  image.leftChild = seed * 1000;
  for (int i = 0; i < count; ++i) {
    PageEntry& e = image.entries[i];
    e.ref = seed * 100 + i;
    e.child = i % 3 == 0 ? 0 : seed + i;
    // Lengths cycle through 0..keyLength and so stay valid for DecodePage. With keyLength 2 they
    // run 0, 1, 2, 0, 1 and so on.
    e.key.length = static_cast<uint8_t>(i % (keyLength + 1));
    e.key.bytes.fill(0);
    // The whole key field is filled even where the length is shorter, so the round trip also
    // covers bytes beyond the key's length.
    for (int j = 0; j < keyLength; ++j) e.key.bytes[j] = static_cast<uint8_t>('A' + (i + j) % 26);
  }
}

TEST(StoredFormTest, GoldenBytes) {
  PageImage image;
  image.count = 2;
  image.leftChild = 0x01020304;
  image.entries[0].ref = 7;
  image.entries[0].child = -1;
  image.entries[0].key.length = 1;
  image.entries[0].key.bytes[0] = 'A';
  image.entries[1].ref = 0x11223344;
  image.entries[1].child = 9;
  image.entries[1].key.length = 2;
  image.entries[1].key.bytes[0] = 'B';
  image.entries[1].key.bytes[1] = 'C';
  // A 6-byte head (count 2, left child 4) plus 9 + L bytes per entry (ref 4, child 4, length 1,
  // key field L): 6 + 2 * (9 + 2) = 28.
  ASSERT_EQ(StoredPageSize(image, 2), 28u);
  std::vector<uint8_t> out(28);
  EncodePage(image, 2, out.data());
  // Integers are little-endian and -1 is stored as four 0xFF bytes. The second key byte of entry 1
  // is not set above, so its 0 relies on a new PageImage starting zeroed.
  std::vector<uint8_t> expected = {
      2,    0,    0x04, 0x03, 0x02, 0x01,                            // count, left child
      7,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 1, 'A', 0,     // entry 1
      0x44, 0x33, 0x22, 0x11, 9,    0,    0,    0,    2, 'B', 'C'};  // entry 2
  EXPECT_EQ(out, expected);
  PageImage back;
  ASSERT_TRUE(DecodePage(out.data(), 28, 2, back));
  EXPECT_EQ(back.count, 2);
  EXPECT_EQ(back.leftChild, 0x01020304);
  EXPECT_EQ(back.entries[1].ref, 0x11223344);
  EXPECT_EQ(back.entries[0].child, -1);
  EXPECT_EQ(back.entries[1].key.length, 2);
  EXPECT_EQ(back.entries[1].key.bytes[1], 'C');
}

TEST(StoredFormTest, FullPagesFillTheirSlot) {
  struct Case {
    int keyLength;
    uint32_t stored;
  } cases[] = {{30, 2424}, {2, 688}, {21, 1866}, {1, 626}};
  for (const Case& c : cases) {
    PageImage image;
    FillPage(image, kMaxEntries, c.keyLength, 3);
    EXPECT_EQ(StoredPageSize(image, c.keyLength), c.stored);
    EXPECT_EQ(PageSizeFor(c.keyLength), c.stored);
    std::vector<uint8_t> out(c.stored);
    EncodePage(image, c.keyLength, out.data());
    PageImage back;
    ASSERT_TRUE(DecodePage(out.data(), c.stored, c.keyLength, back));
    std::vector<uint8_t> again(c.stored);
    EncodePage(back, c.keyLength, again.data());
    // Comparing the re-encoded bytes checks every stored field at once, without naming the fields
    // one by one.
    EXPECT_EQ(out, again);
  }
}

// The bytes of a key field beyond its length are kept as they are.
TEST(StoredFormTest, BytesBeyondTheKeyLengthAreStored) {
  PageImage image;
  image.count = 1;
  image.entries[0].key.length = 3;
  for (int j = 0; j < 19; ++j) image.entries[0].key.bytes[j] = static_cast<uint8_t>(j + 1);
  std::vector<uint8_t> out(StoredPageSize(image, 19));
  EncodePage(image, 19, out.data());
  EXPECT_EQ(out.size(), 6u + 28u);
  // The key field starts after the 6-byte page head and the entry's 9 bytes of ref, child and
  // length.
  for (int j = 0; j < 19; ++j) EXPECT_EQ(out[6 + 9 + j], j + 1);
  PageImage back;
  ASSERT_TRUE(DecodePage(out.data(), static_cast<uint32_t>(out.size()), 19, back));
  EXPECT_EQ(back.entries[0].key.bytes[18], 19);
  // Byte 19 lies just past the 19-byte key field, so decoding must not carry anything into it.
  EXPECT_EQ(back.entries[0].key.bytes[19], 0);
}

TEST(StoredFormTest, DamagedBytesAreRefused) {
  // This test runs without the IsamTest fixture, so it resets the engine itself and clears the
  // status again at its end.
  ResetEngineForTests();
  // For L = 4 an entry takes 13 bytes and the slot 6 + 62 * 13 = 812. Each case damages one thing
  // in an otherwise zeroed slot.
  std::vector<uint8_t> slot(PageSizeFor(4), 0);
  struct Case {
    const char* what;
    uint16_t count;
    int badEntry;  // entry whose key length byte is 5 (> L = 4), -1 none
    uint32_t size;
    bool ok;
  } cases[] = {
      {"empty page", 0, -1, PageSizeFor(4), true},
      {"62 entries", 62, -1, PageSizeFor(4), true},
      {"63 entries", 63, -1, PageSizeFor(4), false},
      {"65535 entries", 65535, -1, PageSizeFor(4), false},
      {"key length byte above L", 10, 9, PageSizeFor(4), false},
      {"entries beyond the buffer", 10, -1, 6 + 9 * 13, false},
      {"no room for the count", 0, -1, 5, false},
  };
  for (const Case& c : cases) {
    ResetStatus();
    std::fill(slot.begin(), slot.end(), 0);
    dos::PutU16(slot.data(), c.count);
    // The length byte follows ref and child, 8 bytes into the entry. For entry 9 that is 6 + 117 +
    // 8 = 131. Entry 9 is the last of the ten counted, so a check that stops one entry early would
    // miss it.
    if (c.badEntry >= 0) slot[6 + c.badEntry * 13 + 8] = 5;
    PageImage image;
    EXPECT_EQ(DecodePage(slot.data(), c.size, 4, image), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_ISAM_CODE(code::kDamagedPage);
    }
  }
  ResetStatus();
}

class PagesTest : public IsamTest {
 protected:
  // A page with one entry, dirty, for key k.
  PageBuffer* NewFilledPage(IsamFile* f, int key, int32_t& page, int32_t ref) {
    PageBuffer* b = NewPage(f, key, page);
    // EXPECT with an explicit return, because the ASSERT macros return void and cannot be used in
    // a function that returns a value.
    EXPECT_NE(b, nullptr);
    if (b == nullptr) return nullptr;
    b->image.count = 1;
    b->image.leftChild = 0;
    b->image.entries[0].ref = ref;
    b->image.entries[0].child = 0;
    b->image.entries[0].key.length = 1;
    b->image.entries[0].key.bytes.fill(0);
    b->image.entries[0].key.bytes[0] = 'K';
    MarkPageDirty(b);
    return b;
  }
};

TEST_F(PagesTest, FirstPagesShareRowOne) {
  IsamFile* f = CreateAndOpen("X", 40, {2, 9});
  // A row of the index file holds one slot per key, side by side: 688 bytes for L = 2, then 1122
  // for L = 9. Row 0 holds the key headers, and page p of a key lies in row p at that key's slot
  // offset.
  const uint32_t row = 688 + 1122;
  EXPECT_EQ(SizeOf(P("X.IX")), row);
  int32_t p1 = 0, p2 = 0;
  PageBuffer* a = NewFilledPage(f, 1, p1, 11);
  EXPECT_EQ(p1, 1);
  EXPECT_EQ(SizeOf(P("X.IX")), 2 * row);  // the new row, all zeros
  EXPECT_EQ(f->rowCount, 1u);
  PageBuffer* b = NewFilledPage(f, 2, p2, 22);
  EXPECT_EQ(p2, 1);
  EXPECT_EQ(SizeOf(P("X.IX")), 2 * row);  // no second row
  // The buffers are still only in the pool; the new row on disk is zeros until these writes.
  WritePage(a);
  WritePage(b);
  ASSERT_ISAM_OK();
  std::vector<uint8_t> ix = ReadBytes(P("X.IX"));
  EXPECT_EQ(dos::GetU16(ix.data() + row), 1);
  // Offset 6 skips count and left child and lands on the ref of the first entry.
  EXPECT_EQ(dos::GetI32(ix.data() + row + 6), 11);
  EXPECT_EQ(dos::GetU16(ix.data() + row + 688), 1);
  EXPECT_EQ(dos::GetI32(ix.data() + row + 688 + 6), 22);
  // A third page of key 1 makes row 2; key 2's second page needs no new row.
  int32_t p3 = 0, p4 = 0;
  NewFilledPage(f, 1, p3, 33);
  NewFilledPage(f, 2, p4, 44);
  EXPECT_EQ(p3, 2);
  EXPECT_EQ(p4, 2);
  EXPECT_EQ(SizeOf(P("X.IX")), 3 * row);
  EXPECT_EQ(f->rowCount, 2u);
}

TEST_F(PagesTest, FreeChainOfAnIndex) {
  IsamFile* f = CreateAndOpen("X", 40, {2, 4});
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(AllocatePage(f, 2), i);
  ASSERT_ISAM_OK();
  // Freeing pushes onto the front of the chain, so after 5 and then 9 the head is 9, which links
  // to 5, and 5 ends the chain with -1. Allocation pops in the opposite order.
  FreePage(f, 2, 5);
  FreePage(f, 2, 9);
  ASSERT_ISAM_OK();
  KeyState& s = f->keys[2];
  EXPECT_EQ(s.freeHead, 9);
  EXPECT_EQ(s.freeCount, 2);
  const uint32_t row = 688 + 812;
  // The link takes the first four bytes of the freed page's slot and is on disk as soon as
  // FreePage returns, before any flush.
  EXPECT_EQ(PeekI32(P("X.IX"), 9 * row + 688), 5);
  EXPECT_EQ(PeekI32(P("X.IX"), 5 * row + 688), -1);
  // Head and count change in the KeyState first; the flush carries them into the key's header in
  // row 0.
  FlushFile(f, false);
  ASSERT_ISAM_OK();
  EXPECT_EQ(PeekI32(P("X.IX"), 688 + 0), 9);  // header free head
  EXPECT_EQ(PeekI32(P("X.IX"), 688 + 4), 2);  // free count
  EXPECT_EQ(AllocatePage(f, 2), 9);
  EXPECT_TRUE(s.fromFreeChain);
  EXPECT_EQ(AllocatePage(f, 2), 5);
  EXPECT_EQ(s.freeHead, -1);
  EXPECT_EQ(s.freeCount, 0);
  // With the chain empty, allocation goes back to raising the high-water mark, here from 9 to 10.
  EXPECT_EQ(AllocatePage(f, 2), 10);
  EXPECT_FALSE(s.fromFreeChain);
  EXPECT_EQ(s.highWater, 10);
  ASSERT_ISAM_OK();
}

TEST_F(PagesTest, FreeChainOfTheDataFile) {
  // Key 0 stands for the data file, so a set without index keys still has this one chain. Its
  // pages are records: record r starts at r * 40, and record 0 is the header.
  IsamFile* f = CreateAndOpen("X", 40, {});
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(AllocatePage(f, 0), i);
  EXPECT_EQ(SizeOf(P("X.DAT")), 40u);  // records are written by their caller
  // Puts records 1 to 5 in place at bytes 40 to 239, as a caller of AllocatePage would.
  WriteZerosAt(f->data, 40, 5 * 40);
  FreePage(f, 0, 3);
  FreePage(f, 0, 5);
  ASSERT_ISAM_OK();
  EXPECT_EQ(PeekI32(P("X.DAT"), 5 * 40), 3);
  EXPECT_EQ(PeekI32(P("X.DAT"), 3 * 40), -1);
  EXPECT_EQ(AllocatePage(f, 0), 5);
  EXPECT_EQ(AllocatePage(f, 0), 3);
  EXPECT_EQ(AllocatePage(f, 0), 6);
}

TEST_F(PagesTest, DamagedFreeChainAllocatesNothing) {
  IsamFile* f = CreateAndOpen("X", 40, {2});
  for (int i = 1; i <= 4; ++i) AllocatePage(f, 1);
  FreePage(f, 1, 2);
  ASSERT_ISAM_OK();
  const uint32_t row = 688;
  // Four pages exist and page 2 is free, so a valid head lies in 1..4 and a valid link is either
  // -1 or in 1..4. The sound case comes last because it takes page 2 off the chain.
  struct Case {
    const char* what;
    int32_t head;
    int32_t count;
    int32_t link;  // stored at page 2
    uint16_t code;
  } cases[] = {
      {"head 0", 0, 1, -1, code::kFreeChainDamaged},
      {"head above high-water", 5, 1, -1, code::kFreeChainDamaged},
      {"head negative", -7, 1, -1, code::kFreeChainDamaged},
      {"link 0", 2, 1, 0, code::kFreeChainDamaged},
      {"link above high-water", 2, 1, 5, code::kFreeChainDamaged},
      {"link below -1", 2, 1, -2, code::kFreeChainDamaged},
      {"count 0 with a chain", 2, 0, -1, code::kFreeChainDamaged},
      {"sound", 2, 1, -1, 0},
  };
  KeyState& s = f->keys[1];
  for (const Case& c : cases) {
    ResetStatus();
    s.freeHead = c.head;
    s.freeCount = c.count;
    // Cleared by hand so that the check below can tell whether a refused allocation touched the
    // header state.
    s.headerDirty = false;
    PokeI32(P("X.IX"), 2 * row, c.link);
    int32_t got = AllocatePage(f, 1);
    if (c.code == 0) {
      ASSERT_ISAM_OK() << c.what;
      EXPECT_EQ(got, 2);
      continue;
    }
    EXPECT_ISAM_CODE(c.code) << c.what;
    EXPECT_EQ(got, 0) << c.what;
    EXPECT_EQ(s.freeHead, c.head) << c.what;
    EXPECT_EQ(s.freeCount, c.count) << c.what;
    EXPECT_EQ(s.highWater, 4) << c.what;
    EXPECT_FALSE(s.headerDirty) << c.what;
    // NewPage hands out nothing either and leaves its buffer free.
    ResetStatus();
    // A value no allocation returns; finding it unchanged shows that a failed NewPage does not
    // write its output argument.
    int32_t page = -5;
    EXPECT_EQ(NewPage(f, 1, page), nullptr);
    EXPECT_EQ(page, -5);
  }
}

TEST_F(PagesTest, FailedRowAppendKeepsHighWater) {
  IsamFile* f = CreateAndOpen("X", 40, {2});
  // The first write of the allocation is the one that appends the row. High-water and row count
  // may only move after it succeeds, otherwise they would cover a page the file does not have. The
  // fault fires once, so the retry below gets page 1.
  dos::fault::FailNth(dos::fault::Kind::kWrite, 1, dos::kDiskFull);
  EXPECT_EQ(AllocatePage(f, 1), 0);
  EXPECT_ISAM_CODE(code::kDosError);
  EXPECT_EQ(f->keys[1].highWater, 0);
  EXPECT_EQ(f->rowCount, 0u);
  ResetStatus();
  EXPECT_EQ(AllocatePage(f, 1), 1);
}

TEST_F(PagesTest, FetchCostsOneReadOfTheSlotAndWriteOneOfTheStoredForm) {
  IsamFile* f = CreateAndOpen("X", 40, {2, 30});
  std::vector<int32_t> pages;
  for (int i = 0; i < 3; ++i) {
    int32_t p = 0;
    PageBuffer* b = NewPage(f, 2, p);
    ASSERT_NE(b, nullptr);
    FillPage(b->image, 5 + i, 30, p);
    MarkPageDirty(b);
    pages.push_back(p);
  }
  // Passing true also gives up the buffers, so the fetch below must go to the disk.
  FlushFile(f, true);
  ASSERT_ISAM_OK();
  std::vector<uint32_t> writes;
  dos::fault::SetWriteObserver(
      [&](const std::string&, uint32_t, uint32_t length) { writes.push_back(length); });
  dos::ResetCounters();
  PageBuffer* b = FetchPage(f, pages[1], 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dos::Counters().reads, 1u);
  // No separate seek is counted: the offset goes along with the read or write.
  EXPECT_EQ(dos::Counters().seeks, 0u);
  EXPECT_EQ(b->image.count, 6);
  // Page 2 was filled with seed 2 and 5 + 1 entries, so its last ref is 2 * 100 + 5 = 205.
  EXPECT_EQ(b->image.entries[5].ref, pages[1] * 100 + 5);
  // A hit reads nothing.
  EXPECT_EQ(FetchPage(f, pages[1], 2), b);
  EXPECT_EQ(dos::Counters().reads, 1u);
  b->image.count = 62;
  FillPage(b->image, 62, 30, 7);
  MarkPageDirty(b);
  WritePage(b);
  ASSERT_ISAM_OK();
  EXPECT_FALSE(b->dirty);
  EXPECT_EQ(dos::Counters().writes, 1u);
  EXPECT_EQ(dos::Counters().seeks, 0u);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], 2424u);
  b->image.count = 3;
  MarkPageDirty(b);
  WritePage(b);
  ASSERT_EQ(writes.size(), 2u);
  // Only the entries in use are written, 6 + 3 * 39 = 123 bytes. The rest of the slot keeps its
  // old contents, and the count tells a reader where to stop.
  EXPECT_EQ(writes[1], 3u * 39u + 6u);
  // The observer holds a reference to the local vector, so it has to be removed before the test
  // returns.
  dos::fault::SetWriteObserver(nullptr);
}

TEST_F(PagesTest, LruRingReusesTheLeastRecentlyUsed) {
  IsamFile* f = CreateAndOpen("X", 40, {2});
  // The pool has eight buffers, so the ninth page already pushes out the first, which is written
  // on the way.
  for (int i = 1; i <= 9; ++i) {
    int32_t p = 0;
    NewFilledPage(f, 1, p, i);
    ASSERT_EQ(p, i);
  }
  FlushFile(f, true);
  ASSERT_ISAM_OK();
  PagePool& pool = GetEngine().pool;
  for (PageBuffer& b : pool.buffers) EXPECT_EQ(b.owner, nullptr);

  std::vector<PageBuffer*> held;
  for (int i = 1; i <= 8; ++i) held.push_back(FetchPage(f, i, 1));
  ASSERT_ISAM_OK();
  // Forward from the head: most recently used (page 8) down to page 1, the head.
  EXPECT_EQ(pool.head, held[0]);
  PageBuffer* b = pool.head->next;
  for (int i = 8; i >= 1; --i, b = b->next) EXPECT_EQ(b->page, i);
  held[0]->image.entries[0].ref = 999;
  MarkPageDirty(held[0]);
  dos::ResetCounters();
  PageBuffer* ninth = FetchPage(f, 9, 1);
  ASSERT_ISAM_OK();
  EXPECT_EQ(ninth, held[0]);  // the buffer of the first page
  EXPECT_EQ(ninth->page, 9);
  EXPECT_EQ(dos::Counters().writes, 1u);  // page 1 written first
  EXPECT_EQ(dos::Counters().reads, 1u);
  // Page 1 starts at 688 and its first ref 6 bytes later; the changed value got there before the
  // buffer was given to page 9.
  EXPECT_EQ(PeekI32(P("X.IX"), 688 + 6), 999);
  // Touching the head makes the buffer before it the head.
  EXPECT_EQ(pool.head, held[1]);
  // Because the buffers form a ring, turning the least recent into the most recent only takes
  // moving the head back one step; no links change in this case.
  PageBuffer* before = pool.head->prev;
  EXPECT_EQ(FetchPage(f, 2, 1), held[1]);
  EXPECT_EQ(pool.head, before);
  EXPECT_EQ(pool.head->next, held[1]);
  // A clean reuse writes nothing.
  dos::ResetCounters();
  // Page 1 is no longer in the pool, so this fetch takes over the buffer of page 3, which is
  // clean.
  FetchPage(f, 1, 1);
  EXPECT_EQ(dos::Counters().writes, 0u);
}

TEST_F(PagesTest, ReleaseMakesFreeBuffersLeastRecentlyUsed) {
  IsamFile* f = CreateAndOpen("X", 40, {2});
  std::vector<PageBuffer*> b;
  for (int i = 1; i <= 8; ++i) {
    int32_t p = 0;
    b.push_back(NewFilledPage(f, 1, p, i));
  }
  // Ring forward from the head: page 1 (head, LRU) ... most recent is 8.
  ReleasePage(b[4]);  // page 5 goes on the free chain
  ASSERT_ISAM_OK();
  EXPECT_EQ(f->keys[1].freeHead, 5);
  PagePool& pool = GetEngine().pool;
  EXPECT_EQ(pool.head, b[4]);
  EXPECT_EQ(pool.head->owner, nullptr);
  // The owned buffers keep their order: 8 7 6 4 3 2 1 from most recent.
  std::vector<int32_t> order;
  PageBuffer* x = pool.head->next;
  for (int i = 0; i < 7; ++i, x = x->next) order.push_back(x->page);
  EXPECT_EQ(order, (std::vector<int32_t>{8, 7, 6, 4, 3, 2, 1}));
  // The page's link went straight to the file; the buffer is never written.
  EXPECT_EQ(PeekI32(P("X.IX"), 5 * 688), -1);
  // The next new page reuses the freed buffer and the freed number.
  int32_t p = 0;
  EXPECT_EQ(NewPage(f, 1, p), b[4]);
  EXPECT_EQ(p, 5);
}

TEST_F(PagesTest, FreeingAPageInThePoolDropsItsBuffer) {
  IsamFile* f = CreateAndOpen("X", 40, {2});
  int32_t p = 0;
  PageBuffer* b = NewFilledPage(f, 1, p, 1);
  // The buffer is still dirty here. If it stayed owned, the next flush would write the old page
  // over the chain link in the same slot.
  FreePage(f, 1, p);
  ASSERT_ISAM_OK();
  EXPECT_EQ(b->owner, nullptr);
  FlushFile(f, false);
  EXPECT_EQ(PeekI32(P("X.IX"), 688), -1);  // the link, not the stale page
}

TEST_F(PagesTest, FlushAndDrop) {
  IsamFile* f = CreateAndOpen("X", 40, {2, 4});
  int32_t p = 0;
  PageBuffer* a = NewFilledPage(f, 1, p, 1);
  PageBuffer* b = NewFilledPage(f, 2, p, 2);
  // Dropping discards dirty contents unwritten, which is why the flush below writes one page and
  // not two.
  DropKeyPages(f, 2);
  EXPECT_EQ(b->owner, nullptr);
  EXPECT_EQ(a->owner, f);
  dos::ResetCounters();
  FlushFilePages(f, false);
  EXPECT_EQ(dos::Counters().writes, 1u);
  EXPECT_FALSE(a->dirty);
  EXPECT_EQ(a->owner, f);
  FlushFile(f, false);  // both headers changed (high-water 1)
  // One page write plus the headers of keys 1 and 2 makes three; the count stays there because
  // later flushes find nothing dirty.
  EXPECT_EQ(dos::Counters().writes, 3u);
  EXPECT_TRUE(f->keys[1].headerWritten);
  EXPECT_FALSE(f->keys[1].headerDirty);
  FlushFile(f, false);
  EXPECT_EQ(dos::Counters().writes, 3u);
  MarkPageDirty(a);
  DropFilePages(f);
  EXPECT_EQ(a->owner, nullptr);
  EXPECT_FALSE(a->dirty);
  FlushFile(f, false);
  EXPECT_EQ(dos::Counters().writes, 3u);
}

TEST_F(PagesTest, FailedWriteKeepsThePageDirty) {
  IsamFile* f = CreateAndOpen("X", 40, {2});
  int32_t p = 0;
  PageBuffer* a = NewFilledPage(f, 1, p, 1);
  dos::fault::FailNth(dos::fault::Kind::kWrite, 1, dos::kDiskFull);
  WritePage(a);
  EXPECT_ISAM_CODE(code::kDosError);
  EXPECT_TRUE(a->dirty);
  ResetStatus();
  // Set explicitly so that the flush has exactly two writes in a fixed order, the page first and
  // then the header, and the second can be made to fail.
  f->keys[1].headerDirty = true;
  dos::fault::FailNth(dos::fault::Kind::kWrite, 2, dos::kDiskFull);
  FlushFile(f, false);  // page written, header write fails
  EXPECT_ISAM_CODE(code::kDosError);
  EXPECT_FALSE(a->dirty);
  EXPECT_TRUE(f->keys[1].headerDirty);  // written again by the next flush
}

TEST_F(PagesTest, HeadersRoundTrip) {
  IsamFile* f = CreateAndOpen("X", 40, {2, 5}, false);
  KeyState& s = f->keys[2];
  s.freeHead = 3;
  s.freeCount = 1;
  s.highWater = 4;
  s.root = 2;
  s.duplicates = true;
  s.entryCount = 17;
  WriteKeyHeader(f, 2, 0);
  ASSERT_ISAM_OK();
  std::vector<uint8_t> ix = ReadBytes(P("X.IX"));
  // The header of key 2 sits in row 0 behind the 688-byte slot of key 1. Its 26 bytes are free
  // head, free count, high-water, page size and root at 4 bytes each, a 2-byte duplicates field
  // and a 4-byte entry count.
  std::vector<uint8_t> h(ix.begin() + 688, ix.begin() + 688 + 26);
  // Page size 62 * 5 + 564 = 874 = 0x036A.
  std::vector<uint8_t> expected = {3,    0, 0, 0, 1, 0, 0, 0, 4, 0,  0, 0, 0x6A,
                                   0x03, 0, 0, 2, 0, 0, 0, 1, 0, 17, 0, 0, 0};
  EXPECT_EQ(h, expected);
  // Wipes everything but the geometry, so the values checked below can only come from the file.
  // The page size has to stay because ReadKeyHeader compares it with the stored one.
  s = KeyState{.pageSize = s.pageSize, .keyLength = 5, .slotOffset = 688};
  ReadKeyHeader(f, 2);
  ASSERT_ISAM_OK();
  EXPECT_EQ(s.freeHead, 3);
  EXPECT_EQ(s.entryCount, 17);
  EXPECT_TRUE(s.duplicates);
  // Key 0 and its update flag.
  f->keys[0].highWater = 6;
  WriteKeyHeader(f, 0, 1);
  uint8_t flag = 0;
  f->keys[0].highWater = 0;
  ReadKeyHeader(f, 0, &flag);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(f->keys[0].highWater, 6);
  // Another process's header with a different page size on an open set.
  PokeI32(P("X.IX"), 688 + 12, 688);
  ReadKeyHeader(f, 2);
  EXPECT_ISAM_CODE(code::kDamagedPage);
  EXPECT_EQ(s.pageSize, static_cast<int32_t>(PageSizeFor(5)));
  ResetStatus();
  // Byte 16 of the data file header holds the key count; 3 contradicts the two keys of the open
  // set.
  PokeBytes(P("X.DAT"), 16, {3});
  ReadKeyHeader(f, 0);
  EXPECT_ISAM_CODE(code::kDamagedPage);
  EXPECT_EQ(f->keyCount, 2);
  ResetStatus();
  // Restores the key count and clears the update flag at byte 20, which the WriteKeyHeader call
  // for key 0 had set to 1.
  PokeBytes(P("X.DAT"), 16, {2});
  PokeBytes(P("X.DAT"), 20, {0});
}

TEST_F(PagesTest, BeginUpdateWritesTheFlagOnce) {
  IsamFile* f = CreateAndOpen("X", 40, {2});
  dos::ResetCounters();
  BeginUpdate(f);
  BeginUpdate(f);
  EXPECT_EQ(dos::Counters().writes, 1u);
  EXPECT_EQ(ReadBytes(P("X.DAT"))[20], 1);
  // For a journaled set the update is only noted in memory; the flag in the data file is not
  // written.
  IsamFile* j = CreateAndOpen("J", 40, {2}, true);
  dos::ResetCounters();
  BeginUpdate(j);
  EXPECT_TRUE(j->modified);
  EXPECT_EQ(dos::Counters().writes, 0u);
}

// Damaged index pages and links from crafted files: a class-4 code, never a
// read outside the buffers.
TEST_F(PagesTest, DamagedPagesAndLinks) {
  IsamFile* f = CreateAndOpen("X", 40, {4});
  for (int i = 1; i <= 3; ++i) {
    int32_t p = 0;
    NewFilledPage(f, 1, p, i);
  }
  // Empties the pool so that the poked bytes are read from the file and not hidden by buffered
  // pages.
  FlushFile(f, true);
  ASSERT_ISAM_OK();
  const uint32_t row = 812;
  // The damage stays in the file from case to case. Pages 2 and 3 take it and page 1 is left
  // intact for the good fetch after the loop.
  struct Case {
    const char* what;
    int32_t page;
    int key;
    uint32_t pokeAt;
    std::vector<uint8_t> bytes;
    uint16_t code;
  } cases[] = {
      {"page 0", 0, 1, 0, {}, code::kDamagedPage},
      {"page above high-water", 4, 1, 0, {}, code::kDamagedPage},
      {"negative page", -1, 1, 0, {}, code::kDamagedPage},
      {"key 0", 1, 0, 0, {}, code::kDamagedPage},
      {"key above n", 1, 2, 0, {}, code::kDamagedPage},
      {"count 63", 2, 1, 2 * row, {63, 0}, code::kDamagedPage},
      {"count 0xFFFF", 2, 1, 2 * row, {0xFF, 0xFF}, code::kDamagedPage},
      {"key length byte 5 > L", 3, 1, 3 * row + 6 + 8, {5}, code::kDamagedPage},
  };
  for (const Case& c : cases) {
    ResetStatus();
    if (!c.bytes.empty()) PokeBytes(P("X.IX"), c.pokeAt, c.bytes);
    EXPECT_EQ(FetchPage(f, c.page, c.key), nullptr) << c.what;
    EXPECT_ISAM_CODE(c.code) << c.what;
    // A refused page must not stay in the pool under its number, or a second fetch would count as
    // a hit and return the damaged image.
    for (const PageBuffer& b : GetEngine().pool.buffers)
      if (b.owner == f) {
        EXPECT_NE(b.page, c.page) << c.what;
      }
  }
  ResetStatus();
  EXPECT_NE(FetchPage(f, 1, 1), nullptr);
  // A file cut short: the page cannot be read whole.
  fs::resize_file(P("X.IX"), 3 * row + 100);
  EXPECT_EQ(FetchPage(f, 3, 1), nullptr);
  EXPECT_ISAM_CODE(code::kShortRead);
  ResetStatus();
  // A high-water so large that the page lies beyond 32-bit offsets.
  f->keys[1].highWater = 0x7FFFFFFF;
  EXPECT_EQ(FetchPage(f, 0x7FFFFFF0, 1), nullptr);
  EXPECT_ISAM_CODE(code::kDamagedPage);
  ResetStatus();
  f->keys[1].highWater = 3;
  FreePage(f, 1, 9);  // outside 1..high-water
  EXPECT_ISAM_CODE(code::kFreeChainDamaged);
  ResetStatus();
}

// Write-ahead: a journaled page's before-image reaches the disk before the
// page does.
TEST_F(PagesTest, WriteAheadCommitsTheJournalFirst) {
  IsamFile* f = CreateAndOpen("J", 40, {2}, true);
  int32_t p = 0;
  PageBuffer* b = NewFilledPage(f, 1, p, 1);
  WritePage(b);
  ASSERT_ISAM_OK();
  std::vector<std::string> events;
  dos::fault::SetWriteObserver([&](const std::string& path, uint32_t, uint32_t) {
    events.push_back("write " + fs::path(path).filename().string());
  });
  dos::fault::SetCommitObserver([&](const std::string& path) {
    events.push_back("commit " + fs::path(path).filename().string());
  });
  // The page's before-image goes into the journal (a write of J.DIA that
  // is not committed yet).
  JournalPage(b);
  ASSERT_ISAM_OK();
  ASSERT_TRUE(b->journaled);
  // Drops the events of the first write and of the journaling, leaving only what the next
  // WritePage causes.
  events.clear();
  PageBuffer* other = nullptr;
  for (PageBuffer& x : GetEngine().pool.buffers)
    if (&x != b) other = &x;
  // Marked by hand as a second journaled page. One commit covers the whole journal file, so it
  // settles the flag of this buffer as well.
  other->journaled = true;
  MarkPageDirty(b);
  WritePage(b);
  ASSERT_ISAM_OK();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "commit J.DIA");
  EXPECT_EQ(events[1], "write J.IX");
  EXPECT_FALSE(b->journaled);
  EXPECT_FALSE(other->journaled);  // every buffer's flag is cleared
  // A failed commit writes nothing and leaves the page dirty.
  JournalPage(b);
  ASSERT_ISAM_OK();
  MarkPageDirty(b);
  events.clear();
  dos::fault::FailNth(dos::fault::Kind::kCommit, 1, dos::kDriveNotReady);
  WritePage(b);
  EXPECT_ISAM_CODE(code::kDriveNotReady);
  EXPECT_TRUE(b->dirty);
  // If the page were written after the failed commit, the disk would hold a change whose
  // before-image might be lost.
  for (const std::string& e : events) EXPECT_NE(e, "write J.IX");
  dos::fault::SetWriteObserver(nullptr);
  dos::fault::SetCommitObserver(nullptr);
  ResetStatus();
}

// Once a set is open, its page and chain operations allocate nothing: the
// pool, the IsamFile and the read and write buffers all exist already.
TEST_F(PagesTest, OperationsOnAnOpenSetAllocateNothing) {
  if (!ISAM_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in this build";
  IsamFile* f = CreateAndOpen("X", 40, {2, 30});
  IsamFile* j = CreateAndOpen("J", 40, {4}, true);
  // Taken after both sets are open, since opening may allocate.
  const uint64_t before = gAllocations.load();
  for (int round = 0; round < 3; ++round) {
    // Twelve new pages over two keys exceed the eight buffers, so the loop also runs the path that
    // writes a dirty page to free its buffer.
    for (int i = 0; i < 12; ++i) {
      int32_t p = 0;
      PageBuffer* b = NewPage(f, 1 + i % 2, p);
      ASSERT_NE(b, nullptr);
      FillPage(b->image, 1 + i, i % 2 ? 30 : 2, p);
      MarkPageDirty(b);
    }
    for (int i = 1; i <= 6; ++i) {
      ASSERT_NE(FetchPage(f, i, 1), nullptr);
      ASSERT_NE(FetchPage(f, i, 2), nullptr);
    }
    BeginUpdate(f);
    int32_t r = AllocatePage(f, 0);
    FreePage(f, 0, r);
    // The record just freed is the head of the chain, so the same number comes back.
    ASSERT_EQ(AllocatePage(f, 0), r);
    int32_t p = 0;
    PageBuffer* b = NewPage(j, 1, p);
    ASSERT_NE(b, nullptr);
    MarkPageDirty(b);
    FlushFile(j, false);
    // The last round also gives up the buffers, which puts that path under the count too.
    FlushFile(f, round == 2);
    ReadKeyHeader(f, 2);
    WriteKeyHeader(f, 0, 1);
    CommitFile(f->index, false);
    ASSERT_ISAM_OK();
  }
  // Exact equality: a single allocation in any of the three rounds fails the test.
  EXPECT_EQ(gAllocations.load(), before);
}

}  // namespace
}  // namespace isam::testing
