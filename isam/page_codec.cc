// The stored form of an index page (isam/page_codec.h).
#include "isam/page_codec.h"

#include <algorithm>
#include <cstring>

#include "dos/bytes.h"
#include "isam/status.h"

namespace isam {

// Packs a page image into a 6-byte head plus fixed-size entries, and unpacks it again.
// StoredPageSize and EncodePage clamp the count alike, so a caller's write length matches the
// bytes encoded; DecodePage checks count and key lengths before it changes the image.
uint32_t StoredPageSize(const PageImage& image, int keyLength) {
  uint32_t c = std::min<uint32_t>(image.count, kMaxEntries);
  return c * EntrySizeFor(keyLength) + 6u;
}

void EncodePage(const PageImage& image, int keyLength, uint8_t* out) {
  uint32_t c = std::min<uint32_t>(image.count, kMaxEntries);
  uint32_t entrySize = EntrySizeFor(keyLength);
  dos::PutU16(out, static_cast<uint16_t>(c));
  dos::PutI32(out + 2, image.leftChild);
  for (uint32_t i = 0; i < c; ++i) {
    uint8_t* p = out + 6 + i * entrySize;
    const PageEntry& e = image.entries[i];
    dos::PutI32(p, e.ref);
    dos::PutI32(p + 4, e.child);
    p[8] = e.key.length;
    // Copies the full key width whatever e.key.length says, which keeps the entry stride fixed.
    std::memcpy(p + 9, e.key.bytes.data(), static_cast<size_t>(keyLength));
  }
}

bool DecodePage(const uint8_t* in, uint32_t size, int keyLength, PageImage& image) {
  if (keyLength < 1 || keyLength > kMaxKeyLength || size < 6) {
    RecordFailure(code::kDamagedPage);
    return false;
  }
  uint32_t c = dos::GetU16(in);
  uint32_t entrySize = EntrySizeFor(keyLength);
  // With keyLength 10 an entry takes 19 bytes, so 62 entries need 6 + 62 * 19 = 1184 bytes.
  if (c > static_cast<uint32_t>(kMaxEntries) || 6u + c * entrySize > size) {
    RecordFailure(code::kDamagedPage);
    return false;
  }
  // A separate pass, so a page refused at its last entry leaves the image untouched.
  for (uint32_t i = 0; i < c; ++i) {
    const uint8_t* p = in + 6 + i * entrySize;
    if (p[8] > keyLength) {
      RecordFailure(code::kDamagedPage);
      return false;
    }
  }
  image.count = static_cast<uint16_t>(c);
  image.leftChild = dos::GetI32(in + 2);
  for (uint32_t i = 0; i < c; ++i) {
    const uint8_t* p = in + 6 + i * entrySize;
    PageEntry& e = image.entries[i];
    e.ref = dos::GetI32(p);
    e.child = dos::GetI32(p + 4);
    e.key.length = p[8];
    std::memcpy(e.key.bytes.data(), p + 9, static_cast<size_t>(keyLength));
    // Images are reused: without this, the tail of an earlier page's longer key could remain.
    std::memset(e.key.bytes.data() + keyLength, 0, static_cast<size_t>(kMaxKeyLength - keyLength));
  }
  return true;
}

}  // namespace isam
