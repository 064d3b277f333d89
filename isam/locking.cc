// Multi-user locking (lock ladder and DIA layout in isam/locking.h).
//
// Network types. 0: single-user, every region lock is granted without a
// system call. 2: DOS file-sharing region locks, here the dos layer's
// open-file-description locks; IsamNode is the caller's node number, 1..250.
// 1: the network shell's physical-record locks and connection number. This
// platform has no network shell, so type 1 runs on the same non-waiting
// byte-range locks as type 2 and takes as its connection number the node
// number the caller set (SetIsamNode): a number of 0 or above 250 is refused
// as the shell's would be. NodeLimit is 250 in types 1 and 2, 0 in type 0.
//
// Lock steps (a "wait" is 50 ms on the clock during which the step keeps
// trying, with pauses of 1 to 2 ms: see LockWithin):
//   take gate with retries  3 attempts, a wait after each of the first two
//                           (also the gate of a shared open, isam/files.cc)
//   take slot area          41 attempts, a wait after every failed one
//   take exclusive          gate with retries, then slot area (else the gate
//                           is released again): 10330
//   release exclusive       unlock slot area and gate (both tried): 10340
//   take own slot           gate: 2 attempts, one wait between (10140); own
//                           slot: the same (10140); gate unlocked whatever
//                           happened (10341 when that fails)
//   release own slot        unlock the own slot
//
// Refresh brings the set's cached headers and pages up to date whenever a
// lock is taken: the own slot's ChangeSet is applied (headers named in it
// re-read, their indexes' pages dropped, the slot cleared). A DIA file that
// holds no valid node-slot area (a journal left by a writer that died, a DIA
// file cut back by a journaled writer, damage) is repaired under the write
// lock: roll-back, every header re-read, the area rebuilt.
//
// Publishing, when a write lock is released or turned into a read lock: an
// unjournaled set flushes its pages and changed headers, clears the update
// flag and ORs its ChangeSet (the changed key numbers plus bit n + 1) into
// every other node's slot; a journaled set wrote everything during its
// updates and rebuilds the area with every bit set (its DIA file served as
// the journal while it was write locked).
//
// Nothing here allocates once a set is open: the DIA pieces are read into a
// fixed buffer, and the own record-lock set has a fixed capacity.
#include "isam/locking.h"

#include <algorithm>
#include <new>

#include "dos/bytes.h"
#include "dos/clock.h"
#include "isam/file_layer.h"
#include "isam/headers.h"
#include "isam/journal.h"
#include "isam/pages.h"
#include "isam/pool.h"
#include "isam/status.h"

namespace isam {

namespace {

constexpr uint32_t kGateOffset = 0;
constexpr uint32_t kMarkerOffset = 1;
constexpr uint32_t kSlotAreaOffset = 3;
constexpr uint32_t kPieceSlotBytes = 513;  // a broadcast handles at most 513 div d slots at once
constexpr uint32_t kOneReadLimit = 512;    // exclusive: read up to the own slot in one piece
constexpr uint16_t kAllBits = 0xFFFF;      // every slot byte all ones
constexpr uint32_t kRecordLockLength = 4;

uint8_t gPiece[2 + kPieceSlotBytes];  // marker word + one piece of slots

Engine& E() {
  return GetEngine();
}

uint32_t OwnSlotOffset(const IsamFile* f) {
  return kSlotAreaOffset + static_cast<uint32_t>(E().node) * f->lock->slotSize;
}

bool LockDia(IsamFile* f, uint32_t offset, uint32_t length) {
  return LockRegion(f->dia.handle, offset, length);
}
bool UnlockDia(IsamFile* f, uint32_t offset, uint32_t length) {
  return UnlockRegion(f->dia.handle, offset, length);
}

// Records `c` unless a failure with a code already stands.
void SetCode(uint16_t c) {
  RecordFailure(c);
}

// Runs `step` and puts the status back as it was (for releases on a path
// that already failed).
template <typename Step>
void Quietly(Step step) {
  const IsamStatus saved = Status();
  step();
  Status() = saved;
}

// ---- Lock steps ------------------------------------------------------------

// First pause of a lock step's polling; each further pause doubles, up to
// the longest pause.
constexpr uint32_t kFirstPollMs = 1;
constexpr uint32_t kLongestPollMs = 2;

// One attempt at the region and, while it is refused, further attempts until
// `waits` retry delays have passed on the clock since the first, the last at
// the window's end. The pauses between attempts stay short (1 ms, then 2 ms):
// the gate and the slot area are held for microseconds to milliseconds at a
// time, so a lock is taken soon after its holder lets go, while one held past
// the window is refused after exactly as long as ever. Several writers in a
// row hold the gate one after another with gaps of a millisecond or so
// between them; a waiter that paused up to a whole retry delay would try a
// handful of times in its window, meet a holder every time and fail into the
// caller's lock-retry pause, though no holder kept the gate long.
bool LockWithin(dos::Handle dia, uint32_t offset, uint32_t length, uint32_t waits) {
  if (LockRegion(dia, offset, length)) return true;
  const uint32_t window = waits * kLockRetryDelayMs;
  const uint32_t start = dos::GetTicksMs();
  uint32_t pause = kFirstPollMs;
  for (;;) {
    const uint32_t elapsed = dos::GetTicksMs() - start;
    if (elapsed >= window) return false;
    dos::Delay(std::min(pause, window - elapsed));
    if (LockRegion(dia, offset, length)) return true;
    pause = std::min(pause * 2, kLongestPollMs);
  }
}

// 3 attempts, a wait after each of the first two: two waits.
bool GateWithRetries(dos::Handle dia) {
  return LockWithin(dia, kGateOffset, 1, 2);
}

bool TakeGateWithRetries(IsamFile* f) {
  return GateWithRetries(f->dia.handle);
}

// 41 attempts (the retry count + 1), a wait after every failed one: 41 waits.
bool TakeSlotArea(IsamFile* f) {
  return LockWithin(f->dia.handle, kSlotAreaOffset, f->lock->slotAreaLength, kLockRetryCount + 1);
}

bool TakeExclusive(IsamFile* f) {
  if (!TakeGateWithRetries(f)) {
    SetCode(code::kWriteLockBusy);
    return false;
  }
  if (!TakeSlotArea(f)) {
    UnlockDia(f, kGateOffset, 1);
    SetCode(code::kWriteLockBusy);
    return false;
  }
  return true;
}

bool ReleaseExclusive(IsamFile* f) {
  const bool area = UnlockDia(f, kSlotAreaOffset, f->lock->slotAreaLength);
  const bool gate = UnlockDia(f, kGateOffset, 1);
  if (area && gate) return true;
  SetCode(code::kFileUnlockFailed);
  return false;
}

// Two attempts with one wait between: one wait.
bool LockTwice(IsamFile* f, uint32_t offset, uint32_t length) {
  return LockWithin(f->dia.handle, offset, length, 1);
}

bool LockOwnSlot(IsamFile* f) {
  return LockTwice(f, OwnSlotOffset(f), f->lock->slotSize);
}

bool TakeOwnSlot(IsamFile* f) {
  if (!LockTwice(f, kGateOffset, 1)) {
    SetCode(code::kDosError);
    return false;
  }
  const bool slot = LockOwnSlot(f);
  if (!slot) SetCode(code::kDosError);
  if (!UnlockDia(f, kGateOffset, 1)) {
    SetCode(code::kTempUnlockFailed);
    if (slot) UnlockDia(f, OwnSlotOffset(f), f->lock->slotSize);
    return false;
  }
  return slot;
}

bool ReleaseOwnSlot(IsamFile* f) {
  return UnlockDia(f, OwnSlotOffset(f), f->lock->slotSize);
}

// ---- ChangeSets --------------------------------------------------------------

uint16_t GetSlot(const uint8_t* p, uint32_t d) {
  return d >= 2 ? dos::GetU16(p) : p[0];
}

void PutSlot(uint8_t* p, uint32_t d, uint16_t s) {
  p[0] = static_cast<uint8_t>(s & 0xFF);
  if (d >= 2) p[1] = static_cast<uint8_t>(s >> 8);
}

bool HasBit(uint16_t s, int bit) {
  return bit < 16 && ((s >> bit) & 1u) != 0;
}

// Every key number 0..n set.
bool CoversEveryKey(uint16_t s, int n) {
  const uint16_t keys = static_cast<uint16_t>((1u << (n + 1)) - 1u);
  return (s & keys) == keys;
}

// Reads the own slot: `valid` tells whether the area's marker is 2000 and
// `set` is the slot's ChangeSet. False when a read failed (a DIA file shorter
// than the area reads short: 10070).
bool ReadOwnSlot(IsamFile* f, bool exclusive, bool& valid, uint16_t& set) {
  const uint32_t d = f->lock->slotSize;
  const uint32_t own = OwnSlotOffset(f);
  uint8_t bytes[kOneReadLimit];
  valid = false;
  set = 0;
  if (exclusive && own + d <= kOneReadLimit) {
    ReadAt(f->dia, 0, bytes, own + d);
    if (!Status().ok) return false;
    valid = dos::GetU16(bytes + kMarkerOffset) == kNodeSlotMarker;
    if (valid) set = GetSlot(bytes + own, d);
    return true;
  }
  ReadAt(f->dia, 0, bytes, kSlotAreaOffset);
  if (!Status().ok) return false;
  valid = dos::GetU16(bytes + kMarkerOffset) == kNodeSlotMarker;
  if (!valid) return true;
  ReadAt(f->dia, own, bytes, d);
  if (!Status().ok) return false;
  set = GetSlot(bytes, d);
  return true;
}

// Applies ChangeSet `s` to F: nothing unless bit n + 1 is set; then the own
// slot is cleared (unless `clearSlot` is false) and every header named in it
// re-read, its index's cached pages dropped and its position forgotten. A
// failure leaves reload everything set.
void ApplyChangeSet(IsamFile* f, uint16_t s, bool clearSlot = true) {
  LockState& l = *f->lock;
  const int n = f->keyCount;
  if (!HasBit(s, n + 1)) return;
  if (clearSlot && !f->readOnly) {
    WriteZerosAt(f->dia, OwnSlotOffset(f), l.slotSize);
    if (!Status().ok) {
      l.reloadEverything = true;
      return;
    }
  }
  for (int k = 0; k <= n; ++k) {
    if (!HasBit(s, k)) continue;
    ReadKeyHeader(f, k);
    if (!Status().ok) {
      l.reloadEverything = true;
      return;
    }
    if (k >= 1) {
      KeyState& ks = f->keys[k];
      ks.positionValid = false;
      f->rowCount = std::max(f->rowCount, static_cast<uint32_t>(std::max(ks.highWater, 0)));
      DropKeyPages(f, k);
    }
  }
}

// Writes the slots of nodes first..NodeLimit in pieces of at most 513 div d
// slots: the own slot becomes 0, slot 0 (no node's) 0, every other slot `s`
// (replace) or its old contents OR `s` (each piece read first). With
// `withMarker` the first piece, which then starts at slot 0, goes out in one
// write with the marker 2000 from offset 1.
void WriteSlots(IsamFile* f, uint32_t firstSlot, uint16_t s, bool replace, bool withMarker) {
  const uint32_t d = f->lock->slotSize;
  const uint32_t slots = E().nodeLimit + 1u;
  const uint32_t perPiece = kPieceSlotBytes / d;
  const uint32_t node = E().node;
  for (uint32_t first = firstSlot; first < slots && Status().ok; first += perPiece) {
    const uint32_t count = std::min(perPiece, slots - first);
    const uint32_t offset = kSlotAreaOffset + first * d;
    uint8_t* piece = gPiece + 2;
    if (!replace) {
      ReadAt(f->dia, offset, piece, count * d);
      if (!Status().ok) return;
    }
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* slot = piece + i * d;
      if (first + i == node || first + i == 0) {
        PutSlot(slot, d, 0);
      } else if (replace) {
        PutSlot(slot, d, s);
      } else {
        PutSlot(slot, d, static_cast<uint16_t>(GetSlot(slot, d) | s));
      }
    }
    if (withMarker && first == 0) {
      dos::PutU16(gPiece, kNodeSlotMarker);
      WriteAt(f->dia, kMarkerOffset, gPiece, 2 + count * d);
    } else {
      WriteAt(f->dia, offset, piece, count * d);
    }
  }
}

// Makes the node-slot area in a DIA file that holds none (one byte, or a
// journal just cut back): the marker 2000, the own slot 0, every other
// node's slot all ones (everything changed), and slot 0, which belongs to no
// node on a network, 0. Nothing is read.
void BuildArea(IsamFile* f) {
  WriteSlots(f, 0, kAllBits, true, true);
}

// Publishes ChangeSet `s` into a valid area (the write lock's refresh found
// or rebuilt it): ORed into the slot of every node 1..NodeLimit but this one
// (when `s` names every key, the slots simply become `s` and nothing is
// read), the own slot cleared. Slot 0 and the marker stay as they are, so
// slot 0 is never written on a network; under network type 0 it is the own
// slot.
void Broadcast(IsamFile* f, uint16_t s) {
  const uint32_t first = E().node == 0 ? 0 : 1;
  WriteSlots(f, first, s, CoversEveryKey(s, f->keyCount), false);
}

// Brings F's cached state up to date at a lock (isam/locking.h). With
// `exclusive` the caller holds the gate and the slot area; otherwise this
// takes the own slot, which is the read lock, and holds it on success.
void Refresh(IsamFile* f, bool exclusive) {
  LockState& l = *f->lock;
  bool valid = false;
  uint16_t set = 0;
  bool readOk = false;
  bool ownHeld = false;
  if (exclusive) {
    readOk = ReadOwnSlot(f, true, valid, set);
  } else {
    if (!TakeOwnSlot(f)) return;
    ownHeld = true;
    readOk = ReadOwnSlot(f, false, valid, set);
    if (!readOk || !valid) {
      Quietly([&] { ReleaseOwnSlot(f); });
      ownHeld = false;
    }
  }
  if (!Status().ok && Status().code == code::kDosError) return;
  if (readOk && valid) {
    if (l.reloadEverything) {
      l.reloadEverything = false;
      set = kAllBits;
    }
    ApplyChangeSet(f, set);
    if (!Status().ok && ownHeld) Quietly([&] { ReleaseOwnSlot(f); });
    return;
  }
  // No valid node-slot area: repair it under the write lock. The own slot is
  // not cleared here: the DIA file may hold no area now (the roll-back cut a
  // journal back to its placeholder byte), and zeros written at the slot's offset
  // would read as a journal whose first kind word is 0, which no later
  // roll-back can replay, should this program end before the area is built.
  // The area built next clears the slot; a journaled writer cuts the file
  // back for its journal instead and builds the area at its release.
  ResetStatus();
  if (!exclusive && !TakeExclusive(f)) return;
  RollBack(f);
  if (Status().ok) ApplyChangeSet(f, kAllBits, /*clearSlot=*/false);
  if (Status().ok && !(f->journaled && exclusive)) BuildArea(f);
  if (!Status().ok) {
    if (!exclusive) Quietly([&] { ReleaseExclusive(f); });
    return;
  }
  if (!exclusive) {
    if (!ReleaseExclusive(f)) return;
    TakeOwnSlot(f);
  }
}

// Publishes F's changes as its write lock is released or turned into a read
// lock. A failure stops at once; the write lock is then kept.
void Publish(IsamFile* f) {
  // A group still open here (a run ended inside a command) is half a
  // command: undo it before the area is rebuilt over its journal.
  if (JournalGroupOpen(f)) AbandonJournalGroup(f);
  if (f->journaled) {
    // A journal whose roll-back failed is all that can still undo the broken
    // update: it stays in the DIA file, and the next node to lock the set
    // finds no valid area and rolls it back, instead of the rebuilt area
    // hiding it for good.
    if (f->journalUnrecovered) return;
    f->keys[0].headerDirty = false;
    BuildArea(f);
    return;
  }
  if (!f->modified) return;
  const int n = f->keyCount;
  uint16_t s = static_cast<uint16_t>(1u << (n + 1));
  for (int k = 0; k <= n; ++k) {
    if (f->keys[k].headerDirty || f->keys[k].headerWritten) s |= static_cast<uint16_t>(1u << k);
  }
  FlushFile(f, false);
  if (!Status().ok) return;
  KeyState& s0 = f->keys[0];
  if (s0.headerDirty || s0.headerWritten) {
    WriteKeyHeader(f, 0, f->updateFailed ? 1 : 0);
    if (Status().ok) s0.headerDirty = false;
  } else {
    const uint8_t flag = f->updateFailed ? 1 : 0;
    WriteAt(f->data, 20, &flag, 1);
  }
  if (!Status().ok) return;
  Broadcast(f, s);
}

bool Locks(const IsamFile* f) {
  return f->lock != nullptr && !f->noLocking;
}

// ---- Bodies of the public operations -----------------------------------------

// Reads the update flag (byte 20 of the data-file header) as it is on disk.
bool UpdateFlagSet(IsamFile* f) {
  uint8_t flag = 0;
  ReadAt(f->data, 20, &flag, 1);
  return Status().ok && flag != 0;
}

}  // namespace

void WriteLockBody(IsamFile* f) {
  if (!Locks(f) || f->lock->mode == LockMode::kWrite) return;
  LockState& l = *f->lock;
  if (l.mode == LockMode::kNone) {
    if (!TakeExclusive(f)) return;
    Refresh(f, true);
    if (!Status().ok) {
      Quietly([&] { ReleaseExclusive(f); });
      return;
    }
    // A writer that died in the middle of an unjournaled update left the
    // update flag set and published nothing, so the refresh saw no change.
    // Its half-made change cannot be trusted, exactly as at open: refuse the
    // write lock rather than flush over it (and clear the flag) at release.
    if (!f->journaled && !f->modified && UpdateFlagSet(f)) {
      Quietly([&] { ReleaseExclusive(f); });
      if (Status().ok) {
        SetCode(code::kIndexUnusable);
        NoteRefusal(code::kIndexUnusable, f->data.name.data());
      }
      return;
    }
  } else {
    // Upgrade: no writer can have come between, so nothing to refresh.
    if (!LockDia(f, kGateOffset, 1)) {
      SetCode(code::kWriteLockBusy);
      return;
    }
    if (!ReleaseOwnSlot(f)) {
      UnlockDia(f, kGateOffset, 1);
      SetCode(code::kFileUnlockFailed);
      return;
    }
    if (!TakeSlotArea(f)) {
      const bool relocked = LockDia(f, OwnSlotOffset(f), l.slotSize);
      UnlockDia(f, kGateOffset, 1);
      if (!relocked) l.mode = LockMode::kNone;
      SetCode(relocked ? code::kWriteLockBusy : code::kFileUnlockFailed);
      return;
    }
    l.mode = LockMode::kNone;
  }
  if (f->journaled) {
    // The DIA file serves as the journal while the write lock is held; the
    // area is rebuilt when it is released.
    CutJournalForWriter(f);
    if (!Status().ok) {
      Quietly([&] { ReleaseExclusive(f); });
      return;
    }
  }
  l.mode = LockMode::kWrite;
  for (int k = 0; k <= f->keyCount; ++k) f->keys[k].headerWritten = false;
}

void ReadLockBody(IsamFile* f) {
  if (!Locks(f) || f->lock->mode == LockMode::kRead) return;
  LockState& l = *f->lock;
  if (l.mode == LockMode::kNone) {
    Refresh(f, false);
    if (Status().ok) {
      l.mode = LockMode::kRead;
    } else if (Status().code == code::kDosError) {
      Status().code = code::kReadLockBusy;
    }
    return;
  }
  // Downgrade: publish, give up the slot area, keep the gate until the own
  // slot is held.
  Publish(f);
  if (!Status().ok) return;
  if (!UnlockDia(f, kSlotAreaOffset, l.slotAreaLength)) {
    SetCode(code::kFileUnlockFailed);
    return;
  }
  if (!LockOwnSlot(f)) {
    LockDia(f, kSlotAreaOffset, l.slotAreaLength);
    SetCode(code::kReadLockBusy);
    return;
  }
  const bool gate = UnlockDia(f, kGateOffset, 1);
  l.mode = LockMode::kRead;
  if (!CommitsApply(f)) {
    f->modified = false;
    f->changesMade = false;  // published whole
  }
  if (!gate) SetCode(code::kFileUnlockFailed);
}

void UnlockBody(IsamFile* f) {
  if (!Locks(f)) return;
  LockState& l = *f->lock;
  if (l.mode == LockMode::kNone) return;
  if (l.mode == LockMode::kRead) {
    if (ReleaseOwnSlot(f)) {
      l.mode = LockMode::kNone;
    } else {
      SetCode(code::kFileUnlockFailed);
    }
    return;
  }
  if (!f->readOnly) {
    Publish(f);
    if (!Status().ok) return;
  }
  ReleaseExclusive(f);
  l.mode = LockMode::kNone;
  if (!CommitsApply(f)) {
    f->modified = false;
    f->changesMade = false;  // published whole
  }
}

// ---- Network ---------------------------------------------------------------

bool StartNetwork(uint8_t t) {
  Engine& e = E();
  switch (t) {
    case 0:
      e.node = 0;
      e.nodeLimit = 0;
      return true;
    case 1:
      // Stand-in for the network shell: the connection number is the node
      // number the caller set.
      if (e.node == 0 || e.node > kMaxNodeLimit) return false;
      e.nodeLimit = kMaxNodeLimit;
      return true;
    case 2:
      if (e.node < 1 || e.node > kMaxNodeLimit) return false;
      e.nodeLimit = kMaxNodeLimit;
      return true;
    default:
      return false;
  }
}

bool StopNetwork() {
  return true;
}

bool LockRegion(dos::Handle h, uint32_t offset, uint32_t length) {
  if (E().networkType == 0) return true;
  return dos::LockRegion(h, offset, length) == dos::kOk;
}

bool UnlockRegion(dos::Handle h, uint32_t offset, uint32_t length) {
  if (E().networkType == 0) return true;
  return dos::UnlockRegion(h, offset, length) == dos::kOk;
}

// ---- Call frame ------------------------------------------------------------

void BeginCallLocks(IsamFile* f, bool wanted) {
  if (f->lock == nullptr) return;
  LockState& l = *f->lock;
  l.temporaryLock = false;
  if (!wanted || l.mode != LockMode::kNone || f->noLocking) return;
  Refresh(f, false);
  if (Status().ok) {
    l.temporaryLock = true;
  } else if (Status().code == code::kDosError) {
    Status().code = code::kTempLockBusy;
  }
}

void EndCallLocks(IsamFile* f) {
  if (f->lock == nullptr || !f->lock->temporaryLock) return;
  if (ReleaseOwnSlot(f)) {
    f->lock->temporaryLock = false;
  } else {
    Status().ok = false;
    Status().code = code::kTempUnlockFailed;
  }
}

// ---- Record locks ----------------------------------------------------------

bool OwnsRecordLock(const IsamFile* f, int32_t r) {
  const LockState* l = f->lock;
  if (l == nullptr) return false;
  for (int i = 0; i < l->ownRecordCount; ++i)
    if (l->ownRecords[i] == r) return true;
  return false;
}

namespace {
bool RecordLockOffset(const IsamFile* f, int32_t r, uint32_t& offset) {
  if (r < 0) return false;
  const uint64_t at = static_cast<uint64_t>(r) * static_cast<uint32_t>(f->keys[0].pageSize);
  if (at + kRecordLockLength > UINT32_MAX) return false;
  offset = static_cast<uint32_t>(at);
  return true;
}
}  // namespace

bool LockRecord(IsamFile* f, int32_t r) {
  uint32_t offset = 0;
  if (!RecordLockOffset(f, r, offset)) return true;
  return LockRegion(f->data.handle, offset, kRecordLockLength);
}

bool UnlockRecord(IsamFile* f, int32_t r) {
  uint32_t offset = 0;
  if (!RecordLockOffset(f, r, offset)) return true;
  return UnlockRegion(f->data.handle, offset, kRecordLockLength);
}

// ---- Open and close ----------------------------------------------------------

bool CreateLockState(IsamFile* f) {
  LockState* l = new (std::nothrow) LockState();
  if (l == nullptr) {
    Fail(code::kNoMemoryLockState);
    return false;
  }
  l->slotSize = static_cast<uint16_t>(SlotSizeFor(f->keyCount));
  l->slotAreaLength = l->slotSize * (E().nodeLimit + 1u);
  f->lock = l;
  return true;
}

void FreeLockState(IsamFile* f) {
  delete f->lock;
  f->lock = nullptr;
}

bool TakeGateForOpen(FileRef& dia) {
  return GateWithRetries(dia.handle);
}

bool UnlockGate(FileRef& dia) {
  return UnlockRegion(dia.handle, kGateOffset, 1);
}

void ProbeSlotArea(IsamFile* f) {
  if (!TakeSlotArea(f) || !UnlockDia(f, kSlotAreaOffset, f->lock->slotAreaLength))
    SetCode(code::kDosError);
}

void BuildSlotArea(IsamFile* f) {
  BuildArea(f);
}

void ReleaseLocksForClose(IsamFile* f) {
  LockState* l = f->lock;
  if (l == nullptr) return;
  while (l->ownRecordCount > 0) {
    const int32_t r = l->ownRecords[l->ownRecordCount - 1];
    --l->ownRecordCount;
    if (!UnlockRecord(f, r)) {
      Fail(code::kCloseRecordLock);
      return;
    }
  }
  if (l->mode != LockMode::kNone) {
    UnlockBody(f);
    if (!Status().ok) Status().code = code::kCloseFileLock;
  }
}

}  // namespace isam
