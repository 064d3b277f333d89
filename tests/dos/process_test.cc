// Process services: command-line splitting, the exit chain on every way out,
// the run-time error report, and breaks held during a section. Each way out
// runs in a forked child whose output and exit code are checked.
#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "dos/clock.h"
#include "dos/process.h"
#include "dos_test_util.h"
#include "tests/support/process.h"

namespace {

using namespace dos;
using testsupport::RunChild;

TEST(CommandLine, SplitsOnBlanksAndControlBytesWithoutQuoting) {
  struct Case {
    std::vector<const char*> argv;  // after the program name
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {{}, {}},
      {{"/U", "/srv/bbs"}, {"/U", "/srv/bbs"}},
      {{"  /A  ", "", "x"}, {"/A", "x"}},
      {{"two words", "three"}, {"two", "words", "three"}},
      {{"\"quoted arg\""}, {"\"quoted", "arg\""}},
      {{"a\tb\x01"
        "c\x1f"
        "d"},
       {"a", "b", "c", "d"}},
      {{"\x7f\xff", "\xe9t\xe9"}, {"\x7f\xff", "\xe9t\xe9"}},  // bytes above 0x20 stay
      {{"ab", "cd"}, {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"PROG.EXE"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    SetCommandLine(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(ParamCount(), static_cast<int>(c.params.size()));
    for (size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(ParamStr(static_cast<int>(i) + 1), c.params[i]);
    }
    EXPECT_EQ(ParamStr(ParamCount() + 1), "");
    EXPECT_EQ(ParamStr(-1), "");
    EXPECT_EQ(ParamStr(0), "PROG.EXE");
  }
}

TEST(Environment, ReadsVariablesAndGivesEmptyWhenUnset) {
  dostest::SetEnv("DOS_TEST_VAR", "7");
  EXPECT_EQ(GetEnvironment("DOS_TEST_VAR"), "7");
  dostest::UnsetEnv("DOS_TEST_VAR");
  EXPECT_EQ(GetEnvironment("DOS_TEST_VAR"), "");
  EXPECT_EQ(GetEnvironment(""), "");
  EXPECT_EQ(GetEnvironment("A=B"), "");
}

#ifndef _WIN32
void Say(const char* text) {
  std::fputs(text, stdout);
}
void HandlerA() {
  Say("A");
}
void HandlerB() {
  Say("B");
}
void HandlerC() {
  Say("C");
}
void HandlerEndsAgain() {
  Say("X");
  Terminate(9);  // a handler that ends the run again: the rest still runs once
}

TEST(ExitChain, RunsInReverseOrderOnTerminate) {
  auto r = RunChild([] {
    AddExitHandler(HandlerA);
    AddExitHandler(HandlerB);
    AddExitHandler(HandlerC);
    Say("run ");
    Terminate(7);
  });
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.out, "run CBA");  // stdout is flushed before the end
}

TEST(ExitChain, NestedTerminateRunsEachHandlerOnce) {
  auto r = RunChild([] {
    AddExitHandler(HandlerA);
    AddExitHandler(HandlerEndsAgain);
    AddExitHandler(HandlerC);
    Terminate(3);
  });
  EXPECT_EQ(r.exitCode, 9);
  EXPECT_EQ(r.out, "CXA");
}

TEST(ExitChain, RunsOnceWhenTheProgramEndsWithExit) {
  auto r = RunChild([] {
    AddExitHandler(HandlerA);
    AddExitHandler(HandlerB);
    std::exit(4);
  });
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.out, "BA");
}

TEST(RunError, ReportsOnStandardOutputAndEndsWithTheNumber) {
  struct Case {
    int number;
    const char* place;
    const char* expected;
  };
  const Case cases[] = {
      {100, "ReadNodeRecord", "Runtime error 100 at ReadNodeRecord\nA"},
      {2, "OpenHostFile", "Runtime error 002 at OpenHostFile\nA"},
      {103, "", "Runtime error 103 at \nA"},
  };
  for (const Case& c : cases) {
    auto r = RunChild([&c] {
      AddExitHandler(HandlerA);
      RunError(c.number, c.place);
    });
    EXPECT_EQ(r.exitCode, c.number);
    EXPECT_EQ(r.out, c.expected);
  }
}

// The child holds breaks, tells the parent (a byte on fd `ready`), then
// waits until the signal is noted before leaving its sections.
void HeldChild(int ready, int depth) {
  InstallBreakHandling();
  AddExitHandler(HandlerA);
  for (int i = 0; i < depth; ++i) HoldBreaks();
  if (write(ready, "h", 1) != 1) _exit(80);
  auto start = std::chrono::steady_clock::now();
  while (!BreakPending()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) _exit(81);
    usleep(1000);
  }
  Say("noted ");
  Delay(50);  // a held wait runs to its end
  Say("waited ");
  for (int i = 1; i < depth; ++i) ReleaseBreaks();
  Say("inner ");
  ReleaseBreaks();
  Say("after ");  // never reached
  _exit(82);
}

struct SignalledChild {
  int exitCode = -1;
  std::string out;
  double seconds = 0;
};

// Its own fork, not tests/support's: readiness comes on a pipe apart from the output.
SignalledChild RunSignalled(const std::function<void(int)>& body, int sig) {
  int ready[2], out[2];
  EXPECT_EQ(pipe(ready), 0);
  EXPECT_EQ(pipe(out), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(out[0]);
    dup2(out[1], STDOUT_FILENO);
    body(ready[1]);
    _exit(83);
  }
  close(ready[1]);
  close(out[1]);
  char c;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  auto start = std::chrono::steady_clock::now();
  kill(pid, sig);
  SignalledChild result;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(ready[0]);
  close(out[0]);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

TEST(Breaks, HeldSectionEndsTheRunWhenReleased) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    auto r = RunSignalled([](int ready) { HeldChild(ready, 1); }, sig);
    EXPECT_EQ(r.exitCode, kBreakExitCode);
    EXPECT_EQ(r.out, "noted waited inner A");
  }
}

TEST(Breaks, NestedSectionsWaitForTheOutermost) {
  auto r = RunSignalled([](int ready) { HeldChild(ready, 3); }, SIGTERM);
  EXPECT_EQ(r.exitCode, kBreakExitCode);
  EXPECT_EQ(r.out, "noted waited inner A");
}

TEST(Breaks, AWaitOutsideASectionEndsPromptly) {
  auto r = RunSignalled(
      [](int ready) {
        InstallBreakHandling();
        AddExitHandler(HandlerA);
        if (write(ready, "w", 1) != 1) _exit(80);
        Delay(20000);
        Say("slept ");
        _exit(84);
      },
      SIGINT);
  EXPECT_EQ(r.exitCode, kBreakExitCode);
  EXPECT_EQ(r.out, "A");
  EXPECT_LT(r.seconds, 5.0);
}

TEST(Breaks, ABreakOutsideASectionEndsTheRunAtTheNextService) {
  auto r = RunSignalled(
      [](int ready) {
        InstallBreakHandling();
        AddExitHandler(HandlerA);
        if (write(ready, "b", 1) != 1) _exit(80);
        while (!BreakPending()) usleep(1000);
        Say("busy ");  // pure computation is not interrupted
        Handle h;
        OpenFile("/nonexistent", Access::kRead, Sharing::kDenyNone, h);
        Say("after ");
        _exit(85);
      },
      SIGTERM);
  EXPECT_EQ(r.exitCode, kBreakExitCode);
  EXPECT_EQ(r.out, "busy A");
}

// Where a run's change begins (HoldBreaksToEnd), a break that came before
// ends the run, held section or not, and nothing after the call runs.
TEST(Breaks, ABreakBeforeTheChangeEndsTheRunWhereTheChangeWouldBegin) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto r = RunSignalled(
        [](int ready) {
          InstallBreakHandling();
          AddExitHandler(HandlerA);
          HoldBreaks();  // the checks before a change are held
          if (write(ready, "c", 1) != 1) _exit(80);
          while (!BreakPending()) usleep(1000);
          Say("noted ");
          HoldBreaksToEnd();
          Say("changed ");
          _exit(86);
        },
        sig);
    EXPECT_EQ(r.exitCode, kBreakExitCode);
    EXPECT_EQ(r.out, "noted A");
  }
}

// Once the change has begun a break is only noted: the end of a held
// section, a file service and a wait go on, a second signal does not end the
// process, and the run ends with the code it ends with itself.
TEST(Breaks, ABreakAfterTheChangeBeganLetsTheRunEndWithItsOwnCode) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    auto r = RunSignalled(
        [sig](int ready) {
          InstallBreakHandling();
          AddExitHandler(HandlerA);
          HoldBreaksToEnd();
          if (write(ready, "c", 1) != 1) _exit(80);
          while (!BreakPending()) usleep(1000);
          raise(sig);  // the operator's second break
          HoldBreaks();
          ReleaseBreaks();
          Say("released ");
          Handle h;
          OpenFile("/nonexistent", Access::kRead, Sharing::kDenyNone, h);
          Say("served ");
          Delay(50);
          HoldBreaksToEnd();  // a second change of the same run
          Say("waited ");
          Terminate(7);
        },
        sig);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.out, "released served waited A");
  }
}

#else
TEST(ProcessOnWindows, ForkAndSignalCasesArePosixOnly) {
  GTEST_SKIP() << "these cases fork a child and send it signals; on Windows the break is a console "
                  "control event";
}
#endif

}  // namespace
