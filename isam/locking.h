// Multi-user locking of shared file sets: the locking interface of the three
// network types, the DIA file's gate byte and node-slot area, the read and
// write locks of a set, the ChangeSets that tell every node what another one
// changed, and the 4-byte record locks (the public operations: isam/isam.h).
//
// DIA file of a shared set (n keys, d = (n + 1) / 8 + 1 bytes per slot):
//   0          1  the gate: only ever locked, never interpreted
//   1          2  marker 2000 (little-endian) while the node-slot area is valid
//   3 + k * d  d  NodeSlot of node k, k = 0..NodeLimit (slot 0: no node in
//                 network types 1 and 2; no publish changes it there)
// A NodeSlot holds a ChangeSet: bit j is bit j % 8 of byte j / 8; bit 0 the
// data-file header changed, bit k (1..n) index k changed, bit n + 1 the set
// changed at all. All zero: the node has seen every change.
//
// Lock ladder of one shared set (regions of the DIA file unless named):
//   unlocked      holds nothing
//   read locked   holds its own slot (3 + IsamNode * d, d bytes); taken while
//                 the gate is held (ReadLockFile, the call frame's temporary
//                 read lock), so no writer can be between its gate and its
//                 slot area
//   write locked  holds the gate (0, 1) and the whole slot area (3,
//                 d * (NodeLimit + 1)); the area can be had only when no node
//                 holds its slot (WriteLockFile)
//   unlocked -> read (ReadLockFile), unlocked -> write (WriteLockFile),
//   read -> write (WriteLockFile: upgrade), write -> read (ReadLockFile:
//   downgrade, publishing first), either -> unlocked (UnlockFile, a write
//   lock publishing first).
//   Record r: 4 bytes at r * R of the data file, around each record read.
// Every lock is one non-waiting byte-range lock through the dos layer; the
// engine's own retries (40) and 50 ms pauses do all the waiting. A lock that
// cannot be had leaves the flags and regions as before the call, except
// where a release itself fails (10340, 10341).
#pragma once

#include <array>
#include <cstdint>

#include "dos/files.h"
#include "isam/engine.h"

namespace isam {

inline constexpr int kLockRetryCount = 40;
inline constexpr uint32_t kLockRetryDelayMs = 50;
inline constexpr uint16_t kNodeSlotMarker = 2000;
inline constexpr uint16_t kMaxNodeLimit = 250;
// The own record-lock set: the engine offers no operation that adds to it, so
// it stays empty; a fixed capacity keeps its steps free of allocation.
inline constexpr int kMaxOwnRecordLocks = 16;

// The rung of the lock ladder above that a shared set stands on.
enum class LockMode : uint8_t { kNone, kRead, kWrite };

struct LockState {
  LockMode mode = LockMode::kNone;
  bool temporaryLock = false;     // the call frame took a read lock for this call
  bool reloadEverything = false;  // applying a ChangeSet failed: next one is all bits
  uint32_t slotAreaLength = 0;    // d * (NodeLimit + 1)
  uint16_t slotSize = 0;          // d
  std::array<int32_t, kMaxOwnRecordLocks> ownRecords{};
  int ownRecordCount = 0;
};

// ---- Engine-internal ------------------------------------------------------

// The bodies of ReadLockFile, WriteLockFile and UnlockFile, which run them
// inside their call frame (isam/lock_operations.cc); a close runs UnlockBody.
void ReadLockBody(IsamFile* f);
void WriteLockBody(IsamFile* f);
void UnlockBody(IsamFile* f);

// The locking interface of network type t (0, 1, 2): sets IsamNode and
// NodeLimit. False for an unknown type, for type 2 with IsamNode outside
// 1..250, and for type 1 with a connection number 0 or above 250.
bool StartNetwork(uint8_t t);
bool StopNetwork();
// One non-waiting attempt; network type 0 grants everything.
bool LockRegion(dos::Handle h, uint32_t offset, uint32_t length);
bool UnlockRegion(dos::Handle h, uint32_t offset, uint32_t length);

// Call frame (isam/status.cc). BeginCall: clears the temporary mark and, when
// `wanted` and the set holds no lock, takes a read lock for the call (10399
// in place of 10140). EndCall: drops it again (10341 when that fails).
void BeginCallLocks(IsamFile* f, bool wanted);
void EndCallLocks(IsamFile* f);

// Record locks around a read (isam/records.cc). A RecRef whose lock region
// would lie beyond 32-bit offsets takes no lock (the read itself refuses it).
bool OwnsRecordLock(const IsamFile* f, int32_t r);
bool LockRecord(IsamFile* f, int32_t r);
bool UnlockRecord(IsamFile* f, int32_t r);

// Open and close (isam/files.cc).
// Makes f's LockState (10356 when there is no memory).
bool CreateLockState(IsamFile* f);
void FreeLockState(IsamFile* f);
// The gate of the DIA file `dia` for an open, taken as a write lock takes
// it: 3 attempts within two retry delays. Other programs hold the gate
// only for moments (another open, a reader locking its slot) or for a
// write lock; a single attempt would send every open that meets such a
// moment into the caller's lock-retry pause.
bool TakeGateForOpen(FileRef& dia);
bool UnlockGate(FileRef& dia);
// Makes sure no other program holds a node slot before an open recovers the
// set: the whole slot area locked (with retries) and unlocked again; 10140
// when either fails.
void ProbeSlotArea(IsamFile* f);
// Builds the node-slot area: every other node's slot all ones, the own slot
// zero, the marker 2000.
void BuildSlotArea(IsamFile* f);
// Close: releases every record of the own record-lock set (10323 on failure)
// and then a read or write lock the set holds (10322 on failure).
void ReleaseLocksForClose(IsamFile* f);

}  // namespace isam
