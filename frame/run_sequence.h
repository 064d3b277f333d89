// The run sequence shared by the three programs: the start of a run, the
// parameter-count rule after a command returns, and the orderly end.
//
// A run: StartRun (console, break handling, date, command line) ->
// CommandLetter -> HostDirectory -> ReadHostConfig -> ResolveNodeNumber ->
// ReadNodeRecord -> the database steps and the program's own host files ->
// one command -> FinishCommand. Every way out of a run goes through
// dos::Terminate or dos::RunError, so the exit chain always runs.
#pragma once

namespace frame {

enum class Program;

// Set-up before the first step: a fresh run state for `program`, the console
// taken over, break signals held to the exit path, the system date kept for
// ParseDate, the command line split into parameters.
void StartRun(Program program, int argc, const char* const* argv);

// The parameter-count rule for a command that returned: a count other than
// the program's expected one (3, 3, 2) ends the run at once with exit code 1;
// an equal count goes on to ShutDown.
[[noreturn]] void FinishCommand();

// Closes everything in order and ends the run with exit code 0. The host
// files close in the program's order; a failing close is a run-time error
// report.
[[noreturn]] void ShutDown();

}  // namespace frame
