// Day numbers, the validity rule, ParseDate, FormatDate and FormatTime,
// checked against the std::chrono calendar where one applies.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "text/text.h"

namespace {

using namespace std::chrono;

// Checks the date and time functions of text/text.h against two sources: std::chrono over the
// whole range of day numbers, and tables of worked cases for what a calendar cannot decide, such
// as blank or malformed text. Day numbers count from 1 January 1900, which is day 0, so
// subtracting this constant from a chrono day gives the expected number. ToDateStamp, tested
// first, supplies many of the expected values in the parsing tables further down.
constexpr sys_days kDayZero = year{1900} / January / 1;

TEST(DateStampTest, EveryDayFrom1900To2078MatchesTheChronoDayCount) {
  const sys_days last = year{2078} / December / 31;
  int checked = 0;
  // A failed ASSERT leaves the test at the first wrong day; an EXPECT here could report tens of
  // thousands of lines for one wrong leap rule.
  for (sys_days d = kDayZero; d <= last; d += days{1}) {
    const year_month_day ymd{d};
    const int y = static_cast<int>(ymd.year());
    // chrono's month and day convert explicitly to unsigned only, hence the two casts; year
    // converts straight to int.
    const int m = static_cast<int>(static_cast<unsigned>(ymd.month()));
    const int day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    const long expected = (d - kDayZero).count();
    ASSERT_EQ(text::ToDateStamp(day, m, y), expected) << y << "-" << m << "-" << day;
    // And back: the calendar date of the day number.
    const text::CalendarDate back = text::FromDateStamp(static_cast<text::DateStamp>(expected));
    ASSERT_EQ(back.year, y);
    ASSERT_EQ(back.month, m);
    ASSERT_EQ(back.day, day);
    ++checked;
  }
  // 179 years of 365 days are 65335, and the 44 leap years 1904 to 2076 add one day each. The last
  // day number is therefore 65378.
  EXPECT_EQ(checked, 65379);
  EXPECT_EQ(text::ToDateStamp(31, 12, 2078), text::kLastDate);
}

// Days count from 0, so 28 February 1900 is 31 + 28 - 1 = 58. 1 March follows at 59, which leaves
// no number for a 29 February in 1900.
TEST(DateStampTest, AnchorsOfTheFormula) {
  EXPECT_EQ(text::ToDateStamp(1, 1, 1900), 0);
  EXPECT_EQ(text::ToDateStamp(28, 2, 1900), 58);
  EXPECT_EQ(text::ToDateStamp(1, 3, 1900), 59);
  EXPECT_EQ(text::ToDateStamp(1, 1, 1901), 365);
  EXPECT_EQ(text::ToDateStamp(1, 1, 1), 365);  // a year below 100 means 1900 plus it
  EXPECT_EQ(text::ToDateStamp(29, 2, 1900), text::kNoDate);
}

// Every day number, month and year combination of the range against
// chrono's ok(). The host's extra exception for years divisible by 4000
// cannot show within 1900..2078, where chrono's Gregorian rule is the same.
TEST(DateValidityTest, AgreesWithChronoOverTheWholeRange) {
  // Months 0 and 13 and days -1, 0 and 32 lie just outside what any date can have, so both ends of
  // each check are reached.
  for (int y = 1900; y <= 2078; ++y)
    for (int m = 0; m <= 13; ++m)
      for (int d = -1; d <= 32; ++d) {
        // The range checks must come before the chrono types: -1 cast to unsigned is far above
        // 255, and chrono leaves the value held by such a day unspecified. The && stops before it
        // is built.
        const bool chronoOk =
            m >= 1 && m <= 12 && d >= 1 &&
            year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}
                .ok();
        ASSERT_EQ(text::IsValidDate(d, m, y), chronoOk) << y << "-" << m << "-" << d;
      }
}

// Years 0 to 99 are taken as 1900 plus the year before the range is checked: 96 becomes 1996, a
// leap year, while 0 becomes 1900, which is not.
TEST(DateValidityTest, YearsOutsideTheRange) {
  struct Case {
    int day, month, year;
    bool valid;
  } cases[] = {
      {31, 12, 1899, false}, {1, 1, 2079, false}, {1, 1, 0, true}, {29, 2, 0, false},  // 1900
      {29, 2, 96, true},                                                               // 1996
      {31, 12, 99, true},                                                              // 1999
      {1, 1, 100, false},  // not shifted, below 1900
  };
  for (const Case& c : cases)
    EXPECT_EQ(text::IsValidDate(c.day, c.month, c.year), c.valid)
        << c.day << "." << c.month << "." << c.year;
}

// The text is month, day, year, whereas ToDateStamp takes day, month, year. Length decides first:
// text that is not exactly 8 characters long gives the first day of today's month, and 8
// characters that form no date give kNoDate.
TEST(ParseDateTest, Table) {
  const text::CalendarDate today{1996, 7, 19};
  const text::DateStamp firstOfMonth = text::ToDateStamp(1, 7, 1996);
  struct Case {
    std::string in;
    text::DateStamp out;
  } cases[] = {
      {"01/01/01", 365},
      {"12/31/00", 364},
      {"01/05/93", text::ToDateStamp(5, 1, 1993)},
      {"01-05-93", text::ToDateStamp(5, 1, 1993)},  // positions 3 and 6 not examined
      {"01x05y93", text::ToDateStamp(5, 1, 1993)},
      {"02/29/00", text::kNoDate},  // 1900 has no 29 February
      {"02/29/96", text::ToDateStamp(29, 2, 1996)},
      {"13/01/93", text::kNoDate},
      {"00/01/93", text::kNoDate},
      {"01/00/93", text::kNoDate},
      {"        ", text::kNoDate},
      {" 1/ 5/93", text::ToDateStamp(5, 1, 1993)},  // spaces in a pair dropped
      {"1 /5 /93", text::ToDateStamp(5, 1, 1993)},
      {"01/  /93", text::kNoDate},  // empty pair
      {"ab/01/93", text::kNoDate},
      {"01/01/9x", text::kNoDate},
      {"", firstOfMonth},
      {"1/5/93", firstOfMonth},
      {"01/05/1993", firstOfMonth},
      {"01/05/93 ", firstOfMonth},
  };
  for (const Case& c : cases) EXPECT_EQ(text::ParseDate(c.in, today), c.out) << '"' << c.in << '"';
}

// The day of the run date is dropped, so 31 March gives 1 March. In January 1900 the result is 0,
// a real day number and not the mark for no date.
TEST(ParseDateTest, FirstOfMonthFollowsTheRunDate) {
  EXPECT_EQ(text::ParseDate("", {2000, 3, 31}), text::ToDateStamp(1, 3, 2000));
  EXPECT_EQ(text::ParseDate("x", {1900, 1, 15}), 0);
}

// Only two digits of the year are printed, so days 0 and 36524 give the same text, "01/01/00".
TEST(FormatDateTest, Table) {
  struct Case {
    text::DateStamp in;
    std::string out;
  } cases[] = {
      {text::kNoDate, "  /  /  "}, {0, "01/01/00"},     {365, "01/01/01"},
      {364, "12/31/00"},           {59, "03/01/00"},    {text::kLastDate, "12/31/78"},
      {36523, "12/31/99"},         {36524, "01/01/00"},  // 2000
  };
  for (const Case& c : cases) EXPECT_EQ(text::FormatDate(c.in), c.out) << c.in;
}

TEST(FormatDateTest, RoundTripsThroughParseDate) {
  const text::CalendarDate today{1996, 7, 19};
  // 100 years of 365 days and 24 leap days make 36524 days, numbered 0 to 36523. The next day
  // would read back as day 0.
  for (int stamp = 0; stamp <= 36523; ++stamp) {  // two-digit years cover 1900..1999
    const std::string s = text::FormatDate(static_cast<text::DateStamp>(stamp));
    ASSERT_EQ(text::ParseDate(s, today), stamp) << s;
  }
}

// A time counts seconds since midnight: 907 is 15 * 60 + 7. The hour is padded with a space,
// minutes and seconds with zeros.
TEST(FormatTimeTest, Table) {
  struct Case {
    text::TimeStamp in;
    std::string out;
  } cases[] = {
      {text::kNoTime, "  :  :  "},           {907, " 0:15:07"},       {0, " 0:00:00"},
      {9 * 3600 + 59 * 60 + 59, " 9:59:59"}, {10 * 3600, "10:00:00"}, {24 * 3600 - 1, "23:59:59"},
      {12 * 3600 + 5, "12:00:05"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::FormatTime(c.in), c.out) << c.in;
}

}  // namespace
