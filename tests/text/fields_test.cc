// The field-table helper for host records.
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "text/fields.h"

namespace {

using text::Field;
using text::FieldKind;

constexpr Field kName{2, 6, FieldKind::kText};
constexpr Field kByte{8, 1, FieldKind::kU8};
constexpr Field kWord{9, 2, FieldKind::kU16};
constexpr Field kLong{11, 4, FieldKind::kI32};
constexpr std::array<Field, 4> kTable = {kName, kByte, kWord, kLong};
using Sample = text::RawRecord<16>;
static_assert(text::FitsRecord(kTable, Sample::kSize));
static_assert(!text::FitsRecord(kTable, 14));                           // last field overhangs
static_assert(!text::FieldFits(Field{0, 3, FieldKind::kU16}, 16));      // width against kind
static_assert(!text::FieldFits(Field{0, 257, FieldKind::kText}, 300));  // more than 255 chars

// TilesRange: every byte of the range in exactly one field, in table order.
constexpr std::array<Field, 2> kOverlap = {Field{0, 4, FieldKind::kOpaque},
                                           Field{2, 4, FieldKind::kOpaque}};
constexpr std::array<Field, 2> kGap = {Field{0, 2, FieldKind::kOpaque},
                                       Field{3, 3, FieldKind::kOpaque}};
static_assert(text::TilesRange(kTable, 2, 15));
static_assert(text::FitsRecord(kOverlap, 6));  // the weaker check misses an overlap
static_assert(!text::TilesRange(kOverlap, 0, 6));
static_assert(!text::TilesRange(kGap, 0, 6));     // byte 2 in no field
static_assert(!text::TilesRange(kTable, 0, 15));  // bytes 0 and 1 in no field
static_assert(!text::TilesRange(kTable, 2, 16));  // byte 15 in no field
static_assert(!text::TilesRange(kTable, 2, 14));  // last field overhangs

TEST(FieldsTest, NumbersAreLittleEndianAndOtherBytesStay) {
  Sample rec;
  rec.bytes.fill(0xAA);
  text::PutNumber(rec.bytes, kWord, 0x1234);
  text::PutNumber(rec.bytes, kLong, 0xFFFFFFFE);
  text::PutNumber(rec.bytes, kByte, 0x1FF);  // low 8 bits only
  EXPECT_EQ(rec.bytes[9], 0x34);
  EXPECT_EQ(rec.bytes[10], 0x12);
  EXPECT_EQ(rec.bytes[11], 0xFE);
  EXPECT_EQ(rec.bytes[14], 0xFF);
  EXPECT_EQ(rec.bytes[8], 0xFF);
  EXPECT_EQ(rec.bytes[15], 0xAA);
  EXPECT_EQ(rec.bytes[7], 0xAA);
  EXPECT_EQ(text::GetNumber(rec.bytes, kWord), 0x1234u);
  EXPECT_EQ(text::GetSigned(rec.bytes, kLong), -2);
}

TEST(FieldsTest, TextFieldsHoldWidthMinusOneCharacters) {
  Sample rec;
  rec.bytes.fill(0x55);
  text::PutText(rec.bytes, kName, "ABCDEFGH");
  EXPECT_EQ(text::GetText(rec.bytes, kName), "ABCDE");
  EXPECT_EQ(rec.bytes[8], 0x55);
  EXPECT_EQ(rec.bytes[1], 0x55);
}

}  // namespace
