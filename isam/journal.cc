// The update journal of a journaled file set: appending before-images to the
// DIA file, committing and clearing it, and replaying it (RollBack).
//
// DIA file as a journal (all integers little-endian):
//   0  1  placeholder byte (written 0, not interpreted)
//   1  .. records, up to the end marker (word 2000) or the end of the file
//
// PageImageRecord, c = entry count (1..62), L = key length of the index:
//   0             2  c
//   2             2  key number (1..n)
//   4             2  high half of the leftmost child (not used on replay)
//   6             c * (L + 9)  entries in stored form
//   6 + c(L+9)    4  page number
//   10 + c(L+9)   4  leftmost child
// HeaderImageRecord (34 bytes):
//   0  2  1000
//   2  2  key number (0 = data file)
//   4  26 header image (IndexHeader, or the 21-byte data-file header + 5 zero bytes)
//   30 4  chain repair X: -2, or the free head after the first page taken from the chain
//
// Invariants kept here:
// J1 A before-image is appended before its page or header is first changed in
//    an operation, and at most once per operation (the JournaledSet), so a
//    replay in record order restores exactly the state before the operation.
// J2 Write-ahead: nothing of the index or data file that a journal record
//    describes is overwritten on disk before that record is committed
//    (WritePage and FreePage call CommitJournalIfPending first).
// J3 An operation takes at most one page per key from a free chain
//    (MayTakeFromFreeChain): the header record's X repairs that page's link,
//    and no other chain page is touched, so the chain is whole after a replay.
// J4 RollBack reads and checks the whole journal before it writes anything;
//    a damaged journal (kind, key number, count, page number or header values
//    outside what the set allows) is 10180 and the journal stays in place.
//    A replay only writes before-images, so running it again (after a failure
//    half-way, or twice) gives the same files.
// J5 ClearJournal always cuts the file back to the placeholder byte, even when
//    the operation failed without a code (a rejected duplicate key): a stale
//    tail behind a shorter later journal would otherwise be replayed.
// J6 After a roll-back that failed, the journal it could not finish stays the
//    journal: the next update of the set appends nothing behind it, fails at
//    its first record, and its own roll-back retries the old journal.
#include "isam/journal.h"

#include <array>
#include <cstring>

#include "dos/bytes.h"
#include "isam/files.h"
#include "isam/pages.h"

namespace isam {
namespace {

constexpr uint32_t kPlaceholderSize = 1;
constexpr uint32_t kHeaderRecordSize = 34;
constexpr uint32_t kPageRecordExtra = 14;  // count, key, high half, page number, leftmost child
constexpr uint32_t kMaxPageRecord = kMaxEntries * EntrySizeFor(kMaxKeyLength) + kPageRecordExtra;
constexpr int32_t kHeaderMarker = -2;  // the header's entry in the JournaledSet
constexpr int kSetCapacity = 64;       // at most two pages per level plus the header
constexpr uint8_t kAnyKey = 0xFF;      // a page noted new: whatever index the operation changes

// Header image field offsets (IndexHeader; key 0: data-file header).
constexpr int kFreeHeadAt = 0;
constexpr int kFreeCountAt = 4;
constexpr int kHighWaterAt = 8;
constexpr int kPageSizeAt = 12;
constexpr int kRootAt = 16;        // key 0: the key count (32-bit)
constexpr int kDuplicatesAt = 20;  // key 0: the update flag
constexpr int kEntryCountAt = 22;

// The JournaledSet of the running operation. One operation runs at a time in
// a program, so one record serves every file set; the per-set marks live in
// the IsamFile (journalPending, journalUncleared, journalUnrecovered).
struct JournalBook {
  std::array<int32_t, kSetCapacity> pages{};
  std::array<uint8_t, kSetCapacity> keys{};
  int count = 0;
  std::array<bool, kMaxKeys + 1> chainTaken{};
};

JournalBook& Book() {
  static JournalBook book;
  return book;
}

// Replaces whatever the status holds with a failure of `c`.
void SetFailure(uint16_t c) {
  Status().ok = false;
  Status().code = c;
}

// Commits apply unless the set is shared on a network (there the lock
// protocol covers the ordering).
bool CommitsApply(const IsamFile* f) {
  return f->lock == nullptr || GetEngine().singleUser;
}

uint32_t DiaPosition(IsamFile* f) {
  uint32_t pos = kPlaceholderSize;
  if (dos::FilePosition(f->dia.handle, pos) != dos::kOk) pos = kPlaceholderSize;
  return pos;
}

// Cuts the journal back to its placeholder byte and leaves the position at 1.
bool CutJournal(IsamFile* f) {
  TruncateAt(f->dia, kPlaceholderSize);
  return Status().ok;
}

// Appends `length` bytes at the journal's end (the DIA file's position).
void Append(IsamFile* f, const uint8_t* bytes, uint32_t length) {
  if (f->journalUnrecovered) {
    // The journal of an update whose roll-back failed is still needed: no new
    // record goes behind it. The refusal makes the caller roll back again.
    SetFailure(code::kRollBackFailed);
    return;
  }
  if (f->journalUncleared) {
    // The last clear failed: cut the old records off before writing new ones.
    if (!CutJournal(f)) return;
    f->journalUncleared = false;
  }
  WriteAt(f->dia, DiaPosition(f), bytes, length);
  if (Status().ok) f->journalPending = true;
}

bool InSet(int32_t page, int key) {
  const JournalBook& book = Book();
  for (int i = 0; i < book.count; ++i) {
    if (book.pages[i] == page && (book.keys[i] == key || book.keys[i] == kAnyKey)) return true;
  }
  return false;
}

bool AddToSet(int32_t page, uint8_t key) {
  JournalBook& book = Book();
  if (book.count == kSetCapacity) {
    // More pages than any operation on a tree of at most 8 levels touches.
    SetFailure(code::kDamagedPage);
    return false;
  }
  book.pages[book.count] = page;
  book.keys[book.count] = key;
  ++book.count;
  return true;
}

// ---- Roll-back -----------------------------------------------------------

enum class Ending { kMarker, kEndOfFile, kFailed };

struct HeaderRecord {
  int key = 0;
  HeaderImage image{};
  int32_t chainRepair = kNoChainRepair;
};

struct PageRecord {
  int key = 0;
  int32_t page = 0;
  PageImage image;
};

// Reads exactly `length` bytes at `offset` of the DIA file. False at the end
// of the file (a record cut short counts as the end: it was never committed
// whole, so nothing it describes was overwritten) or on a read failure.
bool ReadJournal(IsamFile* f, uint32_t offset, uint8_t* out, uint32_t length, bool& atEnd) {
  atEnd = false;
  ReadAt(f->dia, offset, out, length);
  if (Status().ok) return true;
  if (Status().code == code::kShortRead) atEnd = true;
  return false;
}

bool CheckHeaderImage(const IsamFile* f, const HeaderRecord& h) {
  const uint8_t* img = h.image.data();
  int32_t freeHead = dos::GetI32(img + kFreeHeadAt);
  int32_t freeCount = dos::GetI32(img + kFreeCountAt);
  int32_t highWater = dos::GetI32(img + kHighWaterAt);
  int32_t pageSize = dos::GetI32(img + kPageSizeAt);
  const KeyState& s = f->keys[h.key];
  if (pageSize != s.pageSize || freeCount < 0 || highWater < 0) return false;
  if (freeHead != -1 && (freeHead < 1 || freeHead > highWater)) return false;
  if (h.key == 0) {
    if (img[kRootAt] != f->keyCount) return false;
  } else {
    int32_t root = dos::GetI32(img + kRootAt);
    int32_t entries = dos::GetI32(img + kEntryCountAt);
    if (static_cast<uint32_t>(highWater) > f->rowCount) return false;
    if (root < 0 || root > highWater || entries < 0 || img[kDuplicatesAt] > 1) return false;
  }
  if (h.chainRepair != kNoChainRepair) {
    // X is the link the first taken page had: -1 or a page of the chain.
    if (freeHead == -1) return false;
    if (h.chainRepair != -1 && (h.chainRepair < 1 || h.chainRepair > highWater)) return false;
  }
  return true;
}

// Reads and checks the record at `offset` whose kind word is `kind`. On
// success `next` is the offset after it.
bool ReadHeaderRecord(IsamFile* f, uint32_t offset, HeaderRecord& h, uint32_t& next, bool& atEnd) {
  std::array<uint8_t, kHeaderRecordSize - 2> raw{};
  if (!ReadJournal(f, offset + 2, raw.data(), raw.size(), atEnd)) return false;
  h.key = dos::GetU16(raw.data());
  std::memcpy(h.image.data(), raw.data() + 2, h.image.size());
  h.chainRepair = dos::GetI32(raw.data() + 28);
  if (h.key > f->keyCount || !CheckHeaderImage(f, h)) {
    SetFailure(code::kRollBackFailed);
    return false;
  }
  next = offset + kHeaderRecordSize;
  return true;
}

bool ReadPageRecord(IsamFile* f, uint32_t offset, uint16_t count, PageRecord& p, uint32_t& next,
                    bool& atEnd) {
  std::array<uint8_t, kMaxPageRecord> raw{};
  if (!ReadJournal(f, offset + 2, raw.data(), 2, atEnd)) return false;
  p.key = dos::GetU16(raw.data());
  if (p.key < 1 || p.key > f->keyCount) {
    SetFailure(code::kRollBackFailed);
    return false;
  }
  const int keyLength = f->keys[p.key].keyLength;
  const uint32_t entryBytes = count * EntrySizeFor(keyLength);
  // raw from offset 0: the stored page form (count, leftmost child, entries),
  // rebuilt from the record, then the page number.
  std::array<uint8_t, kMaxPageRecord> tail{};
  if (!ReadJournal(f, offset + 4, tail.data(), entryBytes + 10, atEnd)) return false;
  p.page = dos::GetI32(tail.data() + 2 + entryBytes);
  int32_t leftChild = dos::GetI32(tail.data() + 6 + entryBytes);
  dos::PutU16(raw.data(), count);
  dos::PutI32(raw.data() + 2, leftChild);
  std::memcpy(raw.data() + 6, tail.data() + 2, entryBytes);
  if (p.page < 1 || static_cast<uint32_t>(p.page) > f->rowCount ||
      !DecodePage(raw.data(), entryBytes + 6, keyLength, p.image) || p.image.count != count) {
    SetFailure(code::kRollBackFailed);
    return false;
  }
  next = offset + 4 + entryBytes + 10;
  return true;
}

void ReplayPage(IsamFile* f, const PageRecord& p) {
  std::array<uint8_t, kMaxPageRecord> stored{};
  const int keyLength = f->keys[p.key].keyLength;
  EncodePage(p.image, keyLength, stored.data());
  uint32_t offset = static_cast<uint32_t>(p.page) * f->rowSize + f->keys[p.key].slotOffset;
  WriteAt(f->index, offset, stored.data(), StoredPageSize(p.image, keyLength));
}

void ReplayHeader(IsamFile* f, const HeaderRecord& h) {
  const uint8_t* img = h.image.data();
  KeyState& s = f->keys[h.key];
  const int32_t imageFreeHead = dos::GetI32(img + kFreeHeadAt);
  if (h.chainRepair != kNoChainRepair) {
    // Give the page (or record) the operation took from the chain its link back.
    std::array<uint8_t, 4> link{};
    dos::PutI32(link.data(), h.chainRepair);
    if (h.key == 0) {
      uint64_t at = static_cast<uint64_t>(imageFreeHead) * static_cast<uint32_t>(s.pageSize);
      WriteAt(f->data, static_cast<uint32_t>(at), link.data(), link.size());
    } else {
      uint32_t at = static_cast<uint32_t>(imageFreeHead) * f->rowSize + s.slotOffset;
      WriteAt(f->index, at, link.data(), link.size());
    }
    if (!Status().ok) return;
  }
  s.freeHead = imageFreeHead;
  s.freeCount = dos::GetI32(img + kFreeCountAt);
  s.highWater = dos::GetI32(img + kHighWaterAt);
  s.pageSize = dos::GetI32(img + kPageSizeAt);
  if (h.key >= 1) {
    s.root = dos::GetI32(img + kRootAt);
    s.duplicates = img[kDuplicatesAt] != 0;
    s.entryCount = dos::GetI32(img + kEntryCountAt);
  }
  WriteKeyHeader(f, h.key, 0);
  if (Status().ok) s.headerDirty = false;
}

// One pass over the journal. With `replay` false it only reads and checks.
Ending Walk(IsamFile* f, bool replay) {
  uint32_t offset = kPlaceholderSize;
  PageRecord page;
  HeaderRecord header;
  for (;;) {
    std::array<uint8_t, 2> word{};
    bool atEnd = false;
    if (!ReadJournal(f, offset, word.data(), word.size(), atEnd)) {
      return atEnd ? Ending::kEndOfFile : Ending::kFailed;
    }
    const uint16_t kind = dos::GetU16(word.data());
    uint32_t next = offset;
    if (kind == kJournalEndMarker) return Ending::kMarker;
    if (kind >= 1 && kind <= kMaxEntries) {
      if (!ReadPageRecord(f, offset, kind, page, next, atEnd)) {
        return atEnd ? Ending::kEndOfFile : Ending::kFailed;
      }
      if (replay) ReplayPage(f, page);
    } else if (kind == kJournalHeaderKind) {
      if (!ReadHeaderRecord(f, offset, header, next, atEnd)) {
        return atEnd ? Ending::kEndOfFile : Ending::kFailed;
      }
      if (replay) ReplayHeader(f, header);
    } else {
      SetFailure(code::kRollBackFailed);
      return Ending::kFailed;
    }
    if (!Status().ok) return Ending::kFailed;
    offset = next;
  }
}

void ReplayJournal(IsamFile* f);

}  // namespace

HeaderImage TakeHeaderImage(const IsamFile* f, int key) {
  HeaderImage image{};
  const KeyState& s = f->keys[key];
  uint8_t* p = image.data();
  dos::PutI32(p + kFreeHeadAt, s.freeHead);
  dos::PutI32(p + kFreeCountAt, s.freeCount);
  dos::PutI32(p + kHighWaterAt, s.highWater);
  dos::PutI32(p + kPageSizeAt, s.pageSize);
  if (key == 0) {
    dos::PutI32(p + kRootAt, f->keyCount);
    // update flag 0 and 5 bytes not interpreted: zero
  } else {
    dos::PutI32(p + kRootAt, s.root);
    p[kDuplicatesAt] = s.duplicates ? 1 : 0;
    dos::PutI32(p + kEntryCountAt, s.entryCount);
  }
  return image;
}

void JournalPage(PageBuffer* b) {
  IsamFile* f = b->owner;
  const int keyLength = f->keys[b->key].keyLength;
  if (b->image.count < 1 || b->image.count > kMaxEntries) {
    // Kind words outside 1..62 would make the journal unreadable.
    SetFailure(code::kDamagedPage);
    return;
  }
  std::array<uint8_t, kMaxPageRecord> record{};
  EncodePage(b->image, keyLength, record.data());
  const uint32_t stored = StoredPageSize(b->image, keyLength);
  dos::PutU16(record.data() + 2, b->key);
  dos::PutI32(record.data() + stored, b->page);
  dos::PutI32(record.data() + stored + 4, b->image.leftChild);
  Append(f, record.data(), stored + 8);
  if (Status().ok) b->journaled = true;
}

void JournalHeader(IsamFile* f, int key, const HeaderImage& image, int32_t chainRepair) {
  std::array<uint8_t, kHeaderRecordSize> record{};
  dos::PutU16(record.data(), kJournalHeaderKind);
  dos::PutU16(record.data() + 2, static_cast<uint16_t>(key));
  std::memcpy(record.data() + 4, image.data(), image.size());
  dos::PutI32(record.data() + 30, chainRepair);
  Append(f, record.data(), record.size());
}

void CommitJournal(IsamFile* f) {
  CommitFile(f->dia, CommitShared(f));
  if (Status().ok) f->journalPending = false;
}

void CommitJournalIfPending(IsamFile* f) {
  if (!f->journaled || !f->journalPending || !CommitsApply(f)) return;
  CommitJournal(f);
  if (Status().ok) ClearJournaledFlags();
}

void ClearJournal(IsamFile* f) {
  // Cut the file even when the operation failed without a code (J5); a code
  // that stands is kept, the truncation's own failure replaces it otherwise.
  const IsamStatus before = Status();
  ResetStatus();
  if (!CutJournal(f)) {
    f->journalUncleared = true;
    return;
  }
  f->journalUncleared = false;
  f->journalPending = false;
  if (CommitsApply(f)) CommitJournal(f);
  if (Status().ok) Status() = before;
}

void RollBack(IsamFile* f) {
  ResetStatus();
  if (f->readOnly) {
    SetFailure(code::kRollBackReadOnly);
    return;
  }
  ReplayJournal(f);
  f->journalUnrecovered = !Status().ok;
}

namespace {

void ReplayJournal(IsamFile* f) {
  DropFilePages(f);
  BeginJournaledSet();
  const uint8_t placeholder = 0;
  WriteAt(f->dia, 0, &placeholder, 1);
  if (!Status().ok) {
    SetFailure(code::kRollBackFailed);
    return;
  }
  // Check everything first (J4), then replay.
  Ending ending = Walk(f, false);
  if (ending != Ending::kFailed) {
    ResetStatus();
    ending = Walk(f, true);
  }
  if (ending == Ending::kFailed) {
    SetFailure(code::kRollBackFailed);
    return;
  }
  ResetStatus();
  // The headers on disk are now those from before the update (a journaled
  // set writes them only after its journal is committed, and the replay put
  // back every one it changed). Take every key state from them: an update
  // that failed before its header record reached the journal (say, right
  // after it took a page from a chain) changed only the key state in memory.
  for (int k = 0; k <= f->keyCount; ++k) {
    ReadKeyHeader(f, k);
    if (!Status().ok) {
      SetFailure(code::kRollBackFailed);
      return;
    }
    f->keys[k].headerDirty = false;
    f->keys[k].positionValid = false;
    f->keys[k].depth = 0;
  }
  // The restored pages and headers reach the disk before the journal that
  // could restore them again is cut (whichever way the journal ended).
  if (CommitsApply(f)) {
    if (f->keys[0].headerDirty) {
      WriteKeyHeader(f, 0, 0);
      if (Status().ok) f->keys[0].headerDirty = false;
    }
    if (Status().ok) CommitFile(f->data, CommitShared(f));
    if (Status().ok && f->keyCount > 0) CommitFile(f->index, CommitShared(f));
    if (!Status().ok) {
      SetFailure(code::kRollBackFailed);
      return;
    }
  }
  ClearJournal(f);
  if (!Status().ok) SetFailure(code::kRollBackFailed);
  ClearJournaledFlags();
}

}  // namespace

void FinishJournaledOperation(IsamFile* f, uint16_t undone) {
  if (Status().ok || Status().code == 0) ClearJournal(f);
  if (!Status().ok && Status().code != 0) {
    RollBack(f);
    if (Status().ok) SetFailure(undone);
  }
  ClearJournaledFlags();
}

void BeginJournaledSet() {
  JournalBook& book = Book();
  book.count = 0;
  book.chainTaken.fill(false);
}

void JournalPageOnce(PageBuffer* b) {
  IsamFile* f = b->owner;
  if (!f->journaled || InSet(b->page, b->key)) return;
  JournalPage(b);
  if (Status().ok) AddToSet(b->page, static_cast<uint8_t>(b->key));
}

void NoteNewPage(int32_t page) {
  if (!InSet(page, kAnyKey)) AddToSet(page, kAnyKey);
}

void JournalHeaderOnce(IsamFile* f, int key, const HeaderImage& image, int32_t chainRepair) {
  if (!f->journaled || InSet(kHeaderMarker, key)) return;
  JournalHeader(f, key, image, chainRepair);
  if (Status().ok) AddToSet(kHeaderMarker, static_cast<uint8_t>(key));
}

bool HeaderJournaled() {
  const JournalBook& book = Book();
  for (int i = 0; i < book.count; ++i) {
    if (book.pages[i] == kHeaderMarker) return true;
  }
  return false;
}

bool MayTakeFromFreeChain(const IsamFile* f, int key) {
  return !f->journaled || key < 0 || key > kMaxKeys || !Book().chainTaken[key];
}

void NoteFreeChainTake(int key) {
  if (key >= 0 && key <= kMaxKeys) Book().chainTaken[key] = true;
}

void ClearJournaledFlags() {
  for (PageBuffer& b : GetEngine().pool.buffers) b.journaled = false;
}

}  // namespace isam
