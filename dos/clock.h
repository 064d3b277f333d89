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

}  // namespace dos
