// The page pool (isam/pool.h): its buffers, made once at engine start, and
// their ring.
#include "isam/pool.h"

#include <algorithm>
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

void MakeFree(PageBuffer* b) {
  b->owner = nullptr;
  b->dirty = false;
  b->journaled = false;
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

// The buffer holding page p of key k of F, if any.
PageBuffer* FindBuffer(const IsamFile* f, int32_t page, int key) {
  PagePool& pool = Pool();
  size_t n = pool.buffers.size();
  PageBuffer* b = pool.head->next;
  for (size_t i = 0; i < n; ++i, b = b->next)
    if (b->owner == f && b->page == page && b->key == key) return b;
  return nullptr;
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
  try {
    pool.buffers.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    pool.buffers.clear();
    pool.buffers.shrink_to_fit();
    Fail(code::kTooFewBuffers);
    return 0;
  }
  for (PageBuffer& b : pool.buffers) {
    b = PageBuffer{};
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
  pool.buffers.clear();
  pool.buffers.shrink_to_fit();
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
