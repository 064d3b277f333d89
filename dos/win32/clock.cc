// The clock's primitives on Windows (dos/internal.h): the local time from
// GetLocalTime, monotonic milliseconds from GetTickCount64, and a seed from
// the performance counter, the system time and the process id.
#include "dos/internal.h"
#include "dos/win32/win32.h"

namespace dos::internal {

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
