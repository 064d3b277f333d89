// Glue between the files of this layer; not for use outside dos/.
//
// BreakPoint is called at the entry of every file, lock and wait service: it
// ends the run through Terminate(kBreakExitCode) when a break signal arrived,
// no held section is open and breaks are not held to the end of the run
// (HoldBreaksToEnd). WaitInterruptibly is the one wait of the layer
// (Delay and the console's Wait): it returns early, ending the run, when a
// break signal arrives outside a held section.
//
// The seam hooks exist only in the test variant (DOS_FAULT_SEAM) and are
// implemented in fault.cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dos/errors.h"

namespace dos {
// dos/files.h; only references here, so no include.
using Handle = int16_t;
enum class Access : uint8_t;
enum class Sharing : uint8_t;
struct DosVersion;
struct DosDate;        // dos/clock.h
struct ScreenCell;     // dos/console.h
enum class Rendering;  // dos/console.h
}  // namespace dos

namespace dos::internal {

void BreakPoint();
void WaitInterruptibly(uint32_t milliseconds);

// The version GetDosVersion reports; the seam may lower it.
DosVersion& CurrentDosVersion();

// The break state of the run (dos/process.cc), shared with the platform's
// break handler, which runs in signal context on POSIX and on a thread of
// its own on Windows: lock-free atomics, constant-initialised.
struct BreakFlags {
  std::atomic<int> holdDepth{0};
  std::atomic<int> pending{0};
  std::atomic<int> terminating{0};
  std::atomic<int> heldToEnd{0};
};
extern BreakFlags gBreakFlags;

// The platform's side of breaks (dos/posix/process.cc, dos/win32/process.cc):
// forgets the wake-ups that noted breaks left for a wait.
void DrainBreakWakeups();

// The platform's primitives under the clock (dos/clock.cc): the system
// clock in whole seconds since 1970-01-01 UTC (read without a system call
// and without the time-zone rules), the local calendar time at such a
// reading and now, monotonic milliseconds, and a seed for the random numbers
// that differs between processes and runs.
struct LocalTime {
  int year = 1980;                       // e.g. 2026
  int month = 1;                         // 1..12
  int day = 1;                           // 1..31
  int hour = 0, minute = 0, second = 0;  // second may be 60 (a leap second)
};
int64_t ClockSeconds();
LocalTime LocalTimeAt(int64_t seconds);
LocalTime LocalTimeNow();
uint64_t MonotonicMs();
uint64_t RandomSeed();

// The platform's console output (dos/console.cc renders; these write).
// WriteConsoleBytes writes to standard error: `utf8` bytes are UTF-8 (the
// terminal rendering), else CP437 bytes, which a Windows console is given as
// the characters they stand for and anything else as they are.
void WriteConsoleBytes(std::string_view bytes, bool utf8);
// The Unicode character a CP437 byte shows (dos/console.cc's table).
uint16_t Cp437CodePoint(unsigned char c);

// The native drawing of the Windows console API, for consoles without
// terminal sequences (Rendering::kConsoleApi; the POSIX side never picks it
// and draws nothing): a row's cells [first, last] at the top of the window,
// the cursor left where it was; and the whole window cleared in `attribute`.
void DrawCellsNative(int row, int first, const ScreenCell* cells, int count);
void ClearNative(uint8_t attribute);
// The rendering the console takes for standard error, asked at its first
// output (a run that shows nothing never asks): kAnsi on a terminal (on
// Windows: a console that takes terminal sequences), kConsoleApi on a
// Windows console that does not, kPlain when standard error is not a console.
Rendering ChooseRendering();

// The rule of every error table (dos/errors.cc), given the platform's table
// (errno values or Windows error codes): `ioFault` (EIO and its kind) is a
// read fault, a write fault or a general failure by what failed;
// `readOnlyMedium` (EROFS and its kind) is access denied except for a write;
// any code not in the table is a general failure.
struct ErrorRow {
  uint32_t code;
  DosError dos;
};
DosError FromErrorTable(std::span<const ErrorRow> table, uint32_t code, IoContext context,
                        bool ioFault, bool readOnlyMedium);

// A file as the platform holds it: a descriptor on POSIX, a HANDLE on
// Windows (INVALID_HANDLE_VALUE is -1 too).
using NativeFile = intptr_t;
inline constexpr NativeFile kNoFile = -1;

// The handle table of the file services (dos/files.cc), for the platform's
// opens: whether a DOS handle is free, and the entering of a file opened
// under one (REQUIRES: HandleAvailable()). `exclusiveLocks`: the file's
// region locks are exclusive (see DescribeHandle).
bool HandleAvailable();
Handle InstallHandle(NativeFile file, Access access, Sharing sharing, bool exclusiveLocks,
                     std::string path, uint32_t position = 0);

// The platform's file primitives (dos/posix/files.cc, dos/win32/files.cc)
// under the file services of dos/files.cc, which keep the handle table, the
// positions, the argument checks, the call counters, the break points and
// the seam's checks. Each is one system call (retried where the system was
// interrupted) and reports its failure as a DOS error; none moves a file
// position.
//
// The opens of a file by name: made or opened for reading and writing
// (CreateFile and its kin: a symbolic link as the last component refused,
// with `symbolicLink` set, unless followLink; the file cut to nothing
// unless !truncate), made only where no file of the name exists
// (CreateNewFile), opened existing (OpenFile; `readOnly`: OpenFileReadOnly's
// description for reading only). `path` receives the file's path,
// `exclusiveLocks` whether its region locks are exclusive.
struct CreateOptions {
  bool followLink = true;
  bool truncate = true;
};
DosError CreateNative(std::string_view name, CreateOptions options, NativeFile& file,
                      std::string& path, bool& symbolicLink);
DosError CreateNewNative(std::string_view name, NativeFile& file, std::string& path);
DosError OpenNative(std::string_view name, Access access, bool readOnly, NativeFile& file,
                    std::string& path, bool& exclusiveLocks);
// Positioned reads and writes: `done` is the count moved (short at the end
// of the file, or on a full disk for a write).
DosError ReadAt(NativeFile file, void* buf, uint32_t count, uint32_t offset, uint32_t& done);
DosError WriteAt(NativeFile file, const void* buf, uint32_t count, uint32_t offset, uint32_t& done);
// Cuts (or extends) the file to `size` bytes.
DosError CutAt(NativeFile file, uint32_t size);
DosError SizeOf(NativeFile file, int64_t& size);
// Makes the file's written data safe on disk; `access` is the handle's.
DosError Commit(NativeFile file, Access access);
DosError Duplicate(NativeFile file, NativeFile& copy);
// A region lock that never waits (`exclusive`, else a read lock where the
// platform has them; a conflict is kLockViolation), and its release (a
// range not held locked is released without complaint). REQUIRES: length > 0.
DosError Lock(NativeFile file, uint32_t offset, uint32_t length, bool exclusive);
DosError Unlock(NativeFile file, uint32_t offset, uint32_t length);
// Closes the file; it is closed even when an error is reported.
DosError Close(NativeFile file);

}  // namespace dos::internal

#ifdef DOS_FAULT_SEAM
#include "dos/fault.h"

namespace dos::internal {

// The seam's primitives (dos/posix/seam_io.cc, dos/win32/seam_io.cc).
// Which file a handle reaches (device and inode, or volume and file index)
// and its size now.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  bool SameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};
bool IdentifyFile(NativeFile file, FileIdentity& id);
// The bytes at offset, read through the file or (when it cannot read: a
// write-only handle) through a fresh read-only open of path.
void ReadOldBytes(NativeFile file, const std::string& path, uint8_t* bytes, size_t count,
                  uint64_t offset);
// Opens path anew and, when it is still the file `id` names, writes bytes
// back at offset and cuts the file to oldSize; closes it again (through an
// open of its own, so no lock of another handle is dropped). A file that is
// gone is passed over.
void PutBack(const std::string& path, const FileIdentity& id, const uint8_t* bytes, size_t count,
             uint64_t offset, uint64_t oldSize);
// Delivers the break signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT by their Linux
// numbers) to this process as the platform delivers it, so the break
// handling runs at once.
void RaiseBreak(int signal);
// Ends the process at once with the code: no exit chain, no flush.
[[noreturn]] void ExitAtOnce(int code);

}  // namespace dos::internal

namespace dos::seam {

struct Decision {
  bool fail = false;
  DosError error = kOk;
  bool shortCount = false;
};
// Counts a call of the kind and says whether it is to fail. For writes it
// also ends the process when CrashAtWrite or PowerLossAtWrite chose this
// write.
Decision Before(fault::Kind kind);
// Called just before bytes (or a truncation, length 0 with truncate) reach
// the file: keeps the pre-image while tracking, tells the write observer.
void BeforeWrite(internal::NativeFile file, const std::string& path, uint32_t offset,
                 uint32_t length, bool truncate);
// Called after a successful commit of the file.
void AfterCommit(internal::NativeFile file, const std::string& path);
// Called as a lock or unlock call on the file goes to the system, and before
// a close of it: where a network client flushes the file.
void AtClientFlush(internal::NativeFile file);
bool Tracking();
// Mandatory locks (fault::MandatoryLocks): a lock or unlock of the file that
// the system granted; a close of it (its locks go); and the check before a
// read or write of `length` bytes at `offset` (length 0: a cut there), which
// fails with kLockViolation where another handle of this process holds a
// lock over them.
void LockGranted(internal::NativeFile file, uint32_t offset, uint32_t length, bool lock);
void Closing(internal::NativeFile file);
DosError CheckMandatory(internal::NativeFile file, uint32_t offset, uint32_t length);
// The test clock (fault::UseTestClock): false when it is off. TestClockNow
// reads it; AdvanceTestClock moves it and tells the observer.
bool TestClockNow(uint32_t& nowMs);
bool AdvanceTestClock(uint32_t milliseconds);
// The local time SetLocalTime fixed: false when it is the system clock's.
bool FixedLocalTime(DosDate& date, uint32_t& secondsOfDay);

}  // namespace dos::seam
#endif

// The seam's check at the entry of a service: in the test variant, returns
// the error the seam chose for this call of the kind; nothing otherwise.
#ifdef DOS_FAULT_SEAM
#define DOS_SEAM_CHECK(kind)                                     \
  do {                                                           \
    ::dos::seam::Decision decision_ = ::dos::seam::Before(kind); \
    if (decision_.fail) return decision_.error;                  \
  } while (0)
#else
#define DOS_SEAM_CHECK(kind) \
  do {                       \
  } while (0)
#endif
