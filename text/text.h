// The text and value conventions shared by every exchange file and every host
// record: counted strings, numbers written as text, upper-casing by code page
// 437, trimming and padding, day numbers and times of day, yes/no lines, and
// the DOS text-file line rules of the exchange files.
//
// Texts are byte strings in code page 437 (std::string holds any byte). Every
// function here is pure: no file, no console, no clock. The one value that
// depends on the run, the date at start-up that ParseDate needs, is passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace text {

// ---------------------------------------------------------------------------
// Counted strings: one length byte, then up to `capacity` bytes. The field
// occupies capacity + 1 bytes; bytes after the stored length mean nothing.

// The text of the counted string at `offset`. A length byte larger than the
// capacity (a damaged record) is read as the capacity, so the read never
// leaves the field. REQUIRES: offset + capacity + 1 <= record.size().
std::string GetCountedString(std::span<const uint8_t> record, size_t offset, size_t capacity);

// Stores `value` at `offset`; a longer text keeps its first `capacity`
// characters. The bytes after the stored length keep what they held.
// REQUIRES: offset + capacity + 1 <= record.size(), capacity <= 255.
void PutCountedString(std::span<uint8_t> record, size_t offset, size_t capacity,
                      std::string_view value);

// ---------------------------------------------------------------------------
// Numbers as text.

enum class NumberWidth { k16 = 16, k32 = 32 };

// TextToNumber: trailing spaces (0x20) are removed, leading spaces skipped,
// then an optional "+" or "-", then decimal digits or "$" and hexadecimal
// digits in either case. A decimal magnitude must stay below 2^31, a
// hexadecimal one within 32 bits. Empty text, any other character or an
// overflow: nullopt (the caller then leaves its field unchanged).
// On success the result is the low `width` bits of the value: "-1" gives
// 0xFFFF for width 16 and 0xFFFFFFFF for width 32; no range check.
std::optional<uint32_t> TextToNumber(std::string_view text, NumberWidth width);
// The same value as a signed 32-bit number, for 32-bit fields.
std::optional<int32_t> TextToLong(std::string_view text);
// The same rules except that trailing spaces are not removed: a trailing
// space is a failure. Used for the node number from the environment.
std::optional<int32_t> TextToNumberKeepTrailing(std::string_view text);

// Decimal digits without padding or plus sign; 8- and 16-bit values are
// unsigned, 32-bit values signed.
std::string NumberToText(uint8_t value);
std::string NumberToText(uint16_t value);
std::string NumberToText(int32_t value);

// ---------------------------------------------------------------------------
// Upper-casing: ASCII a..z and the code page 437 letters 0x81..0xA7 by the
// host's table; every other byte is unchanged.
unsigned char UpcaseChar(unsigned char c);
std::string UpcaseText(std::string_view value);

// ---------------------------------------------------------------------------
// Trimming and padding. A blank is any byte of value 0x20 or below.
std::string TrimBlanks(std::string_view value);    // blanks, both ends
std::string TrimTrailing(std::string_view value);  // blanks, end only
std::string TrimSpaces(std::string_view value);    // spaces (0x20) only, both ends
// Adds `fill` after (PadRight) or before (PadLeft) until the text has
// `length` characters; a text already that long is unchanged.
std::string PadRight(std::string_view value, size_t length, char fill = ' ');
std::string PadLeft(std::string_view value, size_t length, char fill = ' ');

// ---------------------------------------------------------------------------
// Days and times.

using DateStamp = uint16_t;  // 0 = 1 January 1900
using TimeStamp = int32_t;   // seconds since midnight
inline constexpr DateStamp kNoDate = 0xFFFF;
inline constexpr DateStamp kLastDate = 65378;  // 31 December 2078
inline constexpr TimeStamp kNoTime = -1;

struct CalendarDate {
  int year = 1900;  // full year
  int month = 1;    // 1..12
  int day = 1;      // 1..31
};

// The validity rule: day >= 1, month 1..12, year 1900..2078 (a year below 100
// means 1900 plus it), day within the month. February has 29 days in years
// divisible by 4, except those divisible by 100 and not by 400, and except
// those divisible by 4000.
bool IsValidDate(int day, int month, int year);

// The host's day-number formula for a valid date (year 1900..2078 or below
// 100); kNoDate for an invalid one.
DateStamp ToDateStamp(int day, int month, int year);

// The calendar date of a day number (any value but kNoDate; numbers past
// 31 December 2078 continue the calendar).
CalendarDate FromDateStamp(DateStamp stamp);

// ParseDate, picture "mm/dd/yy". A text not exactly 8 characters long gives
// the first day of `today`'s month. Otherwise month, day and year come from
// positions 1-2, 4-5 and 7-8 (positions 3 and 6 are not examined); spaces in
// a pair are dropped, and an empty pair or one that is not a number (the
// TextToNumber rules) makes the date invalid. The year is 1900 plus the pair.
// A valid date gives its DateStamp, an invalid one kNoDate.
DateStamp ParseDate(std::string_view value, const CalendarDate& today);

// "mm/dd/yy"; kNoDate gives "  /  /  ".
std::string FormatDate(DateStamp stamp);

// "Hh:mm:ss" on the 24-hour clock, the tens of an hour below 10 a space;
// kNoTime (and any other negative value) gives "  :  :  ".
std::string FormatTime(TimeStamp seconds);

// ---------------------------------------------------------------------------
// Yes/no lines: yes only when the line is exactly "YES".
bool IsYes(std::string_view line);
std::string_view YesNo(bool value);  // "YES" or "NO"

// ---------------------------------------------------------------------------
// Exchange files are DOS text files.
//
// Reading: a line runs up to the first CR (13) or Ctrl-Z (26) and keeps at
// most 255 characters (the rest of a longer line is skipped); an LF right
// after the CR is skipped, an LF elsewhere is an ordinary character. Ctrl-Z
// or the physical end ends the file; reading past the end gives empty lines.

inline constexpr size_t kMaxLineLength = 255;
inline constexpr int kCr = 13;
inline constexpr int kLf = 10;
inline constexpr int kCtrlZ = 26;

// The line rules over any byte source with `int Peek()` (the next byte
// 0..255 without taking it, -1 at the physical end) and `void Take()`. The
// frame reads files through the same rules (frame/exchange_file.h).
template <class Source>
std::string ReadLineFrom(Source& source) {
  std::string line;
  int c;
  while ((c = source.Peek()) >= 0 && c != kCr && c != kCtrlZ) {
    if (line.size() < kMaxLineLength) line += static_cast<char>(c);
    source.Take();
  }
  if (c == kCr) {
    source.Take();
    if (source.Peek() == kLf) source.Take();
  }
  return line;
}

// True when the source has no further line: at its end or at a Ctrl-Z.
template <class Source>
bool SourceEnded(Source& source) {
  const int c = source.Peek();
  return c < 0 || c == kCtrlZ;
}

// Lines of a file held in memory.
struct LineReader {
  std::string_view data;  // the whole file as read
  size_t position = 0;
  bool ended = false;  // Ctrl-Z met or every byte taken

  int Peek() const {
    return position < data.size() ? static_cast<unsigned char>(data[position]) : -1;
  }
  void Take() { ++position; }
};

LineReader StartLines(std::string_view data);
// The next line (empty once the file has ended).
std::string ReadLine(LineReader& reader);
// True when no further line is left.
bool AtEnd(const LineReader& reader);

// Writing: each line followed by CR LF.
void AppendLine(std::string& out, std::string_view line);

}  // namespace text
