// The page pool (isam/pool.h): its buffers, made once at engine start, their
// ring and their index.
#include "isam/pool.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <new>

#include "isam/status.h"

namespace isam {

namespace {

// The memory the engine assumes free for a pool that is sized by memory (a
// figure below 0x40000000): buffers are made until what is left would drop
// below the reserve.
constexpr int64_t kPoolMemory = 1 << 20;
constexpr int64_t kBufferCost = ((2436 + 7) / 8) * 8 + ((25 + 7) / 8) * 8;
constexpr int32_t kMinimalFigure = 0x40000000;

}  // namespace

PagePool& Pool() {
  return GetEngine().pool;
}

// ---- The index -------------------------------------------------------------

namespace {

// The home slot of page p of key k of F.
uint32_t HomeSlot(const PagePool& pool, const IsamFile* f, int32_t page, int key) {
  uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(f));
  x ^= ((static_cast<uint64_t>(static_cast<uint32_t>(page)) << 8) | static_cast<uint8_t>(key)) *
       0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<uint32_t>(x) & pool.slotMask;
}

uint32_t HomeSlotOf(const PagePool& pool, const PageBuffer* b) {
  return HomeSlot(pool, b->owner, b->page, b->key);
}

uint32_t NumberOf(const PagePool& pool, const PageBuffer* b) {
  return static_cast<uint32_t>(b - pool.buffers.data());
}

void EnterInIndex(PagePool& pool, const PageBuffer* b) {
  uint32_t s = HomeSlotOf(pool, b);
  while (pool.slots[s] != 0) s = (s + 1) & pool.slotMask;
  pool.slots[s] = NumberOf(pool, b) + 1;
}

// Takes B out of the index and moves the entries behind it back, so every
// entry stays reachable from its home slot without a gap (no tombstones).
void TakeOutOfIndex(PagePool& pool, const PageBuffer* b) {
  const uint32_t mask = pool.slotMask;
  const uint32_t number = NumberOf(pool, b) + 1;
  uint32_t gap = HomeSlotOf(pool, b);
  while (pool.slots[gap] != number) {
    if (pool.slots[gap] == 0) return;  // not in the index
    gap = (gap + 1) & mask;
  }
  for (uint32_t s = (gap + 1) & mask; pool.slots[s] != 0; s = (s + 1) & mask) {
    const uint32_t home = HomeSlotOf(pool, &pool.buffers[pool.slots[s] - 1]);
    // The entry at s may fill the gap unless its home lies cyclically in
    // (gap, s]: then the gap is before its home and must stay.
    if (((s - home) & mask) >= ((s - gap) & mask)) {
      pool.slots[gap] = pool.slots[s];
      gap = s;
    }
  }
  pool.slots[gap] = 0;
}

}  // namespace

PageBuffer* FindBuffer(const IsamFile* f, int32_t page, int key) {
  PagePool& pool = Pool();
  if (pool.slots.empty()) return nullptr;
  for (uint32_t s = HomeSlot(pool, f, page, key); pool.slots[s] != 0; s = (s + 1) & pool.slotMask) {
    PageBuffer* b = &pool.buffers[pool.slots[s] - 1];
    if (b->owner == f && b->page == page && b->key == key) return b;
  }
  return nullptr;
}

void AssignBuffer(PageBuffer* b, IsamFile* f, int32_t page, int key) {
  assert(b->owner == nullptr && FindBuffer(f, page, key) == nullptr);
  b->owner = f;
  b->page = page;
  b->key = static_cast<uint16_t>(key);
  b->dirty = false;
  b->journaled = false;
  EnterInIndex(Pool(), b);
}

void MakeFree(PageBuffer* b) {
  if (b->owner != nullptr) TakeOutOfIndex(Pool(), b);
  b->owner = nullptr;
  b->page = 0;
  b->key = 0;
  b->dirty = false;
  b->journaled = false;
}

// ---- The ring --------------------------------------------------------------

void Touch(PageBuffer* b) {
  PagePool& pool = Pool();
  if (b == pool.head) {
    pool.head = b->prev;
    return;
  }
  b->prev->next = b->next;
  b->next->prev = b->prev;
  b->next = pool.head->next;
  b->prev = pool.head;
  pool.head->next->prev = b;
  pool.head->next = b;
}

// Walks the ring backwards from the head, once around, touching each owned
// buffer: free buffers end up least recently used.
void ReorderFreeFirst() {
  PagePool& pool = Pool();
  if (pool.head == nullptr) return;
  size_t n = pool.buffers.size();
  PageBuffer* b = pool.head;
  for (size_t i = 0; i < n; ++i) {
    PageBuffer* before = b->prev;
    if (b->owner != nullptr) Touch(b);
    b = before;
  }
}

// ---- Making and freeing the pool --------------------------------------------

int32_t MemoryFigureFor(int32_t buffers) {
  return static_cast<int32_t>(kPoolMemory - static_cast<int64_t>(buffers) * kBufferCost);
}

int32_t CreatePagePool(int32_t memory) {
  PagePool& pool = Pool();
  DestroyPagePool();
  const bool minimal = memory >= kMinimalFigure;
  int64_t reserve = minimal ? static_cast<int64_t>(memory) - kMinimalFigure : memory;
  if (reserve < 0) reserve = 0;
  const int64_t limit = minimal ? kMinBuffers : 65535;
  int64_t fit = (kPoolMemory - reserve) / kBufferCost;
  int64_t count = std::clamp<int64_t>(fit, 0, limit);
  if (count < kMinBuffers) {
    Fail(code::kTooFewBuffers);
    return 0;
  }
  const size_t n = static_cast<size_t>(count);
  uint32_t slotCount = 1;
  while (slotCount < 2 * n) slotCount <<= 1;
  // The images are one calloc'ed block: zero, as a new buffer's image is.
  // A block of more than a few dozen images is mapped by the system as
  // fresh zero pages, so start-up touches none of them and a run pays only
  // for the images it uses. The descriptors and the index are small and are
  // written here.
  pool.images.reset(static_cast<PageImage*>(std::calloc(n, sizeof(PageImage))));
  try {
    if (pool.images == nullptr) throw std::bad_alloc();
    pool.slots.assign(slotCount, 0);
    pool.buffers.reserve(n);
    for (size_t i = 0; i < n; ++i) pool.buffers.emplace_back(pool.images[i]);
  } catch (const std::bad_alloc&) {
    DestroyPagePool();
    Fail(code::kTooFewBuffers);
    return 0;
  }
  pool.slotMask = slotCount - 1;
  for (PageBuffer& b : pool.buffers) {
    if (pool.head == nullptr) {
      pool.head = &b;
      b.next = &b;
      b.prev = &b;
    } else {  // just before the head
      b.next = pool.head;
      b.prev = pool.head->prev;
      pool.head->prev->next = &b;
      pool.head->prev = &b;
    }
  }
  return static_cast<int32_t>(count);
}

void DestroyPagePool() {
  PagePool& pool = Pool();
  // The descriptors refer to the images: they go first.
  pool.buffers.clear();
  pool.buffers.shrink_to_fit();
  pool.images.reset();
  pool.slots.clear();
  pool.slots.shrink_to_fit();
  pool.slotMask = 0;
  pool.head = nullptr;
}

void DropFilePages(IsamFile* f) {
  for (PageBuffer& b : Pool().buffers)
    if (b.owner == f) MakeFree(&b);
}

void DropKeyPages(IsamFile* f, int key) {
  for (PageBuffer& b : Pool().buffers)
    if (b.owner == f && b.key == key) MakeFree(&b);
}

void ClearJournaledFlags() {
  for (PageBuffer& b : GetEngine().pool.buffers) b.journaled = false;
}

}  // namespace isam
