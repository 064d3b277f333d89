// Clock, waits and random numbers: local date and time of day from the
// system clock, monotonic milliseconds, an interruptible wait (see
// dos/process.h for breaks), and a small random generator seeded once from
// the time and the process id, for the lock-retry pauses. The test variant
// can put a clock of its own under GetTicksMs and Delay, and fix the local
// date and time (dos/fault.h). The platform gives the primitives beneath
// (internal::LocalTimeNow, MonotonicMs, RandomSeed: dos/posix/clock.cc,
// dos/win32/clock.cc).
#include "dos/clock.h"

#include "dos/counters.h"
#include "dos/internal.h"

namespace dos {

namespace {

uint64_t gRandomState = 0;

// splitmix64: small, fast and good enough for spreading retry pauses.
uint64_t NextRandom() {
  if (gRandomState == 0) gRandomState = internal::RandomSeed() ^ 0x9E3779B97F4A7C15ULL;
  uint64_t z = (gRandomState += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

DosDate GetDate() {
#ifdef DOS_FAULT_SEAM
  DosDate fixed{};
  uint32_t seconds = 0;
  if (seam::FixedLocalTime(fixed, seconds)) return fixed;
#endif
  internal::LocalTime local = internal::LocalTimeNow();
  return DosDate{static_cast<uint16_t>(local.year), static_cast<uint8_t>(local.month),
                 static_cast<uint8_t>(local.day)};
}

uint32_t GetSecondsOfDay() {
#ifdef DOS_FAULT_SEAM
  DosDate date{};
  uint32_t fixed = 0;
  if (seam::FixedLocalTime(date, fixed)) return fixed;
#endif
  internal::LocalTime local = internal::LocalTimeNow();
  int sec = local.second > 59 ? 59 : local.second;  // a leap second stays within the day
  return static_cast<uint32_t>(local.hour * 3600 + local.minute * 60 + sec);
}

uint32_t GetTicksMs() {
#ifdef DOS_FAULT_SEAM
  uint32_t testNow = 0;
  if (seam::TestClockNow(testNow)) return testNow;
#endif
  return static_cast<uint32_t>(internal::MonotonicMs());
}

void Delay(uint32_t milliseconds) {
#ifdef DOS_FAULT_SEAM
  uint32_t testNow = 0;
  if (seam::TestClockNow(testNow)) {
    ++Counters().waits;
    internal::BreakPoint();
    seam::AdvanceTestClock(milliseconds);
    return;
  }
#endif
  internal::WaitInterruptibly(milliseconds);
}

uint32_t RandomBelow(uint32_t n) {
  if (n == 0) return 0;
  // Rejection keeps the result uniform for every n.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t r;
  do {
    r = NextRandom();
  } while (r >= limit);
  return static_cast<uint32_t>(r % n);
}

}  // namespace dos
