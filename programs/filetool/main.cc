// TANDRIX1, the file utility: one entry of the host's file database per run,
// chosen by the command letter. The frame's start-up steps in this program's
// order, then the command table, then the frame's finish.
#include <string>

#include "dos/process.h"
#include "frame/frame.h"
#include "programs/filetool/commands.h"

namespace {

// A command works on the file named by parameter 2 (upper-cased for every
// command but "1"); it ends the run itself or returns to the frame.
using Command = void (*)(const std::string& fileName);

struct CommandEntry {
  char letter;
  Command command;
};
constexpr CommandEntry kCommands[] = {
    {'1', filetool::FileExportCommand}, {'U', filetool::FileUpdateCommand},
    {'D', filetool::FileDeleteCommand}, {'A', filetool::FileAddCommand},
    {'N', filetool::AreaAccessCommand},
};

}  // namespace

int main(int argc, char** argv) {
  frame::StartRun(frame::Program::kFileTool, argc, argv);
  const char letter = frame::CommandLetter();
  frame::SetUpcasedHostDirectory(dos::ParamStr(3));
  frame::ReadHostConfig();
  frame::ResolveNodeNumber();
  frame::ReadNodeRecord();
  frame::StartDatabases();
  frame::OpenDatabases();
  frame::LoadNodeUser();
  frame::ReadFileAreaRecord();
  frame::FindSecurityLevel(frame::CurrentUserLevel());

  const std::string parameter = dos::ParamStr(2);
  const std::string fileName = letter == '1' ? parameter : text::UpcaseText(parameter);
  for (const CommandEntry& entry : kCommands)
    if (entry.letter == letter) entry.command(fileName);
  frame::FinishCommand();
}
