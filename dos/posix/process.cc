// Breaks and waits on POSIX (dos/process.h, dos/process.cc): SIGINT, SIGTERM,
// SIGHUP and SIGQUIT only note the break in the layer's break flags and
// write a byte to a self-pipe that wakes a wait; nothing else runs in signal
// context. A second break signal that arrives while the first is still
// pending outside any held section (the run is busy without calling this
// layer) ends the process at once with _exit, as an operator's repeated
// break would; once breaks are held to the end of the run it is only noted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "dos/counters.h"
#include "dos/internal.h"
#include "dos/process.h"

namespace dos {

namespace {

int gBreakPipe[2] = {-1, -1};

constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnBreakSignal(int) {
  int savedErrno = errno;
  internal::BreakFlags& flags = internal::gBreakFlags;
  if (flags.terminating == 0) {
    if (flags.pending != 0 && flags.holdDepth == 0 && flags.heldToEnd == 0) _exit(kBreakExitCode);
    flags.pending = 1;
    if (gBreakPipe[1] >= 0) {
      char byte = 'B';
      ssize_t ignored = write(gBreakPipe[1], &byte, 1);
      (void)ignored;
    }
  }
  errno = savedErrno;
}

}  // namespace

void InstallBreakHandling() {
  if (gBreakPipe[0] < 0) {
    if (pipe2(gBreakPipe, O_CLOEXEC | O_NONBLOCK) != 0) gBreakPipe[0] = gBreakPipe[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = OnBreakSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kBreakSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kBreakSignals) sigaction(sig, &action, nullptr);
}

namespace internal {

void DrainBreakWakeups() {
  if (gBreakPipe[0] < 0) return;
  char buf[64];
  while (read(gBreakPipe[0], buf, sizeof buf) > 0) {
  }
}

void WaitInterruptibly(uint32_t milliseconds) {
  ++Counters().waits;
  BreakPoint();
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= static_cast<int64_t>(milliseconds)) return;
    int remaining = static_cast<int>(static_cast<int64_t>(milliseconds) - elapsed);
    if (gBreakPipe[0] >= 0) {
      pollfd pfd{gBreakPipe[0], POLLIN, 0};
      int ready = poll(&pfd, 1, remaining);
      if (ready > 0) DrainBreakWakeups();
    } else {
      timespec pause{remaining / 1000, (remaining % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
    }
    BreakPoint();  // ends the run when not held; a held wait goes on
  }
}

}  // namespace internal

}  // namespace dos
