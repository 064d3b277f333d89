// Other processes for the tests: a program run as its own process (as a
// front end runs the utilities) with its output and exit code captured, a
// shell command's standard output, and a forked child running a piece of the
// test. Nothing here depends on GoogleTest.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int exitCode = -1;  // -1: did not exit normally
  std::string out;    // standard output (both streams with Output::kMerged)
  std::string err;    // standard error (the console when it is not a terminal)
};

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Where a run's standard error goes: apart from standard output, or into
// the same capture, interleaved as the program wrote them.
enum class Output { kSeparate, kMerged };

// Runs the program at `path` with `args` (no shell), standard input from
// /dev/null, in the directory `cwd` (the current one when empty) and with the
// environment changed as `env` says. Waits for it to end. The output goes
// through temporary files, so a large output never blocks the program. Exit
// code 126: `cwd` could not be entered; 127: the program could not be run.
RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::string& cwd, const EnvChanges& env = {},
                     Output output = Output::kSeparate);

// Runs `command` through /bin/sh and returns what it wrote to standard
// output. `exitCode`, when given, receives the command's exit code (-1 when
// it did not exit normally or could not be started).
std::string CommandOutput(const std::string& command, int* exitCode = nullptr);

struct ChildResult {
  int exitCode = -1;  // -1: ended by a signal
  int signal = 0;
  std::string out;  // what the child wrote to standard output
};

// Runs `body` in a forked child with standard output on a pipe and waits for
// it; the child ends with _exit(0) if body returns.
ChildResult RunChild(const std::function<void()>& body);

}  // namespace testsupport
