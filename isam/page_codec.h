// The stored form of an index page, encoded from and decoded into the page
// image every index shares in memory (PageImage, isam/engine.h).
//
// IndexPage as stored: 0 2 entry count c; 2 4 leftmost child; then c entries
// of L + 9 bytes: RecRef (4), child (4), key length (1), L key bytes. Only
// c * (L + 9) + 6 bytes are written; a page is always read as a whole slot.
#pragma once

#include <cstdint>

#include "isam/engine.h"

namespace isam {

// Encoding of the stored forms (exposed for the journal and tests).
uint32_t StoredPageSize(const PageImage& image, int keyLength);
void EncodePage(const PageImage& image, int keyLength, uint8_t* out);  // StoredPageSize bytes
// false when the bytes do not form a valid page (count > 62, key length byte
// above the index's key length): the status is then set to kDamagedPage.
bool DecodePage(const uint8_t* in, uint32_t size, int keyLength, PageImage& image);

}  // namespace isam
