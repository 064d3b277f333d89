// The B-tree indexes of a file set: key order, search, in-order traversal,
// insertion and deletion (the public operations: isam/isam.h).
//
// Key order: keys compare byte by byte as unsigned values over the shorter
// length; a proper prefix sorts first. In an index with duplicates, equal keys
// are ordered by RecRef (signed), so every entry is a unique pair.
//
// Position: each index keeps a search path in its KeyState (path[1..depth],
// level 1 the root). path[d].index is the entry the walk stands at on level d,
// 0 when it went down that page's leftmost child. The position is the entry
// at the last level; depth 0 is before the first entry (and, for a backward
// step, after the last). positionValid says the path still describes the
// index; a step with an invalid position re-finds it from the caller's key and
// RecRef, so a walk survives insertions, deletions and other processes.
//
// Tree invariants kept by InsertKey and RemoveKey: every page but the root
// holds 31..62 entries, the root 1..62; all leaves lie at one depth; a full
// page first rotates into one neighbour (the right one unless it is its
// parent's last child), and only a page whose chosen neighbour is full splits
// 63 entries into 31, 1 and 31. An underflowing page (30 entries) borrows
// from or merges with one neighbour; a root left empty is released and its
// only child becomes the root.
//
// Damaged pages: a root or child link outside 1..high-water, a page with no
// entries where the walk needs one, a path deeper than 8 levels (which is how
// a cycle shows), or counts that the rebalancing steps cannot hold all stop
// the operation with code::kDamagedPage. Page decoding (isam/pages.cc)
// refuses counts above 62 and key length bytes above the key length.
//
// Nothing here allocates; every operation works in the pool's buffers and in
// fixed arrays on the stack.
#pragma once

#include <cstdint>

#include "isam/engine.h"

namespace isam {

// Binary search of one page for (s, r). When `equal`, the pair is entry
// `mid` (1-based); otherwise `hi` is the last entry below it (0 if none), and
// the subtree to descend is the child of entry hi (leftmost child for 0).
struct PageSearch {
  bool equal = false;
  int mid = 0;
  int hi = 0;
};
PageSearch SearchPage(const PageImage& page, const Key& s, int32_t r, bool duplicates);

// ---- Internal steps (status: ok = found; a plain miss leaves code 0) ------

// Sets the path to (s, r), or to the last entry below it. When found, r
// receives the entry's RecRef. Only a read failure or damage sets a code.
bool FindPath(IsamFile* f, int key, const Key& s, int32_t& r);
// The entry after the position; 10250 at the end (then before-the-first).
bool NextEntryStep(IsamFile* f, int key, int32_t& r, Key& k);
// The entry before the position; 10260 at the start.
bool PreviousEntryStep(IsamFile* f, int key, int32_t& r, Key& k);
// The first entry at or after k (searched with RecRef 0); 10210 if none.
bool AtOrAfterStep(IsamFile* f, int key, int32_t& r, Key& k);

}  // namespace isam
