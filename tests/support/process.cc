// Other processes for the tests (tests/support/process.h).
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tests/support/files.h"

namespace testsupport {

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test support: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// An unnamed temporary file for a child's output: made, then unlinked at
// once, so it goes with its descriptor.
int OutputFile(const char* tag) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string name =
      (base / (std::string(tag) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) Fail("cannot make a file for a child's output");
  ::unlink(name.c_str());
  return fd;
}

// The child's environment: this process's with `changes` applied. Made
// before the fork, so the child only calls what is safe between fork and
// exec in a process with other threads (a setenv there allocates, and may
// wait for a lock another thread held at the fork, for good).
std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) all.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) all.push_back(name + "=" + *value);
  return all;
}

// A program named without a '/' is looked for on PATH, as a shell does;
// what is not found stays as it is (and fails to run).
std::string ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return name;
}

// The milliseconds left until `end`, rounded up and never below 0. Rounded
// down, a wait of 1 ms would be 0 ms left at once and end before its first
// read, and a watched stream's lines would never be seen by a short wait.
// Once it is 0, a wait still takes what the stream already holds, but no
// more than a pipe holds (16 reads of 4 KiB), so a writer that never stops
// cannot keep it waiting.
constexpr int kLateReads = 16;
int MsLeft(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::string& cwd, const EnvChanges& env, Output output) {
  const int outFd = OutputFile("runout");
  const int errFd = output == Output::kMerged ? outFd : OutputFile("runerr");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = ChildEnvironment(env);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) Fail("cannot fork");
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  RunResult result;
  const int status = Wait(pid);
  if (status >= 0 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  ::lseek(outFd, 0, SEEK_SET);
  result.out = ReadAll(outFd);
  ::close(outFd);
  if (errFd != outFd) {
    ::lseek(errFd, 0, SEEK_SET);
    result.err = ReadAll(errFd);
    ::close(errFd);
  }
  return result;
}

std::string CommandOutput(const std::string& command, int* exitCode) {
  std::string out;
  if (exitCode != nullptr) *exitCode = -1;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (exitCode != nullptr && status != -1 && WIFEXITED(status)) *exitCode = WEXITSTATUS(status);
  return out;
}

ChildResult RunChild(const std::function<void()>& body) {
  return ChildProcess(body, {.watch = Watch::kOut}).Join();
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const StartOptions& options) {
  Start(&path, args, nullptr, options);
}

ChildProcess::ChildProcess(const std::function<void()>& body, const StartOptions& options) {
  Start(nullptr, {}, &body, options);
}

void ChildProcess::Start(const std::string* path, const std::vector<std::string>& args,
                         const std::function<void()>* body, const StartOptions& options) {
  // Pipes close on exec: a program gets only its own three streams.
  int in[2] = {-1, -1}, watched[2] = {-1, -1};
  if (options.input && ::pipe2(in, O_CLOEXEC) != 0) Fail("cannot make a pipe");
  if (options.watch != Watch::kNone && ::pipe2(watched, O_CLOEXEC) != 0) Fail("cannot make a pipe");
  // A program's arguments and environment are made before the fork, as in
  // RunProgram.
  const std::string program = path != nullptr ? ProgramPath(*path) : std::string();
  std::vector<char*> argv;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (path != nullptr) {
    argv.push_back(const_cast<char*>(path->c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    environment = ChildEnvironment(options.env);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) Fail("cannot fork");
  if (pid_ == 0) {
    if (path != nullptr && !options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(options.input ? in[0] : devNull, STDIN_FILENO);
    const int other = options.quiet ? devNull : -1;
    const int out = options.watch == Watch::kOut ? watched[1] : other;
    const int err = options.watch == Watch::kErr ? watched[1] : other;
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    for (int fd : {in[0], in[1], watched[0], watched[1], devNull})
      if (fd > STDERR_FILENO) ::close(fd);
    if (path != nullptr) {
      ::execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    (*body)();
    std::fflush(nullptr);
    _exit(0);
  }
  if (options.input) ::close(in[0]);
  if (options.watch != Watch::kNone) ::close(watched[1]);
  input_ = in[1];
  watched_ = watched[0];
}

ChildProcess::~ChildProcess() {
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(pid_);
  }
  CloseInput();
  if (watched_ >= 0) ::close(watched_);
}

bool ChildProcess::ReadMore(int timeoutMs) {
  if (watched_ < 0) return false;
  pollfd p{watched_, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(watched_, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n <= 0) {
    ::close(watched_);
    watched_ = -1;
    return false;
  }
  shown_.append(buf, static_cast<size_t>(n));
  return true;
}

// Both wait for text in pieces: each read may bring part of it, so the time
// left is measured against one deadline.
std::optional<std::string> ChildProcess::NextLine(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int lateReads = 0;
  for (;;) {
    const size_t nl = shown_.find('\n', lineStart_);
    if (nl != std::string::npos) {
      std::string line = shown_.substr(lineStart_, nl - lineStart_);
      lineStart_ = nl + 1;
      return line;
    }
    const int left = MsLeft(end);
    if ((left == 0 && ++lateReads > kLateReads) || !ReadMore(left)) break;
  }
  if (watched_ >= 0 || lineStart_ == shown_.size()) return std::nullopt;
  std::string last = shown_.substr(lineStart_);  // the stream ended without a '\n'
  lineStart_ = shown_.size();
  return last;
}

bool ChildProcess::Shows(const std::string& text, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int lateReads = 0;
  while (shown_.find(text) == std::string::npos) {
    const int left = MsLeft(end);
    if ((left == 0 && ++lateReads > kLateReads) || !ReadMore(left)) return false;
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void ChildProcess::Signal(int sig) const {
  if (!ended_ && pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::WaitStopped() {
  if (ended_) return false;
  int status = 0;
  while (::waitpid(pid_, &status, WUNTRACED) < 0) {
    if (errno != EINTR) return false;
  }
  if (WIFSTOPPED(status)) return true;
  ended_ = true;
  if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return false;
}

ChildResult ChildProcess::Join() {
  CloseInput();
  while (ReadMore(-1)) {
  }
  if (!ended_) {
    ended_ = true;
    const int status = Wait(pid_);
    if (status >= 0 && WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
    if (status >= 0 && WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  }
  result_.out = shown_;
  return result_;
}

bool HaveCommand(const std::string& name) {
  int code = -1;
  const std::string path = CommandOutput("command -v " + name + " 2>/dev/null", &code);
  return code == 0 && !path.empty();
}

}  // namespace testsupport
