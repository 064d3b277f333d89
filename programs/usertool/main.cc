// TANDRIX3, the user utility: one user of the host's user database per run,
// chosen by the command letter. The frame's start-up steps in this program's
// order, then the command table, then the frame's finish.
#include <string>

#include "dos/process.h"
#include "frame/frame.h"
#include "programs/usertool/name_file.h"
#include "programs/usertool/user_commands.h"

namespace {

// A command works on the user of the name file; it ends the run itself or
// returns to the frame.
using Command = void (*)(const std::string& name);

struct CommandEntry {
  char letter;
  Command command;
};
constexpr CommandEntry kCommands[] = {
    {'1', usertool::ExportUser}, {'U', usertool::ImportUpdate},   {'D', usertool::RemoveUser},
    {'A', usertool::ImportAdd},  {'N', usertool::CheckNodeLevel},
};

}  // namespace

int main(int argc, char** argv) {
  frame::StartRun(frame::Program::kUserTool, argc, argv);
  const char letter = frame::CommandLetter();
  frame::Run().hostDirectory = dos::ParamStr(2);
  frame::ReadHostConfig();
  frame::ResolveNodeNumber();
  frame::ReadNodeRecord();
  frame::StartDatabases();
  const std::string name = usertool::ReadNameFile();
  frame::OpenDatabases();
  frame::LoadNodeUser();
  frame::FindSecurityLevel(frame::CurrentUserLevel());

  for (const CommandEntry& entry : kCommands)
    if (entry.letter == letter) entry.command(name);
  frame::FinishCommand();
}
