// Base64 (base64.h).
#include "tools/tandrix/base64.h"

#include <array>

namespace tandrix {

namespace {

// Converts bytes to padded Base64 text and back. Both directions rest on one alphabet, since the
// decode table is derived from it at compile time. The encoder appends to a caller's string and
// the decoder fills a caller's vector; the other two functions wrap them and return a fresh
// result.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's 6-bit value, or -1 for a byte outside the alphabet.
constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  // Zero cannot mark an invalid byte, because it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = DecodeTable();

}  // namespace

void AppendBase64(std::span<const uint8_t> bytes, std::string& out) {
  const size_t at = out.size();
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8. The write
  // pointer is taken afterwards, as resizing may move the buffer.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
  *p++ = kAlphabet[v >> 18];
  *p++ = kAlphabet[(v >> 12) & 63];
  *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *p = '=';
}

std::string Base64(std::span<const uint8_t> bytes) {
  std::string out;
  AppendBase64(bytes, out);
  return out;
}

// After a false return, out may be resized and partly written, so its contents mean nothing.
bool DecodeBase64Into(std::string_view text, std::vector<uint8_t>& out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) {
    out.clear();
    return true;
  }
  // The text has at least four characters here, so looking at the last two is in range.
  const int pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(text.size() / 4 * 3 - static_cast<size_t>(pad));
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* to = out.data();
  // Every group but the last holds four characters of the alphabet ('=' is
  // outside it): one test of the four values' sign bits.
  const size_t whole = text.size() / 4 - 1;
  for (size_t g = 0; g < whole; ++g, in += 4, to += 3) {
    const int8_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    if ((a | b | c | d) < 0) return false;
    const uint32_t w = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    to[0] = static_cast<uint8_t>(w >> 16);
    to[1] = static_cast<uint8_t>(w >> 8);
    to[2] = static_cast<uint8_t>(w);
  }
  int v[4] = {0, 0, 0, 0};
  // An '=' before the counted padding fails here: "A=B=" has pad 1 and stops at j = 1.
  for (int j = 0; j < 4 - pad; ++j) {
    v[j] = kDecode[in[j]];
    if (v[j] < 0) return false;
  }
  // "TQ==" gives 19 and 16, so w is 0x4D0000 and the one byte is 0x4D; "TR==" gives 0x4D1000 and
  // is refused.
  const uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
  // The bits the padding stands for must be zero (one text per byte string).
  if ((pad == 1 && (w & 0xFF) != 0) || (pad == 2 && (w & 0xFFFF) != 0)) return false;
  to[0] = static_cast<uint8_t>(w >> 16);
  if (pad < 2) to[1] = static_cast<uint8_t>(w >> 8);
  if (pad < 1) to[2] = static_cast<uint8_t>(w);
  return true;
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
  if (!DecodeBase64Into(text, out)) return std::nullopt;
  return out;
}

}  // namespace tandrix
