// The engine's fixed sizes: keys per set, key length, entries per index page,
// tree depth, pool size, and the page and entry size of an index of key
// length L. Every in-memory record of the engine (isam/engine.h,
// isam/journal_state.h) is sized by them.
#pragma once

#include <cstdint>

namespace isam {

inline constexpr int kMaxKeys = 10;
inline constexpr int kMaxKeyLength = 30;
inline constexpr int kMaxEntries = 62;   // entries per index page, any key length
inline constexpr int kMinEntries = 31;   // every page but the root holds at least this many
inline constexpr int kMaxDepth = 8;
inline constexpr int kMinBuffers = 8;

// Page size (slot) of an index with key length L: (L + 9) * 62 + 6.
constexpr uint32_t PageSizeFor(int keyLength) { return 62u * keyLength + 564u; }
constexpr uint32_t EntrySizeFor(int keyLength) { return keyLength + 9u; }

}  // namespace isam
