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

#include <cstdint>
#include <string>

#include "dos/errors.h"

namespace dos {
struct DosVersion;  // dos/files.h; only a reference here, so no include
struct DosDate;     // dos/clock.h
}  // namespace dos

namespace dos::internal {

void BreakPoint();
void WaitInterruptibly(uint32_t milliseconds);

// The version GetDosVersion reports; the seam may lower it.
DosVersion& CurrentDosVersion();

}  // namespace dos::internal

#ifdef DOS_FAULT_SEAM
#include "dos/fault.h"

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
void BeforeWrite(int fd, const std::string& path, uint32_t offset, uint32_t length, bool truncate);
// Called after a successful commit of the file behind fd.
void AfterCommit(int fd, const std::string& path);
// Called as a lock or unlock call on the file behind fd goes to the system,
// and before a close of fd: where a network client flushes the file.
void AtClientFlush(int fd);
bool Tracking();
// The test clock (fault::UseTestClock): false when it is off. TestClockNow
// reads it; AdvanceTestClock moves it and tells the observer.
bool TestClockNow(uint32_t& nowMs);
bool AdvanceTestClock(uint32_t milliseconds);
// The local time SetLocalTime fixed: false when it is the system clock's.
bool FixedLocalTime(DosDate& date, uint32_t& secondsOfDay);

}  // namespace dos::seam
#endif
