// TANDRIX3, the user utility: one user of the host's user database per run,
// chosen by the command letter. The frame's start-up steps in this program's
// order, then the command table, then the frame's finish.
#include "dos/process.h"
#include "frame/frame.h"

namespace {

// A command ends the run itself or returns to the frame.
using Command = void (*)();

void ExportUser() {}
void UpdateUser() {}
void DeleteUser() {}
void AddUser() {}
void CheckNodeLevel() {}

struct CommandEntry {
  char letter;
  Command command;
};
constexpr CommandEntry kCommands[] = {
    {'1', ExportUser}, {'U', UpdateUser}, {'D', DeleteUser}, {'A', AddUser}, {'N', CheckNodeLevel},
};

}  // namespace

int main(int argc, char** argv) {
  frame::StartRun(frame::Program::kUserTool, argc, argv);
  const char letter = frame::CommandLetter();
  frame::Run().hostDirectory = dos::ParamStr(2);
  frame::ReadHostConfig();
  frame::ResolveNodeNumber();
  frame::ReadNodeRecord();
  // The database steps follow here: StartDatabases, the name file,
  // OpenDatabases, LoadNodeUser, then the level of the node's user.

  for (const CommandEntry& entry : kCommands)
    if (entry.letter == letter) entry.command();
  frame::FinishCommand();
}
