// The engine status record, the table of codes (the class and the name of
// each), and the frame of every public operation.
//
// BeginCall resets the status and admits the call: engine started, handle of
// an open set, on a shared set the write lock where the operation needs it,
// key number in range, and the temporary read lock of a reading operation on
// a shared set that holds no lock (isam/locking.h). EndCall turns a DOS error
// (10140) on a shared or read-only set into 10397, a conflict the caller
// repeats the operation on, and drops the temporary read lock.
//
// Break signals are held for the length of every public operation (HoldBreaks
// in BeginCall, ReleaseBreaks at the end of EndCall, on every path), so a
// break never ends the run in the middle of a change.
#include "isam/status.h"

#include <algorithm>
#include <iterator>

#include "dos/process.h"
#include "isam/engine.h"
#include "isam/locking.h"

namespace isam {

IsamStatus& Status() {
  return GetEngine().status;
}

void Fail(uint16_t code) {
  IsamStatus& s = Status();
  s.ok = false;
  s.code = code;
}

void ResetStatus() {
  Status() = IsamStatus{};
}

namespace {

// The classes ClassifyCode returns.
enum class Class : uint16_t { kSuccess = 0, kNotFound = 1, kConflict = 2, kUndone = 3, kFailure = 4 };

// The table of codes: one row per code the engine knows, in code order, with
// its class and name. Three rows have no constant: no operation of this
// engine sets them, yet callers written for the host's engine classify them
// (10305 and 10335 as conflicts to repeat, 10410 as not found).
struct CodeRow {
  uint16_t code;
  Class cls;
  std::string_view name;
};
constexpr CodeRow kCodes[] = {
    {0, Class::kSuccess, "success"},
    {code::kCreatePathNotFound, Class::kNotFound, "path not found (create)"},
    {code::kTooManyOpenFiles, Class::kFailure, "too many open files"},
    {code::kFileNotFound, Class::kNotFound, "file or path not found"},
    {code::kInvalidHandle, Class::kFailure, "invalid file handle"},
    {code::kAccessDenied, Class::kFailure, "access denied"},
    {code::kInvalidAccess, Class::kFailure, "invalid access code"},
    {code::kTooFewBuffers, Class::kFailure, "too few page buffers"},
    {code::kAddRecordUndone, Class::kUndone, "add record failed and undone"},
    {code::kFreeRecordUndone, Class::kUndone, "free record failed and undone"},
    {code::kInsertKeyUndone, Class::kUndone, "insert key failed and undone"},
    {code::kRemoveKeyUndone, Class::kUndone, "remove key failed and undone"},
    {code::kIndexUnusable, Class::kFailure, "index cannot be opened, or update flag set"},
    {code::kRecordTooShort, Class::kFailure, "record length below 21"},
    {code::kNoMemoryKeyStates, Class::kFailure, "no memory for the key states"},
    {code::kTooManyKeys, Class::kFailure, "more than 10 keys"},
    {code::kBadKeyLength, Class::kFailure, "key length outside 1..30"},
    {code::kHeaderTooManyKeys, Class::kFailure, "data file header names more than 10 keys"},
    {code::kShortRead, Class::kFailure, "short read"},
    {code::kShortWrite, Class::kFailure, "short write (disk full)"},
    {code::kNotOpenSet, Class::kFailure, "not an open file set"},
    {code::kNoMemoryCreate, Class::kFailure, "no memory to create the file set"},
    {code::kNoMemoryOpen, Class::kFailure, "no memory to open the file set"},
    {code::kDriveNotReady, Class::kConflict, "drive not ready"},
    {code::kPageSizeKeyLength, Class::kFailure, "index page size gives a key length outside 1..30"},
    {code::kPageSizeNotWhole, Class::kFailure, "index page size fits no key length"},
    {code::kKeyTooLong, Class::kFailure, "key longer than the index's key length"},
    {code::kWriteRecordZero, Class::kFailure, "write of record 0"},
    {code::kFreeRecordZero, Class::kFailure, "free of record 0"},
    {code::kDosError, Class::kFailure, "DOS error"},
    {code::kCannotFlushShared, Class::kFailure, "shared file cannot be flushed"},
    {code::kCloseError, Class::kFailure, "error closing a file"},
    {code::kBadKeyNumber, Class::kFailure, "key number out of range"},
    {code::kFreeChainDamaged, Class::kFailure, "free chain damaged"},
    {code::kRollBackFailed, Class::kFailure, "journal cannot be rolled back"},
    {code::kJournalGroupFull, Class::kFailure, "journal group full"},
    {code::kJournalGroupBusy, Class::kFailure, "journal group open on another set"},
    {code::kDamagedPage, Class::kFailure, "damaged page, chain or journal record"},
    {code::kNoChainBuffer, Class::kFailure, "no chain buffer for the record length"},
    {code::kKeyNotFound, Class::kNotFound, "key not found"},
    {code::kRecordLockedNoWait, Class::kNotFound, "record locked by another program"},
    {code::kNoEntryAtOrAfter, Class::kNotFound, "no entry at or after the key"},
    {code::kEntryToRemoveNotFound, Class::kNotFound, "entry to remove not found"},
    {code::kKeyExists, Class::kNotFound, "key already present"},
    {code::kNoEntryAbove, Class::kNotFound, "no entry above the key"},
    {code::kNoEntryBelow, Class::kNotFound, "no entry below the key"},
    {code::kEndOfIndex, Class::kNotFound, "end of the index"},
    {code::kStartOfIndex, Class::kNotFound, "start of the index"},
    {10305, Class::kConflict, "lock or sharing conflict (10305)"},
    {code::kBadNetworkType, Class::kFailure, "unknown network type"},
    {code::kStopNetworkFailed, Class::kFailure, "locking interface cannot be stopped"},
    {code::kCloseFileLock, Class::kFailure, "file lock not released at close"},
    {code::kCloseRecordLock, Class::kFailure, "record lock not released at close"},
    {code::kWriteLockBusy, Class::kConflict, "write lock not obtainable"},
    {code::kReadLockBusy, Class::kConflict, "read lock not obtainable"},
    {10335, Class::kConflict, "lock or sharing conflict (10335)"},
    {code::kFileUnlockFailed, Class::kFailure, "file lock not released"},
    {code::kTempUnlockFailed, Class::kFailure, "temporary lock not released"},
    {code::kGateUnlockFailed, Class::kFailure, "DIA gate not released"},
    {code::kRecordUnlockFailed, Class::kFailure, "record lock not released"},
    {code::kOpenGateBusy, Class::kConflict, "DIA gate held by another program"},
    {code::kNoMemoryLockState, Class::kFailure, "no memory for the lock state"},
    {code::kSharedDosError, Class::kConflict, "DOS error on a shared or read-only set"},
    {code::kNotWriteLocked, Class::kFailure, "change of a shared set without its write lock"},
    {code::kTempLockBusy, Class::kConflict, "temporary read lock not obtainable"},
    {10410, Class::kNotFound, "not found (10410)"},
    {code::kRollBackReadOnly, Class::kFailure, "roll-back needed on a read-only set"},
    {code::kReadOnlyNeedsDia, Class::kFailure, "read-only open needs the DIA file or recovery"},
    {code::kBadHandle, Class::kFailure, "not a handle of an open file set"},
    {code::kAlreadyStarted, Class::kFailure, "engine already started"},
    {code::kNotStarted, Class::kFailure, "engine not started"},
};

// Codes classified as a whole, whether the table names them or not.
struct CodeRange {
  uint16_t first, last;
  Class cls;
  std::string_view name;
};
constexpr CodeRange kRanges[] = {
    {code::kFirstUndone, code::kLastUndone, Class::kUndone, "update failed and undone"},
    {code::kFirstKeyOutcome, code::kLastKeyOutcome, Class::kNotFound, "not found"},
};

constexpr bool RowsInOrderAndNamed() {
  for (size_t i = 0; i < std::size(kCodes); ++i) {
    if (kCodes[i].name.empty()) return false;
    if (i > 0 && kCodes[i - 1].code >= kCodes[i].code) return false;
    for (size_t j = 0; j < i; ++j)
      if (kCodes[j].name == kCodes[i].name) return false;
  }
  return true;
}
// A named code inside a range has the range's class, so naming a code never
// changes how it is classified.
constexpr bool RowsAgreeWithRanges() {
  for (const CodeRow& row : kCodes)
    for (const CodeRange& range : kRanges)
      if (row.code >= range.first && row.code <= range.last && row.cls != range.cls) return false;
  return true;
}
static_assert(RowsInOrderAndNamed(), "one row per code, in code order, each with its own name");
static_assert(RowsAgreeWithRanges(), "a named code keeps the class of its range");

const CodeRow* FindRow(uint16_t c) {
  const CodeRow* row = std::ranges::lower_bound(kCodes, c, {}, &CodeRow::code);
  return row != std::end(kCodes) && row->code == c ? row : nullptr;
}

const CodeRange* FindRange(uint16_t c) {
  for (const CodeRange& range : kRanges)
    if (c >= range.first && c <= range.last) return &range;
  return nullptr;
}

}  // namespace

uint16_t ClassifyCode(uint16_t c) {
  Class cls = Class::kFailure;
  if (const CodeRow* row = FindRow(c)) {
    cls = row->cls;
  } else if (const CodeRange* range = FindRange(c)) {
    cls = range->cls;
  }
  return static_cast<uint16_t>(cls);
}

std::string_view CodeName(uint16_t c) {
  if (const CodeRow* row = FindRow(c)) return row->name;
  if (const CodeRange* range = FindRange(c)) return range->name;
  return "unknown code";
}

uint16_t ClassifyError() {
  return ClassifyCode(Status().code);
}

void BeginCall(IsamFile* file, uint16_t flags) {
  dos::HoldBreaks();
  ResetStatus();
  Engine& e = GetEngine();
  e.updateBegun = false;
  e.pagesMarked = 0;
  e.setWritten = false;
  e.refusalCode = 0;
  if (!GetEngine().started) {
    Fail(code::kNotStarted);
    return;
  }
  // The open-file list is consulted before the record is touched, so the
  // handle of a set that was closed (and freed) is refused without reading it.
  if (file == nullptr || !IsOpenSet(file) || file->signature1 != kSignature1 ||
      file->signature2 != kSignature2) {
    Fail(code::kBadHandle);
    return;
  }
  if (file->lock != nullptr) file->lock->temporaryLock = false;
  if ((flags & kNeedWriteLock) && file->lock != nullptr &&
      file->lock->mode != LockMode::kWrite) {
    Fail(code::kNotWriteLocked);
    return;
  }
  if (flags & kCheckKey) {
    int k = flags & 0xFF;
    if (k < 1 || k > file->keyCount) {
      Fail(code::kBadKeyNumber);
      return;
    }
  }
  BeginCallLocks(file, (flags & kTempReadLock) != 0);
}

namespace {
// The failures that can stop a change half way: the disk or the file set
// failed (as opposed to a refused argument or a missing lock, which stop an
// operation before it changes anything).
bool IsIoFailure(uint16_t c) {
  switch (c) {
    case code::kInvalidHandle:
    case code::kShortRead:
    case code::kShortWrite:
    case code::kDriveNotReady:
    case code::kDosError:
    case code::kSharedDosError:
    case code::kCannotFlushShared:
    case code::kFreeChainDamaged:
    case code::kDamagedPage:
      return true;
    default:
      return false;
  }
}
}  // namespace

void EndCall(IsamFile* file) {
  if (GetEngine().started && Status().code != code::kBadHandle && file != nullptr) {
    // An I/O or damage failure of an unjournaled set that has been changed
    // (by this operation or an earlier one) leaves the set half changed.
    // This holds for a failing read too: the caller's update of a record and
    // its keys (delete the old keys, read, rewrite, add the new keys) stops
    // at the read, half way.
    // A failure that changed nothing (no page marked, no byte of the set
    // written that it relies on) leaves the set as sound as before: its
    // update flag is cleared again when the headers are written.
    const Engine& e = GetEngine();
    const bool changedNow = e.pagesMarked > 0 || e.setWritten;
    if (e.updateBegun && changedNow) file->changesMade = true;
    if (!Status().ok && !file->journaled && !file->readOnly && file->changesMade &&
        IsIoFailure(Status().code)) {
      file->updateFailed = true;
    }
    if (Status().code == code::kDosError && file->readOnly) Status().code = code::kSharedDosError;
    if (file->lock != nullptr) {
      if (Status().code == code::kDosError) Status().code = code::kSharedDosError;
      EndCallLocks(file);
    }
  }
  dos::ReleaseBreaks();
}

void BeginCallNoFile() {
  dos::HoldBreaks();
  ResetStatus();
  GetEngine().refusalCode = 0;
  if (!GetEngine().started) Fail(code::kNotStarted);
}

void EndCallNoFile() {
  dos::ReleaseBreaks();
}

}  // namespace isam
