// Chained long records (format in isam/chain.h): the ChainBuffer, adding,
// updating, freeing and reading chains of data records.
//
// A chain is written from its end to its start, so every block is added
// already carrying its successor's RecRef; the first block is added (or, on
// update, rewritten) last. Freeing and updating read only the 4-byte link of
// each block straight from the data file, not whole blocks: freeing a record
// overwrites its first 4 bytes with the free-chain link but never touches the
// trailer.
//
// A stored chain is outside input. Every link followed must lie in
// 1..high-water, no block may be met twice (checked with Brent's cycle test,
// which needs no memory, and by the bound that a sound chain has at most
// high-water blocks), and a piece length may not exceed what its block holds;
// anything else is a damaged chain, 10190, and nothing is read out of bounds.
// FreeChain and UpdateChained walk the links once to check the chain before
// they change anything, so a cycle never frees a block twice (which would
// cross-link the record free chain).
//
// UpdateChained stores the new tail, rewrites the first block to link to it,
// and only then frees the old tail. (Freeing the old tail before the rewrite
// would leave the first block linking to freed records if the rewrite
// failed.) A failure now leaves at most unreferenced blocks, and the new tail
// still never reuses a block of the old one.
#include "isam/chain.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "dos/bytes.h"

#include "isam/call_frame.h"
#include "isam/file_layer.h"
#include "isam/journal.h"
#include "isam/locking.h"
#include "isam/status.h"

namespace isam {
namespace {

// The one work buffer of this unit is part of the engine state.
ChainState& State() {
  return GetEngine().chain;
}

uint32_t BlockLength(const IsamFile* f) {
  return static_cast<uint32_t>(f->keys[0].pageSize);
}
uint32_t FirstPieceMax(uint32_t l) {
  return l - 6;
}
uint32_t ContinuationPieceMax(uint32_t l) {
  return l - 7;
}

// Checks the handle (10445 and the other refusals of the call frame) and that
// the ChainBuffer can hold one of the set's records. Resets the status.
bool Admit(IsamFile* f) {
  BeginCall(f, 0);
  EndCall(f);
  if (!Status().ok) return false;
  const int32_t r = f->keys[0].pageSize;
  if (State().bytes == nullptr || r < 8 || r > State().size) {
    Fail(code::kNoChainBuffer);
    return false;
  }
  return true;
}

// ---- File locks of a shared set --------------------------------------------
// A whole chain is read under one file lock: one the program holds already,
// or a read lock taken and released by ReadChained (isam/locking.h).

bool IsSharedSet(IsamFile* f) {
  return IsShared(f);
}
bool HoldsFileLock(IsamFile* f) {
  return HasReadLock(f) || HasWriteLock(f);
}
bool HoldsRecordLock(IsamFile* f, int32_t r) {
  return IsRecordLocked(f, r);
}
bool TakeReadLock(IsamFile* f) {
  ReadLockFile(f);
  return Status().ok;
}
bool ReleaseReadLock(IsamFile* f) {
  UnlockFile(f);
  return Status().ok;
}

// ---- Links -------------------------------------------------------------------

// Reads the 4-byte link of block r straight from the data file (as its own
// engine call, so a DOS error is classed as for any call). False on failure.
bool ReadLink(IsamFile* f, int32_t r, int32_t& link) {
  BeginCall(f, 0);
  if (Status().ok) {
    const uint32_t l = BlockLength(f);
    const uint64_t at = static_cast<uint64_t>(r) * l + ChainLinkOffset(l);
    if (r < 0 || at + 4 > std::numeric_limits<uint32_t>::max()) {
      Fail(code::kShortRead);
    } else {
      uint8_t bytes[4];
      ReadAt(f->data, static_cast<uint32_t>(at), bytes, sizeof bytes);
      // Inside a journal group: as the group wrote it.
      if (Status().ok) ApplyDeferredWrites(f, false, static_cast<uint32_t>(at), bytes, 4);
      if (Status().ok) link = dos::GetI32(bytes);
    }
  }
  EndCall(f);
  return Status().ok;
}

// The blocks met along a chain. Step admits the next RecRef: false when it
// lies outside 1..high-water, closes a cycle, or makes the chain longer than
// the data file has records. Brent's test: `saved` jumps ahead to the walk's
// position at every power of two, so once it sits inside a cycle the walk
// comes back to it within one lap.
class ChainWalk {
 public:
  ChainWalk(const IsamFile* f, int32_t first) : highWater_(f->keys[0].highWater), saved_(first) {}
  bool Step(int32_t next) {
    if (next < 1 || next > highWater_ || next == saved_) return false;
    if (++blocks_ > highWater_) return false;
    if (++lap_ == power_) {
      saved_ = next;
      power_ *= 2;
      lap_ = 0;
    }
    return true;
  }

 private:
  int64_t highWater_;
  int32_t saved_;
  int64_t blocks_ = 1;
  uint64_t power_ = 1;
  uint64_t lap_ = 0;
};

// Follows the chain from `first` through the links alone and checks it;
// `firstLink` is the link of `first`. False on a read failure or a damaged
// chain (10190).
bool CheckChain(IsamFile* f, int32_t first, int32_t& firstLink) {
  ChainWalk walk(f, first);
  int32_t current = first;
  for (bool atFirst = true;; atFirst = false) {
    int32_t link = 0;
    if (!ReadLink(f, current, link)) return false;
    if (atFirst) firstLink = link;
    if (link == 0) return true;
    if (!walk.Step(link)) {
      Fail(code::kDamagedPage);
      return false;
    }
    current = link;
  }
}

// Frees the blocks of a chain that CheckChain accepted, in chain order. Each
// link is read before its block is freed (the free-chain link overwrites the
// block's first 4 bytes; the trailer stays).
void FreeBlocks(IsamFile* f, int32_t first) {
  for (int32_t current = first; current != 0;) {
    int32_t link = 0;
    if (!ReadLink(f, current, link)) return;
    FreeRecord(f, current);
    if (!Status().ok) return;
    current = link;
  }
}

// ---- Blocks ------------------------------------------------------------------

void PutTrailer(uint8_t* block, uint32_t l, uint32_t piece, int32_t link) {
  dos::PutU16(block + ChainPieceLengthOffset(l), static_cast<uint16_t>(piece));
  dos::PutI32(block + ChainLinkOffset(l), link);
}

void BuildFirstBlock(uint8_t* block, uint32_t l, const uint8_t* data, uint32_t piece,
                     int32_t tail) {
  std::memset(block, 0, l);
  if (piece > 0) std::memcpy(block, data, piece);
  PutTrailer(block, l, piece, tail);
}

// The tail's continuation blocks, last piece first. False on failure (the
// blocks added so far stay allocated and unreferenced).
bool StoreTail(IsamFile* f, const uint8_t* tail, uint32_t length, int32_t& first) {
  const uint32_t l = BlockLength(f);
  const uint32_t p = ContinuationPieceMax(l);
  uint8_t* block = State().bytes.get();
  uint32_t count = (length + p - 1) / p;
  uint32_t offset = count > 0 ? (count - 1) * p : 0;
  int32_t next = 0;
  while (count > 0) {
    const uint32_t piece = next == 0 ? length - offset : p;
    std::memset(block, 0, l);
    block[0] = 1;
    std::memcpy(block + 1, tail + offset, piece);
    PutTrailer(block, l, piece, next);
    int32_t r = 0;
    AddRecord(f, r, block);
    if (!Status().ok) return false;
    next = r;
    if (--count > 0) offset -= p;
  }
  first = next;
  return true;
}

// Add and update store the part beyond the first block as a tail before they
// write the first block, which links to it.
bool StoreTailOf(IsamFile* f, const uint8_t* data, uint16_t length, int32_t& tail,
                 uint32_t& firstPiece) {
  const uint32_t head = FirstPieceMax(BlockLength(f));
  tail = 0;
  firstPiece = length;
  if (length <= head) return true;
  firstPiece = head;
  return StoreTail(f, data + head, length - head, tail);
}

}  // namespace

bool AllocChainBuffer(uint16_t size) {
  FreeChainBuffer();
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]());
  if (bytes == nullptr) return false;
  State().bytes = std::move(bytes);
  State().size = size;
  return true;
}

void FreeChainBuffer() {
  State().bytes.reset();
  State().size = 0;
}

uint8_t* ChainBuffer() {
  return State().bytes.get();
}
uint16_t ChainBufferLength() {
  return State().size;
}

void WriteChainTail(IsamFile* f, const uint8_t* tail, uint16_t length, int32_t& first) {
  if (!Admit(f)) return;
  int32_t r = 0;
  if (StoreTail(f, tail, length, r)) first = r;
}

void AddChained(IsamFile* f, const uint8_t* data, uint16_t length, int32_t& first) {
  if (!Admit(f)) return;
  int32_t tail = 0;
  uint32_t piece = 0;
  if (!StoreTailOf(f, data, length, tail, piece)) return;
  uint8_t* block = State().bytes.get();
  BuildFirstBlock(block, BlockLength(f), data, piece, tail);
  int32_t r = 0;
  AddRecord(f, r, block);
  if (Status().ok) first = r;
}

void UpdateChained(IsamFile* f, int32_t first, const uint8_t* data, uint16_t length) {
  if (!Admit(f)) return;
  if (first <= 0) {
    // What WriteRecord would report, before a tail is stored for nothing.
    Fail(code::kWriteRecordZero);
    return;
  }
  // The old chain is read and checked first, so a damaged one changes nothing.
  int32_t oldTail = 0;
  if (!CheckChain(f, first, oldTail)) return;
  int32_t tail = 0;
  uint32_t piece = 0;
  if (!StoreTailOf(f, data, length, tail, piece)) return;
  uint8_t* block = State().bytes.get();
  BuildFirstBlock(block, BlockLength(f), data, piece, tail);
  WriteRecord(f, first, block, false);
  if (!Status().ok) return;
  if (oldTail != 0) FreeBlocks(f, oldTail);
}

void FreeChain(IsamFile* f, int32_t first) {
  if (!Admit(f)) return;
  if (first <= 0 || first > f->keys[0].highWater) {
    // What FreeRecord reports for a number that is no record.
    Fail(code::kFreeRecordZero);
    return;
  }
  int32_t link = 0;
  if (!CheckChain(f, first, link)) return;
  FreeBlocks(f, first);
}

void ReadChained(IsamFile* f, int32_t first, uint8_t* destination, uint16_t& length) {
  if (!Admit(f)) return;
  bool tookLock = false;
  if (IsSharedSet(f) && !HoldsFileLock(f) && !HoldsRecordLock(f, first)) {
    if (!TakeReadLock(f)) return;
    tookLock = true;
  }

  const uint32_t l = BlockLength(f);
  const uint8_t* block = State().bytes.get();
  uint32_t remaining = length;
  uint32_t delivered = 0;
  uint32_t skip = 0;
  uint32_t pieceMax = FirstPieceMax(l);
  length = 0;
  ChainWalk walk(f, first);
  for (int32_t current = first;;) {
    ReadRecord(f, current, State().bytes.get(), true);
    if (!Status().ok) break;
    const uint32_t piece = dos::GetU16(block + ChainPieceLengthOffset(l));
    if (piece > pieceMax) {
      Fail(code::kDamagedPage);
      break;
    }
    const uint32_t n = std::min(piece, remaining);
    if (n > 0) std::memcpy(destination + delivered, block + skip, n);
    delivered += n;
    remaining -= n;
    skip = 1;  // continuation blocks start after their marker byte
    pieceMax = ContinuationPieceMax(l);
    const int32_t next = dos::GetI32(block + ChainLinkOffset(l));
    if (next == 0 || remaining == 0) {
      length = static_cast<uint16_t>(delivered);
      break;
    }
    if (!walk.Step(next)) {
      Fail(code::kDamagedPage);
      break;
    }
    current = next;
  }

  if (tookLock) {
    const IsamStatus outcome = Status();
    if (ReleaseReadLock(f)) Status() = IsamStatus{outcome.code == 0, outcome.code};
  }
}

void ReadChainedMax(IsamFile* f, int32_t first, uint8_t* destination, uint16_t& length) {
  length = kChainedReadMax;
  ReadChained(f, first, destination, length);
  if (!Status().ok) length = 0;  // out only: never the accepted length on a failure
}

}  // namespace isam
