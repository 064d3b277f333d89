// Pages of the index file in the pool's buffers, and the free chains
// (format in isam/pages.h; the pool in isam/pool.h).
//
// Damage is a status, never a crash: a page number outside 1..high-water or a
// place beyond the 32-bit file offsets is 10190 (as are the page and header
// contents that isam/page_codec.h and isam/headers.h refuse); a free chain
// that leaves 1..high-water is 10170. The page read and write buffers are
// fixed arrays: nothing here allocates after the pool is made.
#include "isam/pages.h"

#include <cstdint>

#include "dos/bytes.h"
#include "isam/file_layer.h"
#include "isam/headers.h"
#include "isam/journal.h"
#include "isam/page_codec.h"
#include "isam/pool.h"
#include "isam/status.h"

namespace isam {

namespace {

constexpr uint32_t kMaxSlot = PageSizeFor(kMaxKeyLength);  // 2424

uint8_t gSlot[kMaxSlot];    // a page read as a whole slot
uint8_t gStored[kMaxSlot];  // a page in stored form for writing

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
  AssignBuffer(b, f, page, key);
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
  AssignBuffer(b, f, p, key);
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
  if (s.freeHead == -1) {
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
  ApplyDeferredWrites(f, key >= 1, offset, link, 4);
  int32_t next = dos::GetI32(link);
  if (next == 0 || next > s.highWater || next < -1) {
    RecordFailure(code::kFreeChainDamaged);
    return 0;
  }
  // A journaled set's journal learns of the take first (it may owe the
  // number a chain repair); nothing is taken when it cannot.
  if (!NoteChainTake(f, key, number, next, offset)) return 0;
  s.freeHead = next;
  s.freeCount -= 1;
  s.fromFreeChain = true;
  s.headerDirty = true;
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
  // before-image must be on disk first (inside a journal group the link
  // waits for the group's commit point instead), and no buffer may write
  // the old page back over the link.
  const bool inGroup = JournalGroupOpen(f);
  if (!inGroup) CommitJournalIfPending(f);
  if (!Status().ok) return;
  if (key >= 1) {
    if (PageBuffer* b = FindBuffer(f, number, key)) MakeFree(b);
  }
  uint8_t link[4];
  dos::PutI32(link, s.freeHead);
  if (!DeferWrite(f, key >= 1, offset, link, 4) && Status().ok)
    WriteAt(FileOfKey(f, key), offset, link, 4);
  if (!Status().ok) return;
  s.freeHead = number;
  s.freeCount += 1;
  s.headerDirty = true;
  NoteChainFree(f, key);
}

// ---- Flushing ------------------------------------------------------------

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

}  // namespace isam
