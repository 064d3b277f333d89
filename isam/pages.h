// The index file, its pages and the page pool.
//
// Index file: rows of equal size; a row holds one slot per key number in
// key-number order, the slot of key k being that index's page size
// (62 * L + 564). Page p of key k lies at p * rowSize + slotOffset(k). Row 0
// holds each key's IndexHeader in its slot.
//
// IndexHeader (26 bytes at the key's slot offset in row 0):
//   0  4  free head (-1 = empty chain)     12 4  page size
//   4  4  free count                       16 4  root (0 = empty index)
//   8  4  high-water                       20 1  duplicates
//                                          21 1  reserved (0)
//                                          22 4  entry count
// IndexPage as stored: 0 2 entry count c; 2 4 leftmost child; then c entries
// of L + 9 bytes: RecRef (4), child (4), key length (1), L key bytes. Only
// c * (L + 9) + 6 bytes are written; a page is always read as a whole slot.
// A free page holds the next free page number (or -1) in its first 4 bytes.
#pragma once

#include <cstdint>

#include "isam/engine.h"

namespace isam {

int32_t CreatePagePool(int32_t memory);
void DestroyPagePool();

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
void DropFilePages(IsamFile* f);
void DropKeyPages(IsamFile* f, int key);

// Key 0 also hands back the data-file header's update flag.
void ReadKeyHeader(IsamFile* f, int key, uint8_t* updateFlag = nullptr);
void WriteKeyHeader(IsamFile* f, int key, uint8_t updateFlag);
void BeginUpdate(IsamFile* f);

// Encoding of the stored forms (exposed for the journal and tests).
uint32_t StoredPageSize(const PageImage& image, int keyLength);
void EncodePage(const PageImage& image, int keyLength, uint8_t* out);  // StoredPageSize bytes
// false when the bytes do not form a valid page (count > 62, key length byte
// above the index's key length): the status is then set to kDamagedPage.
bool DecodePage(const uint8_t* in, uint32_t size, int keyLength, PageImage& image);

}  // namespace isam
