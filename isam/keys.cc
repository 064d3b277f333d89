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
// taken at its start when it first allocates a page (with the chain repair X
// when the page came from the free chain) or else at the end; RemoveKey
// journals it first. The end of a journaled update commits the journal,
// writes every page and header, commits the index file, and then cuts the
// journal back (success) or rolls it back (failure).
#include "isam/keys.h"

#include <algorithm>
#include <cstring>

#include "isam/files.h"
#include "isam/journal.h"
#include "isam/pages.h"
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

// Whether the set commits its own files (not shared, or single-user engine).
bool CommitsApply(const IsamFile* f) {
  return f->lock == nullptr || GetEngine().networkType == 0;
}

// Steps 1 to 4 of the end of a journaled update: the before-images reach the
// disk first, then the pages and headers, then the index file is committed.
void FinishJournaled(IsamFile* f, int key, int delta) {
  const bool commits = CommitsApply(f);
  if (commits) {
    // Inside a journal group an operation may append nothing new.
    if (f->journalPending) CommitJournal(f);
    if (!Ok()) return;
    ClearJournaledFlags();
  }
  if (delta != 0) {
    f->keys[key].entryCount += delta;
    f->keys[key].headerDirty = true;
  }
  FlushFile(f, false);
  if (!Ok()) return;
  if (commits) CommitFile(f->index, CommitShared(f));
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

// Step 5 of the end of an update, and the refusal code. A journaled update
// whose journal cannot be cut back at the end is rolled back as well, so the
// caller never sees a change that the next open would undo. The journal of an
// update that changed nothing (a key already present, an entry not found) is
// cut back too, so no stale journal is left for the next open to find.
void EndUpdate(IsamFile* f, bool changed, uint16_t undoneCode, uint16_t refusedCode) {
  if (f->journaled) FinishJournaledOperation(f, undoneCode);
  if (Ok() && !changed) Fail(refusedCode);
}

// ---- Insertion -----------------------------------------------------------

struct InsertOp {
  IsamFile* f = nullptr;
  int key = 0;
  KeyState* ks = nullptr;
  Key s;
  int32_t r = 0;
  PageEntry pending;  // the entry still to be put into the current level
  bool promote = false;
  bool inserted = true;
  HeaderImage header{};
};

void JournalHeaderForNewPage(InsertOp& op) {
  if (!op.f->journaled) return;
  JournalHeaderOnce(op.f, op.key, op.header,
                    op.ks->fromFreeChain ? op.ks->freeHead : kNoChainRepair);
}

// Appends p's 62 entries with the pending entry after position h to seq.
int AppendWithPending(const InsertOp& op, const PageImage& p, int h, PageEntry* seq) {
  std::copy_n(p.entries.begin(), h, seq);
  seq[h] = op.pending;
  std::copy(p.entries.begin() + h, p.entries.begin() + kMaxEntries, seq + h + 1);
  return kMaxEntries + 1;
}

// Moves entries of the full page p into one neighbour through the parent, so
// that E fits without a split. False when there is no neighbour to use.
bool TryRotate(InsertOp& op, int32_t p, int h, int pi, int32_t pp) {
  if (pi < 0) return false;  // the root has no neighbour
  PageBuffer* bpp = FetchTreePage(op.f, op.key, pp);
  if (!bpp) return false;
  PageImage& par = bpp->image;
  if (pi > par.count) {
    Damaged();
    return false;
  }
  const bool right = pi < par.count;
  if (!right && pi == 0) return false;  // a parent without entries has no neighbour
  const int j = right ? pi + 1 : pi;    // the separator, 1-based
  const int32_t sib = right ? par.entries[pi].child : ChildOf(par, pi - 1);
  if (sib == p || sib == pp) {
    Damaged();
    return false;
  }
  PageBuffer* bs = FetchTreePage(op.f, op.key, sib);
  if (!bs) return false;
  if (bs->image.count >= kMaxEntries) return false;
  JournalPageOnce(bpp);
  if (!Ok()) return false;
  JournalPageOnce(bs);
  if (!Ok()) return false;
  PageBuffer* bp = FetchTreePage(op.f, op.key, p);  // in the pool: no read, no reuse
  if (!bp) return false;
  PageImage& pimg = bp->image;
  PageImage& si = bs->image;
  const int s = si.count;

  PageEntry seq[2 * kMaxEntries + 1];
  int n = 0;
  if (right) {
    n += AppendWithPending(op, pimg, h, seq + n);
    PageEntry sep = par.entries[j - 1];
    sep.child = si.leftChild;
    seq[n++] = sep;
    std::copy_n(si.entries.begin(), s, seq + n);
    n += s;
    const int m = n / 2 + 1;  // the new separator, 1-based
    std::copy_n(seq, m - 1, pimg.entries.begin());
    pimg.count = static_cast<uint16_t>(m - 1);
    PageEntry ns = seq[m - 1];
    si.leftChild = ns.child;
    ns.child = sib;
    par.entries[j - 1] = ns;
    std::copy(seq + m, seq + n, si.entries.begin());
    si.count = static_cast<uint16_t>(n - m);
  } else {
    std::copy_n(si.entries.begin(), s, seq);
    n = s;
    PageEntry sep = par.entries[j - 1];
    sep.child = pimg.leftChild;
    seq[n++] = sep;
    n += AppendWithPending(op, pimg, h, seq + n);
    const int m = (n + 1) / 2;  // the new separator, 1-based
    std::copy_n(seq, m - 1, si.entries.begin());
    si.count = static_cast<uint16_t>(m - 1);
    PageEntry ns = seq[m - 1];
    pimg.leftChild = ns.child;
    ns.child = p;
    par.entries[j - 1] = ns;
    std::copy(seq + m, seq + n, pimg.entries.begin());
    pimg.count = static_cast<uint16_t>(n - m);
  }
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
    std::copy_backward(img.entries.begin() + h, img.entries.begin() + img.count,
                       img.entries.begin() + img.count + 1);
    img.entries[h] = op.pending;
    ++img.count;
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
  PageEntry seq[kMaxEntries + 1];
  AppendWithPending(op, b->image, h, seq);
  std::copy_n(seq, kMinEntries, b->image.entries.begin());
  PageEntry median = seq[kMinEntries];
  std::copy(seq + kMinEntries + 1, seq + kMaxEntries + 1, bq->image.entries.begin());
  bq->image.count = kMinEntries;
  bq->image.leftChild = median.child;
  b->image.count = kMinEntries;
  median.child = q;
  op.pending = median;
  MarkPageDirty(bq);
  MarkPageDirty(b);
}

void InsertDescend(InsertOp& op, int32_t p, int pi, int32_t pp, int level) {
  if (p == 0) {
    op.pending.ref = op.r;
    op.pending.child = 0;
    op.pending.key = op.s;
    op.promote = true;
    return;
  }
  if (level > kMaxDepth) {
    Damaged();
    return;
  }
  PageBuffer* b = FetchTreePage(op.f, op.key, p);
  if (!b) return;
  const PageSearch ps = SearchPage(b->image, op.s, op.r, op.ks->duplicates);
  if (ps.equal) {
    op.inserted = false;
    op.promote = false;
    return;
  }
  InsertDescend(op, ChildOf(b->image, ps.hi), ps.hi, p, level + 1);
  if (Ok() && op.promote) InsertIntoPage(op, p, ps.hi, pi, pp);
}

// The tree change of InsertKey; the status reports only errors.
bool RunInsertion(IsamFile* f, int key, int32_t r, const Key& s) {
  InsertOp op;
  op.f = f;
  op.key = key;
  op.ks = &f->keys[key];
  op.s = s;
  op.r = r;
  BeginJournaledSet();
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
    if (!HeaderJournaled()) JournalHeaderOnce(f, key, op.header, kNoChainRepair);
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
  Key s;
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
  PageImage& ci = bc->image;
  if (i > par.count || c == pp || ci.count != kMinEntries - 1) {
    Damaged();
    return;
  }
  const int cc = kMinEntries - 1;  // 30
  if (i < par.count) {
    const int j = i + 1;
    const int32_t sp = par.entries[j - 1].child;
    PageBuffer* bs = FetchNeighbour(op, sp, c, pp, bpp, bc);
    if (!bs) return;
    PageImage& si = bs->image;
    const int s = si.count;
    const int k = (s - cc) / 2;
    PageEntry sep = par.entries[j - 1];
    sep.child = si.leftChild;
    ci.entries[cc] = sep;
    if (k > 0) {  // borrow k entries
      std::copy_n(si.entries.begin(), k - 1, ci.entries.begin() + cc + 1);
      PageEntry ns = si.entries[k - 1];
      si.leftChild = ns.child;
      ns.child = sp;
      par.entries[j - 1] = ns;
      std::copy(si.entries.begin() + k, si.entries.begin() + s, si.entries.begin());
      ci.count = static_cast<uint16_t>(cc + k);
      si.count = static_cast<uint16_t>(s - k);
      op.underflow = false;
      MarkPageDirty(bs);
    } else {  // merge the neighbour into c
      std::copy_n(si.entries.begin(), kMinEntries, ci.entries.begin() + cc + 1);
      std::copy(par.entries.begin() + j, par.entries.begin() + par.count,
                par.entries.begin() + j - 1);
      ci.count = kMaxEntries;
      --par.count;
      op.underflow = par.count < kMinEntries;
      ReleasePage(bs);
    }
    MarkPageDirty(bc);
  } else {
    if (i == 0) {
      Damaged();
      return;
    }
    const int32_t sp = ChildOf(par, i - 1);
    PageBuffer* bs = FetchNeighbour(op, sp, c, pp, bpp, bc);
    if (!bs) return;
    PageImage& si = bs->image;
    const int s = si.count;
    const int k = (s - cc) / 2;
    PageEntry sep = par.entries[i - 1];
    sep.child = ci.leftChild;
    if (k > 0) {  // borrow k entries
      std::copy_backward(ci.entries.begin(), ci.entries.begin() + cc, ci.entries.begin() + cc + k);
      ci.entries[k - 1] = sep;
      std::copy(si.entries.begin() + (s - k + 1), si.entries.begin() + s, ci.entries.begin());
      PageEntry ns = si.entries[s - k];  // entry t = s - k + 1
      ci.leftChild = ns.child;
      ns.child = c;
      par.entries[i - 1] = ns;
      si.count = static_cast<uint16_t>(s - k);
      ci.count = static_cast<uint16_t>(cc + k);
      op.underflow = false;
      MarkPageDirty(bc);
    } else {  // merge c into the neighbour
      si.entries[s] = sep;
      std::copy_n(ci.entries.begin(), cc, si.entries.begin() + s + 1);
      si.count = kMaxEntries;
      --par.count;  // the separator was the parent's last entry
      op.underflow = par.count < kMinEntries;
      ReleasePage(bc);
    }
    MarkPageDirty(bs);
  }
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
  const int c = bq->image.count;
  if (c == 0) {
    Damaged();
    return;
  }
  const int32_t rc = bq->image.entries[c - 1].child;
  if (rc != 0) {
    ReplaceByPredecessor(op, rc, p, mid, level + 1);
    if (Ok() && op.underflow) FixUnderflow(op, q, c, rc);
    return;
  }
  PageBuffer* bp = FetchTreePage(op.f, op.key, p);
  if (!bp) return;
  bq = FetchTreePage(op.f, op.key, q);
  if (!bq) return;
  if (mid > bp->image.count || bq->image.count != c) {
    Damaged();
    return;
  }
  JournalPageOnce(bp);
  if (Ok()) JournalPageOnce(bq);
  if (!Ok()) return;
  PageEntry& last = bq->image.entries[c - 1];
  last.child = bp->image.entries[mid - 1].child;
  bp->image.entries[mid - 1] = last;
  bq->image.count = static_cast<uint16_t>(c - 1);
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
  const PageSearch ps = SearchPage(img, op.s, op.r, op.ks->duplicates);
  const int32_t q = ChildOf(img, ps.hi);
  if (ps.equal && q == 0) {  // found in a leaf
    JournalPageOnce(b);
    if (!Ok()) return;
    std::copy(img.entries.begin() + ps.mid, img.entries.begin() + img.count,
              img.entries.begin() + ps.mid - 1);
    --img.count;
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
bool RunDeletion(IsamFile* f, int key, int32_t r, const Key& s) {
  DeleteOp op;
  op.f = f;
  op.key = key;
  op.ks = &f->keys[key];
  op.s = s;
  op.r = r;
  BeginJournaledSet();
  BeginUpdate(f);
  if (!Ok()) return false;
  if (f->journaled) JournalHeaderOnce(f, key, TakeHeaderImage(f, key), kNoChainRepair);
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

bool NextEntryStep(IsamFile* f, int key, int32_t& r, Key& k) {
  KeyState& ks = f->keys[key];
  if (!ks.positionValid) {
    FindPath(f, key, k, r);
    if (Status().code != 0) return false;
    ResetStatus();
  }
  ks.positionValid = false;
  int32_t page = ks.root;
  if (ks.depth > 0) {
    const PathStep& last = ks.path[ks.depth];
    PageBuffer* b = FetchTreePage(f, key, last.page);
    if (!b) return false;
    if (last.index < 0 || last.index > b->image.count) {
      Damaged();
      return false;
    }
    page = ChildOf(b->image, last.index);
  }
  while (page != 0) {  // down to the leftmost leaf of the subtree after the position
    if (ks.depth >= kMaxDepth) {
      Damaged();
      return false;
    }
    PageBuffer* b = FetchTreePage(f, key, page);
    if (!b) return false;
    if (b->image.count == 0) {
      Damaged();
      return false;
    }
    ++ks.depth;
    ks.path[ks.depth] = PathStep{page, 0};
    page = b->image.leftChild;
  }
  if (ks.depth > 0) {
    PageBuffer* b = FetchTreePage(f, key, ks.path[ks.depth].page);
    if (!b) return false;
    while (ks.depth > 1 && ks.path[ks.depth].index >= b->image.count) {
      --ks.depth;
      b = FetchTreePage(f, key, ks.path[ks.depth].page);
      if (!b) return false;
    }
    PathStep& last = ks.path[ks.depth];
    if (last.index >= 0 && last.index < b->image.count) {
      ++last.index;
      const PageEntry& e = b->image.entries[last.index - 1];
      r = e.ref;
      k = e.key;
    } else {
      ks.depth = 0;
    }
  }
  ks.positionValid = true;
  if (ks.depth == 0) {
    Fail(code::kEndOfIndex);
    return false;
  }
  return true;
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
  ks.positionValid = false;
  int32_t page = ks.root;
  if (ks.depth > 0) {
    PathStep& last = ks.path[ks.depth];
    PageBuffer* b = FetchTreePage(f, key, last.page);
    if (!b) return false;
    if (last.index < 1 || last.index > b->image.count) {
      Damaged();
      return false;
    }
    --last.index;
    page = ChildOf(b->image, last.index);
  }
  while (page != 0) {  // down to the rightmost leaf of the subtree before the position
    if (ks.depth >= kMaxDepth) {
      Damaged();
      return false;
    }
    PageBuffer* b = FetchTreePage(f, key, page);
    if (!b) return false;
    const int c = b->image.count;
    if (c == 0) {
      Damaged();
      return false;
    }
    ++ks.depth;
    ks.path[ks.depth] = PathStep{page, static_cast<int8_t>(c)};
    page = b->image.entries[c - 1].child;
  }
  if (ks.depth > 0) {
    PageBuffer* b = FetchTreePage(f, key, ks.path[ks.depth].page);
    if (!b) return false;
    while (ks.depth > 1 && ks.path[ks.depth].index == 0) {
      --ks.depth;
      b = FetchTreePage(f, key, ks.path[ks.depth].page);
      if (!b) return false;
    }
    const PathStep& last = ks.path[ks.depth];
    if (last.index > 0 && last.index <= b->image.count) {
      const PageEntry& e = b->image.entries[last.index - 1];
      r = e.ref;
      k = e.key;
    } else {
      ks.depth = 0;
    }
  }
  ks.positionValid = true;
  if (ks.depth == 0) {
    Fail(code::kStartOfIndex);
    return false;
  }
  return true;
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
    const Key s = CopyKey(k);
    r = 0;
    bool found = FindPath(f, key, s, r);
    if (!found && Status().code == 0 && f->keys[key].duplicates) {
      // The search with RecRef 0 stops below every entry of the key: the
      // next entry is the key's lowest RecRef, if the key is there at all.
      ResetStatus();
      Key next = s;
      found = NextEntryStep(f, key, r, next) && CompareKeys(next, 0, s, 0, false) == 0;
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
  const Key s = CopyKey(k);
  BeginCall(f, KeyFlags(key) | kNeedWriteLock);
  if (Ok()) {
    if (s.length > f->keys[key].keyLength) {
      Fail(code::kKeyTooLong);
    } else if (!RefuseReadOnly(f)) {
      const bool inserted = RunInsertion(f, key, r, s);
      EndUpdate(f, inserted, code::kInsertKeyUndone, code::kKeyExists);
    }
  }
  EndCall(f);
  return Ok();
}

bool RemoveKey(IsamFile* f, int key, int32_t r, const Key& k) {
  const Key s = CopyKey(k);
  BeginCall(f, KeyFlags(key) | kNeedWriteLock);
  if (Ok() && !RefuseReadOnly(f)) {
    const bool removed = RunDeletion(f, key, r, s);
    EndUpdate(f, removed, code::kRemoveKeyUndone, code::kEntryToRemoveNotFound);
  }
  EndCall(f);
  return Ok();
}

}  // namespace isam
