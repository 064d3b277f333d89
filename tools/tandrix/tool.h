// What every command of tandrix is handed when it adds itself to the command
// line: the streams it writes to and the exit code it leaves. A command
// family lives in a file of its own with one Add...Command function, and
// registry.cc calls each of them once; so a new family is a new file and
// one line there.
//
// A command's callback runs after the whole command line has been parsed.
// It writes data to `out` and messages to `err`, sets `exitCode`, or throws
// tandrix::Failure (exit_codes.h) to end with a code and a message.
#pragma once

#include <ostream>

namespace CLI {
class App;
}

namespace tandrix {

struct Tool {
  std::ostream& out;  // data: standard output
  std::ostream& err;  // messages and the progress bar: standard error
  int exitCode = 0;
};

// Each command family (one file each).
void AddStatCommand(CLI::App& app, Tool& tool);      // stat.cc
void AddCheckCommand(CLI::App& app, Tool& tool);     // check_command.cc
void AddUsersCommand(CLI::App& app, Tool& tool);     // users_command.cc
void AddFilesCommand(CLI::App& app, Tool& tool);     // files_command.cc
void AddMessagesCommand(CLI::App& app, Tool& tool);  // messages_command.cc
void AddDumpCommand(CLI::App& app, Tool& tool);      // dump.cc
void AddLoadCommand(CLI::App& app, Tool& tool);      // load.cc
void AddRebuildCommand(CLI::App& app, Tool& tool);   // rebuild.cc

// Adds every command family to `app` (registry.cc).
void AddCommands(CLI::App& app, Tool& tool);

// Parses the command line and runs the command it names: the exit code.
// --help, COMMAND --help and --version write to `out` and give 0; a bad
// command line gives 2 with its message and a hint on `err`.
int RunTandrix(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// "tandrix 0.1 (...)": the line --version shows.
const char* VersionLine();

}  // namespace tandrix
