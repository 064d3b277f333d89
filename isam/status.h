// The engine's result record and its codes with the class and readable name
// of each (part of the engine's public interface, isam/isam.h).
//
// Every public operation resets the status as it begins (BeginCall,
// isam/call_frame.h); every failure sets ok = false with its code. Internal
// steps stop at the first failure and leave its code in place.
#pragma once

#include <cstdint>
#include <string_view>

namespace isam {

struct IsamStatus {
  bool ok = true;
  uint16_t code = 0;
};

// The engine's status of the last operation (one per program). It is held in
// the engine state: Status and ClassifyError are defined in isam/engine.cc.
IsamStatus& Status();

// The codes the engine sets. Each one's class (ClassifyCode) and readable
// name (CodeName) stand in the engine's one table of codes (isam/status.cc).
namespace code {
inline constexpr uint16_t kCreatePathNotFound = 9900;
inline constexpr uint16_t kTooManyOpenFiles = 9901;
inline constexpr uint16_t kFileNotFound = 9903;
inline constexpr uint16_t kInvalidHandle = 9904;
// Added by this engine: creating, opening or deleting a file: DOS error 5,
// access denied (a read-only medium or share, a file or directory the
// program may not write). It is no lock conflict and is never retried.
inline constexpr uint16_t kAccessDenied = 9905;
inline constexpr uint16_t kInvalidAccess = 9908;
inline constexpr uint16_t kTooFewBuffers = 10000;
inline constexpr uint16_t kAddRecordUndone = 10001;
inline constexpr uint16_t kFreeRecordUndone = 10002;
inline constexpr uint16_t kInsertKeyUndone = 10003;
inline constexpr uint16_t kRemoveKeyUndone = 10004;
inline constexpr uint16_t kIndexUnusable = 10010;
inline constexpr uint16_t kRecordTooShort = 10020;
inline constexpr uint16_t kNoMemoryKeyStates = 10030;
inline constexpr uint16_t kTooManyKeys = 10050;
inline constexpr uint16_t kBadKeyLength = 10055;
inline constexpr uint16_t kHeaderTooManyKeys = 10060;
inline constexpr uint16_t kShortRead = 10070;
inline constexpr uint16_t kShortWrite = 10075;
inline constexpr uint16_t kNotOpenSet = 10080;
inline constexpr uint16_t kNoMemoryCreate = 10090;
inline constexpr uint16_t kNoMemoryOpen = 10100;
inline constexpr uint16_t kDriveNotReady = 10110;
inline constexpr uint16_t kPageSizeKeyLength = 10120;
inline constexpr uint16_t kPageSizeNotWhole = 10121;
inline constexpr uint16_t kKeyTooLong = 10125;
inline constexpr uint16_t kWriteRecordZero = 10130;
inline constexpr uint16_t kFreeRecordZero = 10135;
inline constexpr uint16_t kDosError = 10140;
inline constexpr uint16_t kCannotFlushShared = 10150;
inline constexpr uint16_t kCloseError = 10160;
inline constexpr uint16_t kBadKeyNumber = 10164;
inline constexpr uint16_t kFreeChainDamaged = 10170;
inline constexpr uint16_t kRollBackFailed = 10180;
// Added by this engine for journal groups (isam/isam.h): the group's
// extension cannot hold one more record image (the group is rolled back;
// nothing of the failing operation was written); BeginJournalGroup while a
// group is open on another set.
inline constexpr uint16_t kJournalGroupFull = 10185;
inline constexpr uint16_t kJournalGroupBusy = 10186;
// Added by this engine: a damaged index page, data record chain or journal
// record (a count, length or link outside what the format allows).
inline constexpr uint16_t kDamagedPage = 10190;
// Added by this engine: a chained-record operation without a ChainBuffer, or
// on a set whose record length exceeds the buffer (isam/isam.h).
inline constexpr uint16_t kNoChainBuffer = 10191;
inline constexpr uint16_t kKeyNotFound = 10200;
inline constexpr uint16_t kRecordLockedNoWait = 10205;
inline constexpr uint16_t kNoEntryAtOrAfter = 10210;
inline constexpr uint16_t kEntryToRemoveNotFound = 10220;
inline constexpr uint16_t kKeyExists = 10230;
inline constexpr uint16_t kNoEntryAbove = 10240;
inline constexpr uint16_t kNoEntryBelow = 10245;
inline constexpr uint16_t kEndOfIndex = 10250;
inline constexpr uint16_t kStartOfIndex = 10260;
inline constexpr uint16_t kBadNetworkType = 10310;
inline constexpr uint16_t kStopNetworkFailed = 10315;
inline constexpr uint16_t kCloseFileLock = 10322;
inline constexpr uint16_t kCloseRecordLock = 10323;
inline constexpr uint16_t kWriteLockBusy = 10330;
inline constexpr uint16_t kReadLockBusy = 10332;
inline constexpr uint16_t kFileUnlockFailed = 10340;
inline constexpr uint16_t kTempUnlockFailed = 10341;
inline constexpr uint16_t kGateUnlockFailed = 10342;
inline constexpr uint16_t kRecordUnlockFailed = 10345;
inline constexpr uint16_t kOpenGateBusy = 10355;
inline constexpr uint16_t kNoMemoryLockState = 10356;
inline constexpr uint16_t kSharedDosError = 10397;
inline constexpr uint16_t kNotWriteLocked = 10398;
inline constexpr uint16_t kTempLockBusy = 10399;
inline constexpr uint16_t kRollBackReadOnly = 10430;
inline constexpr uint16_t kReadOnlyNeedsDia = 10440;
inline constexpr uint16_t kBadHandle = 10445;
inline constexpr uint16_t kAlreadyStarted = 10450;
inline constexpr uint16_t kNotStarted = 10455;
// The ranges the table of codes classifies as a whole, named codes or not:
// an update that failed and was undone, and the key outcomes (not found).
inline constexpr uint16_t kFirstUndone = 10001;
inline constexpr uint16_t kLastUndone = 10009;
inline constexpr uint16_t kFirstKeyOutcome = 10200;
inline constexpr uint16_t kLastKeyOutcome = 10299;
}  // namespace code

// The class of a code: 0 success, 1 not found, 2 lock or sharing conflict
// (repeat the operation), 3 update failed and undone, 4 failure (every code
// the table does not name, and no range holds). ClassifyError classifies
// Status().code.
uint16_t ClassifyError();
uint16_t ClassifyCode(uint16_t code);
// A short readable name of a code ("short read", "key not found"), for
// reports and error screens; "unknown code" for a number the table does not
// know. The text is static.
std::string_view CodeName(uint16_t code);

}  // namespace isam
