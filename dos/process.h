// Process services: the command line split as DOS splits it, the environment,
// the exit chain, the run-time error report, and the Ctrl-Break analogue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dos {

// Parameters are separated by spaces or control characters (any byte of value
// 0x20 or below); there is no quoting. SetCommandLine joins argv[1..] with
// spaces and splits the result again.
void SetCommandLine(int argc, const char* const* argv);
int ParamCount();
std::string ParamStr(int i);  // 1-based (0: the program name); empty beyond the count

// Empty when not set.
std::string GetEnvironment(std::string_view name);

// The exit chain: handlers run in reverse order of installation on every way
// out of a run through Terminate (and RunError).
using ExitHandler = void (*)();
void AddExitHandler(ExitHandler handler);
[[noreturn]] void Terminate(int exitCode);

// The run-time error report: "Runtime error NNN at PLACE" on standard output,
// then the exit chain, exit code = number.
[[noreturn]] void RunError(int number, std::string_view place);

// One line on standard output, written and flushed at once the way the
// run-time error report writes it: what a front end that captures the
// program's output reads (the console goes to standard error).
void WriteOutputLine(std::string_view text);

// Break signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) never interrupt the middle
// of a database operation: inside a held section they are noted and acted on
// when the outermost section ends, by ending the run through Terminate with
// kBreakExitCode. Outside a held section they end the run the same way, at
// the next file, lock or wait service of this layer (a wait in progress ends
// at once). The signal handler itself only notes the signal; the exit chain
// always runs in the normal flow of the program. Sections nest: HoldBreaks
// and ReleaseBreaks keep a count.
inline constexpr int kBreakExitCode = 255;
void InstallBreakHandling();
void HoldBreaks();
void ReleaseBreaks();
// True when a break signal arrived and has not yet ended the run (it is being
// held back by a section, or held to the end of the run).
bool BreakPending();

// Breaks held to the end of the run, from the point where the run's change
// begins: the database layer calls it at the start of each change, before
// anything of it is written. A break that arrived earlier (whether a section
// holds it back or not) ends the run here, through Terminate with
// kBreakExitCode, with nothing changed. From the first call on, a break
// signal is only noted: no section, service or wait acts on it any more (a
// wait runs to its end, a second signal does not end the process either),
// so the command finishes and the run ends with the command's own exit code.
// Later calls do nothing. REQUIRES: nothing is half done at the call; the
// caller may be inside held sections, as long as none of them has changed
// anything yet.
void HoldBreaksToEnd();

}  // namespace dos
