// The frame of tandrix: the command line (CLI11), the commands added by the
// registry, and the exit code of a run. Usage errors are CLI11's parse
// errors: the message and a hint on standard error, exit code 2. A command
// that fails throws Failure (exit_codes.h), which ends the run with its code
// and message here. Standard output that cannot be written whole ends it
// with 99, whatever the command did.
#include <CLI/CLI.hpp>
#include <exception>
#include <string>

#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/tool.h"

namespace tandrix {

namespace {

constexpr const char* kDescription =
    "tandrix: the sysop's tool for a host's databases (ALLUSERS, ALLFILES and the\n"
    "conferences' message bases). HOST is the host directory as the utilities take\n"
    "it (a DOS or Linux path; DOS_DRIVE_x maps drive letters), SET one file set's\n"
    "base name. Exit codes: 0 done, 1 findings or not found, 2 usage, 99 fatal\n"
    "error, any other: the DOS error number of a failed read.";

std::string UsageMessage(const CLI::App*, const CLI::Error& e) {
  return std::string("tandrix: ") + e.what() +
         "\nRun 'tandrix --help' or 'tandrix COMMAND --help' for the usage.\n";
}

// The exit code of a run that ended with `code`, once its output is flushed:
// data that could not all be written (a full disk, a write error) is a
// failure even where the command itself succeeded, or a script would take a
// dump or a listing cut short for a whole one.
int Finish(std::ostream& out, std::ostream& err, int code) {
  out.flush();
  if (out.good() || code >= kExitUsage) return code;
  err << "tandrix: standard output cannot be written (disk full?); what it holds is incomplete\n";
  return kExitFatal;
}

}  // namespace

int ExitCodeForIoError(int dosError) {
  return dosError == 2 || dosError == 3 ? kExitNotFound : dosError;
}

const char* VersionLine() {
  return "tandrix 0.1";
}

int RunTandrix(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Tool tool{out, err};
  CLI::App app{kDescription, "tandrix"};
  app.set_version_flag("--version", VersionLine());
  app.require_subcommand(1);
  app.failure_message(UsageMessage);
  AddCommands(app, tool);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    return Finish(out, err, code == 0 ? kExitDone : kExitUsage);
  } catch (const Failure& f) {
    out.flush();
    err << "tandrix: " << f.what() << "\n";
    return Finish(out, err, f.ExitCode());
  } catch (const std::exception& e) {
    out.flush();
    err << "tandrix: " << e.what() << "\n";
    return kExitFatal;
  }
  return Finish(out, err, tool.exitCode);
}

}  // namespace tandrix
