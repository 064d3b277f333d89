// Helpers shared by the host record layouts: the compile-time check that a
// field table tiles a byte range without gap or overlap (text::TilesRange,
// which the frame's host records use too), and the joining of key pieces into
// one index key.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "isam/isam.h"
#include "text/fields.h"

namespace hostdb {

using text::TilesRange;

// `head` followed by `tail`; bytes beyond 30 in all are dropped (no host key
// is that long).
inline isam::Key JoinKeys(const isam::Key& head, const isam::Key& tail) {
  isam::Key out = head;
  out.length = static_cast<uint8_t>(std::min<size_t>(head.length, isam::kMaxKeyLength));
  size_t n = std::min<size_t>(tail.length, isam::kMaxKeyLength - out.length);
  std::copy_n(tail.bytes.begin(), n, out.bytes.begin() + out.length);
  out.length = static_cast<uint8_t>(out.length + n);
  return out;
}

inline bool SameKey(const isam::Key& a, const isam::Key& b) {
  return a.length == b.length &&
         std::equal(a.bytes.begin(), a.bytes.begin() + a.length, b.bytes.begin());
}

}  // namespace hostdb
