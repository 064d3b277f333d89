// The fault-injection and power-loss seam (dos/fault.h), built only into the
// test variant dos_seam. files.cc calls the hooks of dos/internal.h at the
// points where a call is decided, where bytes are about to reach a file and
// after a commit. The seam's own system calls (fstat, pread of pre-images,
// the restores of PowerLoss) are not counted in Counters().
#include "dos/fault.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "dos/internal.h"

namespace dos {

namespace {

constexpr size_t kKinds = static_cast<size_t>(fault::Kind::kSize) + 1;

struct Arm {
  fault::Kind kind;
  uint64_t at;  // value of the kind's seen count that fires
  DosError error;
  bool shortCount;
};

struct PreImage {
  dev_t device;
  ino_t inode;
  std::string path;
  uint64_t oldSize;
  uint32_t offset;
  std::vector<uint8_t> bytes;  // the old bytes at offset (only those below oldSize)
};

struct SeamState {
  std::array<uint64_t, kKinds> seen{};
  std::vector<Arm> arms;
  uint64_t crashAt = 0;  // 0 = not armed
  int crashCode = 137;
  fault::Kind raiseKind = fault::Kind::kWrite;
  uint64_t raiseAt = 0;  // 0 = not armed
  int raiseSignal = 0;
  uint64_t powerWriteAt = 0;  // 0 = not armed
  int powerWriteCode = 137;
  uint64_t powerCommitAt = 0;  // 0 = not armed
  int powerCommitCode = 137;
  bool clientFlushes = false;
  bool tracking = false;
  std::vector<PreImage> uncommitted;
  fault::WriteObserver writeObserver;
  fault::CommitObserver commitObserver;
  bool testClock = false;
  uint32_t testClockMs = 0;
  bool fixedTime = false;
  DosDate fixedDate{};
  uint32_t fixedSeconds = 0;
  fault::ClockObserver clockObserver;
};

SeamState& State() {
  static SeamState state;
  return state;
}

uint64_t& SeenOf(fault::Kind kind) {
  return State().seen[static_cast<size_t>(kind)];
}

bool ReadAll(int fd, uint8_t* buf, size_t count, off_t offset) {
  while (count > 0) {
    ssize_t n = pread(fd, buf, count, offset);
    if (n <= 0) return false;
    buf += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

void WriteAll(int fd, const uint8_t* buf, size_t count, off_t offset) {
  while (count > 0) {
    ssize_t n = pwrite(fd, buf, count, offset);
    if (n <= 0) return;
    buf += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
}

// Forgets the pre-images of the file behind fd: what was written to it is
// safe now.
void Settle(int fd) {
  SeamState& s = State();
  struct stat st {};
  if (s.uncommitted.empty() || fstat(fd, &st) != 0) return;
  std::erase_if(s.uncommitted, [&](const PreImage& image) {
    return image.device == st.st_dev && image.inode == st.st_ino;
  });
}

[[noreturn]] void PowerGoes(int exitCode) {
  fault::PowerLoss();
  _exit(exitCode);
}

}  // namespace

namespace seam {

Decision Before(fault::Kind kind) {
  SeamState& s = State();
  uint64_t n = ++SeenOf(kind);
  if (kind == fault::Kind::kWrite && s.crashAt != 0 && n == s.crashAt) _exit(s.crashCode);
  if (kind == fault::Kind::kWrite && s.powerWriteAt != 0 && n == s.powerWriteAt)
    PowerGoes(s.powerWriteCode);
  if (s.raiseAt != 0 && kind == s.raiseKind && n == s.raiseAt) {
    s.raiseAt = 0;
    raise(s.raiseSignal);
  }
  for (size_t i = 0; i < s.arms.size(); ++i) {
    if (s.arms[i].kind == kind && s.arms[i].at == n) {
      Decision d{!s.arms[i].shortCount, s.arms[i].error, s.arms[i].shortCount};
      s.arms.erase(s.arms.begin() + static_cast<std::ptrdiff_t>(i));
      return d;
    }
  }
  return Decision{};
}

void BeforeWrite(int fd, const std::string& path, uint32_t offset, uint32_t length, bool truncate) {
  SeamState& s = State();
  if (s.tracking) {
    struct stat st {};
    if (fstat(fd, &st) == 0) {
      PreImage image{st.st_dev, st.st_ino, path, static_cast<uint64_t>(st.st_size), offset, {}};
      uint64_t end = truncate ? image.oldSize : static_cast<uint64_t>(offset) + length;
      if (end > image.oldSize) end = image.oldSize;
      if (end > offset) {
        image.bytes.resize(static_cast<size_t>(end - offset));
        if (!ReadAll(fd, image.bytes.data(), image.bytes.size(), offset)) {
          // A write-only descriptor: read the old bytes through a fresh one.
          int rfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (rfd >= 0) {
            ReadAll(rfd, image.bytes.data(), image.bytes.size(), offset);
            close(rfd);
          }
        }
      }
      s.uncommitted.push_back(std::move(image));
    }
  }
  if (s.writeObserver) s.writeObserver(path, offset, length);
}

void AfterCommit(int fd, const std::string& path) {
  SeamState& s = State();
  Settle(fd);
  if (s.commitObserver) s.commitObserver(path);
  if (s.powerCommitAt != 0 && SeenOf(fault::Kind::kCommit) == s.powerCommitAt)
    PowerGoes(s.powerCommitCode);
}

void AtClientFlush(int fd) {
  if (State().clientFlushes) Settle(fd);
}

bool Tracking() {
  return State().tracking;
}

bool TestClockNow(uint32_t& nowMs) {
  if (!State().testClock) return false;
  nowMs = State().testClockMs;
  return true;
}

bool AdvanceTestClock(uint32_t milliseconds) {
  SeamState& s = State();
  if (!s.testClock) return false;
  s.testClockMs += milliseconds;
  if (s.clockObserver) s.clockObserver(s.testClockMs);
  return true;
}

bool FixedLocalTime(DosDate& date, uint32_t& secondsOfDay) {
  const SeamState& s = State();
  if (!s.fixedTime) return false;
  date = s.fixedDate;
  secondsOfDay = s.fixedSeconds;
  return true;
}

}  // namespace seam

namespace fault {

void FailNth(Kind kind, uint64_t n, DosError error, bool shortCount) {
  if (n == 0) return;
  State().arms.push_back(Arm{kind, SeenOf(kind) + n, error, shortCount});
}

void CrashAtWrite(uint64_t n, int exitCode) {
  if (n == 0) return;
  State().crashAt = SeenOf(Kind::kWrite) + n;
  State().crashCode = exitCode;
}

void RaiseAt(Kind kind, uint64_t n, int signal) {
  if (n == 0) return;
  State().raiseKind = kind;
  State().raiseAt = SeenOf(kind) + n;
  State().raiseSignal = signal;
}

void PowerLossAtWrite(uint64_t n, int exitCode) {
  if (n == 0) return;
  TrackUncommitted(true);
  State().powerWriteAt = SeenOf(Kind::kWrite) + n;
  State().powerWriteCode = exitCode;
}

void PowerLossAfterCommit(uint64_t n, int exitCode) {
  if (n == 0) return;
  TrackUncommitted(true);
  State().powerCommitAt = SeenOf(Kind::kCommit) + n;
  State().powerCommitCode = exitCode;
}

void ClientFlushes(bool on) {
  State().clientFlushes = on;
}

uint64_t Seen(Kind kind) {
  return SeenOf(kind);
}

void Reset() {
  SeamState& s = State();
  s.seen.fill(0);
  s.arms.clear();
  s.crashAt = 0;
  s.raiseAt = 0;
  s.powerWriteAt = 0;
  s.powerCommitAt = 0;
  s.clientFlushes = false;
  s.tracking = false;
  s.uncommitted.clear();
  s.writeObserver = nullptr;
  s.commitObserver = nullptr;
  s.testClock = false;
  s.testClockMs = 0;
  s.fixedTime = false;
  s.clockObserver = nullptr;
  internal::CurrentDosVersion() = DosVersion{6, 22};
}

void SetDosVersion(DosVersion version) {
  internal::CurrentDosVersion() = version;
}

void TrackUncommitted(bool on) {
  State().tracking = on;
  if (!on) State().uncommitted.clear();
}

void PowerLoss() {
  SeamState& s = State();
  for (auto it = s.uncommitted.rbegin(); it != s.uncommitted.rend(); ++it) {
    int fd = open(it->path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;  // the file is gone: nothing to put back
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_dev == it->device && st.st_ino == it->inode) {
      WriteAll(fd, it->bytes.data(), it->bytes.size(), it->offset);
      if (ftruncate(fd, static_cast<off_t>(it->oldSize)) != 0) {
        // Nothing more can be put back for this file.
      }
    }
    close(fd);  // a description of its own: no lock of another one is dropped
  }
  s.uncommitted.clear();
}

void SetWriteObserver(WriteObserver observer) {
  State().writeObserver = std::move(observer);
}
void SetCommitObserver(CommitObserver observer) {
  State().commitObserver = std::move(observer);
}

void SetLocalTime(DosDate date, uint32_t secondsOfDay) {
  State().fixedTime = true;
  State().fixedDate = date;
  State().fixedSeconds = secondsOfDay;
}

void UseTestClock(bool on) {
  State().testClock = on;
}
void SetClockObserver(ClockObserver observer) {
  State().clockObserver = std::move(observer);
}

}  // namespace fault

}  // namespace dos
