// Helpers of the dos/ tests: a temporary directory that is removed again, raw
// POSIX access to files (independent of the layer under test), and a forked
// child whose exit code and standard output the test reads.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dos/counters.h"
#include "dos/fault.h"
#include "dos/files.h"

namespace dostest {

inline std::string MakeTempDir() {
  char pattern[] = "/tmp/dos_test_XXXXXX";
  const char* dir = mkdtemp(pattern);
  EXPECT_NE(dir, nullptr);
  return dir != nullptr ? std::string(dir) : std::string("/tmp");
}

inline void RemoveTree(const std::string& dir) {
  nftw(
      dir.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

inline void PutFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

inline std::string GetFile(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

inline bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Runs a shell command and returns what it wrote to standard output.
inline std::string CaptureCommand(const std::string& command, int* exitStatus = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (exitStatus != nullptr) *exitStatus = status;
  return out;
}

// Closes every DOS handle that a test left open.
inline void CloseAllHandles() {
  for (int h = 0; h < 256; ++h) dos::CloseFile(static_cast<dos::Handle>(h));
}

struct ChildResult {
  int exitCode = -1;  // -1: ended by a signal
  int signal = 0;
  std::string out;  // what the child wrote to standard output
};

// Runs body in a forked child with standard output on a pipe; the child ends
// with _exit(0) if body returns.
inline ChildResult RunChild(const std::function<void()>& body) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[1]);
    body();
    fflush(nullptr);
    _exit(0);
  }
  close(pipeFds[1]);
  ChildResult result;
  char buf[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// A fixture with a fresh directory, fresh counters and a disarmed seam.
class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    dos::ResetCounters();
    dos::fault::Reset();
  }
  void TearDown() override {
    CloseAllHandles();
    dos::fault::Reset();
    RemoveTree(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace dostest
