// TextToNumber and NumberToText.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "text/text.h"

namespace {

using text::NumberWidth;

// Checks the conversion of text to numbers and back, at 16 and 32 bits. Each row of the table
// pairs one input with the result expected at either width, where an empty optional means that the
// text is refused. The later tests cover the signed reading, the form that does not accept
// trailing spaces, and the printing of numbers, and finally send values through both directions.
struct NumberCase {
  std::string in;
  std::optional<uint32_t> out16;
  std::optional<uint32_t> out32;
};

TEST(TextToNumberTest, Table) {
  const std::nullopt_t fail = std::nullopt;
  const NumberCase cases[] = {
      {"42", 42, 42},
      {"  42  ", 42, 42},
      {"4 2", fail, fail},
      {"", fail, fail},
      {"   ", fail, fail},
      {"x", fail, fail},
      {"$ff", 255, 255},
      {"$FF", 255, 255},
      {"$0A", 10, 10},
      {"$", fail, fail},
      {"$g", fail, fail},
      {"+7", 7, 7},
      {"-1", 0xFFFF, 0xFFFFFFFF},
      {"-$10", 0xFFF0, 0xFFFFFFF0},
      {"+", fail, fail},
      {"-", fail, fail},
      {"- 1", fail, fail},
      {"+-1", fail, fail},
      {"\t1", fail, fail},  // only spaces are skipped
      {"1\t", fail, fail},  // only spaces are removed at the end
      {"65536", 0, 65536},  // low 16 bits, no range check
      {"65537", 1, 65537},
      {"2147483647", 0xFFFF, 2147483647},
      {"2147483648", fail, fail},  // a decimal number stays below 2^31
      {"-2147483648", fail, fail},
      {"99999999999999999999", fail, fail},
      {"$FFFFFFFF", 0xFFFF, 0xFFFFFFFF},  // hexadecimal: within 32 bits
      {"$100000000", fail, fail},
      {"$000000001", 1, 1},
      {"007", 7, 7},
  };
  for (const NumberCase& c : cases) {
    // In the table both widths refuse the same texts; the 16-bit result is the low half of the
    // 32-bit one. "-$10" is -16, so 0xFFFFFFF0 becomes 0xFFF0.
    EXPECT_EQ(text::TextToNumber(c.in, NumberWidth::k16), c.out16) << '"' << c.in << '"';
    EXPECT_EQ(text::TextToNumber(c.in, NumberWidth::k32), c.out32) << '"' << c.in << '"';
  }
}

TEST(TextToNumberTest, SignedAndKeepTrailingForms) {
  EXPECT_EQ(text::TextToLong("-5"), -5);
  EXPECT_EQ(text::TextToLong("$FFFFFFFF"), -1);
  EXPECT_EQ(text::TextToLong(" 12 "), 12);
  // Leading spaces are still skipped in this form; only a trailing one makes it fail.
  EXPECT_EQ(text::TextToNumberKeepTrailing(" 3"), 3);
  EXPECT_EQ(text::TextToNumberKeepTrailing("3 "), std::nullopt);
  EXPECT_EQ(text::TextToNumberKeepTrailing("259"), 259);
  EXPECT_EQ(text::TextToNumberKeepTrailing("$0A"), 10);
}

TEST(NumberToTextTest, WidthsAndSigns) {
  EXPECT_EQ(text::NumberToText(static_cast<uint8_t>(0)), "0");
  EXPECT_EQ(text::NumberToText(static_cast<uint8_t>(255)), "255");
  // The argument's type selects the reading: as uint16_t the bits 0xFFFF print as 65535, not as
  // -1.
  EXPECT_EQ(text::NumberToText(static_cast<uint16_t>(0xFFFF)), "65535");
  EXPECT_EQ(text::NumberToText(static_cast<uint16_t>(7)), "7");
  EXPECT_EQ(text::NumberToText(int32_t{-1}), "-1");
  EXPECT_EQ(text::NumberToText(int32_t{2147483647}), "2147483647");
  EXPECT_EQ(text::NumberToText(int32_t{-2147483647 - 1}), "-2147483648");
  EXPECT_EQ(text::NumberToText(int32_t{9903}), "9903");
}

TEST(NumberToTextTest, RoundTripsThroughTextToNumber) {
  // The smallest int32_t is left out because TextToNumber refuses "-2147483648": its digits reach
  // 2^31 before the sign is applied.
  for (int32_t v : {0, 1, -1, 42, 65535, 65536, -65536, 2147483647, -2147483647})
    EXPECT_EQ(text::TextToLong(text::NumberToText(v)), v) << v;
}

}  // namespace
