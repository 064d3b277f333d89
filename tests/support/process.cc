// Other processes for the tests (tests/support/process.h).
#include "tests/support/process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) Fail("cannot make a pipe");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) Fail("cannot fork");
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[1]);
    body();
    std::fflush(nullptr);
    _exit(0);
  }
  ::close(pipeFds[1]);
  ChildResult result;
  result.out = ReadAll(pipeFds[0]);
  ::close(pipeFds[0]);
  const int status = Wait(pid);
  if (status >= 0 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (status >= 0 && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace testsupport
