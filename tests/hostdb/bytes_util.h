// Byte helpers of the host database tests: keys as hexadecimal text, byte
// strings from hexadecimal text, a fill pattern for opaque-byte checks, and
// a check that only one byte range of a record changed.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "isam/engine.h"

namespace hostdb::testing {

inline std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

inline std::string Hex(const isam::Key& key) {
  return Hex(std::span<const uint8_t>(key.bytes.data(), key.length));
}

// "AA 0B" -> {0xAA, 0x0B}
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < hex.size()) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A byte pattern with no long runs, so a shifted or missed byte shows.
template <size_t N>
void FillPattern(std::array<uint8_t, N>& bytes, uint8_t seed = 0x5A) {
  for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
}

// Every byte outside [offset, offset + width) equals `before`.
template <size_t N>
::testing::AssertionResult OnlyRangeChanged(const std::array<uint8_t, N>& before,
                                            const std::array<uint8_t, N>& after, size_t offset,
                                            size_t width) {
  for (size_t i = 0; i < N; ++i) {
    if (i >= offset && i < offset + width) continue;
    if (before[i] != after[i])
      return ::testing::AssertionFailure()
             << "byte " << i << " changed outside [" << offset << ", " << offset + width << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace hostdb::testing
