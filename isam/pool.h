// The page pool: the page buffers, made once at engine start, in one ring
// ordered by use, and an index that finds the buffer of a page.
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
// Index invariants:
//   - the index holds exactly the owned buffers, each once, under its
//     (owner, key, page): a buffer gets a page only through AssignBuffer and
//     loses it only through MakeFree, which enter it and take it out;
//   - moving a buffer in the ring changes nothing in the index.
//
// Memory: the descriptors and the index are small and written at start; the
// page images lie apart, in one zeroed block that the system maps as fresh
// zero pages once it holds more than a few dozen images, so an image costs
// memory only once a page was read into it or made in it (a run that reads
// a few pages touches a few images).
#pragma once

#include <cstdint>

#include "isam/engine.h"

namespace isam {

int32_t CreatePagePool(int32_t memory);
void DestroyPagePool();

// The engine's pool (GetEngine().pool).
PagePool& Pool();
// Makes B the most recently used buffer.
void Touch(PageBuffer* b);
// B holds page p of key k of F from now on (clean, not journaled).
// REQUIRES: B is free and no buffer holds that page.
void AssignBuffer(PageBuffer* b, IsamFile* f, int32_t page, int key);
// B holds no page any more (no owner, clean, not journaled).
void MakeFree(PageBuffer* b);
// The free buffers become the least recently used.
void ReorderFreeFirst();
// The buffer holding page p of key k of F, if any (a look-up in the index).
PageBuffer* FindBuffer(const IsamFile* f, int32_t page, int key);

// Forgets every cached page of F (of its key k), written or not.
void DropFilePages(IsamFile* f);
void DropKeyPages(IsamFile* f, int key);

// Clears the journaled flag of every buffer of the pool.
void ClearJournaledFlags();

}  // namespace isam
