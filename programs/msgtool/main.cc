// TANDRIX2, the message utility: posts or exports one message of a
// conference's message base per run, chosen by the command letter. The
// frame's start-up steps in this program's order, then the command table,
// then the frame's finish.
#include "dos/process.h"
#include "frame/frame.h"
#include "programs/msgtool/msgtool.h"

namespace {

// A command ends the run itself or returns to the frame.
using Command = void (*)();

struct CommandEntry {
  char letter;
  Command command;
};
constexpr CommandEntry kCommands[] = {
    {'1', msgtool::ExportCommand},
    {'A', msgtool::PostCommand},
};

}  // namespace

int main(int argc, char** argv) {
  frame::StartRun(frame::Program::kMessageTool, argc, argv);
  const char letter = frame::CommandLetter();
  frame::Run().hostDirectory = dos::ParamStr(2);
  frame::ReadHostConfig();
  frame::ResolveNodeNumber();
  frame::ReadNodeRecord();
  // Parameter 3 is checked before any database is opened: without a
  // conference no command can work.
  const uint16_t conference = msgtool::ConferenceParameter();
  frame::StartDatabases();
  frame::OpenDatabases();
  // The program's own steps: the conference's CONFDESC.DAT record and its
  // message base.
  msgtool::OpenConference(conference);

  for (const CommandEntry& entry : kCommands)
    if (entry.letter == letter) entry.command();
  frame::FinishCommand();
}
