// Key encodings: the pure functions that turn numbers and names into index
// keys whose unsigned byte order equals the order of what they encode.
//
//   EncodeWordKey   16-bit unsigned -> 2 bytes, high byte first
//   EncodeLongKey   32-bit signed   -> 4 bytes, high byte first, bit 31 inverted
//   PackName        text            -> L bytes of 6-bit character codes
//
// PackName codes: 0x21..0x5F -> byte - 0x20 (1..63); 0x61..0x7A (a..z) ->
// byte - 0x40 (the codes of A..Z); every other byte (controls, space, 0x60,
// 0x7B..0xFF) -> 0. The codes are packed most significant bit first; bits
// that do not fit in L bytes are dropped, a short string is padded with zero
// bits.
//
// Nothing here touches a file or the engine status.
#pragma once

#include <cstdint>
#include <string_view>

#include "isam/isam.h"

namespace isam {

// A key holding the given bytes (at most 30; the rest is dropped).
Key MakeKey(std::string_view bytes);
// The meaningful bytes of a key (its length is cut to 30).
std::string_view KeyBytes(const Key& key);

Key EncodeWordKey(uint16_t n);
// First byte * 256 + second byte; a missing byte (key shorter than 2) counts 0.
uint16_t DecodeWordKey(const Key& key);
Key EncodeLongKey(int32_t v);
// The L-byte packed key of `text`; L above 30 is cut to 30.
Key PackName(std::string_view text, uint8_t length);
// The 6-bit code of one character byte.
uint8_t PackCode(uint8_t c);

}  // namespace isam
