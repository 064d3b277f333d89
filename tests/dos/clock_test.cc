// Clock and waits against std::chrono, and the range of RandomBelow.
#include <chrono>
#include <ctime>
#include <set>
#include <string>

#include "dos/clock.h"
#include "dos/console.h"
#include "dos_test_util.h"

namespace {

using namespace dos;

#ifndef _WIN32
// Fixed-offset zones, so that std::chrono's UTC calendar plus the offset is
// an independent account of the local date and time.
TEST(Clock, DateAndTimeOfDayAreTheLocalCalendar) {
  // Copied into a string because the pointer from getenv may not survive the setenv calls below;
  // hadTz tells an unset TZ from an empty one.
  std::string savedTz = getenv("TZ") != nullptr ? getenv("TZ") : "";
  bool hadTz = getenv("TZ") != nullptr;
  struct Zone {
    const char* tz;
    int offsetHours;  // local = UTC + offset
  };
  // POSIX TZ strings count hours west of UTC as positive, so the sign is opposite to offsetHours:
  // EST5 is UTC-5, JST-9 is UTC+9.
  for (Zone zone : {Zone{"UTC0", 0}, Zone{"EST5", -5}, Zone{"JST-9", 9}}) {
    SCOPED_TRACE(zone.tz);
    setenv("TZ", zone.tz, 1);
    tzset();
    bool checked = false;
    for (int attempt = 0; attempt < 3 && !checked; ++attempt) {
      // Read before the chrono clock, so sinceMidnight falls below seconds just when the day
      // rolled over, as with 86399 then 0; that attempt is repeated.
      uint32_t seconds = GetSecondsOfDay();
      DosDate date = GetDate();
      auto local = std::chrono::system_clock::now() + std::chrono::hours(zone.offsetHours);
      auto day = std::chrono::floor<std::chrono::days>(local);
      std::chrono::year_month_day ymd{std::chrono::sys_days(day)};
      auto sinceMidnight = std::chrono::duration_cast<std::chrono::seconds>(local - day).count();
      if (sinceMidnight < static_cast<int64_t>(seconds)) continue;  // midnight passed between
      EXPECT_EQ(date.year, static_cast<int>(ymd.year()));
      EXPECT_EQ(date.month, static_cast<unsigned>(ymd.month()));
      EXPECT_EQ(date.day, static_cast<unsigned>(ymd.day()));
      EXPECT_LE(sinceMidnight - static_cast<int64_t>(seconds), 1);
      EXPECT_LT(seconds, 86400u);
      checked = true;
    }
    // Fails if no attempt got as far as the comparisons, so the loop cannot pass without checking
    // anything.
    EXPECT_TRUE(checked);
  }
  if (hadTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library must reread TZ, or later tests would keep the last zone of the loop.
  tzset();
}

#else
TEST(Clock, DateAndTimeOfDayAreTheLocalCalendar) {
  GTEST_SKIP() << "TZ: Windows takes the local time zone from the system, not from the environment";
}
#endif

TEST(Clock, DelayAndWaitLastTheirTime) {
  uint64_t waits = Counters().waits;
  auto start = std::chrono::steady_clock::now();
  uint32_t ticks = GetTicksMs();
  Delay(120);
  Wait(30);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  EXPECT_GE(elapsed, 150);
  EXPECT_LT(elapsed, 1500);
  // Unsigned subtraction stays right if the 32-bit count wraps: 0x90 - 0xFFFFFFF0 is 160.
  uint32_t passed = GetTicksMs() - ticks;
  EXPECT_GE(passed, 149u);
  EXPECT_LT(passed, 1500u);
  // The counter runs on across tests, so the change is compared: one for Delay, one for Wait.
  EXPECT_EQ(Counters().waits, waits + 2);
}

TEST(Clock, RandomBelowStaysInRangeAndSpreads) {
  EXPECT_EQ(RandomBelow(0), 0u);
  EXPECT_EQ(RandomBelow(1), 0u);
  std::set<uint32_t> seen;
  for (int i = 0; i < 5000; ++i) {
    uint32_t r = RandomBelow(500);
    ASSERT_LT(r, 500u);
    seen.insert(r);
  }
  // With 5000 draws a given value is missed with a chance of about e^-10, so a uniform source
  // leaves 450 far behind.
  EXPECT_GT(seen.size(), 450u);  // the 500..999 ms retry pause is spread
  uint32_t big = 0;
  for (int i = 0; i < 100; ++i) big = std::max(big, RandomBelow(0xFFFFFFFFu));
  // A source of just 31 random bits could not pass 0x7FFFFFFF.
  EXPECT_GT(big, 0x80000000u);
}

}  // namespace
