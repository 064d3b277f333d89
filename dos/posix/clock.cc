// The clock's primitives on POSIX (dos/internal.h): time and localtime_r, the
// monotonic clock, and a seed from the real-time clock and the process id.
#include <time.h>
#include <unistd.h>

#include "dos/internal.h"

namespace dos::internal {

int64_t ClockSeconds() {
  return static_cast<int64_t>(time(nullptr));
}

LocalTime LocalTimeAt(int64_t seconds) {
  const time_t moment = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&moment, &local);
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec};
}

LocalTime LocalTimeNow() {
  return LocalTimeAt(ClockSeconds());
}

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t RandomSeed() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000007ULL ^ static_cast<uint64_t>(ts.tv_nsec) ^
         (static_cast<uint64_t>(getpid()) << 32);
}

}  // namespace dos::internal
