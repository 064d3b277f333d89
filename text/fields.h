// Field tables for host records. A host record is kept as its raw bytes (a
// fixed-size array); a constexpr table of {offset, width, kind} entries
// mirrors the record's layout table, and every access goes through an entry,
// so the bytes that the utilities do not interpret stay exactly as read.
//
// Numbers are little-endian. A counted-string field of width w holds at most
// w - 1 characters. `TilesRange` lets each record check its table at compile
// time: the fields, in offset order, cover the record without gap or
// overlap, so every byte is a named field or a named opaque run:
//
//   inline constexpr text::Field kNodeLevel{0, 11, text::FieldKind::kText};
//   static_assert(text::TilesRange(kNodeFields, 0, NodeRecord::kSize));
//
// Header-only, part of the `text` conventions: no dependency beyond text.h.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/text.h"

namespace text {

enum class FieldKind : uint8_t {
  kText,    // CountedString, capacity width - 1
  kU8,      // unsigned 8-bit
  kU16,     // unsigned 16-bit (also DateStamp)
  kI32,     // signed 32-bit (also TimeStamp)
  kOpaque,  // bytes kept as read, never interpreted
};

struct Field {
  uint32_t offset;
  uint32_t width;
  FieldKind kind;
};

constexpr uint32_t KindWidth(FieldKind kind) {
  switch (kind) {
    case FieldKind::kU8:
      return 1;
    case FieldKind::kU16:
      return 2;
    case FieldKind::kI32:
      return 4;
    default:
      return 0;  // any width
  }
}

// True when the field lies inside a record of `size` bytes and its width
// suits its kind (a text field holds at most 255 characters).
constexpr bool FieldFits(const Field& f, size_t size) {
  if (f.width == 0 || f.offset + f.width > size) return false;
  if (f.kind == FieldKind::kText) return f.width <= 256;
  uint32_t kindWidth = KindWidth(f.kind);
  return kindWidth == 0 || kindWidth == f.width;
}

template <size_t N>
constexpr bool FitsRecord(const std::array<Field, N>& table, size_t size) {
  for (const Field& f : table)
    if (!FieldFits(f, size)) return false;
  return true;
}

// True when the fields, in table order, cover [begin, end) exactly: each one
// starts where the one before it ended, and each suits its kind. Unlike
// FitsRecord it also fails on two fields that overlap and on bytes that no
// field names.
template <size_t N>
constexpr bool TilesRange(const std::array<Field, N>& table, uint32_t begin, uint32_t end) {
  uint32_t at = begin;
  for (const Field& f : table) {
    if (f.offset != at || !FieldFits(f, end)) return false;
    at = f.offset + f.width;
  }
  return at == end;
}

// A record as its bytes: every record type is a RawRecord of its size.
template <size_t Size>
struct RawRecord {
  static constexpr size_t kSize = Size;
  std::array<uint8_t, Size> bytes{};
};

// --- Access through a field entry. REQUIRES: the field fits the record.

inline std::string GetText(std::span<const uint8_t> record, const Field& f) {
  assert(f.kind == FieldKind::kText && FieldFits(f, record.size()));
  return GetCountedString(record, f.offset, f.width - 1);
}

inline void PutText(std::span<uint8_t> record, const Field& f, std::string_view value) {
  assert(f.kind == FieldKind::kText && FieldFits(f, record.size()));
  PutCountedString(record, f.offset, f.width - 1, value);
}

// Unsigned value of a kU8 or kU16 field, or the bits of a kI32 field.
inline uint32_t GetNumber(std::span<const uint8_t> record, const Field& f) {
  assert(f.kind != FieldKind::kText && f.kind != FieldKind::kOpaque && FieldFits(f, record.size()));
  uint32_t value = 0;
  for (uint32_t i = f.width; i > 0; --i) value = (value << 8) | record[f.offset + i - 1];
  return value;
}

// Stores the low bits of `value` that the field's width holds.
inline void PutNumber(std::span<uint8_t> record, const Field& f, uint32_t value) {
  assert(f.kind != FieldKind::kText && f.kind != FieldKind::kOpaque && FieldFits(f, record.size()));
  for (uint32_t i = 0; i < f.width; ++i)
    record[f.offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline int32_t GetSigned(std::span<const uint8_t> record, const Field& f) {
  assert(f.kind == FieldKind::kI32);
  return static_cast<int32_t>(GetNumber(record, f));
}

// The field's bytes, for opaque and bit-set fields.
inline std::span<const uint8_t> FieldBytes(std::span<const uint8_t> record, const Field& f) {
  assert(FieldFits(f, record.size()));
  return record.subspan(f.offset, f.width);
}
inline std::span<uint8_t> FieldBytes(std::span<uint8_t> record, const Field& f) {
  assert(FieldFits(f, record.size()));
  return record.subspan(f.offset, f.width);
}

}  // namespace text
