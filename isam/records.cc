// Data records: ReadRecord, ReadRecordNoWait, WriteRecord, AddRecord,
// FreeRecord, RecordLength, and the record free chain of key state 0.
//
// Data file (R = record length, key state 0's page size):
//   record 0          the header record (data-file header, isam/headers.h)
//   record r, r >= 1  at r * R: the caller's bytes, or, on the free chain,
//                     0 4 next free RecRef (-1 = last), the rest as it was
//
// A journaled set journals the data-file header before AddRecord and
// FreeRecord change it (one HeaderImageRecord, chain repair X = the new free
// head when AddRecord took its record from the chain), commits that journal
// before the record or header is written, writes and commits the header
// after the change, and cuts the journal back; a failure after the journal
// record was written is rolled back and reported as 10001 / 10002. Record
// contents are not journaled: a rolled-back add or free keeps the bytes it
// wrote, but the restored header makes the number free or in use as before.
//
// Inside a journal group (isam/isam.h) AddRecord takes the head of the
// record free chain as outside it, a record the group freed included. The
// header record is written once per group with the image from the group's
// start (and each further record taken from the chain as the group found it
// adds its chain repair, isam/journal.h); the bytes of a record that was in
// use before the group are kept in the group's extension before WriteRecord,
// FreeRecord or (for a record the group freed) AddRecord overwrites them,
// and a failure rolls back the whole group. Nothing is committed per
// operation there: the data-file header
// and the writes of records that existed before the group wait for the
// group's commit point (isam/journal.h, "Deferred writes"); reads see them.
//
// Mends kept here: a RecRef whose offset would not fit the 32-bit file layer
// is refused before any byte moves (a read as 10070, a write as 10075), so no
// wrapped offset ever reaches the header record; FreeRecord refuses a RecRef
// outside 1..high-water with 10135, since chaining it would damage the chain
// for every later AddRecord; WriteRecord refuses a negative RecRef as 10130;
// an unjournaled AddRecord whose record write failed part-way writes the
// taken record's link back before it returns the record to the chain.
#include "isam/isam.h"

#include <limits>

#include "dos/bytes.h"

#include "isam/call_frame.h"
#include "isam/file_layer.h"
#include "isam/headers.h"
#include "isam/journal.h"
#include "isam/locking.h"
#include "isam/pages.h"
#include "isam/status.h"

namespace isam {
namespace {

constexpr uint32_t kLockRegionLength = 4;

bool IsSharedSet(const IsamFile* f) {
  return f->lock != nullptr;
}

// Offset of record r, false when r is negative or the record would end beyond
// what a 32-bit file offset reaches.
bool RecordOffset(const IsamFile* f, int32_t r, uint32_t& offset) {
  if (r < 0) return false;
  const uint64_t length = static_cast<uint32_t>(f->keys[0].pageSize);
  const uint64_t at = static_cast<uint64_t>(r) * length;
  if (at + length > std::numeric_limits<uint32_t>::max()) return false;
  offset = static_cast<uint32_t>(at);
  return true;
}

uint32_t RecordSize(const IsamFile* f) {
  return static_cast<uint32_t>(f->keys[0].pageSize);
}

// ---- Record locks of a shared set ----------------------------------------
// The 4 bytes at r * R are record r's lock region (isam/locking.h, which also
// keeps the program's own record-lock set: OwnsRecordLock).

// One attempt at the lock region of r; false when it is not granted.
bool LockRecordRegion(IsamFile* f, int32_t r) {
  return LockRecord(f, r);
}

// Releases the lock region of r; false when the release failed.
bool UnlockRecordRegion(IsamFile* f, int32_t r) {
  return UnlockRecord(f, r);
}

// ---- Bodies ----------------------------------------------------------------

// Reads `count` bytes of the data file at `offset`: inside a journal group
// with the group's deferred record writes laid over them.
void ReadRecordBytes(IsamFile* f, uint32_t offset, uint8_t* buffer, uint32_t count) {
  ReadAt(f->data, offset, buffer, count);
  if (Status().ok) ApplyDeferredWrites(f, false, offset, buffer, count);
}

// Writes record bytes at `offset`; inside a journal group a record that
// existed before the group is held back until its commit point.
void WriteRecordBytes(IsamFile* f, uint32_t offset, const uint8_t* buffer, uint32_t count) {
  if (DeferWrite(f, false, offset, buffer, count) || !Status().ok) return;
  WriteAt(f->data, offset, buffer, count);
}

void ReadBody(IsamFile* f, int32_t r, uint8_t* buffer) {
  bool locked = false;
  if (IsSharedSet(f) && !OwnsRecordLock(f, r)) {
    if (!LockRecordRegion(f, r)) {
      Fail(code::kDosError);  // EndCall reports it as a lock conflict (10397)
      return;
    }
    locked = true;
  }
  uint32_t offset = 0;
  if (!RecordOffset(f, r, offset)) {
    Fail(code::kShortRead);
  } else {
    ReadRecordBytes(f, offset, buffer, RecordSize(f));
  }
  if (locked && !UnlockRecordRegion(f, r)) Fail(code::kTempUnlockFailed);
}

void ReadNoWaitBody(IsamFile* f, int32_t r, uint8_t* buffer) {
  uint32_t offset = 0;
  if (!RecordOffset(f, r, offset)) {
    Fail(code::kShortRead);
    return;
  }
  if (!IsSharedSet(f) || OwnsRecordLock(f, r)) {
    ReadRecordBytes(f, offset, buffer, RecordSize(f));
    return;
  }
  if (LockRecordRegion(f, r)) {
    ReadRecordBytes(f, offset, buffer, RecordSize(f));
    const IsamStatus read = Status();
    UnlockRecordRegion(f, r);  // its outcome is not reported
    Status() = read;
    return;
  }
  // Another program holds the record's lock: everything but the locked bytes.
  ResetStatus();
  ReadRecordBytes(f, offset + kLockRegionLength, buffer + kLockRegionLength,
                  RecordSize(f) - kLockRegionLength);
  if (Status().ok) Fail(code::kRecordLockedNoWait);
}

void WriteBody(IsamFile* f, int32_t r, const uint8_t* buffer) {
  if (r <= 0) {
    Fail(code::kWriteRecordZero);
    return;
  }
  uint32_t offset = 0;
  if (!RecordOffset(f, r, offset)) {
    Fail(code::kShortWrite);
    return;
  }
  // Inside a journal group the record's bytes before the group are kept
  // first; a failure then undoes the whole group (its own code stays).
  const bool inGroup = JournalGroupOpen(f);
  if (KeepRecordImage(f, r, RecordImage::kWhole)) {
    WriteRecordBytes(f, offset, buffer, RecordSize(f));
    // A group commits the data file once, at its end.
    if (Status().ok && f->journaled && !inGroup && CommitsApply(f))
      CommitWrites(f->data, OnNetwork(f));
  }
  if (!Status().ok && inGroup) {
    const IsamStatus failure = Status();
    RollBack(f);
    if (Status().ok) Status() = failure;
  }
}

// Writes the changed data-file header after a record change of a journaled
// set and, where commits apply, makes it safe on disk.
void WriteJournaledHeader(IsamFile* f) {
  // Inside a journal group the header waits for the group's commit point.
  if (JournalGroupOpen(f)) return;
  KeyState& s = f->keys[0];
  if (CommitsApply(f)) {
    if (s.headerDirty) {
      WriteKeyHeader(f, 0, 0);
      if (!Status().ok) return;
      s.headerDirty = false;
      s.headerWritten = true;
    }
    CommitWrites(f->data, OnNetwork(f));
  } else {
    WriteKeyHeader(f, 0, 0);
    if (Status().ok) {
      s.headerDirty = false;
      s.headerWritten = true;
    }
  }
}

// A record write that failed part-way may have overwritten the link of the
// record taken from the chain: write it back before the record is returned
// to the chain (a journaled set's roll-back does this with the chain repair).
// The failure of the record write stays the status.
bool RestoreLink(IsamFile* f, uint32_t offset, int32_t link) {
  const IsamStatus failure = Status();
  ResetStatus();
  uint8_t bytes[4];
  dos::PutI32(bytes, link);
  WriteAt(f->data, offset, bytes, sizeof bytes);
  const bool restored = Status().ok;
  Status() = failure;
  return restored;
}

void AddBody(IsamFile* f, int32_t& r, const uint8_t* buffer) {
  BeginUpdate(f);
  if (!Status().ok) return;
  KeyState& s = f->keys[0];
  HeaderImage image{};
  if (f->journaled) {
    BeginJournaledSet(f, 0);
    image = TakeHeaderImage(f, 0);
  }
  const int32_t oldHead = s.freeHead;
  const int32_t n = AllocatePage(f, 0);
  if (!Status().ok) {
    // Nothing handed out; a chain repair that failed half-written is undone.
    if (f->journaled && ChainRepairUnwritten()) FinishJournaledOperation(f, code::kAddRecordUndone);
    return;
  }
  const bool fromChain = s.fromFreeChain;
  auto giveBack = [&] {
    if (fromChain) {
      s.freeHead = oldHead;
      s.freeCount += 1;
    } else {
      s.highWater -= 1;
    }
  };
  if (f->journaled) {
    // A record from the chain has journaled the header with its chain repair
    // already (NoteChainTake). Inside a group, one that the group freed and
    // takes again keeps its bytes from before the group first.
    JournalHeaderOnce(f, 0, image);
    if (fromChain) KeepRecordImage(f, n, RecordImage::kReuse);
    if (!JournalGroupOpen(f)) CommitJournalIfPending(f);
    if (!Status().ok) {
      giveBack();
      FinishJournaledOperation(f, code::kAddRecordUndone);
      return;
    }
  }
  uint32_t offset = 0;
  const bool written = GetEngine().setWritten;
  if (!RecordOffset(f, n, offset)) {
    Fail(code::kShortWrite);
  } else {
    WriteRecordBytes(f, offset, buffer, RecordSize(f));
    if (!Status().ok && fromChain && !f->journaled && !RestoreLink(f, offset, s.freeHead)) {
      // The record's link is lost: it stays off the chain (unused, never
      // handed out again) rather than leaving a damaged chain behind.
      return;
    }
  }
  if (!Status().ok) {
    giveBack();
    // Whatever the failed write put there lies in a record that is not in
    // use again: beyond the high-water, or back on the chain with its link.
    GetEngine().setWritten = written;
  }
  if (f->journaled) {
    if (Status().ok) WriteJournaledHeader(f);
    FinishJournaledOperation(f, code::kAddRecordUndone);
  }
  if (Status().ok) r = n;
}

void FreeBody(IsamFile* f, int32_t r) {
  KeyState& s = f->keys[0];
  uint32_t offset = 0;
  if (r <= 0 || r > s.highWater || !RecordOffset(f, r, offset)) {
    Fail(code::kFreeRecordZero);
    return;
  }
  BeginUpdate(f);
  if (!Status().ok) return;
  if (f->journaled) {
    BeginJournaledSet(f, 0);
    JournalHeaderOnce(f, 0, TakeHeaderImage(f, 0));
    if (!JournalGroupOpen(f)) CommitJournalIfPending(f);
    // Inside a journal group the link overwrites bytes the group must be
    // able to put back.
    if (Status().ok) KeepRecordImage(f, r, RecordImage::kLink);
    if (!Status().ok) {
      FinishJournaledOperation(f, code::kFreeRecordUndone);
      return;
    }
  }
  FreePage(f, 0, r);
  if (f->journaled) {
    if (Status().ok) WriteJournaledHeader(f);
    FinishJournaledOperation(f, code::kFreeRecordUndone);
  }
}

}  // namespace

void ReadRecord(IsamFile* f, int32_t r, uint8_t* buffer, bool waiveTempLock) {
  BeginCall(f, waiveTempLock ? 0 : kTempReadLock);
  if (Status().ok) ReadBody(f, r, buffer);
  EndCall(f);
}

void ReadRecordNoWait(IsamFile* f, int32_t r, uint8_t* buffer) {
  BeginCall(f, 0);
  if (Status().ok) ReadNoWaitBody(f, r, buffer);
  EndCall(f);
}

void WriteRecord(IsamFile* f, int32_t r, const uint8_t* buffer, bool waiveLockCheck) {
  BeginCall(f, waiveLockCheck ? 0 : kNeedWriteLock);
  // A record write is a change too: failing, it can leave a record and its
  // keys apart (see EndCall).
  GetEngine().updateBegun = Status().ok;
  if (Status().ok) WriteBody(f, r, buffer);
  EndCall(f);
}

void AddRecord(IsamFile* f, int32_t& r, const uint8_t* buffer) {
  BeginCall(f, kNeedWriteLock);
  if (Status().ok) AddBody(f, r, buffer);
  EndCall(f);
}

void FreeRecord(IsamFile* f, int32_t r) {
  BeginCall(f, kNeedWriteLock);
  if (Status().ok) FreeBody(f, r);
  EndCall(f);
}

int32_t RecordLength(IsamFile* f) {
  BeginCall(f, 0);
  const int32_t length = Status().ok ? f->keys[0].pageSize : 0;
  EndCall(f);
  return length;
}

}  // namespace isam
