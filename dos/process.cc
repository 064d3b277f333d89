// Process services: the command line, the environment, the exit chain, the
// run-time error report and the break analogue.
//
// Exit chain. Handlers run in reverse order of installation. Each handler is
// taken off the chain before it runs, so no handler ever runs twice, even
// when a handler itself ends the run again (a nested Terminate carries on
// with the handlers still on the chain). Terminate flushes standard output
// and standard error and ends with _exit, so no static destructor runs after
// the chain. (The standard streams of a tool that uses them are kept in step
// with standard output, so flushing the C streams flushes them too; this layer
// does not include the streams, whose set-up at start would cost every run.)
// A run whose main returns (or calls std::exit) runs the chain from
// an atexit routine registered with the first handler; namespace-scope
// objects of the program are still alive then.
//
// Breaks. SIGINT, SIGTERM, SIGHUP and SIGQUIT only set a flag in the handler
// (and write a byte to a self-pipe that wakes a wait, made by the first
// wait); nothing else runs in signal context. The flag is acted on, outside the handler:
//   - by the outermost ReleaseBreaks, when the signal came inside a held
//     section;
//   - by HoldBreaks entering from outside any section;
//   - at the entry of every file, lock and wait service of this layer when no
//     section is held, and at once by a wait in progress.
// Acting on it means Terminate(kBreakExitCode). A second break signal that
// arrives while the first is still pending outside any held section (the run
// is busy without calling this layer) ends the process at once with _exit,
// as an operator's repeated break would.
//
// Once HoldBreaksToEnd has been called (the run's change has begun) none of
// this happens any more: the flag is still set, but neither a section's end,
// a service nor a wait acts on it, and a second signal is ignored too. The
// run ends where and how the command ends it. A break that was pending when
// HoldBreaksToEnd was called ends the run there, before the change.
#include "dos/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "dos/counters.h"
#include "dos/internal.h"

namespace dos {

namespace {

std::vector<std::string> gParams;  // [0] = program name
std::vector<ExitHandler> gExitChain;
bool gAtExitRegistered = false;

volatile sig_atomic_t gHoldDepth = 0;
volatile sig_atomic_t gBreakPending = 0;
volatile sig_atomic_t gTerminating = 0;
volatile sig_atomic_t gHeldToEnd = 0;
int gBreakPipe[2] = {-1, -1};

constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnBreakSignal(int) {
  int savedErrno = errno;
  if (gTerminating == 0) {
    if (gBreakPending != 0 && gHoldDepth == 0 && gHeldToEnd == 0) _exit(kBreakExitCode);
    gBreakPending = 1;
    if (gBreakPipe[1] >= 0) {
      char byte = 'B';
      ssize_t ignored = write(gBreakPipe[1], &byte, 1);
      (void)ignored;
    }
  }
  errno = savedErrno;
}

void RunExitChain() {
  while (!gExitChain.empty()) {
    ExitHandler handler = gExitChain.back();
    gExitChain.pop_back();
    handler();
  }
}

void RunExitChainAtExit() {
  gTerminating = 1;
  RunExitChain();
  std::fflush(nullptr);
}

void DrainBreakPipe() {
  if (gBreakPipe[0] < 0) return;
  char buf[64];
  while (read(gBreakPipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  gParams.clear();
  gParams.emplace_back(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    if (argv[i] != nullptr) line += argv[i];
  }
  std::string current;
  for (unsigned char c : line) {
    if (c <= 0x20) {
      if (!current.empty()) gParams.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(c);
    }
  }
  if (!current.empty()) gParams.push_back(std::move(current));
}

int ParamCount() {
  return gParams.empty() ? 0 : static_cast<int>(gParams.size()) - 1;
}

std::string ParamStr(int i) {
  if (i < 0 || static_cast<size_t>(i) >= gParams.size()) return {};
  return gParams[static_cast<size_t>(i)];
}

std::string GetEnvironment(std::string_view name) {
  std::string key(name);
  if (key.empty() || key.find('=') != std::string::npos) return {};
  const char* value = std::getenv(key.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

void AddExitHandler(ExitHandler handler) {
  if (handler == nullptr) return;
  if (!gAtExitRegistered) {
    gAtExitRegistered = true;
    std::atexit(RunExitChainAtExit);
  }
  gExitChain.push_back(handler);
}

void Terminate(int exitCode) {
  gTerminating = 1;
  RunExitChain();
  std::fflush(nullptr);
  _exit(exitCode);
}

void RunError(int number, std::string_view place) {
  if (number < 0) number = 0;
  std::fflush(stdout);
  std::printf("Runtime error %03d at %.*s\n", number, static_cast<int>(place.size()), place.data());
  std::fflush(stdout);
  Terminate(number);
}

void WriteOutputLine(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void InstallBreakHandling() {
  struct sigaction action {};
  action.sa_handler = OnBreakSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kBreakSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kBreakSignals) sigaction(sig, &action, nullptr);
}

void HoldBreaks() {
  if (gHoldDepth == 0) internal::BreakPoint();
  gHoldDepth = gHoldDepth + 1;
}

void ReleaseBreaks() {
  if (gHoldDepth <= 0) return;
  gHoldDepth = gHoldDepth - 1;
  if (gHoldDepth == 0) internal::BreakPoint();
}

bool BreakPending() {
  return gBreakPending != 0;
}

void HoldBreaksToEnd() {
  if (gHeldToEnd != 0) return;
  // A signal between this test and the flag below is held: the change then
  // goes ahead and finishes, which is as good an answer as ending here.
  if (gBreakPending != 0 && gTerminating == 0) {
    DrainBreakPipe();
    Terminate(kBreakExitCode);
  }
  gHeldToEnd = 1;
}

namespace internal {

void BreakPoint() {
  if (gBreakPending != 0 && gHoldDepth == 0 && gHeldToEnd == 0 && gTerminating == 0) {
    DrainBreakPipe();
    Terminate(kBreakExitCode);
  }
}

void WaitInterruptibly(uint32_t milliseconds) {
  ++Counters().waits;
  // The self-pipe is made by the first wait, as only a wait needs it: a
  // break before it is made is seen by the BreakPoint below, one after it
  // wakes the poll.
  if (gBreakPipe[0] < 0 && pipe2(gBreakPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    gBreakPipe[0] = gBreakPipe[1] = -1;
  }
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
      if (ready > 0) DrainBreakPipe();
    } else {
      timespec pause{remaining / 1000, (remaining % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
    }
    BreakPoint();  // ends the run when not held; a held wait goes on
  }
}

}  // namespace internal

}  // namespace dos
