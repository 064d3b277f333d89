// The clock's primitives on POSIX (dos/internal.h): localtime_r, the
// monotonic clock, and a seed from the real-time clock and the process id.
#include <time.h>
#include <unistd.h>

#include "dos/internal.h"

namespace dos::internal {

LocalTime LocalTimeNow() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec};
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
