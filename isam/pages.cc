// The index file, free chains and the page pool (format in isam/pages.h).
//
// Pool ring invariants:
//   - the buffers form one ring; `head` is the least recently used buffer and
//     the next to be reused; head->next is the most recently used, and going
//     forwards from there goes from more to less recently used, ending at the
//     head;
//   - touching a buffer moves it just after the head; touching the head
//     itself makes the buffer before it the new head;
//   - a page of a file is in at most one buffer; a free buffer has no owner;
//   - after a release (ReleasePage, FlushFilePages with drop) the free
//     buffers are the least recently used, the owned ones keep their order.
//
// Damage is a status, never a crash: a page number outside 1..high-water, an
// entry count above 62, a key length byte above the index's key length, a
// header with a negative high-water or count, or a place beyond the 32-bit
// file offsets is 10190; a free chain that leaves 1..high-water is 10170.
// The page read and write buffers are fixed arrays: nothing here allocates
// after the pool is made.
#include "isam/pages.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dos/bytes.h"
#include "isam/file_layer.h"
#include "isam/journal.h"
#include "isam/status.h"

namespace isam {

namespace {

constexpr uint32_t kMaxSlot = PageSizeFor(kMaxKeyLength);  // 2424
constexpr uint32_t kIndexHeaderSize = 26;
constexpr uint32_t kDataHeaderSize = 21;
constexpr uint32_t kUpdateFlagOffset = 20;

// The memory the engine assumes free for a pool that is sized by memory (a
// figure below 0x40000000): buffers are made until what is left would drop
// below the reserve.
constexpr int64_t kPoolMemory = 1 << 20;
constexpr int64_t kBufferCost = ((2436 + 7) / 8) * 8 + ((25 + 7) / 8) * 8;
constexpr int32_t kMinimalFigure = 0x40000000;

uint8_t gSlot[kMaxSlot];    // a page read as a whole slot
uint8_t gStored[kMaxSlot];  // a page in stored form for writing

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

// File offset of number q of key k (index page or data record); false (and
// 10190) when it lies beyond 32-bit offsets.
bool PlaceOf(const IsamFile* f, int key, int32_t q, uint32_t& offset) {
  uint64_t at;
  if (key == 0)
    at = static_cast<uint64_t>(q) * static_cast<uint64_t>(f->keys[0].pageSize);
  else
    at = static_cast<uint64_t>(q) * f->rowSize + f->keys[key].slotOffset;
  if (q < 0 || at > UINT32_MAX) {
    RecordFailure(code::kDamagedPage);
    return false;
  }
  offset = static_cast<uint32_t>(at);
  return true;
}

FileRef& FileOfKey(IsamFile* f, int key) {
  return key == 0 ? f->data : f->index;
}

bool ValidKey(const IsamFile* f, int key, int lowest) {
  if (f == nullptr || key < lowest || key > f->keyCount) {
    RecordFailure(code::kDamagedPage);
    return false;
  }
  return true;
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

// Takes the head buffer for reuse: written first if dirty. nullptr when
// that write failed (the buffer keeps its page).
PageBuffer* ClaimHead() {
  PageBuffer* b = Pool().head;
  if (b->dirty) {
    WritePage(b);
    if (!Status().ok) return nullptr;
  }
  MakeFree(b);
  return b;
}

}  // namespace

// ---- Pool ----------------------------------------------------------------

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

// ---- Stored form ---------------------------------------------------------

uint32_t StoredPageSize(const PageImage& image, int keyLength) {
  uint32_t c = std::min<uint32_t>(image.count, kMaxEntries);
  return c * EntrySizeFor(keyLength) + 6u;
}

void EncodePage(const PageImage& image, int keyLength, uint8_t* out) {
  uint32_t c = std::min<uint32_t>(image.count, kMaxEntries);
  uint32_t entrySize = EntrySizeFor(keyLength);
  dos::PutU16(out, static_cast<uint16_t>(c));
  dos::PutI32(out + 2, image.leftChild);
  for (uint32_t i = 0; i < c; ++i) {
    uint8_t* p = out + 6 + i * entrySize;
    const PageEntry& e = image.entries[i];
    dos::PutI32(p, e.ref);
    dos::PutI32(p + 4, e.child);
    p[8] = e.key.length;
    std::memcpy(p + 9, e.key.bytes.data(), static_cast<size_t>(keyLength));
  }
}

bool DecodePage(const uint8_t* in, uint32_t size, int keyLength, PageImage& image) {
  if (keyLength < 1 || keyLength > kMaxKeyLength || size < 6) {
    RecordFailure(code::kDamagedPage);
    return false;
  }
  uint32_t c = dos::GetU16(in);
  uint32_t entrySize = EntrySizeFor(keyLength);
  if (c > static_cast<uint32_t>(kMaxEntries) || 6u + c * entrySize > size) {
    RecordFailure(code::kDamagedPage);
    return false;
  }
  for (uint32_t i = 0; i < c; ++i) {
    const uint8_t* p = in + 6 + i * entrySize;
    if (p[8] > keyLength) {
      RecordFailure(code::kDamagedPage);
      return false;
    }
  }
  image.count = static_cast<uint16_t>(c);
  image.leftChild = dos::GetI32(in + 2);
  for (uint32_t i = 0; i < c; ++i) {
    const uint8_t* p = in + 6 + i * entrySize;
    PageEntry& e = image.entries[i];
    e.ref = dos::GetI32(p);
    e.child = dos::GetI32(p + 4);
    e.key.length = p[8];
    std::memcpy(e.key.bytes.data(), p + 9, static_cast<size_t>(keyLength));
    std::memset(e.key.bytes.data() + keyLength, 0, static_cast<size_t>(kMaxKeyLength - keyLength));
  }
  return true;
}

// ---- Pages ---------------------------------------------------------------

PageBuffer* FetchPage(IsamFile* f, int32_t page, int key) {
  if (Pool().head == nullptr) {
    RecordFailure(code::kNotStarted);
    return nullptr;
  }
  if (!ValidKey(f, key, 1)) return nullptr;
  const KeyState& s = f->keys[key];
  if (page < 1 || page > s.highWater) {
    RecordFailure(code::kDamagedPage);
    return nullptr;
  }
  if (PageBuffer* b = FindBuffer(f, page, key)) {
    Touch(b);
    return b;
  }
  uint32_t offset = 0;
  if (!PlaceOf(f, key, page, offset)) return nullptr;
  PageBuffer* b = ClaimHead();
  if (b == nullptr) return nullptr;
  const uint32_t slot = static_cast<uint32_t>(s.pageSize);
  ReadAt(f->index, offset, gSlot, slot);
  if (!Status().ok || !DecodePage(gSlot, slot, s.keyLength, b->image)) return nullptr;
  b->owner = f;
  b->page = page;
  b->key = static_cast<uint16_t>(key);
  Touch(b);
  return b;
}

PageBuffer* NewPage(IsamFile* f, int key, int32_t& page) {
  if (Pool().head == nullptr) {
    RecordFailure(code::kNotStarted);
    return nullptr;
  }
  if (!ValidKey(f, key, 1)) return nullptr;
  PageBuffer* b = ClaimHead();
  if (b == nullptr) return nullptr;
  int32_t p = AllocatePage(f, key);
  if (p == 0) return nullptr;
  // A number from the free chain may still sit in another buffer (a page
  // freed without ReleasePage): that copy is stale and must never be written.
  if (PageBuffer* old = FindBuffer(f, p, key)) MakeFree(old);
  b->owner = f;
  b->page = p;
  b->key = static_cast<uint16_t>(key);
  b->dirty = false;
  b->journaled = false;
  b->image.count = 0;
  b->image.leftChild = 0;
  Touch(b);
  page = p;
  return b;
}

void MarkPageDirty(PageBuffer* b) {
  b->dirty = true;
  ++GetEngine().pagesMarked;
}

void WritePage(PageBuffer* b) {
  IsamFile* f = b->owner;
  if (f == nullptr) return;
  if (f->journaled && CommitsApply(f)) {
    // Write-ahead: a page's before-image reaches the disk before the page.
    if (b->journaled) {
      CommitJournal(f);
      if (!Status().ok) return;
      ClearJournaledFlags();
    }
    // Pages whose before-image is in the journal without the buffer flag
    // (a new page taken from the free chain: its link is in the header
    // record) follow the same rule.
    CommitJournalIfPending(f);
    if (!Status().ok) return;
  }
  const int key = b->key;
  const int keyLength = f->keys[key].keyLength;
  uint32_t offset = 0;
  if (!PlaceOf(f, key, b->page, offset)) return;
  uint32_t size = StoredPageSize(b->image, keyLength);
  EncodePage(b->image, keyLength, gStored);
  WriteAt(f->index, offset, gStored, size);
  if (Status().ok) b->dirty = false;
}

void ReleasePage(PageBuffer* b) {
  if (b->owner != nullptr) FreePage(b->owner, b->key, b->page);
  MakeFree(b);
  ReorderFreeFirst();
}

// ---- Free chains ---------------------------------------------------------

int32_t AllocatePage(IsamFile* f, int key) {
  if (!ValidKey(f, key, 0)) return 0;
  KeyState& s = f->keys[key];
  bool fromChain = s.freeHead != -1 && MayTakeFromFreeChain(f, key);
  if (!fromChain) {
    if (s.highWater < 0 || s.highWater == INT32_MAX) {
      RecordFailure(code::kDamagedPage);
      return 0;
    }
    int32_t number = s.highWater + 1;
    if (key >= 1 && static_cast<uint32_t>(number) > f->rowCount) {
      uint64_t at = (static_cast<uint64_t>(f->rowCount) + 1) * f->rowSize;
      if (at + f->rowSize > UINT32_MAX) {
        RecordFailure(code::kDamagedPage);
        return 0;
      }
      // A row of zeros beyond every row in use, whole or cut short, is no
      // change of the set.
      const bool written = GetEngine().setWritten;
      WriteZerosAt(f->index, static_cast<uint32_t>(at), f->rowSize);
      GetEngine().setWritten = written;
      if (!Status().ok) return 0;
      f->rowCount += 1;
    }
    s.highWater = number;
    s.fromFreeChain = false;
    s.headerDirty = true;
    return number;
  }
  const int32_t number = s.freeHead;
  if (number < 1 || number > s.highWater || s.freeCount < 1) {
    RecordFailure(code::kFreeChainDamaged);
    return 0;
  }
  uint32_t offset = 0;
  if (!PlaceOf(f, key, number, offset)) return 0;
  uint8_t link[4];
  ReadAt(FileOfKey(f, key), offset, link, 4);
  if (!Status().ok) return 0;
  int32_t next = dos::GetI32(link);
  if (next == 0 || next > s.highWater || next < -1) {
    RecordFailure(code::kFreeChainDamaged);
    return 0;
  }
  s.freeHead = next;
  s.freeCount -= 1;
  s.fromFreeChain = true;
  s.headerDirty = true;
  NoteFreeChainTake(key);
  return number;
}

void FreePage(IsamFile* f, int key, int32_t number) {
  if (!ValidKey(f, key, 0)) return;
  KeyState& s = f->keys[key];
  if (number < 1 || number > s.highWater) {
    RecordFailure(code::kFreeChainDamaged);
    return;
  }
  uint32_t offset = 0;
  if (!PlaceOf(f, key, number, offset)) return;
  // The link goes over the page's first bytes: a journaled page's
  // before-image must be on disk first, and no buffer may write the old
  // page back over the link.
  CommitJournalIfPending(f);
  if (!Status().ok) return;
  if (key >= 1) {
    if (PageBuffer* b = FindBuffer(f, number, key)) MakeFree(b);
  }
  uint8_t link[4];
  dos::PutI32(link, s.freeHead);
  WriteAt(FileOfKey(f, key), offset, link, 4);
  if (!Status().ok) return;
  s.freeHead = number;
  s.freeCount += 1;
  s.headerDirty = true;
}

// ---- Flushing and dropping -----------------------------------------------

void FlushFilePages(IsamFile* f, bool drop) {
  PagePool& pool = Pool();
  if (pool.head == nullptr) return;
  size_t n = pool.buffers.size();
  PageBuffer* b = pool.head;
  for (size_t i = 0; i < n; ++i, b = b->prev) {
    if (b->owner != f) continue;
    if (b->dirty) {
      WritePage(b);
      if (!Status().ok) break;
    }
    if (drop) MakeFree(b);
  }
  if (drop) ReorderFreeFirst();
}

void FlushFile(IsamFile* f, bool drop) {
  FlushFilePages(f, drop);
  for (int k = 1; k <= f->keyCount && Status().ok; ++k) {
    KeyState& s = f->keys[k];
    if (!s.headerDirty) continue;
    WriteKeyHeader(f, k, 0);
    if (!Status().ok) break;
    s.headerDirty = false;
    s.headerWritten = true;
  }
}

void DropFilePages(IsamFile* f) {
  for (PageBuffer& b : Pool().buffers)
    if (b.owner == f) MakeFree(&b);
}

void DropKeyPages(IsamFile* f, int key) {
  for (PageBuffer& b : Pool().buffers)
    if (b.owner == f && b.key == key) MakeFree(&b);
}

// ---- Headers -------------------------------------------------------------

void ReadKeyHeader(IsamFile* f, int key, uint8_t* updateFlag) {
  if (!ValidKey(f, key, 0)) return;
  const bool open = f->signature1 == kSignature1 && f->signature2 == kSignature2;
  KeyState& s = f->keys[key];
  if (key == 0) {
    uint8_t h[kDataHeaderSize];
    ReadAt(f->data, 0, h, kDataHeaderSize);
    if (!Status().ok) return;
    const uint8_t keys = h[16];
    const int32_t recordLength = dos::GetI32(h + 12);
    if (keys > kMaxKeys) {
      RecordFailure(code::kHeaderTooManyKeys);
      return;
    }
    if (recordLength < 21 || dos::GetI32(h + 8) < 0 || dos::GetI32(h + 4) < 0 ||
        (open && (keys != f->keyCount || recordLength != s.pageSize))) {
      RecordFailure(code::kDamagedPage);
      return;
    }
    s.freeHead = dos::GetI32(h);
    s.freeCount = dos::GetI32(h + 4);
    s.highWater = dos::GetI32(h + 8);
    s.pageSize = recordLength;
    f->keyCount = keys;
    if (updateFlag != nullptr) *updateFlag = h[kUpdateFlagOffset];
    return;
  }
  uint8_t h[kIndexHeaderSize];
  ReadAt(f->index, s.slotOffset, h, kIndexHeaderSize);
  if (!Status().ok) return;
  const int32_t pageSize = dos::GetI32(h + 12);
  if (dos::GetI32(h + 8) < 0 || dos::GetI32(h + 4) < 0 || dos::GetI32(h + 22) < 0 ||
      (s.keyLength != 0 && pageSize != static_cast<int32_t>(PageSizeFor(s.keyLength)))) {
    RecordFailure(code::kDamagedPage);
    return;
  }
  s.freeHead = dos::GetI32(h);
  s.freeCount = dos::GetI32(h + 4);
  s.highWater = dos::GetI32(h + 8);
  s.pageSize = pageSize;
  s.root = dos::GetI32(h + 16);
  s.duplicates = h[20] != 0;
  s.entryCount = dos::GetI32(h + 22);
}

void WriteKeyHeader(IsamFile* f, int key, uint8_t updateFlag) {
  if (!ValidKey(f, key, 0)) return;
  const KeyState& s = f->keys[key];
  if (key == 0) {
    uint8_t h[kDataHeaderSize] = {};
    dos::PutI32(h, s.freeHead);
    dos::PutI32(h + 4, s.freeCount);
    dos::PutI32(h + 8, s.highWater);
    dos::PutI32(h + 12, s.pageSize);
    dos::PutU32(h + 16, f->keyCount);
    h[kUpdateFlagOffset] = updateFlag;
    WriteAt(f->data, 0, h, kDataHeaderSize);
    return;
  }
  uint8_t h[kIndexHeaderSize] = {};
  dos::PutI32(h, s.freeHead);
  dos::PutI32(h + 4, s.freeCount);
  dos::PutI32(h + 8, s.highWater);
  dos::PutI32(h + 12, s.pageSize);
  dos::PutI32(h + 16, s.root);
  h[20] = s.duplicates ? 1 : 0;
  h[21] = 0;
  dos::PutI32(h + 22, s.entryCount);
  WriteAt(f->index, s.slotOffset, h, kIndexHeaderSize);
}

void BeginUpdate(IsamFile* f) {
  Engine& e = GetEngine();
  e.updateBegun = true;
  if (f->modified) return;
  f->modified = true;
  if (!f->journaled) {
    // The flag itself changes nothing of the set's contents.
    const bool written = e.setWritten;
    const uint8_t one = 1;
    WriteAt(f->data, kUpdateFlagOffset, &one, 1);
    e.setWritten = written;
  }
}

}  // namespace isam
