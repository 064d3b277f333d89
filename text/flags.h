// Flag bits of the host's records (a file's or a message's flag word, a
// byte of a security level's file-area bits): every bit of `mask` set, set
// them, clear them.
#pragma once

#include <cstdint>

namespace text {

constexpr bool HasFlag(uint16_t flags, uint16_t mask) {
  return (flags & mask) == mask;
}
constexpr bool HasByteFlag(uint8_t flags, uint8_t mask) {
  return (flags & mask) == mask;
}
constexpr void SetFlag(uint16_t& flags, uint16_t mask) {
  flags = static_cast<uint16_t>(flags | mask);
}
constexpr void ClearFlag(uint16_t& flags, uint16_t mask) {
  flags = static_cast<uint16_t>(flags & ~mask);
}

}  // namespace text
