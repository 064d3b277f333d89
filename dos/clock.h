// Clock, waits and random numbers.
#pragma once

#include <cstdint>

namespace dos {

struct DosDate {
  uint16_t year;
  uint8_t month;  // 1..12
  uint8_t day;    // 1..31
};
DosDate GetDate();           // local date
uint32_t GetSecondsOfDay();  // local time of day in whole seconds
uint32_t GetTicksMs();       // monotonic milliseconds
void Delay(uint32_t milliseconds);
uint32_t RandomBelow(uint32_t n);  // 0..n-1 (0 when n is 0)

// A reading of the system clock in whole seconds. Taking it is a call into
// the kernel's shared page (no system call) and reads no time-zone rules;
// DateAt turns it into the local date only when a run needs one, so a run
// that never uses the date never reads the rules at all.
struct ClockMoment {
  int64_t seconds = 0;
};
ClockMoment GetMoment();
// The local date at that moment.
DosDate DateAt(ClockMoment moment);

}  // namespace dos
