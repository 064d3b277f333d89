// Upper-casing, trimming, padding, yes/no lines and counted strings.
#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "text/text.h"

namespace {

// The host's upper-case table, written out independently: for each byte the
// expected result. Everything not listed maps to itself.
std::array<uint8_t, 256> ExpectedUpcase() {
  std::array<uint8_t, 256> t{};
  // Every byte first maps to itself; the letters and the pairs below then overwrite their entries,
  // so this loop has to run first.
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 32);
  const struct {
    uint8_t in, out;
  } cp437[] = {
      {0x81, 0x9A}, {0x82, 0x90}, {0x83, 'A'},  {0x84, 0x8E}, {0x85, 'A'},  {0x86, 0x8F},
      {0x87, 0x80}, {0x88, 'E'},  {0x89, 'E'},  {0x8A, 'E'},  {0x8B, 'I'},  {0x8C, 'I'},
      {0x8D, 'I'},  {0x8E, 0x8E}, {0x8F, 0x8F}, {0x90, 0x90}, {0x91, 0x92}, {0x92, 0x92},
      {0x93, 'O'},  {0x94, 0x99}, {0x95, 'O'},  {0x96, 'U'},  {0x97, 'U'},  {0x98, 'Y'},
      {0x99, 0x99}, {0x9A, 0x9A}, {0xA0, 'A'},  {0xA1, 'I'},  {0xA2, 'O'},  {0xA3, 'U'},
      {0xA4, 0xA5}, {0xA5, 0xA5}, {0xA6, 'A'},  {0xA7, 'O'},
  };
  for (const auto& e : cp437) t[e.in] = e.out;
  return t;
}

TEST(UpcaseTest, AllBytesMatchTheTable) {
  const std::array<uint8_t, 256> expected = ExpectedUpcase();
  std::string all;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(text::UpcaseChar(static_cast<unsigned char>(i)), expected[i]) << "byte " << i;
    all += static_cast<char>(i);
  }
  const std::string up = text::UpcaseText(all);
  // An ASSERT, since the loop below indexes 256 characters and must not run on a shorter string.
  ASSERT_EQ(up.size(), 256u);
  // Where char is signed, 0x9A would compare as -102 without the cast.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<uint8_t>(up[i]), expected[i]) << i;
}

TEST(UpcaseTest, Examples) {
  EXPECT_EQ(text::UpcaseText("m\x81ller"), "M\x9ALLER");
  EXPECT_EQ(text::UpcaseText("\x83"), "A");
  EXPECT_EQ(text::UpcaseText("John Doe 42"), "JOHN DOE 42");
}

// TrimBlanks drops bytes 0x00 to 0x20 at both ends, TrimTrailing the same bytes at the end only,
// and TrimSpaces nothing but the space, at both ends. "!" (0x21) is the lowest byte that stays.
// The strings with a zero byte give their length, as a plain literal would end at that byte.
TEST(TrimTest, Table) {
  struct Case {
    std::string in, blanks, trailing, spaces;
  } cases[] = {
      {"", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {"  a b  ", "a b", "  a b", "a b"},
      {"\t a\r\n", "a", "\t a", "\t a\r\n"},
      {std::string("\0x\x1f", 3), "x", std::string("\0x", 2), std::string("\0x\x1f", 3)},
      {"\x21!\x21", "!!!", "!!!", "!!!"},
      {" \x7f ", "\x7f", " \x7f", "\x7f"},
      {"   ", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::TrimBlanks(c.in), c.blanks);
    EXPECT_EQ(text::TrimTrailing(c.in), c.trailing);
    EXPECT_EQ(text::TrimSpaces(c.in), c.spaces);
  }
}

// The width is a minimum: text that is already as long or longer comes back whole, never cut.
TEST(PadTest, Table) {
  EXPECT_EQ(text::PadRight("ab", 5), "ab   ");
  EXPECT_EQ(text::PadLeft("ab", 5), "   ab");
  EXPECT_EQ(text::PadLeft("7", 3, '0'), "007");
  EXPECT_EQ(text::PadRight("abcdef", 3), "abcdef");
  EXPECT_EQ(text::PadLeft("abc", 3), "abc");
  EXPECT_EQ(text::PadRight("", 0), "");
}

TEST(YesNoTest, OnlyExactYesCounts) {
  EXPECT_TRUE(text::IsYes("YES"));
  for (const char* no : {"yes", "Y", "YES ", " YES", "NO", "", "YESS", "Yes"})
    EXPECT_FALSE(text::IsYes(no)) << '"' << no << '"';
  EXPECT_EQ(text::YesNo(true), "YES");
  EXPECT_EQ(text::YesNo(false), "NO");
}

// A counted string is a length byte followed by its characters. At offset 2 with capacity 5 the
// length is in byte 2 and the characters are in bytes 3 to 7, so byte 8 is the first one outside
// the field.
TEST(CountedStringTest, ReadWriteAtAnOffset) {
  std::array<uint8_t, 16> rec;
  rec.fill(0xEE);
  text::PutCountedString(rec, 2, 5, "abc");
  EXPECT_EQ(rec[2], 3);
  EXPECT_EQ(rec[3], 'a');
  EXPECT_EQ(rec[5], 'c');
  EXPECT_EQ(rec[6], 0xEE);  // bytes after the stored length keep what they held
  EXPECT_EQ(rec[1], 0xEE);
  EXPECT_EQ(text::GetCountedString(rec, 2, 5), "abc");

  text::PutCountedString(rec, 2, 5, "abcdefgh");  // longer: first 5 characters kept
  EXPECT_EQ(rec[2], 5);
  EXPECT_EQ(text::GetCountedString(rec, 2, 5), "abcde");
  EXPECT_EQ(rec[8], 0xEE);  // nothing written past the field

  // A length of 0 is enough to make the field read as empty, whatever the longer text before it
  // left there.
  text::PutCountedString(rec, 2, 5, "");
  EXPECT_EQ(text::GetCountedString(rec, 2, 5), "");
}

TEST(CountedStringTest, DamagedLengthStaysInsideTheField) {
  std::array<uint8_t, 8> rec{};
  rec[0] = 200;  // length byte larger than the capacity
  // Bytes 1 to 7 hold '1' to '7', so the text shows how far the read went: with capacity 4 it ends
  // at "1234", and a '5' would mean a byte past the field.
  for (int i = 1; i < 8; ++i) rec[i] = static_cast<uint8_t>('0' + i);
  EXPECT_EQ(text::GetCountedString(rec, 0, 4), "1234");
}

}  // namespace
