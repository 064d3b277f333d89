// The command families of tandrix, one line each: a new family adds its file
// and its line here (tool.h).
#include "tools/tandrix/tool.h"

namespace tandrix {

void AddCommands(CLI::App& app, Tool& tool) {
  AddStatCommand(app, tool);
  AddCheckCommand(app, tool);
  AddUsersCommand(app, tool);
  AddFilesCommand(app, tool);
  AddMessagesCommand(app, tool);
  AddDumpCommand(app, tool);
  AddLoadCommand(app, tool);
  AddRebuildCommand(app, tool);
}

}  // namespace tandrix
