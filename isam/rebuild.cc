// Index rebuild: a set's indexes written anew from entries its caller built
// from the data records, for a repair after index damage (declared, with the
// order of the calls, in isam/isam.h).
//
// The ordinary open trusts the index file: it reads every index header and
// refuses a set whose data file carries the update flag. A rebuild cannot:
// OpenIsamFileForRebuild takes the key lengths and duplicates from its
// caller, opens (or makes) the index file without reading it, and leaves the
// update flag as it is. Everything else is the ordinary machinery: the lock
// steps are those of the write lock (the gate, then the whole node-slot area,
// with the write lock's retries), a pending journal is rolled back by the
// ordinary RollBack, and the lock is released and the set closed by
// UnlockFile and CloseIsamFile.
//
// The rewrite goes in place: programs of other nodes keep the index file
// open, and a new file put in its place by a rename would leave them reading
// and writing the old one. Its states, and what a process that ends at any
// point leaves:
//   locked     the write lock is held; nothing written. Others retry.
//   marked     BeginIndexRebuild: the update flag set in the data file and,
//              where the set has a DIA file, the word kRebuildMark put at
//              offset 1 in place of the node-slot marker, both committed,
//              before the index file is touched. A new open refuses the
//              set (10010, or first the index headers that do not read); a
//              node that has it open finds no node-slot area at its next lock
//              and a journal it cannot replay (10180): nobody uses the
//              half-written indexes. The next rebuild recognises the mark (no
//              journal to roll back) and starts over.
//   rewritten  WriteRebuiltIndex: each index's pages written into the file
//              cut to nothing and grown to its rows again.
//   loaded     (a load into a set that holds no record) records added by
//              AddRecord on the unjournaled open while the mark holds: a
//              process that ends leaves records no index names, still
//              marked; EndIndexRebuild writes the data-file header with them.
//   finished   EndIndexRebuild: the headers written and the index file
//              committed (and the data-file header, where records were
//              added); then the node-slot area built anew (every other
//              node's slot all ones: each one re-reads every header and
//              drops every cached page at its next lock) or the DIA file put
//              back as it was, and the update flag cleared, each committed.
#include <algorithm>
#include <new>

#include "dos/bytes.h"
#include "dos/clock.h"
#include "isam/call_frame.h"
#include "isam/file_layer.h"
#include "isam/headers.h"
#include "isam/isam.h"
#include "isam/journal.h"
#include "isam/locking.h"
#include "isam/page_codec.h"
#include "isam/pool.h"

namespace isam {

namespace {

constexpr uint32_t kGateOffset = 0;
constexpr uint32_t kMarkerOffset = 1;
constexpr uint32_t kSlotAreaOffset = 3;

// The DIA word of a set whose indexes are being rewritten: neither a journal
// record kind (1..62, 1000) nor the end marker (2000).
constexpr uint16_t kRebuildMark = 3000;

// What the rebuild remembers of the DIA file between its steps (one rebuild
// at a time in a program).
struct RebuildState {
  IsamFile* set = nullptr;
  uint32_t diaSize = 0;         // as found when the lock was taken
  uint8_t diaWord[2] = {0, 0};  // the two bytes at offset 1 then
  uint32_t indexRows = 0;       // whole or partial rows of the index file found
  bool marked = false;
};
RebuildState gRebuild;

void CopyName(const char* from, FileRef& to) {
  size_t i = 0;
  for (; i < kMaxFileNameLength && from[i] != '\0'; ++i) to.name[i] = from[i];
  to.name[i] = '\0';
}

// One attempt at a DIA region, then further ones until `waits` retry delays
// have passed: the write lock's own polling (isam/locking.cc).
bool LockWithin(IsamFile* f, uint32_t offset, uint32_t length, uint32_t waits) {
  if (LockRegion(f->dia.handle, offset, length)) return true;
  const uint32_t start = dos::GetTicksMs();
  const uint32_t window = waits * kLockRetryDelayMs;
  uint32_t pause = 1;
  for (;;) {
    const uint32_t elapsed = dos::GetTicksMs() - start;
    if (elapsed >= window) return false;
    dos::Delay(std::min(pause, window - elapsed));
    if (LockRegion(f->dia.handle, offset, length)) return true;
    pause = std::min(pause * 2, kLockRetryDelayMs);
  }
}

// The index states of a set with empty indexes of the given layout: what
// the rebuild writes over.
void DescribeEmptyIndexes(IsamFile* f, const KeyDescriptors& keys) {
  f->rowSize = 0;
  f->rowCount = 0;
  for (int k = 1; k <= f->keyCount; ++k) {
    KeyState& s = f->keys[k];
    s = KeyState{};
    s.keyLength = keys[k - 1].keyLength;
    s.pageSize = static_cast<int32_t>(PageSizeFor(s.keyLength));
    s.duplicates = keys[k - 1].duplicates;
    s.slotOffset = f->rowSize;
    f->rowSize += static_cast<uint32_t>(s.pageSize);
  }
}

// The layout the set was opened with.
KeyDescriptors LayoutOf(const IsamFile* f) {
  KeyDescriptors d{};
  for (int k = 1; k <= f->keyCount; ++k) d[k - 1] = {f->keys[k].keyLength, f->keys[k].duplicates};
  return d;
}

// Opens the DIA file, making it (one placeholder byte) when the set needs
// one and has none. False on failure.
bool OpenDia(IsamFile* f, bool sharedOpen, bool needed) {
  FileOpen(f->dia, sharedOpen, false);
  if (Status().ok) return true;
  if (Status().code != code::kFileNotFound) return false;
  ResetStatus();
  if (!needed) return true;
  if (FileCreateNew(f->dia)) {
    if (!Status().ok) return false;
    const uint8_t placeholder = 0;
    WriteExact(f->dia, &placeholder, 1);
    FileClose(f->dia);
    if (!Status().ok) return false;
  }
  FileOpen(f->dia, sharedOpen, false);
  return Status().ok;
}

// Closes what the open made and frees the set, keeping the status.
void Discard(IsamFile* f) {
  const IsamStatus saved = Status();
  FreeLockState(f);
  auto& list = GetEngine().openFiles;
  list.erase(std::remove(list.begin(), list.end(), f), list.end());
  FileClose(f->dia);
  FileClose(f->index);
  FileClose(f->data);
  delete f;
  Status() = saved;
}

bool Open(IsamFile*& out, std::string_view name, const OpenOptions& options, uint16_t keyCount,
          const KeyDescriptors& keys) {
  if (keyCount < 1 || keyCount > kMaxKeys) {
    Fail(code::kTooManyKeys);
    return false;
  }
  for (int k = 0; k < keyCount; ++k) {
    if (keys[k].keyLength < 1 || keys[k].keyLength > kMaxKeyLength) {
      Fail(code::kBadKeyLength);
      return false;
    }
  }
  IsamFile* f = new (std::nothrow) IsamFile();
  if (f == nullptr) {
    Fail(code::kNoMemoryOpen);
    return false;
  }
  FileNames names;
  BuildFileNames(name, names);
  CopyName(names.data.data(), f->data);
  CopyName(names.index.data(), f->index);
  CopyName(names.dia.data(), f->dia);
  const bool sharedOpen = options.shared && GetEngine().networkType != 0;
  f->journaled = options.journaled;
  FileOpen(f->data, sharedOpen, false);
  uint8_t updateFlag = 0;
  if (Status().ok) {
    f->keyCount = static_cast<uint8_t>(keyCount);
    f->keys[0].pageSize = 0;
    ReadKeyHeader(f, 0, &updateFlag);
  }
  // A set found with its update flag set keeps it until the rebuild has
  // finished: a close before then writes it back as it was.
  f->updateFailed = updateFlag != 0;
  if (Status().ok && f->keyCount != keyCount) Fail(code::kHeaderTooManyKeys);
  if (Status().ok) {
    DescribeEmptyIndexes(f, keys);
    FileOpen(f->index, sharedOpen, false);
    if (!Status().ok && Status().code == code::kFileNotFound) {
      ResetStatus();
      FileCreate(f->index);
    }
  }
  if (Status().ok) OpenDia(f, sharedOpen, options.shared || options.journaled);
  if (Status().ok && options.shared) CreateLockState(f);
  if (Status().ok) {
    try {
      GetEngine().openFiles.push_back(f);
    } catch (const std::bad_alloc&) {
      Fail(code::kNoMemoryOpen);
    }
  }
  if (!Status().ok) {
    Discard(f);
    return false;
  }
  f->signature1 = kSignature1;
  f->signature2 = kSignature2;
  out = f;
  return true;
}

bool HasDia(const IsamFile* f) {
  return f->dia.handle != dos::kNoHandle;
}

// Commits a file of the set (a rebuild makes every step safe on disk before
// the next, whatever the network type).
void Commit(FileRef& file, const IsamFile* f) {
  if (Status().ok) CommitFile(file, OnNetwork(f));
}

// ---- Writing a tree from sorted entries ---------------------------------------
//
// The tree's shape follows from the number of entries alone. A subtree of
// height h holds at most 63^h - 1 entries; one that is not the root at least
// 32^h - 1 (every page 31 entries). A subtree of height h > 1 with n
// entries gets k children, k = (n + 1) / 63^(h-1) rounded up but at least 32
// below the root (2 at the root), and the n - (k - 1) entries it does not
// hold itself are shared out evenly among them: each child then lies within
// its own bounds, so every page but the root holds 31..62 entries and every
// leaf lies at the same depth. Pages are numbered as they are finished
// (children before their parent, the root last).

struct TreeWriter {
  IsamFile* f = nullptr;
  int key = 0;
  const RebuildEntry* entries = nullptr;
  int32_t next = 0;   // the next entry to place
  int32_t pages = 0;  // pages written
};

// The page under construction at each height, and one page's stored form:
// made once, so that writing a tree allocates nothing.
PageImage gLevels[kMaxDepth + 1];
uint8_t gStored[kMaxEntries * (kMaxKeyLength + 9) + 6];

int64_t Power63(int h) {
  int64_t p = 1;
  for (int i = 0; i < h; ++i) p *= 63;
  return p;
}

// Writes the page at `level` of W as page number pages + 1.
int32_t WriteTreePage(TreeWriter& w, int level) {
  const KeyState& s = w.f->keys[w.key];
  const int32_t page = ++w.pages;
  const PageImage& image = gLevels[level];
  EncodePage(image, s.keyLength, gStored);
  const uint32_t offset = static_cast<uint32_t>(page) * w.f->rowSize + s.slotOffset;
  WriteAt(w.f->index, offset, gStored, StoredPageSize(image, s.keyLength));
  return page;
}

void TakeEntry(TreeWriter& w, PageEntry& e) {
  const RebuildEntry& from = w.entries[w.next++];
  e.ref = from.ref;
  e.key = from.key;
  e.child = 0;
}

// The subtree of height h holding the next n entries; its page number (0 on
// failure, the status set).
int32_t WriteSubtree(TreeWriter& w, int h, int64_t n, bool root) {
  PageImage& page = gLevels[h];
  page.count = 0;
  page.leftChild = 0;
  if (h == 1) {
    for (int64_t i = 0; i < n; ++i) TakeEntry(w, page.entries[page.count++]);
    return WriteTreePage(w, h);
  }
  const int64_t childCapacity = Power63(h - 1);
  int64_t k = (n + 1 + childCapacity - 1) / childCapacity;
  k = std::max<int64_t>(k, root ? 2 : 32);
  const int64_t below = n - (k - 1);
  const int64_t each = below / k;
  const int64_t extra = below % k;
  for (int64_t c = 0; c < k && Status().ok; ++c) {
    const int32_t child = WriteSubtree(w, h - 1, each + (c < extra ? 1 : 0), false);
    if (!Status().ok) return 0;
    if (c == 0) {
      page.leftChild = child;
    } else {
      page.entries[page.count - 1].child = child;
    }
    if (c + 1 < k) TakeEntry(w, page.entries[page.count++]);
  }
  return Status().ok ? WriteTreePage(w, h) : 0;
}

// False (10230) unless the entries are in strictly ascending index order and
// every key fits the index (10125).
bool EntriesInOrder(const KeyState& s, const RebuildEntry* e, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (e[i].key.length > s.keyLength) {
      Fail(code::kKeyTooLong);
      return false;
    }
    if (i > 0 && CompareKeys(e[i].key, e[i].ref, e[i - 1].key, e[i - 1].ref, s.duplicates) <= 0) {
      Fail(code::kKeyExists);
      return false;
    }
  }
  return true;
}

// The rebuild steps take only the set OpenIsamFileForRebuild opened (10445).
bool Rebuilding(IsamFile* f) {
  if (gRebuild.set != f) {
    Fail(code::kBadHandle);
    return false;
  }
  return true;
}

}  // namespace

void OpenIsamFileForRebuild(IsamFile*& handle, std::string_view name, const OpenOptions& options,
                            uint16_t keyCount, const KeyDescriptors& keys) {
  BeginCallNoFile();
  IsamFile* f = nullptr;
  if (Status().ok && Open(f, name, options, keyCount, keys)) {
    handle = f;
    gRebuild = RebuildState{};
    gRebuild.set = f;
  }
  EndCallNoFile();
}

void LockForRebuild(IsamFile* f) {
  BeginCall(f, 0);
  if (Status().ok && Rebuilding(f) && f->lock != nullptr && f->lock->mode != LockMode::kWrite) {
    LockState& l = *f->lock;
    if (!LockWithin(f, kGateOffset, 1, 2)) {
      Fail(code::kWriteLockBusy);
    } else if (!LockWithin(f, kSlotAreaOffset, l.slotAreaLength, kLockRetryCount + 1)) {
      UnlockRegion(f->dia.handle, kGateOffset, 1);
      Fail(code::kWriteLockBusy);
    } else {
      l.mode = LockMode::kWrite;
    }
  }
  // The data-file header read at the open may be stale by now: a writer of
  // another node may have added or freed records before the lock was had.
  // The close writes it back from here (unjournaled sets), so it is read
  // again under the lock.
  if (Status().ok) ReadKeyHeader(f, 0);
  if (Status().ok && HasDia(f)) {
    gRebuild.diaSize = FileSizeOf(f->dia);
    gRebuild.diaWord[0] = gRebuild.diaWord[1] = 0;
    if (Status().ok && gRebuild.diaSize >= 3) ReadAt(f->dia, kMarkerOffset, gRebuild.diaWord, 2);
  }
  EndCall(f);
}

bool RebuildMarkFound(IsamFile* f) {
  return gRebuild.set == f && gRebuild.diaSize >= 3 &&
         dos::GetU16(gRebuild.diaWord) == kRebuildMark;
}

void RollBackForRebuild(IsamFile* f) {
  BeginCall(f, 0);
  if (Status().ok && Rebuilding(f) && HasDia(f)) {
    const uint16_t word = dos::GetU16(gRebuild.diaWord);
    const bool clean = gRebuild.diaSize <= 1 || (gRebuild.diaSize == SlotFileSizeFor(f->keyCount) &&
                                                 word == kNodeSlotMarker);
    if (!clean && word != kRebuildMark) {
      // A journal (or a journal behind a node-slot area) left by a writer
      // that ended in the middle of an update: its before-images are replayed
      // over the old indexes, its header images and record images restore
      // the data file as before that update.
      RollBack(f);
      if (Status().ok) ReadKeyHeader(f, 0);
      if (Status().ok) {
        gRebuild.diaSize = FileSizeOf(f->dia);
        gRebuild.diaWord[0] = gRebuild.diaWord[1] = 0;
        if (Status().ok && gRebuild.diaSize >= 3)
          ReadAt(f->dia, kMarkerOffset, gRebuild.diaWord, 2);
      }
      DropFilePages(f);
    }
  }
  EndCall(f);
}

void BeginIndexRebuild(IsamFile* f) {
  BeginCall(f, 0);
  if (Status().ok && Rebuilding(f)) {
    const uint8_t one = 1;
    WriteAt(f->data, kUpdateFlagAt, &one, 1);
    Commit(f->data, f);
    if (HasDia(f)) {
      uint8_t mark[2];
      dos::PutU16(mark, kRebuildMark);
      WriteAt(f->dia, kMarkerOffset, mark, 2);
      Commit(f->dia, f);
    }
    if (Status().ok) gRebuild.marked = true;
    // Until EndIndexRebuild, however the set is released and closed, the
    // mark stays: the close keeps the update flag, and the release of the
    // write lock does not build the node-slot area over the mark.
    f->updateFailed = true;
    f->journalUnrecovered = true;
    // The old contents go: the rows are grown again as zeros, and the
    // headers of empty indexes written, before any page goes in. The file
    // never ends up shorter than it was: a node that has the set open knows
    // the rows up to the highest page it has seen and writes a new page
    // into such a row without growing the file first.
    const uint32_t oldSize = FileSizeOf(f->index);
    gRebuild.indexRows = f->rowSize == 0 ? 0 : (oldSize + f->rowSize - 1) / f->rowSize;
    TruncateAt(f->index, 0);
    DescribeEmptyIndexes(f, LayoutOf(f));
    TruncateAt(f->index, f->rowSize);
  }
  EndCall(f);
}

void WriteRebuiltIndex(IsamFile* f, int key, const RebuildEntry* entries, int32_t count) {
  BeginCall(f, 0);
  if (Status().ok && Rebuilding(f) && !gRebuild.marked) Fail(code::kNotWriteLocked);
  if (Status().ok && ValidKey(f, key, 1) && count >= 0 &&
      EntriesInOrder(f->keys[key], entries, count)) {
    KeyState& s = f->keys[key];
    int h = 0;
    if (count > 0) {
      h = 1;
      while (Power63(h) - 1 < count) ++h;
    }
    if (h > kMaxDepth) {
      Fail(code::kDamagedPage);
    } else {
      // Pages land in rows the file may not hold yet (they read as zeros up
      // to there); EndIndexRebuild makes the last row whole.
      TreeWriter w;
      w.f = f;
      w.key = key;
      w.entries = entries;
      const int32_t root = count > 0 ? WriteSubtree(w, h, count, true) : 0;
      if (Status().ok) {
        s.root = root;
        s.entryCount = count;
        s.highWater = w.pages;
        s.freeHead = -1;
        s.freeCount = 0;
        s.headerDirty = true;
        f->rowCount = std::max(f->rowCount, static_cast<uint32_t>(w.pages));
      }
    }
  }
  EndCall(f);
}

void EndIndexRebuild(IsamFile* f) {
  BeginCall(f, 0);
  if (Status().ok && Rebuilding(f) && !gRebuild.marked) Fail(code::kNotWriteLocked);
  if (Status().ok) {
    // Whole rows up to the highest page (at least as many as before), then
    // every header; committed.
    TruncateAt(f->index, std::max(f->rowCount + 1, gRebuild.indexRows) * f->rowSize);
    for (int k = 1; k <= f->keyCount && Status().ok; ++k) {
      WriteKeyHeader(f, k, 0);
      f->keys[k].headerDirty = false;
    }
    Commit(f->index, f);
  }
  if (Status().ok && f->modified && !f->journaled) {
    // Records were added under the mark (a load into an empty set): the
    // data-file header that counts them, the flag still set, before the
    // mark goes.
    WriteKeyHeader(f, 0, 1);
    f->keys[0].headerDirty = false;
    Commit(f->data, f);
  }
  if (Status().ok && HasDia(f)) {
    if (f->lock != nullptr) {
      // Every other node re-reads every header and drops its cached pages
      // at its next lock.
      BuildSlotArea(f);
    } else if (gRebuild.diaSize >= 3) {
      WriteAt(f->dia, kMarkerOffset, gRebuild.diaWord, 2);
    } else {
      TruncateAt(f->dia, std::max<uint32_t>(gRebuild.diaSize, 1));
    }
    Commit(f->dia, f);
  }
  if (Status().ok) {
    // Only the flag: the rest of the data-file header is not the rebuild's.
    const uint8_t zero = 0;
    WriteAt(f->data, kUpdateFlagAt, &zero, 1);
    Commit(f->data, f);
  }
  if (Status().ok) {
    gRebuild.marked = false;
    f->modified = false;
    f->updateFailed = false;
    f->journalUnrecovered = false;
  }
  EndCall(f);
}

}  // namespace isam
