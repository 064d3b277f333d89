// The fault-injection and power-loss seam. It exists only in the test variant
// of this layer (library dos_seam, built with DOS_FAULT_SEAM); the shipped
// programs link the plain variant, which has none of these functions.
//
// A test arms it with "the Nth call of a kind fails with DOS error E" (or
// returns a short count), "the Nth write ends the process at once", "the Nth
// call of a kind raises signal S", or "forget every write not yet committed" (power
// loss), now or at the Nth write or commit.
#pragma once

#ifndef DOS_FAULT_SEAM
#error "dos/fault.h is only for test builds (DOS_FAULT_SEAM)"
#endif

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dos/clock.h"
#include "dos/errors.h"
#include "dos/files.h"

namespace dos::fault {

// kWrite covers truncations (0-byte writes); kLock is LockRegion only,
// kUnlock UnlockRegion; kSize is FileSize.
enum class Kind { kRead, kWrite, kLock, kCommit, kOpen, kCreate, kClose, kDelete, kUnlock, kSize };

// The nth call (1-based, counted from Arm) of the kind fails with `error`;
// with shortCount the call instead transfers fewer bytes than asked (half,
// rounded down) and reports success (reads and writes only). Several arms may
// be active at once; each fires once.
void FailNth(Kind kind, uint64_t n, DosError error, bool shortCount = false);
// The nth write (counted from Arm) ends the process at once with _exit(code)
// before it reaches the file.
void CrashAtWrite(uint64_t n, int exitCode = 137);
// The nth call of the kind (counted from Arm) raises `signal` in this
// process as it begins (for a write: before its bytes reach the file); the
// handler runs at once and the call goes on. For break tests: the run then
// ends as a break arriving during that call makes it end. One arm at a time.
void RaiseAt(Kind kind, uint64_t n, int signal);
// The break signals by their Linux numbers, which RaiseAt takes on every
// platform (on Windows they stand for the console events of dos/process.h).
inline constexpr int kSignalHangup = 1;
inline constexpr int kSignalInterrupt = 2;
inline constexpr int kSignalQuit = 3;
inline constexpr int kSignalTerminate = 15;
// Ends the process at once with the code: no exit chain, nothing flushed
// (for a test build that finds itself armed wrongly).
[[noreturn]] void ExitAtOnce(int code);
// Writes the bytes to standard error at once, unbuffered (a test build's
// trace lines, one write each where the system allows).
void WriteStandardError(std::string_view bytes);
// Calls of each kind seen since the last Reset.
uint64_t Seen(Kind kind);
// Disarms everything and zeroes the counts; tracking off, observers removed,
// the DOS version back to 6.22, the local time the system clock's.
void Reset();

// The version GetDosVersion reports from now on (for runs below 3.30, which
// have no commit).
void SetDosVersion(DosVersion version);

// Power loss: while tracking is on, every write (and truncation) keeps the
// bytes it replaces and the file's size before it, until the file is
// committed through any handle. PowerLoss puts back every byte (and size) not
// yet committed, newest first, as if the machine lost power, and closes
// nothing; tests then close and reopen. Files are told apart by device and
// inode; creating and deleting are taken as durable at once. Turning tracking
// off forgets what was kept.
void TrackUncommitted(bool on);
void PowerLoss();

// The power goes at a chosen moment: tracking is turned on now, and at that
// moment PowerLoss runs and the process ends at once with _exit(code), as
// CrashAtWrite ends it. PowerLossAtWrite: as the nth write (counted from the
// arm) begins; that write does not reach the file (it would be put back all
// the same, being the newest write not committed). PowerLossAfterCommit: once
// the nth commit (counted from the arm) has succeeded, so its file keeps what
// it was committed with; a failed nth commit leaves the power on. Files differ
// between two writes only where commits lie between them, and the moment
// before the first of those is the moment of the write before them, so the
// two arms together reach every state a power loss can leave.
void PowerLossAtWrite(uint64_t n, int exitCode = 137);
void PowerLossAfterCommit(uint64_t n, int exitCode = 137);

// With `on`, the calls on which a network client flushes a file count as
// commits of it for PowerLoss: a lock or unlock call (any region, through
// any handle) that reaches the system, and the close of any of its handles.
// A network client sends its cached writes of a file to the server, and has
// them committed there, before it asks for or gives up a lock on it and when
// it closes it. So a node of a network that loses power loses only what it
// wrote to each file since it last committed, locked, unlocked or closed it,
// while the server keeps everything else. Off by default and after Reset.
void ClientFlushes(bool on);

// Mandatory locks among this process's own handles, as Windows (and DOS)
// keep them: with `on`, a read or write through one handle into a byte range
// that another handle of this process holds locked fails with
// kLockViolation before it reaches the file (a 0-byte write, which cuts the
// file, conflicts with a lock anywhere from its position on). POSIX locks
// are advisory, so on Linux this is how a test shows that the engine never
// reads or writes through one of its handles what it locked through
// another; Wine does not refuse such a call either; Windows itself does, and
// there the seam's check only comes first. Handles count apart even where they share a lock
// (a duplicate on POSIX). Off by default and after Reset.
void MandatoryLocks(bool on);

// Observer called before every write reaches the file: path, offset, length.
// Tests use it to assert ordering rules (write-ahead).
using WriteObserver =
    std::function<void(const std::string& path, uint32_t offset, uint32_t length)>;
void SetWriteObserver(WriteObserver observer);
// Observer called after every successful commit: path.
using CommitObserver = std::function<void(const std::string& path)>;
void SetCommitObserver(CommitObserver observer);

// Local time: once set, GetDate and GetSecondsOfDay read this date and time
// of day instead of the system clock, so that two runs write the same bytes
// where a record keeps the time of its run. Reset gives the system clock
// back.
void SetLocalTime(DosDate date, uint32_t secondsOfDay);

// Test clock: while on, GetTicksMs reads a clock of the seam's own, which
// only Delay moves: by exactly the milliseconds asked, at once (the wait is
// still counted in Counters().waits and is still a break point). The
// observer, when set, is told the clock's new reading after each such Delay,
// so a test can make something happen at a chosen moment of a wait (another
// handle letting go of a lock) and measure waits in the program's own
// milliseconds rather than in wall time. Reset turns it off.
void UseTestClock(bool on);
using ClockObserver = std::function<void(uint32_t nowMs)>;
void SetClockObserver(ClockObserver observer);

}  // namespace dos::fault
