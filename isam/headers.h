// The headers of a set's files, read into and written from its key states:
// the data-file header (key 0) and each index's IndexHeader (keys 1..n), and
// the update flag that an unjournaled change sets while it runs.
//
// Data-file header (21 bytes at offset 0 of record 0; the rest of record 0 is
// written as zeros at creation and never interpreted):
//   0  4  free head (-1 = empty chain)      12 4  record length R (>= 21)
//   4  4  free count                        16 4  key count n (low byte read)
//   8  4  high-water (0 in a new file)      20 1  update flag
//
// IndexHeader (26 bytes at the key's slot offset in row 0 of the index file,
// isam/pages.h):
//   0  4  free head (-1 = empty chain)     12 4  page size
//   4  4  free count                       16 4  root (0 = empty index)
//   8  4  high-water                       20 1  duplicates
//                                          21 1  reserved (0)
//                                          22 4  entry count
#pragma once

#include <cstdint>

#include "isam/engine.h"

namespace isam {

// Field offsets of both headers (the key count and the update flag are the
// data-file header's fields at the places of an index's root and duplicates).
inline constexpr uint32_t kIndexHeaderSize = 26;
inline constexpr uint32_t kDataHeaderSize = 21;
inline constexpr int kFreeHeadAt = 0;
inline constexpr int kFreeCountAt = 4;
inline constexpr int kHighWaterAt = 8;
inline constexpr int kPageSizeAt = 12;  // key 0: the record length
inline constexpr int kRootAt = 16;      // key 0: the key count (low byte read)
inline constexpr int kDuplicatesAt = 20;
inline constexpr int kUpdateFlagAt = 20;  // key 0 only
inline constexpr int kReservedAt = 21;
inline constexpr int kEntryCountAt = 22;

// True when key is a key number of F from `lowest` on (0: the data file);
// otherwise the status records 10190.
bool ValidKey(const IsamFile* f, int key, int lowest);

// Key 0 also hands back the data-file header's update flag.
void ReadKeyHeader(IsamFile* f, int key, uint8_t* updateFlag = nullptr);
// Takes index `key`'s IndexHeader (kIndexHeaderSize bytes at `h`, already
// read from its slot) into its key state, with the checks of ReadKeyHeader.
void TakeIndexHeader(IsamFile* f, int key, const uint8_t* h);
void WriteKeyHeader(IsamFile* f, int key, uint8_t updateFlag);
void BeginUpdate(IsamFile* f);

}  // namespace isam
