// Byte helpers of the host database tests: keys as hexadecimal text, byte
// strings from hexadecimal text, a fill pattern for opaque-byte checks, a
// check that only one byte range of a record changed, and the layout checks
// the record tests share (a golden record read field by field, every field
// written through at its offset, each setter touching only its own bytes).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "isam/engine.h"
#include "text/fields.h"

namespace hostdb::testing {

inline std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

inline std::string Hex(const isam::Key& key) {
  return Hex(std::span<const uint8_t>(key.bytes.data(), key.length));
}

// "AA 0B" -> {0xAA, 0x0B}
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < hex.size()) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A byte pattern with no long runs, so a shifted or missed byte shows.
template <size_t N>
void FillPattern(std::array<uint8_t, N>& bytes, uint8_t seed = 0x5A) {
  for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
}

// Every byte outside [offset, offset + width) equals `before`.
template <size_t N>
::testing::AssertionResult OnlyRangeChanged(const std::array<uint8_t, N>& before,
                                            const std::array<uint8_t, N>& after, size_t offset,
                                            size_t width) {
  for (size_t i = 0; i < N; ++i) {
    if (i >= offset && i < offset + width) continue;
    if (before[i] != after[i])
      return ::testing::AssertionFailure()
             << "byte " << i << " changed outside [" << offset << ", " << offset + width << ")";
  }
  return ::testing::AssertionSuccess();
}

// A field read by its kind, as text: "text GOLDEN01.ZIP", "u8 0x07",
// "u16 0x1A2B", "i32 -2" or "opaque DE AD BE EF".
inline std::string DescribeField(std::span<const uint8_t> record, const text::Field& f) {
  char number[16];
  switch (f.kind) {
    case text::FieldKind::kText:
      return "text " + text::GetText(record, f);
    case text::FieldKind::kU8:
      std::snprintf(number, sizeof number, "0x%02X", text::GetNumber(record, f));
      return std::string("u8 ") + number;
    case text::FieldKind::kU16:
      std::snprintf(number, sizeof number, "0x%04X", text::GetNumber(record, f));
      return std::string("u16 ") + number;
    case text::FieldKind::kI32:
      return "i32 " + std::to_string(text::GetSigned(record, f));
    case text::FieldKind::kOpaque:
      break;
  }
  return "opaque " + Hex(text::FieldBytes(record, f));
}

// A field of a record and what it reads as (DescribeField) in a golden
// record of the test.
struct GoldenField {
  const char* name;
  text::Field field;
  std::string value;
};

// Each field of `golden` reads as its value from `record`, and the layout
// table `table` lists exactly these fields in this order. The offsets and
// widths are checked through the values alone: a golden record whose texts
// fill their fields and whose neighbouring values differ reads otherwise
// when a field moves, grows or shrinks.
template <size_t N, typename Table>
void ExpectGoldenFields(std::span<const uint8_t> record, const GoldenField (&golden)[N],
                        const Table& table) {
  ASSERT_EQ(N, table.size());
  for (size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(golden[i].name);
    EXPECT_EQ(DescribeField(record, golden[i].field), golden[i].value);
    EXPECT_EQ(DescribeField(record, table[i]), golden[i].value) << "entry " << i << " of the table";
  }
}

// Written through on a pattern-filled Record, a text field stands as its
// length byte (cut to the capacity) and the first characters of `longText`,
// a number as the little-endian bytes 01 02 03 04; no byte outside the field
// moves.
template <typename Record>
void ExpectFieldWritesThrough(const text::Field& f, const std::string& longText) {
  Record r;
  FillPattern(r.bytes);
  const auto before = r.bytes;
  if (f.kind == text::FieldKind::kText) {
    text::PutText(r.bytes, f, longText);
    EXPECT_EQ(r.bytes[f.offset], f.width - 1);
    for (uint32_t j = 1; j < f.width; ++j) EXPECT_EQ(r.bytes[f.offset + j], longText[j - 1]);
  } else if (f.kind != text::FieldKind::kOpaque) {
    text::PutNumber(r.bytes, f, 0x04030201);
    for (uint32_t j = 0; j < f.width; ++j) EXPECT_EQ(r.bytes[f.offset + j], j + 1);
  }
  EXPECT_TRUE(OnlyRangeChanged(before, r.bytes, f.offset, f.width));
}

// ExpectFieldWritesThrough for every field of a layout table.
template <typename Record, typename Table>
void ExpectEveryFieldWritesThrough(const Table& table, const std::string& longText) {
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE("field at offset " + std::to_string(table[i].offset));
    ExpectFieldWritesThrough<Record>(table[i], longText);
  }
}

// A field of a record layout, written out in a test from the host's layout
// table.
struct ExpectedField {
  const char* name;
  text::Field field;
  uint32_t offset;
  uint32_t width;
  text::FieldKind kind;
};

// For each field of `expected` (in the order of the layout table `table`):
// the table and the field agree with the offset, width and kind written out
// in the test, and the field writes through (ExpectFieldWritesThrough).
template <typename Record, size_t N, typename Table>
void ExpectEveryFieldAtItsOffset(const ExpectedField (&expected)[N], const Table& table,
                                 const std::string& longText) {
  for (size_t i = 0; i < N; ++i) {
    const ExpectedField& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(table[i].offset, e.offset);
    EXPECT_EQ(e.field.offset, e.offset);
    EXPECT_EQ(e.field.width, e.width);
    EXPECT_EQ(e.field.kind, e.kind);
    ExpectFieldWritesThrough<Record>(e.field, longText);
  }
}

// One named setter and the byte range it may change.
template <typename Record>
struct SetterCase {
  const char* name;
  void (*set)(Record&);
  size_t offset;
  size_t width;
};

// Each setter, run on a pattern-filled Record, changes no byte outside its range.
template <typename Record, size_t N>
void ExpectSettersKeepOtherBytes(const SetterCase<Record> (&cases)[N]) {
  for (const SetterCase<Record>& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    FillPattern(r.bytes);
    const auto before = r.bytes;
    c.set(r);
    EXPECT_TRUE(OnlyRangeChanged(before, r.bytes, c.offset, c.width));
  }
}

}  // namespace hostdb::testing
