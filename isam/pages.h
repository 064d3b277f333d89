// The index file and its pages in the pool's buffers.
//
// Index file: rows of equal size; a row holds one slot per key number in
// key-number order, the slot of key k being that index's page size
// (62 * L + 564). Page p of key k lies at p * rowSize + slotOffset(k). Row 0
// holds each key's IndexHeader in its slot (isam/headers.h); the slots of the
// other rows hold pages in their stored form (isam/page_codec.h).
// A free page holds the next free page number (or -1) in its first 4 bytes.
#pragma once

#include <cstdint>

#include "isam/engine.h"

namespace isam {

// The buffer holding page p of key k of F, read from disk if needed; it
// becomes most recently used. nullptr on failure (status set).
PageBuffer* FetchPage(IsamFile* f, int32_t page, int key);
// A new page number from AllocatePage and a clean buffer claimed for it.
PageBuffer* NewPage(IsamFile* f, int key, int32_t& page);
void MarkPageDirty(PageBuffer* b);
// Writes B's page to the index file, on a journaled set where commits apply
// after the journal holding its before-image is committed; B stays dirty
// when the write fails. A buffer without an owner is left alone.
void WritePage(PageBuffer* b);
void ReleasePage(PageBuffer* b);

// Key 0: data records; keys 1..n: index pages. 0 on failure.
int32_t AllocatePage(IsamFile* f, int key);
void FreePage(IsamFile* f, int key, int32_t number);

void FlushFilePages(IsamFile* f, bool drop);
void FlushFile(IsamFile* f, bool drop);

}  // namespace isam
