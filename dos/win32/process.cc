// Breaks and waits on Windows (dos/process.h, dos/process.cc). The console's
// control events stand for the break signals of POSIX: Ctrl-C (SIGINT),
// Ctrl-Break (SIGQUIT), the console window closed (SIGHUP), the user logging
// off or the system shutting down (SIGTERM). Windows calls the handler on a
// thread of its own; it only notes the break in the layer's break flags and
// sets an event that wakes a wait, as the signal handler on POSIX writes to
// its self-pipe. A second break while the first is still pending outside any
// held section ends the process at once, as on POSIX.
//
// A closed window, a log-off and a shut-down end the process once the
// handler returns; so for those the handler waits (a few seconds at most,
// within the time Windows gives) for the run to act on the break, hold it
// to its end or finish, so that the exit chain runs in the normal flow.
#include "dos/process.h"
#include "dos/counters.h"
#include "dos/internal.h"
#include "dos/win32/win32.h"

namespace dos {

namespace {

HANDLE gBreakEvent = nullptr;  // set by a noted break, wakes WaitInterruptibly

bool EndsTheProcess(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  internal::BreakFlags& flags = internal::gBreakFlags;
  if (flags.terminating == 0) {
    if (flags.pending != 0 && flags.holdDepth == 0 && flags.heldToEnd == 0) {
      TerminateProcess(GetCurrentProcess(), kBreakExitCode);
    }
    flags.pending = 1;
    if (gBreakEvent != nullptr) SetEvent(gBreakEvent);
  }
  if (EndsTheProcess(event)) {
    // The run ends itself through Terminate (which never returns here):
    // give it the time Windows allows before it ends the process.
    for (int i = 0; i < 40 && flags.terminating == 0; ++i) Sleep(100);
  }
  return TRUE;
}

}  // namespace

void InstallBreakHandling() {
  if (gBreakEvent == nullptr) gBreakEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

namespace internal {

// For the test seam (dos/win32/seam_io.cc): a break as the console delivers
// it, run at once on this thread.
void DeliverBreak(DWORD event) {
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Not the waiting of a real close: the caller goes on at once.
    event = CTRL_C_EVENT;
  }
  OnConsoleEvent(event);
}

void DrainBreakWakeups() {
  if (gBreakEvent != nullptr) ResetEvent(gBreakEvent);
}

void WaitInterruptibly(uint32_t milliseconds) {
  ++Counters().waits;
  BreakPoint();
  const uint64_t start = GetTickCount64();
  for (;;) {
    const uint64_t elapsed = GetTickCount64() - start;
    if (elapsed >= milliseconds) return;
    const DWORD remaining = static_cast<DWORD>(milliseconds - elapsed);
    if (gBreakEvent != nullptr) {
      if (WaitForSingleObject(gBreakEvent, remaining) == WAIT_OBJECT_0) DrainBreakWakeups();
    } else {
      Sleep(remaining);
    }
    BreakPoint();  // ends the run when not held; a held wait goes on
  }
}

}  // namespace internal

}  // namespace dos
