// The engine's fixed sizes: entries per index page, tree depth, pool size,
// and the entry size of an index of key length L, beside the public ones
// (keys per set, key length, page size: isam/isam.h). Every in-memory record
// of the engine (isam/engine.h, isam/journal_state.h) is sized by them.
#pragma once

#include <cstdint>

#include "isam/isam.h"

namespace isam {

inline constexpr int kMaxEntries = 62;  // entries per index page, any key length
inline constexpr int kMinEntries = 31;  // every page but the root holds at least this many
inline constexpr int kMaxDepth = 8;
inline constexpr int kMinBuffers = 8;

constexpr uint32_t EntrySizeFor(int keyLength) {
  return keyLength + 9u;
}

}  // namespace isam
