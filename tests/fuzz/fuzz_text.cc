// Fuzz harness: exchange-file lines and the text conventions (text/text.h).
//
// Input: two bytes for the run's date (month, year), one byte of padding
// length, then the exchange file's contents. The file is split into lines
// three ways: by text::ReadLine over the bytes in memory, by the frame's
// block reader over the file on disk (frame/exchange_file.h, 512-byte blocks,
// so lines cross block ends), and by a plain reading of the DOS text-file
// rules written here. The three must agree. Each line then goes through the
// number, case, trim, pad, date and counted-string conventions, with checks
// of what those promise (ranges, lengths, round trips).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/exchange_file.h"
#include "tests/fuzz/fuzz_util.h"
#include "text/text.h"

namespace {

// The DOS text-file rules, read independently of text::ReadLineFrom.
std::vector<std::string> ReferenceLines(std::string_view d) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < d.size() && d[pos] != '\x1A') {
    std::string line;
    while (pos < d.size() && d[pos] != '\r' && d[pos] != '\x1A') {
      if (line.size() < 255) line += d[pos];
      ++pos;
    }
    if (pos < d.size() && d[pos] == '\r') {
      ++pos;
      if (pos < d.size() && d[pos] == '\n') ++pos;
    }
    lines.push_back(line);
  }
  return lines;
}

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

void CheckNumbers(const std::string& line) {
  const std::optional<uint32_t> n32 = text::TextToNumber(line, text::NumberWidth::k32);
  const std::optional<uint32_t> n16 = text::TextToNumber(line, text::NumberWidth::k16);
  const std::optional<int32_t> l = text::TextToLong(line);
  FUZZ_CHECK(n32.has_value() == n16.has_value(), 0);
  FUZZ_CHECK(n32.has_value() == l.has_value(), 0);
  if (n32) {
    FUZZ_CHECK(*n16 == (*n32 & 0xFFFFu), *n16);
    FUZZ_CHECK(static_cast<uint32_t>(*l) == *n32, *l);
    // Decimal text of the value reads back as the value (the most negative
    // number has a magnitude of 2^31, which decimal text may not reach).
    if (*l != INT32_MIN) {
      const std::optional<int32_t> back = text::TextToLong(text::NumberToText(*l));
      FUZZ_CHECK(back && *back == *l, *l);
    }
    const uint16_t w = static_cast<uint16_t>(*n16);
    const std::optional<uint32_t> w2 =
        text::TextToNumber(text::NumberToText(w), text::NumberWidth::k16);
    FUZZ_CHECK(w2 && *w2 == w, w);
    const uint8_t b = static_cast<uint8_t>(w);
    const std::optional<uint32_t> b2 =
        text::TextToNumber(text::NumberToText(b), text::NumberWidth::k16);
    FUZZ_CHECK(b2 && *b2 == b, b);
    FUZZ_CHECK(text::FormatTime(*l).size() >= 8, *l);
  }
  // Trailing spaces kept: same as TextToLong when there are none, a failure
  // when there are.
  const std::optional<int32_t> keep = text::TextToNumberKeepTrailing(line);
  if (!line.empty() && line.back() == ' ')
    FUZZ_CHECK(!keep, 0);
  else
    FUZZ_CHECK(keep == l, 0);
}

void CheckCaseAndBlanks(const std::string& line, size_t padTo) {
  const std::string up = text::UpcaseText(line);
  FUZZ_CHECK(up.size() == line.size(), up.size());
  FUZZ_CHECK(text::UpcaseText(up) == up, 0);
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(static_cast<unsigned char>(up[i]) == text::UpcaseChar(c), i);
    if (c >= 'a' && c <= 'z') FUZZ_CHECK(up[i] == static_cast<char>(c - 32), c);
    if (c < 0x80 && !(c >= 'a' && c <= 'z')) FUZZ_CHECK(up[i] == line[i], c);
  }

  const std::string both = text::TrimBlanks(line);
  const std::string tail = text::TrimTrailing(line);
  const std::string spaces = text::TrimSpaces(line);
  FUZZ_CHECK(both.empty() || (!IsBlank(both.front()) && !IsBlank(both.back())), 0);
  FUZZ_CHECK(tail.empty() || !IsBlank(tail.back()), 0);
  FUZZ_CHECK(line.compare(0, tail.size(), tail) == 0, 0);
  FUZZ_CHECK(line.find(both) != std::string::npos, 0);
  FUZZ_CHECK(spaces.empty() || (spaces.front() != ' ' && spaces.back() != ' '), 0);
  FUZZ_CHECK(line.find(spaces) != std::string::npos, 0);

  const std::string right = text::PadRight(line, padTo);
  const std::string left = text::PadLeft(line, padTo, '0');
  const size_t want = std::max(line.size(), padTo);
  FUZZ_CHECK(right.size() == want && right.compare(0, line.size(), line) == 0, right.size());
  FUZZ_CHECK(left.size() == want && left.compare(want - line.size(), line.size(), line) == 0,
             left.size());

  FUZZ_CHECK(text::IsYes(line) == (line == "YES"), 0);
}

void CheckDates(const std::string& line, const text::CalendarDate& today) {
  const text::DateStamp stamp = text::ParseDate(line, today);
  if (line.size() != 8) {
    FUZZ_CHECK(stamp == text::ToDateStamp(1, today.month, today.year), stamp);
    return;
  }
  if (stamp == text::kNoDate) {
    FUZZ_CHECK(text::FormatDate(stamp) == "  /  /  ", 0);
    return;
  }
  FUZZ_CHECK(stamp <= text::kLastDate, stamp);
  const text::CalendarDate d = text::FromDateStamp(stamp);
  FUZZ_CHECK(text::IsValidDate(d.day, d.month, d.year), stamp);
  FUZZ_CHECK(d.year >= 1900 && d.year <= 1999, d.year);  // a parsed year is 1900 + yy
  FUZZ_CHECK(text::ToDateStamp(d.day, d.month, d.year) == stamp, stamp);
  const std::string shown = text::FormatDate(stamp);
  FUZZ_CHECK(shown.size() == 8, shown.size());
  FUZZ_CHECK(text::ParseDate(shown, today) == stamp, stamp);
}

void CheckCountedString(const std::string& line) {
  std::array<uint8_t, 300> record;
  record.fill(0xA5);
  const size_t capacity = line.size() % 256;
  const size_t offset = 300 - capacity - 1;
  text::PutCountedString(record, offset, capacity, line);
  const size_t stored = std::min(line.size(), capacity);
  FUZZ_CHECK(record[offset] == stored, record[offset]);
  for (size_t i = 0; i < offset; ++i) FUZZ_CHECK(record[i] == 0xA5, i);
  FUZZ_CHECK(text::GetCountedString(record, offset, capacity) == line.substr(0, stored), stored);
  // A length byte beyond the capacity reads as the capacity.
  record[offset] = 0xFF;
  FUZZ_CHECK(text::GetCountedString(record, offset, capacity).size() == capacity, capacity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ScratchDir();
  fuzz::InputReader in(data, size);
  text::CalendarDate today;
  today.month = 1 + in.U8() % 12;
  today.year = 1900 + in.U8() % 179;
  today.day = 1;
  const size_t padTo = in.U8();
  const std::span<const uint8_t> body = in.Rest();
  const std::string_view contents(reinterpret_cast<const char*>(body.data()), body.size());

  const std::vector<std::string> want = ReferenceLines(contents);
  fuzz::WriteScratchFile("TANDRIX.TXT", body);
  frame::ExchangeFile file;
  bool opened = false;
  std::vector<std::string> fromFile;
  const size_t reads = want.size() + 2;
  const bool returned = fuzz::SurvivingRunEnd([&] {
    opened = frame::OpenExchangeFile(fuzz::ScratchDir() + "TANDRIX.TXT", file);
    if (!opened) return;
    for (size_t i = 0; i < reads; ++i) fromFile.push_back(frame::ReadExchangeLine(file));
  });
  FUZZ_CHECK(returned && opened, 0);
  frame::CloseExchangeFile(file);

  text::LineReader reader = text::StartLines(contents);
  for (size_t i = 0; i < reads; ++i) {
    const std::string line = text::ReadLine(reader);
    const std::string& expected = i < want.size() ? want[i] : std::string();
    if (line != expected) fuzz::Fault("ReadLine differs from the line rules", i);
    if (fromFile[i] != expected) fuzz::Fault("ReadExchangeLine differs from the line rules", i);
  }
  FUZZ_CHECK(text::AtEnd(reader), 0);

  for (const std::string& line : want) {
    CheckNumbers(line);
    CheckCaseAndBlanks(line, padTo);
    CheckDates(line, today);
    CheckCountedString(line);
  }
  return 0;
}
