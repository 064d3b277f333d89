// Other processes for the tests: a program run as its own process (as a
// front end runs the utilities) with its output and exit code captured, a
// shell command's standard output, and a forked child running a piece of the
// test; a program or a child left running while the test goes on, its output
// read as it comes. Nothing here depends on GoogleTest.
#pragma once

#include <sys/types.h>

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
// it; the child ends with _exit(0) if body returns. Windows cannot fork: there
// the result is exit code 127 without running `body` (tests that need it skip
// on Windows).
ChildResult RunChild(const std::function<void()>& body);

// The output stream of a started process that the test reads as it comes.
enum class Watch { kNone, kOut, kErr };

struct StartOptions {
  std::string cwd = {};  // a program's current directory; empty: this process's
  EnvChanges env = {};   // changes to a program's environment
  // Standard input on a pipe that stays open until CloseInput (a process
  // that waits for the end of its input holds on until then); else /dev/null.
  bool input = false;
  Watch watch = Watch::kNone;
  // The output streams not watched go to /dev/null; else they are this
  // process's own.
  bool quiet = false;
};

// A process started and left running while the test goes on: a program (no
// shell) or a piece of the test in a forked child, which ends with _exit(0)
// if its body returns. A process not yet waited for when the object goes is
// killed (SIGKILL) and waited for, so no test leaves one behind.
class ChildProcess {
 public:
  // Starts the program at `path` (a name without '/' is looked for on
  // PATH) with `args`. Exit code 126: `cwd` could not be entered; 127: the
  // program could not be run.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const StartOptions& options = {});
  // Runs `body` in a forked child (options.cwd and options.env do not apply).
  explicit ChildProcess(const std::function<void()>& body, const StartOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The watched stream's next line without its '\n' (at its end, what is
  // left of a last line without one); nullopt when no line came within
  // `timeoutMs` or the stream ended.
  std::optional<std::string> NextLine(int timeoutMs);
  // True once the watched stream has shown `text`, waiting up to
  // `timeoutMs` for it.
  bool Shows(const std::string& text, int timeoutMs);
  // Everything the watched stream has shown so far.
  const std::string& Shown() const { return shown_; }

  // Ends the process's input (see StartOptions::input).
  void CloseInput();
  void Signal(int sig) const;
  // Waits until the process is stopped (SIGSTOP, SIGTSTP ...) or ends; true
  // when it was stopped.
  bool WaitStopped();
  // Ends its input, reads the watched stream to its end and waits for the
  // process: how it ended, and everything the watched stream showed. Again
  // after that: the same result.
  ChildResult Join();

 private:
  void Start(const std::string* path, const std::vector<std::string>& args,
             const std::function<void()>* body, const StartOptions& options);
  // Reads what the watched stream has within `timeoutMs` onto shown_;
  // false when nothing came or the stream ended.
  bool ReadMore(int timeoutMs);

  pid_t pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // the process's handle
#endif
  int input_ = -1;      // our end of the input pipe
  int watched_ = -1;    // our end of the watched stream's pipe
  bool ended_ = false;  // waited for: result_ holds how it ended
  ChildResult result_;
  std::string shown_;
  size_t lineStart_ = 0;  // where the next line of shown_ begins
};

// True when the shell finds `name` as a command (a test skips what needs a
// tool the machine does not have).
bool HaveCommand(const std::string& name);

}  // namespace testsupport
