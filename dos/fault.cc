// The fault-injection and power-loss seam (dos/fault.h), built only into the
// test variant dos_seam. The platform's files.cc calls the hooks of
// dos/internal.h at the points where a call is decided, where bytes are about
// to reach a file and after a commit. The seam's own system calls go through
// the few primitives of dos/posix/seam_io.cc or dos/win32/seam_io.cc (which
// file a handle is, the old bytes, putting them back, raising a break, ending
// the process) and are not counted in Counters().
#include "dos/fault.h"

#include <array>
#include <cstdint>
#include <vector>

#include "dos/internal.h"

namespace dos {

namespace {

// kSize is the last enumerator (value 9), so this gives 10 slots. A kind added after it would
// index past the end of the seen array.
constexpr size_t kKinds = static_cast<size_t>(fault::Kind::kSize) + 1;

// One pending failure. The count is absolute, not relative: FailNth(kRead, 2) after 5 reads stores
// 7.
struct Arm {
  fault::Kind kind;
  uint64_t at;  // value of the kind's seen count that fires
  DosError error;
  bool shortCount;
};

// What one write or truncation replaced. The file is kept by identity and path rather than by
// handle, because the handle may be closed before the bytes are put back.
struct PreImage {
  internal::FileIdentity file;
  std::string path;
  uint64_t oldSize;
  uint32_t offset;
  std::vector<uint8_t> bytes;  // the old bytes at offset (only those below oldSize)
};

struct HeldLock {
  internal::FileIdentity file;
  // Conflicts are judged by this native handle, so two handles on one file count as different
  // holders.
  internal::NativeFile holder;
  uint32_t offset;
  uint32_t length;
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
  bool mandatoryLocks = false;
  std::vector<HeldLock> heldLocks;
};

SeamState& State() {
  static SeamState state;
  return state;
}

uint64_t& SeenOf(fault::Kind kind) {
  return State().seen[static_cast<size_t>(kind)];
}

// Forgets the pre-images of the file behind the handle: what was written to it is
// safe now.
void Settle(internal::NativeFile file) {
  SeamState& s = State();
  internal::FileIdentity id;
  if (s.uncommitted.empty() || !internal::IdentifyFile(file, id)) return;
  std::erase_if(s.uncommitted, [&](const PreImage& image) { return image.file.SameFile(id); });
}

// The old bytes live in this process's memory, so they must be put back before it ends.
[[noreturn]] void PowerGoes(int exitCode) {
  fault::PowerLoss();
  internal::ExitAtOnce(exitCode);
}

}  // namespace

namespace seam {

// Counts the call and decides its fate. The count goes up first, so a call that is made to fail
// still counts. Ending the process comes before raising a signal, and both come before the armed
// failures.
Decision Before(fault::Kind kind) {
  SeamState& s = State();
  uint64_t n = ++SeenOf(kind);
  if (kind == fault::Kind::kWrite && s.crashAt != 0 && n == s.crashAt)
    internal::ExitAtOnce(s.crashCode);
  if (kind == fault::Kind::kWrite && s.powerWriteAt != 0 && n == s.powerWriteAt)
    PowerGoes(s.powerWriteCode);
  if (s.raiseAt != 0 && kind == s.raiseKind && n == s.raiseAt) {
    // Disarmed before the signal goes out, so the handler already finds the arm spent.
    s.raiseAt = 0;
    internal::RaiseBreak(s.raiseSignal);
  }
  for (size_t i = 0; i < s.arms.size(); ++i) {
    if (s.arms[i].kind == kind && s.arms[i].at == n) {
      // A short-count arm leaves fail false, so the caller goes on with half the count and ignores
      // the error carried here.
      Decision d{!s.arms[i].shortCount, s.arms[i].error, s.arms[i].shortCount};
      s.arms.erase(s.arms.begin() + static_cast<std::ptrdiff_t>(i));
      return d;
    }
  }
  return Decision{};
}

void BeforeWrite(internal::NativeFile file, const std::string& path, uint32_t offset,
                 uint32_t length, bool truncate) {
  SeamState& s = State();
  if (s.tracking) {
    internal::FileIdentity id;
    if (internal::IdentifyFile(file, id)) {
      PreImage image{id, path, id.size, offset, {}};
      // Only bytes that exist can be saved. With an old size of 100, a write of 20 bytes at 90
      // ends at 110, is clipped to 100 and saves 10 bytes; a truncation at 40 saves the 60 bytes
      // from 40 on.
      uint64_t end = truncate ? image.oldSize : static_cast<uint64_t>(offset) + length;
      if (end > image.oldSize) end = image.oldSize;
      if (end > offset) {
        image.bytes.resize(static_cast<size_t>(end - offset));
        internal::ReadOldBytes(file, path, image.bytes.data(), image.bytes.size(), offset);
      }
      // Recorded even when no bytes were saved: a write at or past the end still needs the old
      // size to undo the growth.
      s.uncommitted.push_back(std::move(image));
    }
  }
  if (s.writeObserver) s.writeObserver(path, offset, length);
}

void AfterCommit(internal::NativeFile file, const std::string& path) {
  SeamState& s = State();
  // Settling comes before the power can go, so the file just committed keeps its new contents.
  Settle(file);
  if (s.commitObserver) s.commitObserver(path);
  // Before has already counted this commit, so the count is this commit's own number. A failed
  // commit does not get here, and its number is then passed for good.
  if (s.powerCommitAt != 0 && SeenOf(fault::Kind::kCommit) == s.powerCommitAt)
    PowerGoes(s.powerCommitCode);
}

void AtClientFlush(internal::NativeFile file) {
  if (State().clientFlushes) Settle(file);
}

bool Tracking() {
  return State().tracking;
}

void LockGranted(internal::NativeFile file, uint32_t offset, uint32_t length, bool lock) {
  SeamState& s = State();
  if (!s.mandatoryLocks) return;
  if (!lock) {
    // Drops the handle's records that lie wholly inside the unlocked region: unlocking 100 to 199
    // removes a lock on 120 to 129 but leaves one on 190 to 209. The sums are 64-bit so that a
    // region near the 4 GB limit cannot wrap.
    std::erase_if(s.heldLocks, [&](const HeldLock& held) {
      return held.holder == file && held.offset >= offset &&
             static_cast<uint64_t>(held.offset) + held.length <=
                 static_cast<uint64_t>(offset) + length;
    });
    return;
  }
  internal::FileIdentity id;
  if (internal::IdentifyFile(file, id)) s.heldLocks.push_back(HeldLock{id, file, offset, length});
}

void Closing(internal::NativeFile file) {
  // A record left behind would go on refusing other handles after its holder is gone.
  std::erase_if(State().heldLocks, [&](const HeldLock& held) { return held.holder == file; });
}

DosError CheckMandatory(internal::NativeFile file, uint32_t offset, uint32_t length) {
  SeamState& s = State();
  if (!s.mandatoryLocks || s.heldLocks.empty()) return kOk;
  internal::FileIdentity id;
  if (!internal::IdentifyFile(file, id)) return kOk;
  // Length 0 is a truncation, which touches everything from the offset on, hence the unlimited
  // end.
  const uint64_t end = length == 0 ? UINT64_MAX : static_cast<uint64_t>(offset) + length;
  for (const HeldLock& held : s.heldLocks) {
    if (held.holder == file || !held.file.SameFile(id)) continue;
    const uint64_t heldEnd = static_cast<uint64_t>(held.offset) + held.length;
    // Both ranges exclude their end. Against a lock on 100 to 109, a read at 105 conflicts while
    // one at 110 passes.
    if (held.offset < end && offset < heldEnd) return kLockViolation;
  }
  return kOk;
}

bool TestClockNow(uint32_t& nowMs) {
  if (!State().testClock) return false;
  nowMs = State().testClockMs;
  return true;
}

bool AdvanceTestClock(uint32_t milliseconds) {
  SeamState& s = State();
  if (!s.testClock) return false;
  // Advanced before the observer is called, so that it is told the new reading. The 32-bit count
  // wraps to 0 after its maximum.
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
  // Counts are 1-based; 0 would name a call already counted, so it is ignored and earlier arms
  // stay as they are.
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
  // Tracking must start now, not at the nth write, or the writes in between would have no old
  // bytes to put back.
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

void ExitAtOnce(int code) {
  internal::ExitAtOnce(code);
}

void WriteStandardError(std::string_view bytes) {
  internal::WriteConsoleBytes(bytes, false);
}

// Arms hold absolute counts, so they are cleared together with the counts. Exit codes and the
// signal may stay, being read only while their arm is nonzero.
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
  // Dropped without being put back: the files keep what was written to them.
  s.uncommitted.clear();
  s.writeObserver = nullptr;
  s.commitObserver = nullptr;
  s.testClock = false;
  s.testClockMs = 0;
  s.fixedTime = false;
  s.clockObserver = nullptr;
  s.mandatoryLocks = false;
  s.heldLocks.clear();
  // The version is kept outside SeamState, so it needs its own reset.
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
  // Newest first, so that overlapping writes unwind. If a byte went from A to B to C, the images
  // hold A then B; going backwards restores B and then A, while the other order would end at B.
  for (auto it = s.uncommitted.rbegin(); it != s.uncommitted.rend(); ++it) {
    internal::PutBack(it->path, it->file, it->bytes.data(), it->bytes.size(), it->offset,
                      it->oldSize);
  }
  s.uncommitted.clear();
}

void MandatoryLocks(bool on) {
  // Locks granted while this is off are not recorded, so turning it on does not make them count.
  State().mandatoryLocks = on;
  if (!on) State().heldLocks.clear();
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
  // The reading is not zeroed here; switching the clock off and on again resumes where it stood.
  State().testClock = on;
}
void SetClockObserver(ClockObserver observer) {
  State().clockObserver = std::move(observer);
}

}  // namespace fault

}  // namespace dos
