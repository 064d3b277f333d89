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
// Every block passes through the one ChainBuffer, allocated once per run:
// the operations are not reentrant and allocate nothing. They report through
// Status() only and stop at the first engine call that fails; what was done
// before stays done (blocks added so far stay allocated and unreferenced).
// Lengths are 16-bit byte counts.
#pragma once

#include <cstdint>

#include "isam/engine.h"

namespace isam {

// A chained-record operation without a ChainBuffer, or on a set whose record
// length exceeds the buffer, fails with kNoChainBuffer (isam/status.h).

inline constexpr uint16_t kChainBufferSize = 512;
// The accepted length ReadChainedMax passes on.
inline constexpr uint16_t kChainedReadMax = 65520;

// Trailer of every block (also used by single-block records written with the
// plain record operations, such as record 1 of a message base).
constexpr uint32_t ChainPieceLengthOffset(uint32_t recordLength) {
  return recordLength - 6;
}
constexpr uint32_t ChainLinkOffset(uint32_t recordLength) {
  return recordLength - 4;
}

// The ChainBuffer: at program start none is allocated. AllocChainBuffer
// allocates `size` bytes (a buffer already held is released first); false,
// with nothing allocated, when the memory cannot be had. FreeChainBuffer
// releases it if one is held and records that none is.
bool AllocChainBuffer(uint16_t size);
void FreeChainBuffer();
// The buffer's bytes (nullptr when none is allocated) and its size.
uint8_t* ChainBuffer();
uint16_t ChainBufferLength();

// Stores `length` bytes of `data` as a new chain; on success `first` is the
// RecRef of its first block (unchanged on failure).
void AddChained(IsamFile* f, const uint8_t* data, uint16_t length, int32_t& first);
// Replaces the chain whose first block is `first` by `length` bytes of
// `data`; the first block keeps its RecRef, so index entries stay valid. The
// new tail is stored, then the first block rewritten to link to it, then the
// old tail freed: a failure at any point leaves the first block readable and
// at most some blocks allocated but unreferenced. A damaged old chain (10190)
// is found before anything is written.
void UpdateChained(IsamFile* f, int32_t first, const uint8_t* data, uint16_t length);
// Frees every block of the chain, first block first. The whole chain is
// checked before the first block is freed: a damaged one (10190) frees none.
void FreeChain(IsamFile* f, int32_t first);
// Reads at most `length` bytes (in) of the chain into `destination`, which
// must hold that many; `length` (out) is the number delivered, 0 on a read
// failure (left as it was when the file's read lock could not be taken). The
// walk stops after the block that fills the accepted length.
void ReadChained(IsamFile* f, int32_t first, uint8_t* destination, uint16_t& length);
// ReadChained with the accepted length 65520.
// REQUIRES: `destination` holds kChainedReadMax bytes.
void ReadChainedMax(IsamFile* f, int32_t first, uint8_t* destination, uint16_t& length);
// Stores `length` >= 1 bytes of a tail as continuation blocks, last piece
// first, so each block can carry its successor's RecRef; on success `first`
// is the RecRef of the block holding the tail's first piece.
void WriteChainTail(IsamFile* f, const uint8_t* tail, uint16_t length, int32_t& first);

}  // namespace isam
