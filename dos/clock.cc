// Clock, waits and random numbers: local date and time of day from the
// system clock, monotonic milliseconds, an interruptible wait (see
// dos/process.h for breaks), and a small random generator seeded once from
// the time and the process id, for the lock-retry pauses. The test variant
// can put a clock of its own under GetTicksMs and Delay, and fix the local
// date and time (dos/fault.h).
#include "dos/clock.h"

#include <time.h>
#include <unistd.h>

#include "dos/counters.h"
#include "dos/internal.h"

namespace dos {

namespace {

tm LocalAt(time_t moment) {
  tm local{};
  localtime_r(&moment, &local);
  return local;
}

tm LocalNow() {
  return LocalAt(time(nullptr));
}

uint64_t gRandomState = 0;

// splitmix64: small, fast and good enough for spreading retry pauses.
uint64_t NextRandom() {
  if (gRandomState == 0) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    gRandomState = static_cast<uint64_t>(ts.tv_sec) * 1000000007ULL ^
                   static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                   0x9E3779B97F4A7C15ULL;
  }
  uint64_t z = (gRandomState += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

DosDate GetDate() {
  return DateAt(GetMoment());
}

ClockMoment GetMoment() {
  return ClockMoment{static_cast<int64_t>(time(nullptr))};
}

DosDate DateAt(ClockMoment moment) {
#ifdef DOS_FAULT_SEAM
  DosDate fixed{};
  uint32_t seconds = 0;
  if (seam::FixedLocalTime(fixed, seconds)) return fixed;
#endif
  tm local = LocalAt(static_cast<time_t>(moment.seconds));
  return DosDate{static_cast<uint16_t>(local.tm_year + 1900),
                 static_cast<uint8_t>(local.tm_mon + 1), static_cast<uint8_t>(local.tm_mday)};
}

uint32_t GetSecondsOfDay() {
#ifdef DOS_FAULT_SEAM
  DosDate date{};
  uint32_t fixed = 0;
  if (seam::FixedLocalTime(date, fixed)) return fixed;
#endif
  tm local = LocalNow();
  int sec = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second stays within the day
  return static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + sec);
}

uint32_t GetTicksMs() {
#ifdef DOS_FAULT_SEAM
  uint32_t testNow = 0;
  if (seam::TestClockNow(testNow)) return testNow;
#endif
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000);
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
