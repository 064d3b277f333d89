// The table of codes (the class and the name of each) and its lookups.
#include "isam/status.h"

#include <algorithm>
#include <iterator>

namespace isam {

namespace {

// The classes ClassifyCode returns.
enum class Class : uint16_t {
  // The numbers are part of the interface: ClassifyCode casts the enumerator to uint16_t and hands
  // it out, so renumbering or reordering these values changes what callers receive.
  kSuccess = 0,
  // Wider than its name: besides missing keys, files and paths it covers a key already present,
  // either end of the index, and a record locked by another program (10205).
  kNotFound = 1,
  // Locks and gates that could not be obtained, and also a drive that is not ready and a DOS error
  // on a shared or read-only set.
  kConflict = 2,
  kUndone = 3,
  // Also the answer for a code that neither table knows, so an unknown code is never taken for
  // success.
  kFailure = 4
};

// The table of codes: one row per code the engine knows, in code order, with
// its class and name. Three rows have no constant: no operation of this
// engine sets them, yet callers written for the host's engine classify them
// (10305 and 10335 as conflicts to repeat, 10410 as not found).
struct CodeRow {
  // The search key of FindRow; it must rise strictly from row to row.
  uint16_t code;
  Class cls;
  // Views a string literal, which lives as long as the program, so CodeName can return it without
  // copying.
  std::string_view name;
};
// A new row goes where its number belongs, not at the end or beside related names. The table is
// constexpr so that the static_asserts below can check it during the build.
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
  // Both ends belong to the range.
  uint16_t first, last;
  Class cls;
  std::string_view name;
};
// FindRange takes the first range that matches, so if two ranges ever overlapped, the earlier one
// would decide both class and name.
constexpr CodeRange kRanges[] = {
    {code::kFirstUndone, code::kLastUndone, Class::kUndone, "update failed and undone"},
    {code::kFirstKeyOutcome, code::kLastKeyOutcome, Class::kNotFound, "not found"},
};

constexpr bool RowsInOrderAndNamed() {
  for (size_t i = 0; i < std::size(kCodes); ++i) {
    if (kCodes[i].name.empty()) return false;
    // The >= rejects a repeated code as well as a descending one: 10335 followed by 10305 fails,
    // and so does 10305 twice. Row 0 has no predecessor to compare with.
    if (i > 0 && kCodes[i - 1].code >= kCodes[i].code) return false;
    // Compares each name with all earlier ones; the quadratic cost falls on the build only. This
    // is why the two lock or sharing conflict rows carry their numbers in the text: without them
    // the names would be equal.
    for (size_t j = 0; j < i; ++j)
      if (kCodes[j].name == kCodes[i].name) return false;
  }
  return true;
}
// A named code inside a range has the range's class, so naming a code never
// changes how it is classified.
constexpr bool RowsAgreeWithRanges() {
  // A row that lies in no range passes untested, since only the ranges set a class to agree with.
  for (const CodeRow& row : kCodes)
    for (const CodeRange& range : kRanges)
      if (row.code >= range.first && row.code <= range.last && row.cls != range.cls) return false;
  return true;
}
// FindRow's binary search depends on this order; a misplaced row would make some codes unfindable,
// so it stops the build instead.
static_assert(RowsInOrderAndNamed(), "one row per code, in code order, each with its own name");
static_assert(RowsAgreeWithRanges(), "a named code keeps the class of its range");

// Returns a pointer into the static table, or nullptr when no row has exactly this code.
const CodeRow* FindRow(uint16_t c) {
  const CodeRow* row = std::ranges::lower_bound(kCodes, c, {}, &CodeRow::code);
  // lower_bound gives the first row whose code is not below c. That is the end when c exceeds
  // every row, so the end test must come before row->code is read; otherwise it may be the next
  // higher code, which the equality test turns away.
  return row != std::end(kCodes) && row->code == c ? row : nullptr;
}

// A linear scan, which needs no order among the ranges.
const CodeRange* FindRange(uint16_t c) {
  for (const CodeRange& range : kRanges)
    if (c >= range.first && c <= range.last) return &range;
  return nullptr;
}

}  // namespace

// Maps a status code to its class number: 0 gives 0, 10410 gives 1, 10305 gives 2, 10001 gives 3
// and 10130 gives 4.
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
  // The row must be tried before the range, or a specific name would be lost to the general one:
  // 10001 reads "add record failed and undone", not "update failed and undone".
  if (const CodeRow* row = FindRow(c)) return row->name;
  if (const CodeRange* range = FindRange(c)) return range->name;
  return "unknown code";
}

}  // namespace isam
