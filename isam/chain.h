// Chained long records: a logical record longer than the data file's record
// length L, stored as a chain of ordinary data records (blocks). The first
// block is the record the indexes point to; every block ends with the length
// of its piece and the RecRef of the next block.
//
// First block (its RecRef stands in the indexes):
//   0      L - 6  the first L - 6 bytes of the logical record (fewer if shorter)
//   L - 6  2      piece length 0 .. L - 6, unsigned, low byte first
//   L - 4  4      RecRef of the first continuation block, 0 if none
// Continuation block:
//   0      1      marker byte, always 1
//   1      L - 7  the next piece of the logical record
//   L - 6  2      piece length 1 .. L - 7
//   L - 4  4      RecRef of the next continuation block, 0 in the last one
// Bytes beyond a block's piece length carry no meaning (written as zeros).
// A record of N bytes takes one block when N <= L - 6; otherwise the first
// block holds L - 6 bytes and the rest goes into continuation blocks of
// L - 7 bytes, the last one holding the remainder.
//
// The operations on chains, and the ChainBuffer every block passes through,
// are public (isam/isam.h).
#pragma once

#include <cstdint>

namespace isam {

// Trailer of every block (also used by single-block records written with the
// plain record operations, such as record 1 of a message base).
constexpr uint32_t ChainPieceLengthOffset(uint32_t recordLength) {
  return recordLength - 6;
}
constexpr uint32_t ChainLinkOffset(uint32_t recordLength) {
  return recordLength - 4;
}

}  // namespace isam
