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
//   30 4  chain repair X: -2, or the link the replay gives the image's free head
//
// Invariants kept here (a scope is one operation, or one journal group):
// J1 A before-image is appended before its page or header is first changed in
//    a scope, and a page at most once per scope (the JournaledSet); so a
//    replay in record order restores exactly the state before the scope.
// J2 Write-ahead: nothing of the index or data file that a journal record
//    describes is overwritten on disk before that record is committed
//    (WritePage and FreePage call CommitJournalIfPending first; inside a
//    group J10 holds everything back until the journal is committed).
// J3 A scope allocates as any update does: the head of the free chain, else
//    growth (AllocatePage). The chain is a stack: a take takes a page (or
//    record) the scope freed while there is one above the part of the chain
//    the scope found, else the next page of that part (ChainWatch). A page
//    the scope freed needs no repair: it was in the tree at the scope's start
//    (its page record restores it), on the chain then (repaired at its first
//    take), or above the high-water (nothing restores it). The first take of
//    each page of the chain as the scope found it is journaled before the
//    take (NoteChainTake) as a header record whose image has that page as its
//    free head and X = its link: the replay writes the link back. For any
//    but the chain's first page that image is not the scope's start, so a
//    header record of the start image with X = -2 follows it in the same
//    write. So every key's last header record in a journal is its start
//    image, and a replay leaves every chain as the scope found it, each link
//    written once and never over a page that a page record restores (the
//    pages repaired were free at the start, those restored were not).
// J4 RollBack reads and checks the whole journal before it writes anything;
//    a damaged journal (kind, key number, count, page number or header values
//    outside what the set allows) is 10180 and the journal stays in place.
//    A journal that ends inside a repair pair (its first record whole) was
//    cut in the write that appended the pair; the replay stops before it.
//    A replay writes before-images and, in a pair, an image that the pair's
//    second record writes over; running it again (after a failure half-way,
//    or twice) gives the same files.
// J5 ClearJournal always cuts the file back to the placeholder byte, even when
//    the operation failed without a code (a rejected duplicate key): a stale
//    tail behind a shorter later journal would otherwise be replayed.
// J6 After a roll-back that failed, the journal it could not finish stays the
//    journal: the next update of the set appends nothing behind it, fails at
//    its first record, and its own roll-back retries the old journal.
// J7 Journal groups (journal.h): while a group is open on a set, the
//    JournaledSet, the header images (taken at the group's start) and the
//    ChainWatches span every operation of the group, and the journal is cut
//    back only by EndJournalGroup. A key's header record of the start image
//    with X = -2 is written at most once outside the repairs of J3.
// J8 Record images of a group go into the extension behind the end marker,
//    written with the marker in one pwrite and committed with the rest of
//    the journal before the record is overwritten (J10); a journal record is
//    always the group's first write, so the DIA file never starts with the
//    marker while it holds a group, and a group's records are always followed
//    by the marker, so bytes the DIA file held behind them are never read as
//    records. A roll-back inside the group first writes the marker and the
//    extension again behind the records from memory: an append that failed
//    part-way leaves nothing of itself to be read.
// J9 A journal kept behind a node-slot area (journal.h) starts at the end of
//    the area and is cut back to there; the area's bytes are never written by
//    the journal, its cut or its roll-back (only the placeholder byte 0).
// J10 Inside a group nothing but the journal is written before the group's
//    commit point, except what did not exist at the group's start (a record
//    above its high-water, a page row appended): pages stay dirty in the
//    pool, headers in the KeyStates, and the writes of older records (those
//    taken from the chain as well) and of free-chain links are deferred
//    (DeferWrite) and seen by the group's own reads (ApplyDeferredWrites). A
//    take of a page or record the group freed cancels the link held back for
//    it, so the link never lands over what it holds next. The commit point
//    commits the journal once, writes all of it, commits the index and data
//    files and cuts the journal: so a command commits each file it changes
//    once, and its journal twice. A page the pool writes back before then
//    commits the journal first (J2). Every set commits so, shared on a
//    network as well: the lock protocol orders the nodes, not the disk.
#include "isam/journal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dos/bytes.h"
#include "dos/files.h"
#include "isam/file_layer.h"
#include "isam/headers.h"
#include "isam/page_codec.h"
#include "isam/pool.h"
#include "isam/status.h"

namespace isam {
namespace {

constexpr uint32_t kPlaceholderSize = 1;
constexpr uint32_t kHeaderRecordSize = 34;
constexpr uint8_t kAnyKey = 0xFF;  // a page noted new: whatever index the operation changes

// Group extension (journal.h; its sizes in journal_state.h).
constexpr uint32_t kExtTag = 0x31584A47;  // "GJX1"
constexpr int kMaxImages = kGroupFullImages + kGroupLinkImages + kGroupReuseImages;

// The journal's bookkeeping is part of the engine state (journal_state.h).
// The op book serves single operations; the group book the open group.
JournalBook& OpBook() {
  return GetEngine().journal.opBook;
}
JournalBook& GroupBook() {
  return GetEngine().journal.groupBook;
}
JournalGroup& Group() {
  return GetEngine().journal.group;
}
bool InGroup(const IsamFile* f) {
  return f != nullptr && Group().file == f;
}

JournalBook& BookFor(const IsamFile* f) {
  return InGroup(f) ? GroupBook() : OpBook();
}

std::array<uint8_t, kStageSize>& Stage() {
  return GetEngine().journal.stage;
}
uint8_t* ExtBytes() {
  return Stage().data() + kStageRecordSpace + 2;
}

uint32_t Crc32(const uint8_t* p, uint32_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

int ImageCount() {
  const JournalGroup& g = Group();
  return g.fullImages + g.linkImages + g.reuseImages;
}

// Writes the extension's count and CRC after a change of its images.
void SealExtension() {
  const JournalGroup& g = Group();
  uint8_t* ext = ExtBytes();
  dos::PutU32(ext, kExtTag);
  dos::PutU32(ext + 4, static_cast<uint32_t>(ImageCount()));
  dos::PutU32(ext + g.extLength, Crc32(ext, g.extLength));
}

bool HasExtension() {
  return ImageCount() > 0;
}
// Bytes of marker + extension + CRC behind the records; the marker alone
// without images. A group's records always end in the marker, so whatever
// the DIA file held behind them (the node-slot area a shared set's writer
// cut off without a commit) is never read as journal records.
uint32_t TrailerLength() {
  return HasExtension() ? 2 + Group().extLength + 4 : 2;
}

DeferredWrites& Deferred() {
  return GetEngine().journal.deferred;
}

// Empties a JournaledSet: no page or header journaled, no key watched.
void EmptyBook(JournalBook& book) {
  book.count = 0;
  book.watched.fill(false);
  book.headerJournaled.fill(false);
}

// Takes key's header image and free chain as the scope finds them.
void WatchKey(JournalBook& book, const IsamFile* f, int key) {
  book.images[key] = TakeHeaderImage(f, key);
  book.chains[key] = ChainWatch{f->keys[key].freeHead, f->keys[key].freeCount, 0};
  book.watched[key] = true;
}

void EndGroupState() {
  Group() = JournalGroup{};
  Deferred().count = 0;
  Deferred().used = 0;
  EmptyBook(GroupBook());
}

// Replaces whatever the status holds with a failure of `c`.
void SetFailure(uint16_t c) {
  Status().ok = false;
  Status().code = c;
}

uint32_t DiaPosition(IsamFile* f) {
  uint32_t pos = f->journalStart;
  if (dos::FilePosition(f->dia.handle, pos) != dos::kOk) pos = f->journalStart;
  return pos;
}

// Cuts the journal back to where it starts (the placeholder byte, or the end
// of a node-slot area kept in front of it) and leaves the position there.
bool CutJournalAt(IsamFile* f, uint32_t start) {
  TruncateAt(f->dia, start);
  return Status().ok;
}
bool CutJournal(IsamFile* f) {
  return CutJournalAt(f, f->journalStart);
}

// ClearJournalAt, committing the cut only with `commit`.
void ClearJournalTo(IsamFile* f, uint32_t start, bool commit);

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
  if (InGroup(f)) {
    // The record goes where the group's records end, followed by the marker
    // and the extension once the group holds images (J8), in one write.
    JournalGroup& g = Group();
    uint8_t* start = Stage().data() + kStageRecordSpace - length;
    std::memcpy(start, bytes, length);
    WriteAt(f->dia, g.recordsEnd, start, length + TrailerLength());
    if (Status().ok) {
      g.recordsEnd += length;
      f->journalPending = true;
    }
    return;
  }
  WriteAt(f->dia, DiaPosition(f), bytes, length);
  if (Status().ok) f->journalPending = true;
}

bool InSet(const JournalBook& book, int32_t page, int key) {
  for (int i = 0; i < book.count; ++i) {
    if (book.pages[i] == page && (book.keys[i] == key || book.keys[i] == kAnyKey)) return true;
  }
  return false;
}

bool AddToSet(JournalBook& book, int32_t page, uint8_t key) {
  if (book.count >= book.limit) {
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
    // X is the link the image's free head had when it was taken: -1 or a
    // page (record) of the chain.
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

// Where a journal's repair pairs stand while it is walked (NoteChainTake
// writes the pair in one write): the first header image of each key, and
// the offset of a header record of another image still waiting for the
// record of the first image that follows it.
struct PairCheck {
  std::array<bool, kMaxKeys + 1> seen{};
  std::array<HeaderImage, kMaxKeys + 1> first{};
  std::array<uint32_t, kMaxKeys + 1> open{};
  PairCheck() { open.fill(UINT32_MAX); }
  void Note(const HeaderRecord& h, uint32_t offset) {
    if (!seen[h.key]) {
      seen[h.key] = true;
      first[h.key] = h.image;
    } else if (h.image != first[h.key]) {
      if (open[h.key] == UINT32_MAX) open[h.key] = offset;
    } else {
      open[h.key] = UINT32_MAX;
    }
  }
  // The first pair whose second record is missing.
  uint32_t FirstOpen() const { return *std::min_element(open.begin(), open.end()); }
};

// One pass over the journal from `start`. With `replay` false it only reads
// and checks, and sets `limit`; with `replay` true it stops at `limit` as at
// the end of the file. `marker` is the offset of the end marker when the
// walk ends there.
//
// `limit`: a journal that ends inside a repair pair (its first record whole,
// the second cut short) was cut in the write that appended the pair: the
// write failed, or never reached the disk whole, so nothing the pair
// describes was taken. Replaying its first record would leave the header
// with the pair's image; the replay ends before the pair instead.
Ending Walk(IsamFile* f, uint32_t start, bool replay, uint32_t& marker, uint32_t& limit) {
  uint32_t offset = start;
  PageRecord page;
  HeaderRecord header;
  PairCheck pairs;
  const auto atEndOfFile = [&] {
    if (!replay) limit = pairs.FirstOpen();
    return Ending::kEndOfFile;
  };
  for (;;) {
    if (replay && offset >= limit) return Ending::kEndOfFile;
    std::array<uint8_t, 2> word{};
    bool atEnd = false;
    if (!ReadJournal(f, offset, word.data(), word.size(), atEnd)) {
      return atEnd ? atEndOfFile() : Ending::kFailed;
    }
    const uint16_t kind = dos::GetU16(word.data());
    uint32_t next = offset;
    if (kind == kJournalEndMarker) {
      marker = offset;
      if (!replay) limit = UINT32_MAX;
      return Ending::kMarker;
    }
    if (kind >= 1 && kind <= kMaxEntries) {
      if (!ReadPageRecord(f, offset, kind, page, next, atEnd)) {
        return atEnd ? atEndOfFile() : Ending::kFailed;
      }
      if (replay) ReplayPage(f, page);
    } else if (kind == kJournalHeaderKind) {
      if (!ReadHeaderRecord(f, offset, header, next, atEnd)) {
        return atEnd ? atEndOfFile() : Ending::kFailed;
      }
      pairs.Note(header, offset);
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

// Where the journal in F's DIA file starts: the set's own start, or, for a
// set that journals from offset 1 and finds the marker there in a file
// longer than the node-slot area, the end of the area, where an unshared
// journaled writer left its journal (journal.h). `behindArea` tells the
// second case. False when the file cannot be read.
bool JournalStartOnDisk(IsamFile* f, uint32_t& start, bool& behindArea) {
  start = f->journalStart;
  behindArea = false;
  if (start != kPlaceholderSize) return true;
  const uint32_t area = SlotFileSizeFor(f->keyCount);
  const uint32_t size = FileSizeOf(f->dia);
  if (!Status().ok) return false;
  if (size <= area) return true;
  std::array<uint8_t, 2> word{};
  bool atEnd = false;
  if (!ReadJournal(f, kPlaceholderSize, word.data(), word.size(), atEnd)) return false;
  if (dos::GetU16(word.data()) == kJournalEndMarker) {
    start = area;
    behindArea = true;
  }
  return true;
}

// The group extension behind the marker at `marker`, if there is a sound one
// (tag, count, lengths, RecRefs in 1..high-water, CRC): its record images are
// written back, last kept first, so each record ends as it was before the
// group. Anything else behind the marker is left alone (J8). False only when
// a read other than the end of the file or an image write fails.
bool ReplayExtension(IsamFile* f, uint32_t marker) {
  uint8_t* ext = ExtBytes();
  bool atEnd = false;
  const auto unreadable = [&] {
    // The end of the file or a damaged extension: replay as a host would.
    const bool failed = !atEnd;
    ResetStatus();
    return !failed;
  };
  if (!ReadJournal(f, marker + 2, ext, kExtHeader, atEnd)) return unreadable();
  if (dos::GetU32(ext) != kExtTag) return true;
  const uint32_t count = dos::GetU32(ext + 4);
  if (count > static_cast<uint32_t>(kMaxImages)) return true;
  const uint32_t recordLength = static_cast<uint32_t>(f->keys[0].pageSize);
  std::array<uint32_t, kMaxImages> starts{};
  uint32_t length = kExtHeader;
  for (uint32_t i = 0; i < count; ++i) {
    if (length + kImageHead + 4 > kExtMax) return true;
    if (!ReadJournal(f, marker + 2 + length, ext + length, kImageHead, atEnd)) return unreadable();
    const int32_t r = dos::GetI32(ext + length);
    const uint16_t n = dos::GetU16(ext + length + 4);
    if (r < 1 || r > f->keys[0].highWater || (n != 4 && n != recordLength) || n > kGroupImageMax ||
        length + kImageHead + n + 4 > kExtMax) {
      return true;
    }
    if (!ReadJournal(f, marker + 2 + length + kImageHead, ext + length + kImageHead, n, atEnd))
      return unreadable();
    starts[i] = length;
    length += kImageHead + n;
  }
  std::array<uint8_t, 4> crc{};
  if (!ReadJournal(f, marker + 2 + length, crc.data(), crc.size(), atEnd)) return unreadable();
  if (dos::GetU32(crc.data()) != Crc32(ext, length)) return true;
  for (uint32_t i = count; i-- > 0;) {
    const uint8_t* image = ext + starts[i];
    const int32_t r = dos::GetI32(image);
    const uint16_t n = dos::GetU16(image + 4);
    WriteAt(f->data, static_cast<uint32_t>(r) * recordLength, image + kImageHead, n);
    if (!Status().ok) return false;
  }
  return true;
}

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
  CommitWrites(f->dia, OnNetwork(f));
  if (Status().ok) f->journalPending = false;
}

void CommitJournalIfPending(IsamFile* f) {
  if (!f->journaled || !f->journalPending || !CommitsApply(f)) return;
  CommitJournal(f);
  if (Status().ok) ClearJournaledFlags();
}

void ClearJournal(IsamFile* f) {
  ClearJournalAt(f, f->journalStart);
}

void CutJournalForWriter(IsamFile* f) {
  ClearJournalTo(f, f->journalStart, false);
}

void ClearJournalAt(IsamFile* f, uint32_t start) {
  ClearJournalTo(f, start, true);
}

namespace {

void ClearJournalTo(IsamFile* f, uint32_t start, bool commit) {
  // Cut the file even when the operation failed without a code (J5); a code
  // that stands is kept, the truncation's own failure replaces it otherwise.
  const IsamStatus before = Status();
  ResetStatus();
  if (!CutJournalAt(f, start)) {
    f->journalUncleared = true;
    return;
  }
  f->journalUncleared = false;
  f->journalPending = false;
  if (commit && CommitsApply(f)) CommitJournal(f);
  if (Status().ok) Status() = before;
}

}  // namespace

void RollBack(IsamFile* f) {
  ResetStatus();
  if (f->readOnly) {
    SetFailure(code::kRollBackReadOnly);
    return;
  }
  if (InGroup(f) && (HasExtension() || Group().recordsEnd > f->journalStart)) {
    // A journal record appended behind the group's records that failed
    // part-way (a short write) may have cut into the marker and the
    // extension on disk, and left a piece of itself there: put the trailer
    // back from memory, where it is whole, before the replay.
    WriteAt(f->dia, Group().recordsEnd, Stage().data() + kStageRecordSpace, TrailerLength());
    if (Status().ok && CommitsApply(f)) CommitJournal(f);
    if (!Status().ok) {
      SetFailure(code::kRollBackFailed);
      f->journalUnrecovered = true;
      EndGroupState();
      return;
    }
  }
  ReplayJournal(f);
  f->journalUnrecovered = !Status().ok;
  // A group is over once it has been rolled back (or its roll-back failed:
  // then its journal stays for the next roll-back, J6).
  if (InGroup(f)) EndGroupState();
}

namespace {

// Takes every key state from the headers on disk and the rows in use from
// the highest index high-water there. The journal is checked against them:
// a program that opened the set before the writer that left the journal
// grew it knows fewer rows (and records) than the journal rightly names.
bool TakeHeadersFromDisk(IsamFile* f) {
  for (int k = 0; k <= f->keyCount; ++k) {
    ReadKeyHeader(f, k);
    if (!Status().ok) return false;
    f->keys[k].headerDirty = false;
    if (k >= 1)
      f->rowCount = std::max(f->rowCount, static_cast<uint32_t>(std::max(f->keys[k].highWater, 0)));
  }
  return true;
}

void ReplayJournal(IsamFile* f) {
  DropFilePages(f);
  EmptyBook(OpBook());
  const uint8_t placeholder = 0;
  WriteAt(f->dia, 0, &placeholder, 1);
  uint32_t start = kPlaceholderSize;
  bool behindArea = false;
  if (!Status().ok || !JournalStartOnDisk(f, start, behindArea) || !TakeHeadersFromDisk(f)) {
    SetFailure(code::kRollBackFailed);
    return;
  }
  // Check everything first (J4), then replay.
  uint32_t marker = 0;
  uint32_t limit = UINT32_MAX;
  Ending ending = Walk(f, start, false, marker, limit);
  if (ending == Ending::kFailed && behindArea && Status().code == code::kRollBackFailed) {
    // What follows the area is no journal (an area of another NodeLimit, say,
    // whose slots were read as records): the file is the empty journal its
    // marker at offset 1 makes it.
    ResetStatus();
    start = kPlaceholderSize;
    ending = Walk(f, start, false, marker, limit);
  }
  if (ending != Ending::kFailed) {
    ResetStatus();
    ending = Walk(f, start, true, marker, limit);
  }
  if (ending == Ending::kFailed) {
    SetFailure(code::kRollBackFailed);
    return;
  }
  ResetStatus();
  if (ending == Ending::kMarker && !ReplayExtension(f, marker)) {
    SetFailure(code::kRollBackFailed);
    return;
  }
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
    if (Status().ok) CommitWrites(f->data, OnNetwork(f));
    if (Status().ok && f->keyCount > 0) CommitWrites(f->index, OnNetwork(f));
    if (!Status().ok) {
      SetFailure(code::kRollBackFailed);
      return;
    }
  }
  ClearJournalAt(f, start);
  if (!Status().ok) SetFailure(code::kRollBackFailed);
  ClearJournaledFlags();
}

}  // namespace

void FinishJournaledOperation(IsamFile* f, uint16_t undone) {
  if (InGroup(f)) {
    // Inside a group the journal stays (J7); a failure undoes the whole group.
    if (!Status().ok && Status().code != 0) {
      const uint16_t cause = Status().code;
      RollBack(f);
      if (Status().ok) SetFailure(cause == code::kJournalGroupFull ? cause : undone);
    }
    ClearJournaledFlags();
    return;
  }
  if (Status().ok || Status().code == 0) ClearJournal(f);
  if (!Status().ok && Status().code != 0) {
    RollBack(f);
    if (Status().ok) SetFailure(undone);
  }
  ClearJournaledFlags();
  // The operation's scope is over: a take or free outside an operation
  // watches the chain as it then stands.
  EmptyBook(OpBook());
}

void BeginJournaledSet(IsamFile* f, int key) {
  JournalBook& book = OpBook();
  EmptyBook(book);
  if (f != nullptr && f->journaled && !InGroup(f) && key >= 0 && key <= f->keyCount)
    WatchKey(book, f, key);
}

void JournalPageOnce(PageBuffer* b) {
  IsamFile* f = b->owner;
  if (!f->journaled) return;
  JournalBook& book = BookFor(f);
  if (InSet(book, b->page, b->key)) return;
  JournalPage(b);
  if (Status().ok) AddToSet(book, b->page, static_cast<uint8_t>(b->key));
}

void NoteNewPage(int32_t page) {
  if (!InSet(OpBook(), page, kAnyKey)) AddToSet(OpBook(), page, kAnyKey);
}

void NoteNewPage(IsamFile* f, int key, int32_t page) {
  if (!InGroup(f)) {
    NoteNewPage(page);
    return;
  }
  JournalBook& book = GroupBook();
  if (!InSet(book, page, key)) AddToSet(book, page, static_cast<uint8_t>(key));
}

void JournalHeaderOnce(IsamFile* f, int key, const HeaderImage& image) {
  if (!f->journaled || key < 0 || key > kMaxKeys) return;
  JournalBook& book = BookFor(f);
  if (book.headerJournaled[key]) return;
  // Inside a group the image from the group's start (J7).
  JournalHeader(f, key, InGroup(f) ? book.images[key] : image, kNoChainRepair);
  if (Status().ok) book.headerJournaled[key] = true;
}

bool HeaderJournaled() {
  const JournalBook& book = OpBook();
  return std::find(book.headerJournaled.begin(), book.headerJournaled.end(), true) !=
         book.headerJournaled.end();
}

namespace {

// The ChainWatch of key in F's scope; a key the scope has not watched yet
// (its operation did not name it) is taken as it stands now.
ChainWatch& WatchOf(JournalBook& book, const IsamFile* f, int key) {
  if (!book.watched[key]) WatchKey(book, f, key);
  return book.chains[key];
}

// Cancels the deferred write of `length` bytes at `offset` of F's data file
// (index: its index file), if the group holds one.
void CancelDeferredWrite(const IsamFile* f, bool index, uint32_t offset, uint32_t length) {
  if (!InGroup(f)) return;
  DeferredWrites& d = Deferred();
  for (int i = 0; i < d.count; ++i) {
    DeferredWrite& w = d.writes[i];
    if (w.index == index && w.offset == offset && w.length == length) w.cancelled = true;
  }
}

void PutHeaderRecord(uint8_t* record, int key, const HeaderImage& image, int32_t chainRepair) {
  dos::PutU16(record, kJournalHeaderKind);
  dos::PutU16(record + 2, static_cast<uint16_t>(key));
  std::memcpy(record + 4, image.data(), image.size());
  dos::PutI32(record + 30, chainRepair);
}

}  // namespace

bool NoteChainTake(IsamFile* f, int key, int32_t number, int32_t link, uint32_t place) {
  GetEngine().journal.repairUnwritten = false;
  if (!f->journaled || key < 0 || key > kMaxKeys) return true;
  JournalBook& book = BookFor(f);
  ChainWatch& c = WatchOf(book, f, key);
  if (c.above > 0) {
    // Freed in this scope (J3): nothing to repair, and the link FreePage
    // held back must not land over what the number holds next.
    --c.above;
    CancelDeferredWrite(f, key >= 1, place, 4);
    return true;
  }
  if (number != c.startHead || c.startLeft < 1) {
    // The chain is not the one the scope found and freed onto.
    RecordFailure(code::kFreeChainDamaged);
    return false;
  }
  const HeaderImage& start = book.images[key];
  std::array<uint8_t, 2 * kHeaderRecordSize> records{};
  uint32_t length = kHeaderRecordSize;
  if (number == dos::GetI32(start.data() + kFreeHeadAt) &&
      c.startLeft == dos::GetI32(start.data() + kFreeCountAt)) {
    PutHeaderRecord(records.data(), key, start, link);
  } else {
    HeaderImage at = start;
    dos::PutI32(at.data() + kFreeHeadAt, number);
    dos::PutI32(at.data() + kFreeCountAt, c.startLeft);
    PutHeaderRecord(records.data(), key, at, link);
    PutHeaderRecord(records.data() + kHeaderRecordSize, key, start, kNoChainRepair);
    length += kHeaderRecordSize;
  }
  Append(f, records.data(), length);
  if (!Status().ok) {
    GetEngine().journal.repairUnwritten = true;
    return false;
  }
  book.headerJournaled[key] = true;
  c.startHead = link;
  --c.startLeft;
  if (key == 0 && InGroup(f)) {
    JournalGroup& g = Group();
    if (g.takenCount < kGroupTakenRecords) g.takenRecords[g.takenCount++] = number;
  }
  return true;
}

bool ChainRepairUnwritten() {
  return GetEngine().journal.repairUnwritten;
}

void NoteChainFree(IsamFile* f, int key) {
  if (!f->journaled || key < 0 || key > kMaxKeys) return;
  ++WatchOf(BookFor(f), f, key).above;
}

// ---- Journal groups ----------------------------------------------------------

bool JournalGroupOpen(const IsamFile* f) {
  return InGroup(f);
}

void OpenGroupLevel(IsamFile* f) {
  if (f->journaled && !f->readOnly) {
    JournalGroup& g = Group();
    if (g.file == f) {
      ++g.depth;
    } else if (g.file != nullptr) {
      Fail(code::kJournalGroupBusy);
    } else {
      EndGroupState();
      g.file = f;
      g.depth = 1;
      g.recordsEnd = f->journalStart;
      for (int k = 0; k <= f->keyCount; ++k) WatchKey(GroupBook(), f, k);
      GroupBook().limit = kGroupSetCapacity;
      dos::PutU16(Stage().data() + kStageRecordSpace, kJournalEndMarker);
      SealExtension();
    }
  }
}

void WriteDeferredWrites(IsamFile* f) {
  const DeferredWrites& d = Deferred();
  for (int i = 0; i < d.count && Status().ok; ++i) {
    const DeferredWrite& w = d.writes[i];
    if (!w.cancelled)
      WriteAt(w.index ? f->index : f->data, w.offset, d.bytes.data() + w.at, w.length);
  }
}

bool CloseGroupLevel(IsamFile* f) {
  return InGroup(f) && --Group().depth == 0;
}

void EndGroup(IsamFile* f) {
  if (Status().ok) {
    ClearJournal(f);
    if (Status().ok || !f->journalUncleared) {
      // Cut back: the group's change stands. Only the commit of the cut may
      // have failed (reported); the journal then either stays cut or comes
      // back whole after a power loss and undoes the group: before or after.
      EndGroupState();
      return;
    }
  }
  // The journal is still whole: undo the group.
  const uint16_t cause = Status().code;
  RollBack(f);
  if (Status().ok) SetFailure(cause);
}

void AbandonJournalGroup(IsamFile* f) {
  if (!InGroup(f) || !IsOpenSet(f)) return;
  const IsamStatus before = Status();
  RollBack(f);
  if (Status().ok) Status() = before;
}

namespace {

// The group took record r from the record free chain as the group found it:
// it was free before the group (its link has its repair in the journal).
bool TakenFromTheStartChain(const JournalGroup& g, int32_t r) {
  return std::find(g.takenRecords.begin(), g.takenRecords.begin() + g.takenCount, r) !=
         g.takenRecords.begin() + g.takenCount;
}

}  // namespace

bool KeepRecordImage(IsamFile* f, int32_t r, RecordImage kind) {
  if (!InGroup(f)) return true;
  JournalGroup& g = Group();
  const HeaderImage& image0 = GroupBook().images[0];
  // Records the group added (by growth, or from the chain as it found it)
  // were no records before it: nothing to keep.
  if (r < 1 || r > dos::GetI32(image0.data() + kHighWaterAt) || TakenFromTheStartChain(g, r))
    return true;
  const bool whole = kind != RecordImage::kLink;
  const uint32_t recordLength = static_cast<uint32_t>(f->keys[0].pageSize);
  const uint32_t length = whole ? recordLength : 4;
  uint8_t* ext = ExtBytes();
  for (uint32_t at = kExtHeader; at < g.extLength;) {
    const int32_t kept = dos::GetI32(ext + at);
    const uint16_t n = dos::GetU16(ext + at + 4);
    // The first image of a record is its state before the group; a whole
    // image kept after a link image adds the rest of the record.
    if (kept == r && (!whole || n == recordLength)) return true;
    at += kImageHead + n;
  }
  bool full = recordLength > kGroupImageMax;
  switch (kind) {
    case RecordImage::kWhole:
      full = full || g.fullImages >= kGroupFullImages;
      break;
    case RecordImage::kLink:
      full = g.linkImages >= kGroupLinkImages;
      break;
    case RecordImage::kReuse:
      full = full || g.reuseImages >= kGroupReuseImages ||
             recordLength > kGroupReuseBytes - g.reuseBytes;
      break;
  }
  if (full) {
    SetFailure(code::kJournalGroupFull);
    return false;
  }
  // The group's first write is a journal record, never the bare marker.
  if (g.recordsEnd == f->journalStart) {
    JournalHeaderOnce(f, 0, image0);
    if (!Status().ok) return false;
  }
  const auto count = [&](int by) {
    switch (kind) {
      case RecordImage::kWhole:
        g.fullImages += by;
        break;
      case RecordImage::kLink:
        g.linkImages += by;
        break;
      case RecordImage::kReuse:
        g.reuseImages += by;
        if (by > 0) {
          g.reuseBytes += recordLength;
        } else {
          g.reuseBytes -= recordLength;
        }
        break;
    }
  };
  const uint32_t at = g.extLength;
  ReadAt(f->data, static_cast<uint32_t>(r) * recordLength, ext + at + kImageHead, length);
  if (!Status().ok) return false;
  dos::PutI32(ext + at, r);
  dos::PutU16(ext + at + 4, static_cast<uint16_t>(length));
  g.extLength += kImageHead + length;
  count(1);
  SealExtension();
  WriteAt(f->dia, g.recordsEnd, Stage().data() + kStageRecordSpace, TrailerLength());
  if (!Status().ok) {
    g.extLength = at;
    count(-1);
    SealExtension();
    return false;
  }
  // Committed with the rest of the journal: the record's new bytes wait for
  // the group's commit point (DeferWrite).
  f->journalPending = true;
  return true;
}

bool DeferWrite(IsamFile* f, bool index, uint32_t offset, const uint8_t* bytes, uint32_t length) {
  if (!InGroup(f)) return false;
  if (!index) {
    // A record above the high-water at the group's start did not exist
    // before it: nothing restores it, so it is written at once.
    const uint32_t recordLength = static_cast<uint32_t>(f->keys[0].pageSize);
    const int32_t highWater = dos::GetI32(GroupBook().images[0].data() + kHighWaterAt);
    if (recordLength == 0 || offset / recordLength > static_cast<uint32_t>(highWater)) return false;
  }
  DeferredWrites& d = Deferred();
  const uint64_t end = static_cast<uint64_t>(offset) + length;
  for (int i = d.count; i-- > 0;) {
    DeferredWrite& w = d.writes[i];
    if (w.cancelled || w.index != index) continue;
    if (w.offset == offset && w.length == length) {
      // The same bytes written again, nothing written over them since: the
      // later write stands.
      std::memcpy(d.bytes.data() + w.at, bytes, length);
      return true;
    }
    if (static_cast<uint64_t>(w.offset) + w.length > offset && w.offset < end) break;
  }
  if (d.count >= kDeferredWrites || length > kDeferredBytes - d.used) {
    SetFailure(code::kJournalGroupFull);
    return false;
  }
  d.writes[d.count] = DeferredWrite{index, false, offset, length, d.used};
  std::memcpy(d.bytes.data() + d.used, bytes, length);
  d.used += length;
  ++d.count;
  return true;
}

void ApplyDeferredWrites(const IsamFile* f, bool index, uint32_t offset, uint8_t* buffer,
                         uint32_t length) {
  if (!InGroup(f)) return;
  const DeferredWrites& d = Deferred();
  const uint64_t end = static_cast<uint64_t>(offset) + length;
  for (int i = 0; i < d.count; ++i) {
    const DeferredWrite& w = d.writes[i];
    const uint64_t wEnd = static_cast<uint64_t>(w.offset) + w.length;
    if (w.cancelled || w.index != index || wEnd <= offset || w.offset >= end) continue;
    const uint32_t from = std::max(offset, w.offset);
    const uint32_t to = static_cast<uint32_t>(std::min(end, wEnd));
    std::memcpy(buffer + (from - offset), d.bytes.data() + w.at + (from - w.offset), to - from);
  }
}

}  // namespace isam
