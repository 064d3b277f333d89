// Process services: the command line, the environment, the exit chain, the
// run-time error report and the break analogue. What differs by platform is
// how a break arrives and how a wait sleeps: dos/posix/process.cc (signals
// and a self-pipe) and dos/win32/process.cc (console control events and an
// event object); both note a break in internal::gBreakFlags only.
//
// Exit chain. Handlers run in reverse order of installation. Each handler is
// taken off the chain before it runs, so no handler ever runs twice, even
// when a handler itself ends the run again (a nested Terminate carries on
// with the handlers still on the chain). Terminate flushes standard output
// and standard error and ends with std::_Exit, so no static destructor runs after
// the chain. A run whose main returns (or calls std::exit) runs the chain from
// an atexit routine registered with the first handler; namespace-scope
// objects of the program are still alive then.
//
// Breaks. SIGINT, SIGTERM, SIGHUP and SIGQUIT (on Windows the console's
// Ctrl-C, Ctrl-Break, close, log-off and shut-down events) only set a flag
// in the handler (and wake a wait); nothing else runs in the handler. The flag is acted on, outside
// the handler:
//   - by the outermost ReleaseBreaks, when the signal came inside a held
//     section;
//   - by HoldBreaks entering from outside any section;
//   - at the entry of every file, lock and wait service of this layer when no
//     section is held, and at once by a wait in progress.
// Acting on it means Terminate(kBreakExitCode). A second break signal that
// arrives while the first is still pending outside any held section (the run
// is busy without calling this layer) ends the process at once, as an
// operator's repeated break would.
//
// Once HoldBreaksToEnd has been called (the run's change has begun) none of
// this happens any more: the flag is still set, but neither a section's end,
// a service nor a wait acts on it, and a second signal is ignored too. The
// run ends where and how the command ends it. A break that was pending when
// HoldBreaksToEnd was called ends the run there, before the change.
#include "dos/process.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "dos/counters.h"
#include "dos/internal.h"

namespace dos {

namespace {

std::vector<std::string> gParams;  // [0] = program name
std::vector<ExitHandler> gExitChain;
bool gAtExitRegistered = false;

void RunExitChain() {
  while (!gExitChain.empty()) {
    ExitHandler handler = gExitChain.back();
    gExitChain.pop_back();
    handler();
  }
}

void RunExitChainAtExit() {
  internal::gBreakFlags.terminating = 1;
  RunExitChain();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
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
  internal::gBreakFlags.terminating = 1;
  RunExitChain();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(exitCode);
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

void HoldBreaks() {
  if (internal::gBreakFlags.holdDepth == 0) internal::BreakPoint();
  internal::gBreakFlags.holdDepth = internal::gBreakFlags.holdDepth + 1;
}

void ReleaseBreaks() {
  if (internal::gBreakFlags.holdDepth <= 0) return;
  internal::gBreakFlags.holdDepth = internal::gBreakFlags.holdDepth - 1;
  if (internal::gBreakFlags.holdDepth == 0) internal::BreakPoint();
}

bool BreakPending() {
  return internal::gBreakFlags.pending != 0;
}

void HoldBreaksToEnd() {
  if (internal::gBreakFlags.heldToEnd != 0) return;
  // A signal between this test and the flag below is held: the change then
  // goes ahead and finishes, which is as good an answer as ending here.
  if (internal::gBreakFlags.pending != 0 && internal::gBreakFlags.terminating == 0) {
    internal::DrainBreakWakeups();
    Terminate(kBreakExitCode);
  }
  internal::gBreakFlags.heldToEnd = 1;
}

namespace internal {

BreakFlags gBreakFlags;

void BreakPoint() {
  if (gBreakFlags.pending != 0 && gBreakFlags.holdDepth == 0 && gBreakFlags.heldToEnd == 0 &&
      gBreakFlags.terminating == 0) {
    DrainBreakWakeups();
    Terminate(kBreakExitCode);
  }
}

}  // namespace internal

}  // namespace dos
