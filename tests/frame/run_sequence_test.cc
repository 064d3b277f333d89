// The command letter, the usage path, the parameter-count rule, and the
// finish's exit code when a break is pending.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos/process.h"
#include "frame/command_line.h"
#include "frame/messages.h"
#include "frame/run_sequence.h"
#include "frame/run_state.h"
#include "tests/support/platform.h"

namespace {

using frame::Program;
using testing::ExitedWithCode;

void SetParams(Program program, std::vector<const char*> params) {
  frame::ResetRunState(program);
  params.insert(params.begin(), "TANDRIX");
  dos::SetCommandLine(static_cast<int>(params.size()), params.data());
}

TEST(CommandLetterTest, SecondCharacterUpperCased) {
  struct Case {
    Program program;
    const char* param;
    char letter;
  } cases[] = {
      {Program::kUserTool, "/u", 'U'},    {Program::kUserTool, "-U", 'U'},
      {Program::kUserTool, "x1", '1'},    {Program::kUserTool, "/dx", 'D'},
      {Program::kUserTool, "/a", 'A'},    {Program::kUserTool, "/N", 'N'},
      {Program::kFileTool, "/n", 'N'},    {Program::kFileTool, "-1", '1'},
      {Program::kMessageTool, "/a", 'A'}, {Program::kMessageTool, "/1", '1'},
  };
  for (const Case& c : cases) {
    SetParams(c.program, {c.param, "host/"});
    EXPECT_EQ(frame::CommandLetter(), c.letter) << c.param;
  }
}

TEST(CommandLetterTest, UsagePath) {
  struct Case {
    Program program;
    std::vector<const char*> params;
  } cases[] = {
      {Program::kUserTool, {"U", "host/"}},   // a single character
      {Program::kUserTool, {}},               // no parameter 1
      {Program::kUserTool, {"/x", "host/"}},  // unknown letter
      {Program::kUserTool, {"/\x81", "host/"}},
      {Program::kMessageTool, {"/u", "host/"}},  // a letter of another program
      {Program::kMessageTool, {"/n", "host/", "1"}},
      {Program::kFileTool, {"/z", "F", "host/"}},
  };
  for (const Case& c : cases) {
    SetParams(c.program, c.params);
    const std::string name(frame::InfoOf(c.program).name);
    EXPECT_EXIT(frame::CommandLetter(), ExitedWithCode(1), name + "\\.EXE v1\\.6 - ");
  }
}

TEST(IdentificationLineTest, NamesEachProgram) {
  for (Program p : {Program::kFileTool, Program::kMessageTool, Program::kUserTool}) {
    frame::ResetRunState(p);
    const std::string line = frame::IdentificationLine();
    EXPECT_EQ(line.rfind(std::string(frame::InfoOf(p).name) + ".EXE v1.6", 0), 0u) << line;
    EXPECT_LE(line.size(), 80u);
  }
}

TEST(FinishCommandTest, ParameterCountRule) {
  struct Case {
    Program program;
    std::vector<const char*> params;
    int exitCode;
  } cases[] = {
      {Program::kUserTool, {"/1", "host/"}, 0},
      {Program::kUserTool, {"/1", "host/", "extra"}, 1},
      {Program::kUserTool, {"/1"}, 1},
      {Program::kFileTool, {"/1", "F", "host/"}, 0},
      {Program::kFileTool, {"/1", "F"}, 1},
      {Program::kMessageTool, {"/A", "host/", "3"}, 0},
      {Program::kMessageTool, {"/1", "host/", "3", "17"}, 1},  // export: always 1
  };
  for (const Case& c : cases) {
    SetParams(c.program, c.params);
    EXPECT_EXIT(frame::FinishCommand(), ExitedWithCode(c.exitCode), "") << c.params.size();
  }
}

// A break that arrives once the command's change has begun does not change
// the answer of the frame's finish: the parameter-count rule and ShutDown
// end the run with their own codes though the break is pending. Without a
// change begun the same break ends the finish with 255.
TEST(FinishCommandTest, PendingBreakAfterTheChangeBeganKeepsTheFinishsCode) {
  TANDRIX_SKIP_ON_WINDOWS(
      "a break arrives there as a console control event, not as a signal raised in the process");
  struct Case {
    std::vector<const char*> params;
    bool changeBegun;
    int exitCode;
  } cases[] = {
      {{"/D", "host/"}, true, 0},
      {{"/D", "host/", "extra"}, true, 1},
      {{"/D", "host/"}, false, dos::kBreakExitCode},
  };
  for (const Case& c : cases) {
    SetParams(Program::kUserTool, c.params);
    EXPECT_EXIT(
        {
          dos::InstallBreakHandling();
          frame::StartDatabases();  // so that ShutDown has the engine to stop
          if (c.changeBegun) dos::HoldBreaksToEnd();
          raise(SIGTERM);
          frame::FinishCommand();
        },
        ExitedWithCode(c.exitCode), "")
        << c.params.size() << " parameters, change begun " << c.changeBegun;
  }
}

}  // namespace
