// Key encodings (see keycode.h for the byte forms).
#include "isam/keycode.h"

#include <algorithm>

namespace isam {

Key MakeKey(std::string_view bytes) {
  Key key;
  // The size is clamped before it is narrowed to a byte; otherwise 256 input bytes would wrap to
  // length 0.
  key.length = static_cast<uint8_t>(std::min<size_t>(bytes.size(), kMaxKeyLength));
  std::copy_n(bytes.begin(), key.length, key.bytes.begin());
  return key;
}

// The view points into `key` itself, so it must not outlive that object or be taken from a
// temporary that is about to go.
std::string_view KeyBytes(const Key& key) {
  return {reinterpret_cast<const char*>(key.bytes.data()),
          std::min<size_t>(key.length, kMaxKeyLength)};
}

Key EncodeWordKey(uint16_t n) {
  Key key;
  key.length = 2;
  key.bytes[0] = static_cast<uint8_t>(n >> 8);
  key.bytes[1] = static_cast<uint8_t>(n);
  return key;
}

uint16_t DecodeWordKey(const Key& key) {
  const uint8_t high = key.length >= 1 ? key.bytes[0] : 0;
  const uint8_t low = key.length >= 2 ? key.bytes[1] : 0;
  return static_cast<uint16_t>(high << 8 | low);
}

Key EncodeLongKey(int32_t v) {
  // Inverting the sign bit makes negatives sort first in an unsigned byte compare: -1 becomes 7F
  // FF FF FF and 0 becomes 80 00 00 00.
  const uint32_t u = static_cast<uint32_t>(v) ^ 0x80000000u;
  Key key;
  key.length = 4;
  for (int i = 0; i < 4; ++i) key.bytes[i] = static_cast<uint8_t>(u >> (24 - 8 * i));
  return key;
}

uint8_t PackCode(uint8_t c) {
  if (c >= 0x21 && c <= 0x5F) return static_cast<uint8_t>(c - 0x20);
  // Both `a` (0x61) and `A` (0x41) give 0x21, so names differing only in case pack to the same
  // key.
  if (c >= 0x61 && c <= 0x7A) return static_cast<uint8_t>(c - 0x40);
  return 0;
}

Key PackName(std::string_view text, uint8_t length) {
  Key key;
  key.length = std::min<uint8_t>(length, kMaxKeyLength);
  const uint32_t totalBits = 8u * key.length;
  uint32_t bit = 0;  // next bit position to fill, 0 = top bit of byte 0
  for (char ch : text) {
    if (bit >= totalBits) break;
    const uint8_t code = PackCode(static_cast<uint8_t>(ch));
    // A character that fits only in part keeps its top bits.
    for (int b = 5; b >= 0 && bit < totalBits; --b, ++bit) {
      // Bits are only ever set here, so the key's bytes must start as zero. "AB" at length 2 has
      // codes 100001 and 100010, giving bytes 86 20.
      if (code >> b & 1) key.bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  }
  return key;
}

}  // namespace isam
