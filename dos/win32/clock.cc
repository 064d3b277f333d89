// The clock's primitives on Windows (dos/internal.h): the system clock from
// GetSystemTimeAsFileTime, the local time at a moment through
// SystemTimeToTzSpecificLocalTime and now from GetLocalTime, monotonic
// milliseconds from GetTickCount64, and a seed from the performance counter,
// the system time and the process id.
#include "dos/internal.h"
#include "dos/win32/win32.h"

namespace dos::internal {

namespace {

// 100-nanosecond intervals between 1601-01-01 (FILETIME's epoch) and
// 1970-01-01 UTC.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ULL;
constexpr uint64_t kFileTimePerSecond = 10000000ULL;

}  // namespace

int64_t ClockSeconds() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(ticks / kFileTimePerSecond) -
         static_cast<int64_t>(kUnixEpochInFileTime / kFileTimePerSecond);
}

LocalTime LocalTimeAt(int64_t seconds) {
  // The moment as a UTC system time, then through the time-zone rules in
  // force at that moment (as GetLocalTime applies them to now).
  const uint64_t ticks = static_cast<uint64_t>(seconds) * kFileTimePerSecond + kUnixEpochInFileTime;
  FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utcTime{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&utc, &utcTime) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utcTime, &local)) {
    GetLocalTime(&local);  // not a moment Windows can show: the time now
  }
  return LocalTime{local.wYear, local.wMonth,  local.wDay,
                   local.wHour, local.wMinute, local.wSecond};
}

LocalTime LocalTimeNow() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

uint64_t MonotonicMs() {
  return GetTickCount64();
}

uint64_t RandomSeed() {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  FILETIME time{};
  GetSystemTimeAsFileTime(&time);
  const uint64_t now = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return now * 1000000007ULL ^ static_cast<uint64_t>(counter.QuadPart) ^
         (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
}

}  // namespace dos::internal
