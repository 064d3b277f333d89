// Runs a built program as its own process, as a front end would: in a chosen
// current directory, with chosen environment changes, stdout and stderr
// captured apart, and the exit code returned. Also a temporary directory
// that removes itself.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace programtest {

inline std::string BinPath(const std::string& relative) {
  return std::string(TANDRIX_BIN_DIR) + "/" + relative;
}

struct RunResult {
  int exitCode = -1;  // -1: did not exit normally
  std::string out;    // standard output
  std::string err;    // standard error (the console when it is not a terminal)
};

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

inline RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                            const std::string& cwd, const EnvChanges& env = {}) {
  // Output goes to temporary files, so a large output never blocks the child.
  char outName[] = "/tmp/runoutXXXXXX";
  char errName[] = "/tmp/runerrXXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  RunResult result;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  lseek(outFd, 0, SEEK_SET);
  lseek(errFd, 0, SEEK_SET);
  result.out = ReadAll(outFd);
  result.err = ReadAll(errFd);
  close(outFd);
  close(errFd);
  unlink(outName);
  unlink(errName);
  return result;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tandrixXXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Prefix() const { return path_ + "/"; }

 private:
  std::string path_;
};

// Makes a host directory with the fixture tool; true on success.
inline bool MakeHost(const std::string& dir, const std::vector<std::string>& options) {
  std::vector<std::string> args{dir};
  args.insert(args.end(), options.begin(), options.end());
  RunResult r = RunProgram(BinPath("tools/makehost"), args, "/");
  return r.exitCode == 0;
}

}  // namespace programtest
