// B-tree search, traversal, insertion and deletion (see keys.h for the key
// order, the position and the tree invariants).
//
// Buffers: an operation holds at most three pages at once (a page, its parent
// and a sibling or new page) and fetches a page again after any step that may
// have fetched others; with at least 8 buffers and least-recently-used reuse
// the buffers it still holds are never the ones reused. A fetch of a page
// already in the pool costs no read.
//
// Journaled sets: every existing page is journaled (JournalPageOnce) before
// its first change in the operation; InsertKey journals the header image
// taken at its start when it first allocates a page (a page from the free
// chain journals it with its chain repair as it is taken, isam/journal.h) or
// else at the end; RemoveKey journals it first. The end of a journaled
// update commits the journal,
// writes every page and header, commits the index file, and then cuts the
// journal back (success) or rolls it back (failure).
#include "isam/keys.h"

#include <algorithm>
#include <cstring>

#include "isam/call_frame.h"
#include "isam/file_layer.h"
#include "isam/headers.h"
#include "isam/journal.h"
#include "isam/pages.h"
#include "isam/pool.h"
#include "isam/status.h"

namespace isam {
namespace {

bool Ok() {
  return Status().ok;
}

void Damaged() {
  Fail(code::kDamagedPage);
}

bool IsNotFoundCode(uint16_t c) {
  return c == 0 || (c >= 10200 && c <= 10299);
}

// The BeginCall flags of key number `key`; a number that does not fit the
// low byte is passed as 0 so the key check refuses it.
uint16_t KeyFlags(int key) {
  return static_cast<uint16_t>(kCheckKey | (key >= 1 && key <= 255 ? key : 0));
}

// A copy of the caller's key cut to 30 bytes, the unused bytes zero (they are
// stored with the entry).
Key CopyKey(const Key& in) {
  Key out;
  out.length = std::min<uint8_t>(in.length, kMaxKeyLength);
  std::copy_n(in.bytes.begin(), out.length, out.bytes.begin());
  return out;
}

void ClampKey(Key& k) {
  k.length = std::min<uint8_t>(k.length, kMaxKeyLength);
}

int32_t ChildOf(const PageImage& image, int index) {
  return index == 0 ? image.leftChild : image.entries[index - 1].child;
}

// Page `page` of index `key`, refusing a link outside 1..high-water.
PageBuffer* FetchTreePage(IsamFile* f, int key, int32_t page) {
  if (page < 1 || page > f->keys[key].highWater) {
    Damaged();
    return nullptr;
  }
  return FetchPage(f, page, key);
}

// The end of an update of a journaled set, in this order (steps 1, 2 and 4
// only where the set commits its own files):
//   1. the journal is committed, so the before-images reach the disk before
//      any page;
//   2. the buffers' journaled flags are cleared;
//   3. every page and header is written, the header with its new entry count;
//   4. the index file is committed;
//   5. the journal is cut back (inside a journal group it stays), or the
//      update is rolled back.
// FinishJournaled takes steps 1 to 4 once the tree change is done (inside a
// journal group only the entry count: the group's end takes the steps for
// all its operations at once, isam/journal.h); EndUpdate takes step 5.
void FinishJournaled(IsamFile* f, int key, int delta) {
  if (delta != 0) {
    f->keys[key].entryCount += delta;
    f->keys[key].headerDirty = true;
  }
  // Inside a journal group the pages and headers wait for the group's commit
  // point, which takes steps 1 to 4 once for the whole command.
  if (JournalGroupOpen(f)) return;
  const bool commits = CommitsApply(f);
  if (commits) {
    if (f->journalPending) CommitJournal(f);
    if (!Ok()) return;
    ClearJournaledFlags();
  }
  FlushFile(f, false);
  if (!Ok()) return;
  if (commits) CommitWrites(f->index, OnNetwork(f));
}

// A set opened read-only takes no changes: refused the way its first write
// would be (10140, which EndCall reports as 10397), for every update and not
// only for the first one, whose update-flag write fails; otherwise a later
// update would change the pool alone and report success.
bool RefuseReadOnly(IsamFile* f) {
  if (!f->readOnly) return false;
  Fail(code::kDosError);
  return true;
}

// The end of every update: step 5 of the list above for a journaled set,
// then the refusal code of an update that changed nothing. A journaled update
// whose journal cannot be cut back at the end is rolled back as well, so the
// caller never sees a change that the next open would undo. The journal of an
// update that changed nothing (a key already present, an entry not found) is
// cut back too, so no stale journal is left for the next open to find.
void EndUpdate(IsamFile* f, bool changed, uint16_t undoneCode, uint16_t refusedCode) {
  if (f->journaled) FinishJournaledOperation(f, undoneCode);
  if (Ok() && !changed) Fail(refusedCode);
}

// ---- Sibling pairs -------------------------------------------------------
//
// A rotation, a borrow and a merge work on two neighbouring pages under one
// parent as one run of entries in key order: the left page's entries, the
// parent's separator between the two (carrying the right page's leftmost
// child), the right page's entries. Whether the page that overflows or
// underflows is the left or the right one only decides where the run is cut.
// A split deals its 63 entries out to its two halves the same way.

// The longest run: two full pages and the separator between them.
constexpr int kMaxRun = 2 * kMaxEntries + 1;

// Two neighbouring pages and the entry between them, whose child is the
// right page: the parent's separator, or in a split the entry that goes up.
struct SiblingPair {
  PageImage& left;
  PageImage& right;
  PageEntry& separator;
  int32_t rightPage;
};

// The neighbour a page works with, and the parent's entry between them.
struct Neighbour {
  bool onRight = true;
  int separator = 0;  // 0-based
  int32_t page = 0;
};

// The neighbour of the page at child position `index` of `parent`: its right
// one, unless the page is the parent's last child.
// REQUIRES: 0 < parent.count and index <= parent.count.
Neighbour NeighbourOf(const PageImage& parent, int index) {
  if (index < parent.count) return {true, index, parent.entries[index].child};
  return {false, index - 1, ChildOf(parent, index - 1)};
}

// The pair of `page` (number `pageNumber`) and its neighbour `n`.
SiblingPair PairOf(PageImage& parent, const Neighbour& n, PageImage& page, int32_t pageNumber,
                   PageImage& neighbour) {
  if (n.onRight) return {page, neighbour, parent.entries[n.separator], n.page};
  return {neighbour, page, parent.entries[n.separator], pageNumber};
}

// The entry an insertion still has to put into a full page of a pair, after
// position `at` of the left or right page.
struct PendingEntry {
  const PageEntry& entry;
  bool inLeft;
  int at;
};

// Appends the full page p's 62 entries with `pending` after position at.
int AppendWithPending(const PageImage& p, int at, const PageEntry& pending, PageEntry* run) {
  std::copy_n(p.entries.begin(), at, run);
  run[at] = pending;
  std::copy(p.entries.begin() + at, p.entries.begin() + kMaxEntries, run + at + 1);
  return kMaxEntries + 1;
}

// Appends the entries of the pair's left (isLeft) or right page, with
// `pending` among them when it belongs there.
int AppendPage(const PageImage& page, const PendingEntry* pending, bool isLeft, PageEntry* run) {
  if (pending != nullptr && pending->inLeft == isLeft) {
    return AppendWithPending(page, pending->at, pending->entry, run);
  }
  std::copy_n(page.entries.begin(), page.count, run);
  return page.count;
}

// Lays the pair out as one run (room for kMaxRun entries), with `pending`,
// when given, in its place; returns the run's length.
int GatherPair(const SiblingPair& pair, const PendingEntry* pending, PageEntry* run) {
  int n = AppendPage(pair.left, pending, true, run);
  run[n] = pair.separator;
  run[n].child = pair.right.leftChild;
  ++n;
  return n + AppendPage(pair.right, pending, false, run + n);
}

// Deals a run of n entries back to the pair: the left page takes the first
// leftCount, the next entry becomes the separator (its child the right
// page's leftmost child) and the right page takes the rest.
void SplitPair(SiblingPair& pair, const PageEntry* run, int n, int leftCount) {
  std::copy_n(run, leftCount, pair.left.entries.begin());
  pair.left.count = static_cast<uint16_t>(leftCount);
  pair.separator = run[leftCount];
  pair.right.leftChild = pair.separator.child;
  pair.separator.child = pair.rightPage;
  std::copy(run + leftCount + 1, run + n, pair.right.entries.begin());
  pair.right.count = static_cast<uint16_t>(n - leftCount - 1);
}

// The left page takes the separator and every entry of the right page; the
// caller takes the separator out of the parent and releases the right page.
// REQUIRES: left.count + 1 + right.count <= kMaxEntries.
void MergePair(SiblingPair& pair) {
  const int n = pair.left.count;
  pair.left.entries[n] = pair.separator;
  pair.left.entries[n].child = pair.right.leftChild;
  std::copy_n(pair.right.entries.begin(), pair.right.count, pair.left.entries.begin() + n + 1);
  pair.left.count = static_cast<uint16_t>(n + 1 + pair.right.count);
}

// Puts `entry` after position `at` of a page that has room for it.
void InsertEntry(PageImage& page, int at, const PageEntry& entry) {
  std::copy_backward(page.entries.begin() + at, page.entries.begin() + page.count,
                     page.entries.begin() + page.count + 1);
  page.entries[at] = entry;
  ++page.count;
}

// Takes entry `index` (0-based) out of a page.
void RemoveEntry(PageImage& page, int index) {
  std::copy(page.entries.begin() + index + 1, page.entries.begin() + page.count,
            page.entries.begin() + index);
  --page.count;
}

// ---- Insertion -----------------------------------------------------------

struct InsertOp {
  IsamFile* f = nullptr;
  int key = 0;
  KeyState* ks = nullptr;
  Key sought;
  int32_t r = 0;
  PageEntry pending;  // the entry still to be put into the current level
  bool promote = false;
  bool inserted = true;
  HeaderImage header{};
};

// A page taken from the free chain has journaled the header with its chain
// repair already (NoteChainTake); a page from growth journals it here.
void JournalHeaderForNewPage(InsertOp& op) {
  if (!op.f->journaled) return;
  JournalHeaderOnce(op.f, op.key, op.header);
}

// Moves entries of the full page p (child pi of page pp) into one neighbour
// through the parent, so that the pending entry, due after position h, fits
// without a split. False when there is no neighbour to use.
bool TryRotate(InsertOp& op, int32_t p, int h, int pi, int32_t pp) {
  if (pi < 0) return false;  // the root has no neighbour
  PageBuffer* bpp = FetchTreePage(op.f, op.key, pp);
  if (!bpp) return false;
  PageImage& par = bpp->image;
  if (pi > par.count) {
    Damaged();
    return false;
  }
  if (par.count == 0) return false;  // a parent without entries has no neighbour
  const Neighbour sibling = NeighbourOf(par, pi);
  if (sibling.page == p || sibling.page == pp) {
    Damaged();
    return false;
  }
  PageBuffer* bs = FetchTreePage(op.f, op.key, sibling.page);
  if (!bs) return false;
  if (bs->image.count >= kMaxEntries) return false;
  JournalPageOnce(bpp);
  if (!Ok()) return false;
  JournalPageOnce(bs);
  if (!Ok()) return false;
  PageBuffer* bp = FetchTreePage(op.f, op.key, p);  // in the pool: no read, no reuse
  if (!bp) return false;
  SiblingPair pair = PairOf(par, sibling, bp->image, p, bs->image);
  const PendingEntry pending{op.pending, sibling.onRight, h};
  PageEntry run[kMaxRun];
  const int n = GatherPair(pair, &pending, run);
  // The full page keeps half the run (rounded down), the neighbour the rest
  // but the new separator.
  const int fullKeeps = n / 2;
  SplitPair(pair, run, n, sibling.onRight ? fullKeeps : n - 1 - fullKeeps);
  MarkPageDirty(bp);
  MarkPageDirty(bs);
  MarkPageDirty(bpp);
  op.promote = false;
  return true;
}

// Puts the pending entry after position h of page p: into free room, by a
// rotation into a neighbour, or by a split whose median goes one level up.
void InsertIntoPage(InsertOp& op, int32_t p, int h, int pi, int32_t pp) {
  PageBuffer* b = FetchTreePage(op.f, op.key, p);
  if (!b) return;
  JournalPageOnce(b);
  if (!Ok()) return;
  PageImage& img = b->image;
  if (h > img.count) {
    Damaged();
    return;
  }
  if (img.count < kMaxEntries) {
    InsertEntry(img, h, op.pending);
    op.promote = false;
    MarkPageDirty(b);
    return;
  }
  if (TryRotate(op, p, h, pi, pp) || !Ok()) return;

  int32_t q = 0;
  PageBuffer* bq = NewPage(op.f, op.key, q);
  if (!bq) return;
  NoteNewPage(op.f, op.key, q);
  JournalHeaderForNewPage(op);
  if (!Ok()) return;
  b = FetchTreePage(op.f, op.key, p);
  if (!b) return;
  // The 63 entries split 31, 1, 31 between p and the new page q; the middle
  // one goes up a level as the pending entry, its child q.
  PageEntry run[kMaxEntries + 1];
  const int n = AppendWithPending(b->image, h, op.pending, run);
  SiblingPair halves{b->image, bq->image, op.pending, q};
  SplitPair(halves, run, n, kMinEntries);
  MarkPageDirty(bq);
  MarkPageDirty(b);
}

void InsertDescend(InsertOp& op, int32_t p, int pi, int32_t pp, int level) {
  if (p == 0) {
    op.pending.ref = op.r;
    op.pending.child = 0;
    op.pending.key = op.sought;
    op.promote = true;
    return;
  }
  if (level > kMaxDepth) {
    Damaged();
    return;
  }
  PageBuffer* b = FetchTreePage(op.f, op.key, p);
  if (!b) return;
  const PageSearch ps = SearchPage(b->image, op.sought, op.r, op.ks->duplicates);
  if (ps.equal) {
    op.inserted = false;
    op.promote = false;
    return;
  }
  InsertDescend(op, ChildOf(b->image, ps.hi), ps.hi, p, level + 1);
  if (Ok() && op.promote) InsertIntoPage(op, p, ps.hi, pi, pp);
}

// The tree change of InsertKey; the status reports only errors.
bool RunInsertion(IsamFile* f, int key, int32_t r, const Key& sought) {
  InsertOp op;
  op.f = f;
  op.key = key;
  op.ks = &f->keys[key];
  op.sought = sought;
  op.r = r;
  BeginJournaledSet(f, key);
  BeginUpdate(f);
  if (!Ok()) return false;
  if (f->journaled) op.header = TakeHeaderImage(f, key);
  op.ks->positionValid = false;
  InsertDescend(op, op.ks->root, -1, 0, 1);
  if (!Ok()) return false;
  if (op.promote) {  // the root split, or the index was empty: the tree grows a level
    int32_t q = 0;
    PageBuffer* bq = NewPage(f, key, q);
    if (!bq) return false;
    NoteNewPage(f, key, q);
    JournalHeaderForNewPage(op);
    if (!Ok()) return false;
    bq->image.count = 1;
    bq->image.leftChild = op.ks->root;
    bq->image.entries[0] = op.pending;
    op.ks->root = q;
    op.ks->headerDirty = true;
    MarkPageDirty(bq);
  }
  if (f->journaled) {
    if (!HeaderJournaled()) JournalHeaderOnce(f, key, op.header);
    if (!Ok()) return false;
    FinishJournaled(f, key, op.inserted ? 1 : 0);
  } else if (op.inserted) {
    op.ks->entryCount += 1;
    op.ks->headerDirty = true;
  }
  return op.inserted;
}

// ---- Deletion ------------------------------------------------------------

struct DeleteOp {
  IsamFile* f = nullptr;
  int key = 0;
  KeyState* ks = nullptr;
  Key sought;
  int32_t r = 0;
  bool deleted = true;
  bool underflow = false;  // the page just changed holds 30 entries (root: fewer than 31)
};

// The neighbour sp of page c under pp, for a borrow or merge: it must be a
// page of its own holding at least 31 entries. The parent, the page and the
// neighbour are journaled before any of them changes. nullptr on failure.
PageBuffer* FetchNeighbour(DeleteOp& op, int32_t sp, int32_t c, int32_t pp, PageBuffer* bpp,
                           PageBuffer* bc) {
  if (sp == c || sp == pp) {
    Damaged();
    return nullptr;
  }
  PageBuffer* bs = FetchTreePage(op.f, op.key, sp);
  if (!bs) return nullptr;
  if (bs->image.count < kMinEntries) {
    Damaged();
    return nullptr;
  }
  JournalPageOnce(bpp);
  if (Ok()) JournalPageOnce(bc);
  if (Ok()) JournalPageOnce(bs);
  return Ok() ? bs : nullptr;
}

// Page c, the subtree of pp's entry i (leftmost child for 0), holds 30
// entries: it borrows from or merges with its right neighbour, or its left
// one when it is pp's last child.
void FixUnderflow(DeleteOp& op, int32_t pp, int i, int32_t c) {
  PageBuffer* bpp = FetchTreePage(op.f, op.key, pp);
  if (!bpp) return;
  PageBuffer* bc = FetchTreePage(op.f, op.key, c);
  if (!bc) return;
  PageImage& par = bpp->image;
  const int underflowCount = kMinEntries - 1;  // 30
  if (i > par.count || c == pp || bc->image.count != underflowCount || par.count == 0) {
    Damaged();
    return;
  }
  const Neighbour sibling = NeighbourOf(par, i);
  PageBuffer* bs = FetchNeighbour(op, sibling.page, c, pp, bpp, bc);
  if (!bs) return;
  SiblingPair pair = PairOf(par, sibling, bc->image, c, bs->image);
  PageBuffer* leftBuffer = sibling.onRight ? bc : bs;
  PageBuffer* rightBuffer = sibling.onRight ? bs : bc;
  const int siblingCount = bs->image.count;
  const int moved = (siblingCount - underflowCount) / 2;  // 0 when the neighbour holds 31
  if (moved > 0) {  // borrow: c takes `moved` entries through the separator
    PageEntry run[kMaxRun];
    const int n = GatherPair(pair, nullptr, run);
    SplitPair(pair, run, n, sibling.onRight ? underflowCount + moved : siblingCount - moved);
    op.underflow = false;
    MarkPageDirty(rightBuffer);
  } else {  // merge: 30 + 1 + 31 entries fill the left page
    MergePair(pair);
    RemoveEntry(par, sibling.separator);
    op.underflow = par.count < kMinEntries;
    ReleasePage(rightBuffer);
  }
  MarkPageDirty(leftBuffer);
  MarkPageDirty(bpp);
}

// Replaces entry mid of page p by its predecessor, the last entry of the
// rightmost leaf under page q.
void ReplaceByPredecessor(DeleteOp& op, int32_t q, int32_t p, int mid, int level) {
  if (level > kMaxDepth || q == p) {
    Damaged();
    return;
  }
  PageBuffer* bq = FetchTreePage(op.f, op.key, q);
  if (!bq) return;
  const int count = bq->image.count;
  if (count == 0) {
    Damaged();
    return;
  }
  const int32_t rc = ChildOf(bq->image, count);  // q's rightmost child
  if (rc != 0) {
    ReplaceByPredecessor(op, rc, p, mid, level + 1);
    if (Ok() && op.underflow) FixUnderflow(op, q, count, rc);
    return;
  }
  PageBuffer* bp = FetchTreePage(op.f, op.key, p);
  if (!bp) return;
  bq = FetchTreePage(op.f, op.key, q);
  if (!bq) return;
  if (mid > bp->image.count || bq->image.count != count) {
    Damaged();
    return;
  }
  JournalPageOnce(bp);
  if (Ok()) JournalPageOnce(bq);
  if (!Ok()) return;
  PageEntry& last = bq->image.entries[count - 1];
  last.child = bp->image.entries[mid - 1].child;
  bp->image.entries[mid - 1] = last;
  bq->image.count = static_cast<uint16_t>(count - 1);
  op.underflow = bq->image.count < kMinEntries;
  MarkPageDirty(bp);
  MarkPageDirty(bq);
}

void DeleteDescend(DeleteOp& op, int32_t p, int level) {
  if (p == 0) {
    op.deleted = false;
    op.underflow = false;
    return;
  }
  if (level > kMaxDepth) {
    Damaged();
    return;
  }
  PageBuffer* b = FetchTreePage(op.f, op.key, p);
  if (!b) return;
  PageImage& img = b->image;
  const PageSearch ps = SearchPage(img, op.sought, op.r, op.ks->duplicates);
  const int32_t q = ChildOf(img, ps.hi);
  if (ps.equal && q == 0) {  // found in a leaf
    JournalPageOnce(b);
    if (!Ok()) return;
    RemoveEntry(img, ps.mid - 1);
    op.underflow = img.count < kMinEntries;
    MarkPageDirty(b);
    return;
  }
  if (ps.equal) {
    ReplaceByPredecessor(op, q, p, ps.mid, level + 1);
  } else {
    DeleteDescend(op, q, level + 1);
  }
  if (Ok() && op.underflow) FixUnderflow(op, p, ps.hi, q);
}

// The tree change of RemoveKey; the status reports only errors.
bool RunDeletion(IsamFile* f, int key, int32_t r, const Key& sought) {
  DeleteOp op;
  op.f = f;
  op.key = key;
  op.ks = &f->keys[key];
  op.sought = sought;
  op.r = r;
  BeginJournaledSet(f, key);
  BeginUpdate(f);
  if (!Ok()) return false;
  if (f->journaled) JournalHeaderOnce(f, key, TakeHeaderImage(f, key));
  if (!Ok()) return false;
  op.ks->positionValid = false;
  DeleteDescend(op, op.ks->root, 1);
  if (!Ok()) return false;
  if (op.underflow) {  // a root left without entries gives way to its only child
    PageBuffer* b = FetchTreePage(f, key, op.ks->root);
    if (!b) return false;
    if (b->image.count == 0) {
      JournalPageOnce(b);
      if (!Ok()) return false;
      op.ks->root = b->image.leftChild;
      op.ks->headerDirty = true;
      ReleasePage(b);
      if (!Ok()) return false;
    }
  }
  if (f->journaled) {
    FinishJournaled(f, key, op.deleted ? -1 : 0);
  } else if (op.deleted) {
    op.ks->entryCount -= 1;
    op.ks->headerDirty = true;
  }
  return op.deleted;
}

}  // namespace

// ---- Key order and search --------------------------------------------------

int CompareKeys(const Key& s, int32_t r, const Key& e, int32_t f, bool duplicates) {
  const int ls = std::min<int>(s.length, kMaxKeyLength);
  const int le = std::min<int>(e.length, kMaxKeyLength);
  const int c = std::memcmp(s.bytes.data(), e.bytes.data(), static_cast<size_t>(std::min(ls, le)));
  if (c != 0) return c < 0 ? -1 : 1;
  if (ls != le) return ls < le ? -1 : 1;
  if (!duplicates || r == f) return 0;
  return r < f ? -1 : 1;
}

PageSearch SearchPage(const PageImage& page, const Key& s, int32_t r, bool duplicates) {
  PageSearch out;
  int lo = 1;
  int hi = std::min<int>(page.count, kMaxEntries);
  int mid = 0;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    const PageEntry& e = page.entries[mid - 1];
    const int c = CompareKeys(s, r, e.key, e.ref, duplicates);
    if (c <= 0) hi = mid - 1;
    if (c >= 0) lo = mid + 1;
  }
  out.equal = lo - hi > 1;  // only an equal comparison moves both bounds
  out.mid = mid;
  out.hi = hi;
  return out;
}

bool FindPath(IsamFile* f, int key, const Key& s, int32_t& r) {
  KeyState& ks = f->keys[key];
  ks.positionValid = false;
  ks.depth = 0;
  int32_t page = ks.root;
  bool found = false;
  while (page != 0 && !found) {
    if (ks.depth >= kMaxDepth) {
      Damaged();
      return false;
    }
    PageBuffer* b = FetchTreePage(f, key, page);
    if (!b) return false;
    ++ks.depth;
    PathStep& step = ks.path[ks.depth];
    step.page = page;
    const PageSearch ps = SearchPage(b->image, s, r, ks.duplicates);
    if (ps.equal) {
      r = b->image.entries[ps.mid - 1].ref;
      found = true;
      step.index = static_cast<int8_t>(ps.mid);
    } else {
      step.index = static_cast<int8_t>(ps.hi);
      page = ChildOf(b->image, ps.hi);
    }
  }
  if (!found) {
    while (ks.depth > 0 && ks.path[ks.depth].index == 0) --ks.depth;
  }
  ks.positionValid = true;
  Status().ok = found;
  return found;
}

namespace {

enum class Direction { kForward, kBackward };

// Goes down from `page` to the leftmost leaf below it (forward) or the
// rightmost one (backward), extending the path.
bool DescendToEdge(IsamFile* f, int key, int32_t page, Direction direction) {
  KeyState& ks = f->keys[key];
  while (page != 0) {
    if (ks.depth >= kMaxDepth) {
      Damaged();
      return false;
    }
    PageBuffer* b = FetchTreePage(f, key, page);
    if (!b) return false;
    const int count = b->image.count;
    if (count == 0) {
      Damaged();
      return false;
    }
    const int edge = direction == Direction::kForward ? 0 : count;
    ++ks.depth;
    ks.path[ks.depth] = PathStep{page, static_cast<int8_t>(edge)};
    page = ChildOf(b->image, edge);
  }
  return true;
}

// From the last level of the path, climbs past the pages that have no entry
// left in `direction` (forward: the position is at or beyond their last
// entry; backward: it went down their leftmost child) and takes the entry
// there into r and k: going forward the position moves onto it, going
// backward it already stands on it. With no entry left the path is emptied
// (depth 0).
bool ClimbToEntry(IsamFile* f, int key, int32_t& r, Key& k, Direction direction) {
  KeyState& ks = f->keys[key];
  const bool forward = direction == Direction::kForward;
  PageBuffer* b = FetchTreePage(f, key, ks.path[ks.depth].page);
  if (!b) return false;
  auto usedUp = [&] {
    const int index = ks.path[ks.depth].index;
    return forward ? index >= b->image.count : index == 0;
  };
  while (ks.depth > 1 && usedUp()) {
    --ks.depth;
    b = FetchTreePage(f, key, ks.path[ks.depth].page);
    if (!b) return false;
  }
  PathStep& last = ks.path[ks.depth];
  const int entry = forward ? last.index + 1 : last.index;  // 1-based
  if (entry >= 1 && entry <= b->image.count) {
    last.index = static_cast<int8_t>(entry);
    const PageEntry& e = b->image.entries[entry - 1];
    r = e.ref;
    k = e.key;
  } else {
    ks.depth = 0;
  }
  return true;
}

// One step from a valid position: into the subtree beside the position in
// `direction` (after it going forward; going backward, before the entry it
// stands on), down to that subtree's edge leaf, then up to the next entry.
// Past the last entry (first, going backward) the position becomes depth 0
// and the step fails with 10250 (10260).
bool StepFromPosition(IsamFile* f, int key, int32_t& r, Key& k, Direction direction) {
  KeyState& ks = f->keys[key];
  const bool forward = direction == Direction::kForward;
  ks.positionValid = false;
  int32_t page = ks.root;
  if (ks.depth > 0) {
    PathStep& last = ks.path[ks.depth];
    PageBuffer* b = FetchTreePage(f, key, last.page);
    if (!b) return false;
    if (last.index < (forward ? 0 : 1) || last.index > b->image.count) {
      Damaged();
      return false;
    }
    if (!forward) --last.index;
    page = ChildOf(b->image, last.index);
  }
  if (!DescendToEdge(f, key, page, direction)) return false;
  if (ks.depth > 0 && !ClimbToEntry(f, key, r, k, direction)) return false;
  ks.positionValid = true;
  if (ks.depth == 0) {
    Fail(forward ? code::kEndOfIndex : code::kStartOfIndex);
    return false;
  }
  return true;
}

}  // namespace

bool NextEntryStep(IsamFile* f, int key, int32_t& r, Key& k) {
  if (!f->keys[key].positionValid) {
    FindPath(f, key, k, r);
    if (Status().code != 0) return false;
    ResetStatus();
  }
  return StepFromPosition(f, key, r, k, Direction::kForward);
}

bool PreviousEntryStep(IsamFile* f, int key, int32_t& r, Key& k) {
  KeyState& ks = f->keys[key];
  if (!ks.positionValid) {
    const bool found = FindPath(f, key, k, r);
    if (Status().code != 0) return false;
    ResetStatus();
    if (!found) {  // the position is the last entry below the caller's key
      if (ks.depth == 0) {
        Fail(code::kStartOfIndex);
        return false;
      }
      const PathStep& last = ks.path[ks.depth];
      PageBuffer* b = FetchTreePage(f, key, last.page);
      if (!b) return false;
      if (last.index < 1 || last.index > b->image.count) {
        Damaged();
        return false;
      }
      const PageEntry& e = b->image.entries[last.index - 1];
      r = e.ref;
      k = e.key;
      return true;
    }
  }
  return StepFromPosition(f, key, r, k, Direction::kBackward);
}

bool AtOrAfterStep(IsamFile* f, int key, int32_t& r, Key& k) {
  r = 0;
  const bool found = FindPath(f, key, k, r);
  if (!found && Status().code == 0) {
    ResetStatus();
    NextEntryStep(f, key, r, k);
  }
  if (!Ok() && IsNotFoundCode(Status().code)) Fail(code::kNoEntryAtOrAfter);
  return Ok();
}

// ---- Public operations -----------------------------------------------------

int32_t KeyCount(IsamFile* f, int key) {
  BeginCall(f, KeyFlags(key) | kTempReadLock);
  const int32_t n = Ok() ? f->keys[key].entryCount : 0;
  EndCall(f);
  return n;
}

bool ResetKeyPosition(IsamFile* f, int key) {
  BeginCall(f, KeyFlags(key) | kTempReadLock);
  if (Ok()) {
    f->keys[key].depth = 0;
    f->keys[key].positionValid = true;
  }
  EndCall(f);
  return Ok();
}

bool NextKeyEntry(IsamFile* f, int key, int32_t& r, Key& k) {
  BeginCall(f, KeyFlags(key) | kTempReadLock);
  if (Ok()) {
    ClampKey(k);
    NextEntryStep(f, key, r, k);
  }
  EndCall(f);
  return Ok();
}

bool LookupKey(IsamFile* f, int key, int32_t& r, const Key& k) {
  BeginCall(f, KeyFlags(key) | kTempReadLock);
  if (Ok()) {
    const Key sought = CopyKey(k);
    r = 0;
    bool found = FindPath(f, key, sought, r);
    if (!found && Status().code == 0 && f->keys[key].duplicates) {
      // The search with RecRef 0 stops below every entry of the key: the
      // next entry is the key's lowest RecRef, if the key is there at all.
      ResetStatus();
      Key next = sought;
      found = NextEntryStep(f, key, r, next) && CompareKeys(next, 0, sought, 0, false) == 0;
      if (!found && Ok()) Status().ok = false;
    }
    if (!found && IsNotFoundCode(Status().code)) Fail(code::kKeyNotFound);
  }
  EndCall(f);
  return Ok();
}

bool KeyAbove(IsamFile* f, int key, int32_t& r, Key& k) {
  BeginCall(f, KeyFlags(key) | kTempReadLock);
  if (Ok()) {
    ClampKey(k);
    KeyState& ks = f->keys[key];
    const int L = ks.keyLength;
    // The search key: k counted up by one (see keys.h).
    Key from = k;
    bool search = true;
    if (k.length < L) {  // k followed by byte 0
      k.bytes[k.length] = 0;
      ++k.length;
      from = k;
    } else {  // add one at byte L, carrying leftwards; longer keys are cut to L
      int pos = L - 1;
      while (pos >= 0 && ++k.bytes[pos] == 0) --pos;
      k.length = static_cast<uint8_t>(L);
      from = k;
      if (pos < 0) {  // all L bytes were 255: nothing can be above
        ks.depth = 0;
        ks.positionValid = true;
        Fail(code::kNoEntryAbove);
        search = false;
      }
      // Keys are counted up at full length: after a carry the bytes that
      // wrapped stay 0, so 0, 255 is searched from 1, 0, and a shorter key
      // between the two (the 1-byte key 1) is passed over.
    }
    if (search) {
      const Key counted = k;
      if (AtOrAfterStep(f, key, r, from)) {
        k = from;
      } else {
        k = counted;
        if (IsNotFoundCode(Status().code)) Fail(code::kNoEntryAbove);
      }
    }
  }
  EndCall(f);
  return Ok();
}

bool SeekKey(IsamFile* f, int key, int32_t& r, Key& k) {
  BeginCall(f, KeyFlags(key) | kTempReadLock);
  if (Ok()) {
    ClampKey(k);
    AtOrAfterStep(f, key, r, k);
    if (IsNotFoundCode(Status().code)) {
      ResetStatus();
      if (!PreviousEntryStep(f, key, r, k) && Status().code == code::kStartOfIndex) {
        Fail(code::kNoEntryBelow);
      }
    }
  }
  EndCall(f);
  return Ok();
}

bool InsertKey(IsamFile* f, int key, int32_t r, const Key& k) {
  const Key sought = CopyKey(k);
  BeginCall(f, KeyFlags(key) | kNeedWriteLock);
  if (Ok()) {
    if (sought.length > f->keys[key].keyLength) {
      Fail(code::kKeyTooLong);
    } else if (!RefuseReadOnly(f)) {
      const bool inserted = RunInsertion(f, key, r, sought);
      EndUpdate(f, inserted, code::kInsertKeyUndone, code::kKeyExists);
    }
  }
  EndCall(f);
  return Ok();
}

bool RemoveKey(IsamFile* f, int key, int32_t r, const Key& k) {
  const Key sought = CopyKey(k);
  BeginCall(f, KeyFlags(key) | kNeedWriteLock);
  if (Ok() && !RefuseReadOnly(f)) {
    const bool removed = RunDeletion(f, key, r, sought);
    EndUpdate(f, removed, code::kRemoveKeyUndone, code::kEntryToRemoveNotFound);
  }
  EndCall(f);
  return Ok();
}

}  // namespace isam
