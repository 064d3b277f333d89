// Key encodings: the byte forms of word, long and packed-name keys, and their
// order.
#include "isam/keycode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace isam {
namespace {

// Takes just the first `length` bytes of the array, so whatever lies behind the key's end plays no
// part in a comparison.
std::vector<uint8_t> Bytes(const Key& k) {
  return {k.bytes.begin(), k.bytes.begin() + k.length};
}

// Bytes compare unsigned from the front, and a key that is a prefix of another sorts before it.
bool KeyLess(const Key& a, const Key& b) {
  return std::lexicographical_compare(a.bytes.begin(), a.bytes.begin() + a.length, b.bytes.begin(),
                                      b.bytes.begin() + b.length);
}

TEST(KeyCode, WordKeyVectorsAndRoundTrip) {
  EXPECT_EQ(Bytes(EncodeWordKey(258)), (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(Bytes(EncodeWordKey(65535)), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(Bytes(EncodeWordKey(0)), (std::vector<uint8_t>{0x00, 0x00}));
  // The counter is wider than the key value: a uint16_t would wrap from 65535 to 0 and the loop
  // would not end.
  for (uint32_t n = 0; n <= 0xFFFF; ++n) {
    const Key k = EncodeWordKey(static_cast<uint16_t>(n));
    ASSERT_EQ(DecodeWordKey(k), n);
    if (n > 0) {
      // Checking each neighbouring pair is enough to prove the order of the whole range, since the
      // comparison is transitive.
      ASSERT_TRUE(KeyLess(EncodeWordKey(static_cast<uint16_t>(n - 1)), k)) << n;
    }
  }
  EXPECT_EQ(DecodeWordKey(MakeKey("\x01")), 0x0100);  // a missing byte counts 0
  EXPECT_EQ(DecodeWordKey(MakeKey("")), 0);
}

TEST(KeyCode, LongKeyVectorsAndSignedOrder) {
  // The vectors show the value high byte first with its sign bit flipped, which puts negative
  // numbers below positive ones in byte order: -1 is FF FF FF FF and becomes 7F FF FF FF, while 0
  // becomes 80 00 00 00.
  struct Case {
    int32_t v;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {-1, {0x7F, 0xFF, 0xFF, 0xFF}},        {0, {0x80, 0x00, 0x00, 0x00}},
      {1, {0x80, 0x00, 0x00, 0x01}},         {INT32_MIN, {0x00, 0x00, 0x00, 0x00}},
      {INT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF}}, {0x12345678, {0x92, 0x34, 0x56, 0x78}},
  };
  for (const Case& c : cases) EXPECT_EQ(Bytes(EncodeLongKey(c.v)), c.bytes) << c.v;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const int32_t a = static_cast<int32_t>(rng()), b = static_cast<int32_t>(rng());
    ASSERT_EQ(a < b, KeyLess(EncodeLongKey(a), EncodeLongKey(b))) << a << " " << b;
  }
}

TEST(KeyCode, PackNameVectors) {
  // Each character gives 6 bits, high bit first. A is 33 (100001) and B is 34 (100010), so "AB" is
  // 10000110 0010 plus four zero bits: 86 20.
  struct Case {
    std::string text;
    uint8_t length;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"AB", 2, {0x86, 0x20}},
      {"ab", 2, {0x86, 0x20}},
      {"AB", 1, {0x86}},  // B keeps its top 2 bits, the rest is dropped
      {"A", 1, {0x84}},
      {"SMITH", 4, {0xCE, 0xDA, 0x74, 0xA0}},
      {"SMITH ", 4, {0xCE, 0xDA, 0x74, 0xA0}},
      {"JOHN SMITH", 8, {0xAA, 0xFA, 0x2E, 0x03, 0x3B, 0x69, 0xD2, 0x80}},
      {"", 3, {0, 0, 0}},
      {"ABC", 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Bytes(PackName(c.text, c.length)), c.bytes) << c.text;
}

// An independent packer over a string of '0'/'1' characters.
std::vector<uint8_t> ReferencePack(const std::string& text, int length) {
  std::string bits;
  for (unsigned char ch : text) {
    int code = 0;
    // Space and characters outside both ranges keep code 0, so trailing spaces pack the same as
    // the zero padding. Lower case maps to the codes of upper case: 'a' and 'A' both give 33.
    if (ch >= 0x21 && ch <= 0x5F) code = ch - 0x20;
    if (ch >= 'a' && ch <= 'z') code = ch - 0x40;
    for (int b = 5; b >= 0; --b) bits += (code >> b & 1) ? '1' : '0';
  }
  // Either cuts the surplus bits or pads with zeros, so the result fills exactly `length` bytes.
  bits.resize(8 * length, '0');
  std::vector<uint8_t> out(length);
  // Bit i goes to byte i / 8, counted from the top: bit 10 sets 0x20 in byte 1.
  for (int i = 0; i < 8 * length; ++i)
    if (bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return out;
}

TEST(KeyCode, PackNameMatchesBitStringReferenceAndCodes) {
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 40, '\0');
    for (char& c : text) c = static_cast<char>(rng() % 256);
    const int length = static_cast<int>(rng() % 31);
    ASSERT_EQ(Bytes(PackName(text, static_cast<uint8_t>(length))), ReferencePack(text, length));
  }
  // Names of up to floor(8L / 6) characters are kept whole; 19 bytes hold 25.
  const std::string name = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  // 19 bytes are 152 bits and 25 characters take 150, so dropping the 25th must change the key.
  EXPECT_NE(PackName(name, 19).bytes, PackName(name.substr(0, 24), 19).bytes);
  // The 26th character keeps only its top 2 bits: code 1 (!) leaves no trace.
  EXPECT_EQ(PackName(name + "!", 19).bytes, PackName(name, 19).bytes);
  // Z has code 58 (111010), whose top two bits are set and fill the last two bits of the key.
  EXPECT_NE(PackName(name + "Z", 19).bytes, PackName(name, 19).bytes);
  EXPECT_EQ(PackName("x", 40).length, 30);  // lengths above the key capacity are cut
  for (int c = 0; c < 256; ++c) {
    const int expect = (c >= 0x21 && c <= 0x5F)   ? c - 0x20
                       : (c >= 0x61 && c <= 0x7A) ? c - 0x40
                                                  : 0;
    EXPECT_EQ(PackCode(static_cast<uint8_t>(c)), expect) << c;
  }
}

TEST(KeyCode, PackedNamesSortAlphabetically) {
  // "JOHN SMITH" comes before "JOHNS" because the space packs as 0, below the code of S.
  const std::vector<std::string> names = {"ADAMS",      "ADAMSON", "BAKER",
                                          "JOHN SMITH", "JOHNS",   "ZED"};
  for (size_t i = 1; i < names.size(); ++i)
    EXPECT_TRUE(KeyLess(PackName(names[i - 1], 19), PackName(names[i], 19))) << names[i];
}

TEST(KeyCode, MakeKeyCutsAtThirty) {
  const Key k = MakeKey(std::string(40, 'x'));
  EXPECT_EQ(k.length, 30);
  EXPECT_EQ(KeyBytes(k), std::string(30, 'x'));
}

}  // namespace
}  // namespace isam
