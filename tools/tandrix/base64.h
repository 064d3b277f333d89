// Base64 (RFC 4648, the standard alphabet, '=' padding, no line breaks) for
// the stored bytes a dump carries. Decoding is strict: a character outside
// the alphabet, a length that is not a multiple of 4, padding anywhere but
// at the end, or pad bits that are not zero is refused, so every accepted
// text stands for exactly one byte string.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrix {

// Appends the encoding of `bytes` to `out`.
void AppendBase64(std::span<const uint8_t> bytes, std::string& out);
std::string Base64(std::span<const uint8_t> bytes);
// The bytes of `text`; nullopt when it is no strict base64.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);
// The same into `out` (its memory reused); false, `out` undefined, when
// `text` is no strict base64.
bool DecodeBase64Into(std::string_view text, std::vector<uint8_t>& out);

}  // namespace tandrix
