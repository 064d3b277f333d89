// Helpers of the multi-user tests: other nodes as forked processes (each
// starts its own engine and opens the set itself), a two-way channel to step
// them, and a program that is not ours holding a byte range with classic
// fcntl locks (python3's fcntl.lockf).
#pragma once

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "dos/clock.h"
#include "dos/fault.h"
#include "isam/engine.h"
#include "isam/status.h"
#include "tests/isam/test_util.h"
#include "tests/support/process.h"

namespace isam::testing {

// Starts this process's engine as node `node` of network type `type`.
inline bool StartNode(uint16_t node, uint8_t type = 2) {
  ResetEngineForTests();
  dos::fault::Reset();
  SetIsamNode(node);
  StartEngine(type, kMinimalPool);
  return Status().ok;
}

// Repeats `op` while it reports a lock conflict (class 2), with a short
// pause, as the host layer's callers do. False on any other failure.
template <typename Op>
bool Retry(Op op) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    op();
    if (Status().ok) return true;
    if (ClassifyError() != 2) return false;
    dos::Delay(1 + dos::RandomBelow(10));
  }
  return false;
}

#ifdef _WIN32
// Windows cannot fork: a node never starts there (the cases that need one
// skip on Windows), and it reports exit code -1.
class Node {
 public:
  explicit Node(std::function<int(Node&)>) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  void Tell(char) {}
  char Hear() { return 0; }
  void Send(char) {}
  char Await(int = 20000) { return 0; }
  int Join() { return -1; }
  int Pid() const { return -1; }
};
#else
// A forked node. The child runs `body` and ends with its result as exit code,
// never returning into the test framework.
// Its own fork, not tests/support's: the two sides step each other on pipes of their own.
class Node {
 public:
  explicit Node(std::function<int(Node&)> body) {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild_[1]);
      close(toParent_[0]);
      int rc = 99;
      try {
        rc = body(*this);
      } catch (...) {
        rc = 98;
      }
      _exit(rc);
    }
    close(toChild_[0]);
    close(toParent_[1]);
  }
  ~Node() {
    if (pid_ > 0 && !joined_) {
      kill(pid_, SIGKILL);
      Join();
    }
    CloseFd(toChild_[1]);
    CloseFd(toParent_[0]);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Child side.
  void Tell(char c) { (void)!write(toParent_[1], &c, 1); }
  // Waits for the parent's next letter (0 when the parent went away).
  char Hear() {
    char c = 0;
    return read(toChild_[0], &c, 1) == 1 ? c : 0;
  }

  // Parent side.
  void Send(char c) { (void)!write(toChild_[1], &c, 1); }
  // The child's next letter, or 0 after `timeoutMs`.
  char Await(int timeoutMs = 20000) {
    pollfd p{toParent_[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return 0;
    char c = 0;
    return read(toParent_[0], &c, 1) == 1 ? c : 0;
  }
  // Exit code, or 128 + signal number.
  int Join() {
    if (joined_) return status_;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    joined_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return status_;
  }
  pid_t Pid() const { return pid_; }

 private:
  static void CloseFd(int fd) {
    if (fd >= 0) close(fd);
  }
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool joined_ = false;
  int status_ = -1;
};

#endif

// python3 holding bytes [offset, offset + length) of `path` with
// fcntl.lockf (classic process-owned fcntl locks), until Release.
class ForeignLock {
 public:
  ForeignLock(const std::string& path, uint32_t offset, uint32_t length)
      : holder_("python3",
                {"-c",
                 "import fcntl, os, sys\n"
                 "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                 "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, int(sys.argv[3]), "
                 "int(sys.argv[2]))\n"
                 "sys.stdout.write('locked\\n'); sys.stdout.flush()\n"
                 "sys.stdin.readline()\n",
                 path, std::to_string(offset), std::to_string(length)},
                // A refused lock's traceback is expected: standard error goes.
                {.input = true, .watch = testsupport::Watch::kOut, .quiet = true}) {
    const std::optional<std::string> line = holder_.NextLine(20000);
    held_ = line && line->rfind("locked", 0) == 0;
  }
  bool Held() const { return held_; }
  void Release() {
    holder_.Join();
    held_ = false;
  }

 private:
  testsupport::ChildProcess holder_;
  bool held_ = false;
};

// The fixture of multi-user cases: nothing started; each case starts its own
// node (StartNode) in its temporary directory.
class SharedSetTest : public IsamTest {
 protected:
  SharedSetTest() { startEngine_ = false; }
};

}  // namespace isam::testing
