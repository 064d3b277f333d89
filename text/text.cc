// The text and value conventions of the exchange files and host records.
#include "text/text.h"

#include <array>
#include <cassert>

namespace text {

// ---------------------------------------------------------------------------
// Counted strings

std::string GetCountedString(std::span<const uint8_t> record, size_t offset, size_t capacity) {
  // A field takes one length byte plus `capacity` characters, hence the extra 1.
  assert(offset + capacity + 1 <= record.size());
  size_t length = record[offset];
  // A stored length above the capacity would pull in bytes of the next field, so it is cut: with
  // capacity 10, a length byte of 200 yields 10 characters.
  if (length > capacity) length = capacity;
  return std::string(reinterpret_cast<const char*>(record.data() + offset + 1), length);
}

void PutCountedString(std::span<uint8_t> record, size_t offset, size_t capacity,
                      std::string_view value) {
  assert(offset + capacity + 1 <= record.size());
  // The length has to fit in the single byte in front of the text.
  assert(capacity <= 255);
  // A value that is too long is cut without notice. Bytes behind a shorter one keep their old
  // content: "AB" written over "JOHN" leaves "HN" in the record after a length of 2.
  size_t length = value.size() < capacity ? value.size() : capacity;
  record[offset] = static_cast<uint8_t>(length);
  for (size_t i = 0; i < length; ++i) record[offset + 1 + i] = static_cast<uint8_t>(value[i]);
}

// ---------------------------------------------------------------------------
// Numbers

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number rules after trailing spaces have been dealt with: leading
// spaces, sign, decimal or "$" hexadecimal. The value wraps to 32 bits.
std::optional<uint32_t> ParseNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // 64 bits leave room for one more digit beyond the 32-bit limit, so each check below sees the
  // true value before anything wraps.
  uint64_t magnitude = 0;
  if (i < s.size() && s[i] == '$') {
    ++i;
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      int d = HexDigit(s[i]);
      if (d < 0) return std::nullopt;
      magnitude = magnitude * 16 + static_cast<uint64_t>(d);
      // Hexadecimal may use all 32 bits, so "$FFFFFFFF" is accepted and TextToLong returns it as
      // -1.
      if (magnitude > 0xFFFFFFFFull) return std::nullopt;
    }
  } else {
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      magnitude = magnitude * 10 + static_cast<uint64_t>(s[i] - '0');
      // The decimal limit applies before the sign, so "-2147483647" is the lowest decimal taken;
      // "-$80000000" reaches one lower.
      if (magnitude >= 0x80000000ull) return std::nullopt;
    }
  }
  uint32_t value = static_cast<uint32_t>(magnitude);
  // Negating in unsigned arithmetic wraps where a signed negation could overflow: "-1" becomes
  // 0xFFFFFFFF.
  return negative ? static_cast<uint32_t>(0u - value) : value;
}

std::string_view DropTrailingSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<uint32_t> TextToNumber(std::string_view text, NumberWidth width) {
  std::optional<uint32_t> value = ParseNumber(DropTrailingSpaces(text));
  // A 16-bit result is masked, not range-checked: "65537" gives 1 and "-1" gives 65535.
  if (value && width == NumberWidth::k16) *value &= 0xFFFFu;
  return value;
}

std::optional<int32_t> TextToLong(std::string_view text) {
  std::optional<uint32_t> value = ParseNumber(DropTrailingSpaces(text));
  if (!value) return std::nullopt;
  return static_cast<int32_t>(*value);
}

std::optional<int32_t> TextToNumberKeepTrailing(std::string_view text) {
  // Without the trimming, a trailing space reaches the digit loop and fails there: "12 " is no
  // number here, while TextToLong reads it as 12.
  std::optional<uint32_t> value = ParseNumber(text);
  if (!value) return std::nullopt;
  return static_cast<int32_t>(*value);
}

std::string NumberToText(uint8_t value) {
  return std::to_string(static_cast<unsigned>(value));
}
std::string NumberToText(uint16_t value) {
  return std::to_string(static_cast<unsigned>(value));
}
std::string NumberToText(int32_t value) {
  return std::to_string(value);
}

// ---------------------------------------------------------------------------
// Upper-casing

namespace {

// Upper-case forms of the code page 437 bytes 0x81..0xA7 (0x9B..0x9F stay).
constexpr std::array<uint8_t, 0xA7 - 0x81 + 1> kCp437Upper = {
    0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45,  // 81..8A
    0x49, 0x49, 0x49, 0x8E, 0x8F, 0x90, 0x92, 0x92, 0x4F, 0x99,  // 8B..94
    0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E,  // 95..9E
    0x9F, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0x41, 0x4F,        // 9F..A7
};

}  // namespace

// Bytes outside a..z and the table's range come back unchanged. The mapping loses accents where
// the table holds a plain letter (0x83 becomes 0x41, "A"), so it cannot be reversed.
unsigned char UpcaseChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
  if (c >= 0x81 && c <= 0xA7) return kCp437Upper[c - 0x81];
  return c;
}

std::string UpcaseText(std::string_view value) {
  std::string out(value);
  // Where char is signed, bytes from 0x80 up are negative; the cast brings them back to 128..255
  // for the table lookup.
  for (char& c : out) c = static_cast<char>(UpcaseChar(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------------------
// Trimming and padding

namespace {

// Control characters count as blanks too. Without the cast, accented code page 437 letters would
// compare below 0x20 where char is signed and be trimmed away.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

}  // namespace

std::string TrimBlanks(std::string_view value) {
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  return std::string(value);
}

std::string TrimTrailing(std::string_view value) {
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  return std::string(value);
}

// Unlike TrimBlanks, this keeps tabs and other control characters at the ends.
std::string TrimSpaces(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return std::string(value);
}

// Pads only; a value already longer than `length` is returned whole, never cut.
std::string PadRight(std::string_view value, size_t length, char fill) {
  std::string out(value);
  if (out.size() < length) out.append(length - out.size(), fill);
  return out;
}

std::string PadLeft(std::string_view value, size_t length, char fill) {
  if (value.size() >= length) return std::string(value);
  return std::string(length - value.size(), fill) + std::string(value);
}

// ---------------------------------------------------------------------------
// Days and times

namespace {

bool IsLeapYear(int year) {
  // The order of the tests matters: 4000 also divides by 400 and would otherwise be taken for a
  // leap year.
  if (year % 4000 == 0) return false;
  if (year % 400 == 0) return true;
  if (year % 100 == 0) return false;
  return year % 4 == 0;
}

int DaysInMonth(int month, int year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1..12, as it indexes the table; IsValidDate tests it before calling.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

std::string TwoDigits(int value) {
  return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// A pair of ParseDate: spaces dropped, then the number rules.
std::optional<int32_t> PairValue(std::string_view pair) {
  std::string digits;
  for (char c : pair)
    if (c != ' ') digits += c;
  // A blank pair has no value, which is how ParseDate turns "  /  /  " back into kNoDate.
  if (digits.empty()) return std::nullopt;
  return TextToLong(digits);
}

}  // namespace

bool IsValidDate(int day, int month, int year) {
  if (year >= 0 && year < 100) year += 1900;
  if (year < 1900 || year > 2078) return false;
  if (month < 1 || month > 12) return false;
  return day >= 1 && day <= DaysInMonth(month, year);
}

DateStamp ToDateStamp(int day, int month, int year) {
  if (!IsValidDate(day, month, year)) return kNoDate;
  if (year < 100) year += 1900;
  // Stamps count days from 1 January 1900 as 0, so 1 February 1900 is 31. These two months are
  // handled apart because the formula below would put them in 1899.
  if (year == 1900 && month <= 2) return static_cast<DateStamp>(month == 1 ? day - 1 : day + 30);
  int c = month < 3 ? 1 : 0;
  // January and February count as months 13 and 14 of the year before (1836 is 12 * 153), which
  // puts a leap day at the end of the counted year. 1 March 1900 gives 1 + 0 + 0 + 58 = 59; 1
  // January 1901 gives 1 + 0 + 306 + 58 = 365.
  int value = day + ((year - c - 1900) * 1461) / 4 + (c * 1836 + month * 153 - 457) / 5 + 58;
  return static_cast<DateStamp>(value);
}

CalendarDate FromDateStamp(DateStamp stamp) {
  CalendarDate date;
  long remaining = stamp;
  // 1900 is no leap year; from 1901 on every fourth year is one for as far
  // as a stamp reaches (2079, before 2100), so whole runs of four years
  // (1461 days) are passed at once and at most three single years remain.
  constexpr long kFourYears = 3 * 365 + 366;
  // Stamp 1826 leaves 1461 after 1900, which is one run, so the result is 1 January 1905.
  if (remaining >= 365) {
    remaining -= 365;
    ++date.year;
    const long runs = remaining / kFourYears;
    remaining -= runs * kFourYears;
    date.year += static_cast<int>(4 * runs);
  }
  while (true) {
    long yearDays = IsLeapYear(date.year) ? 366 : 365;
    if (remaining < yearDays) break;
    remaining -= yearDays;
    ++date.year;
  }
  // `remaining` is now the day of the year from 0: 59 in a leap year passes January and leaves 28,
  // which is 29 February.
  while (remaining >= DaysInMonth(date.month, date.year)) {
    remaining -= DaysInMonth(date.month, date.year);
    ++date.month;
  }
  date.day = static_cast<int>(remaining) + 1;
  return date;
}

DateStamp ParseDate(std::string_view value, const CalendarDate& today) {
  // Text of the wrong length becomes the first of the current month, whereas eight characters with
  // an unreadable pair become kNoDate. The separators at positions 2 and 5 are not looked at.
  if (value.size() != 8) return ToDateStamp(1, today.month, today.year);
  std::optional<int32_t> month = PairValue(value.substr(0, 2));
  std::optional<int32_t> day = PairValue(value.substr(3, 2));
  std::optional<int32_t> year = PairValue(value.substr(6, 2));
  if (!month || !day || !year) return kNoDate;
  // A pair holds at most two characters, so every value lies in -9..99.
  int fullYear = 1900 + *year;
  // The year pair counts from 1900, so "05" means 1905. ToDateStamp rejects what is out of range,
  // such as month 13 or a negative year pair.
  return ToDateStamp(*day, *month, fullYear);
}

std::string FormatDate(DateStamp stamp) {
  // The blank form has to be chosen first, as FromDateStamp would turn any stamp into a calendar
  // date.
  if (stamp == kNoDate) return "  /  /  ";
  CalendarDate date = FromDateStamp(stamp);
  return TwoDigits(date.month) + "/" + TwoDigits(date.day) + "/" + TwoDigits(date.year % 100);
}

std::string FormatTime(TimeStamp seconds) {
  if (seconds < 0) return "  :  :  ";
  int32_t hours = seconds / 3600;
  int32_t minutes = seconds / 60 % 60;
  // Hours are padded with a space, not a zero, and are not wrapped at 24: 3661 gives " 1:01:01"
  // and 90000 gives "25:00:00".
  std::string hourText = hours < 10 ? " " + std::to_string(hours) : std::to_string(hours);
  return hourText + ":" + TwoDigits(minutes) + ":" + TwoDigits(seconds % 60);
}

// ---------------------------------------------------------------------------
// Yes/no lines

bool IsYes(std::string_view line) {
  return line == "YES";
}
std::string_view YesNo(bool value) {
  return value ? "YES" : "NO";
}

// ---------------------------------------------------------------------------
// Exchange-file lines

LineReader StartLines(std::string_view data) {
  LineReader reader;
  reader.data = data;
  // The end is worked out ahead of the first read, so a caller can loop on AtEnd without reading a
  // line that is not there.
  reader.ended = SourceEnded(reader);
  return reader;
}

std::string ReadLine(LineReader& reader) {
  // Reading past the end gives the same empty string as a blank line; only AtEnd tells them apart.
  if (reader.ended) return std::string();
  std::string line = ReadLineFrom(reader);
  reader.ended = SourceEnded(reader);
  return line;
}

bool AtEnd(const LineReader& reader) {
  return reader.ended;
}

void AppendLine(std::string& out, std::string_view line) {
  out.append(line);
  out += static_cast<char>(kCr);
  out += static_cast<char>(kLf);
}

}  // namespace text
