// The file record of ALLFILES and its six keys.
//
// A file record is a 291-byte fixed part followed by ExtraLength bytes of
// further data; it is stored as a chained record (the fixed part fills the
// first 297-byte block, 297 - 6 = 291). The utilities hold one record in a
// 2339-byte FileRecord buffer (291 + 2048). Texts are counted strings (width
// = capacity + 1); numbers are little-endian, 16-bit unsigned, 32-bit signed.
//
//   Offset Width Field            Kind
//   0      4     reserved         opaque; 0 in a record this system adds
//   4      4     Value32          i32, exchange-file line 4
//   8      13    FileName         text, 12, stored upper case; keys 1, 2, 4
//   21     15    FileText14       text, 14
//   36     2     Date1            DateStamp; key 3
//   38     4     Time1            TimeStamp; key 3
//   42     2     Date2            DateStamp
//   44     4     Time2            TimeStamp
//   48     26    FileUserName     text, 25; key 5
//   74     61    FileDescription  text, 60
//   135    2     ExtraLength      u16, bytes after the fixed part (0..2048 here)
//   137    2     FileFlags        u16, bits 0x0001..0x0080; 0x0008 in key 4
//   139    2     FileNumber1      u16
//   141    2     FileNumber2      u16
//   143    2     AreaNumber       u16; record AreaNumber - 1 of FILEAREA.DAT
//   145    66    Keywords         six slots of 11 bytes, text, 10; key 6
//   211    80    ExtraHead        opaque (the add command clears its first byte)
//   291    ExtraLength  further data, carried unchanged
//
// Keys (ALLFILES is created with these six, see kFileKeyDescriptors);
// W(n) = EncodeWordKey, FNK = FileNameKey:
//   1   9 unique  FNK(FileName)
//   2  11 unique  W(AreaNumber) + FNK(FileName)
//   3   8 dups    W(AreaNumber) + W(Date1) + EncodeLongKey(Time1)
//   4  10 unique  '1' if FileFlags has 0x0008 else '0', + FNK(FileName)
//   5  19 dups    PackName(FileUserName, 19); none when FileUserName is empty
//   6   8 dups    KeywordKey(slot) for every non-empty keyword slot
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "hostdb/layout.h"
#include "isam/isam.h"
#include "text/fields.h"
#include "text/text.h"

namespace hostdb {

inline constexpr uint32_t kFileFixedLength = 291;
inline constexpr uint32_t kMaxExtraLength = 2048;
inline constexpr uint32_t kFileRecordBufferSize = kFileFixedLength + kMaxExtraLength;  // 2339

// The FileRecordBuffer: the fixed part and up to 2048 bytes of further data.
struct FileRecord : text::RawRecord<kFileRecordBufferSize> {};
using FileRecordBuffer = FileRecord;

inline constexpr text::Field kFileReserved{0, 4, text::FieldKind::kOpaque};
inline constexpr text::Field kValue32{4, 4, text::FieldKind::kI32};
inline constexpr text::Field kFileName{8, 13, text::FieldKind::kText};
inline constexpr text::Field kFileText14{21, 15, text::FieldKind::kText};
inline constexpr text::Field kDate1{36, 2, text::FieldKind::kU16};
inline constexpr text::Field kTime1{38, 4, text::FieldKind::kI32};
inline constexpr text::Field kDate2{42, 2, text::FieldKind::kU16};
inline constexpr text::Field kTime2{44, 4, text::FieldKind::kI32};
inline constexpr text::Field kFileUserName{48, 26, text::FieldKind::kText};
inline constexpr text::Field kFileDescription{74, 61, text::FieldKind::kText};
inline constexpr text::Field kExtraLength{135, 2, text::FieldKind::kU16};
inline constexpr text::Field kFileFlags{137, 2, text::FieldKind::kU16};
inline constexpr text::Field kFileNumber1{139, 2, text::FieldKind::kU16};
inline constexpr text::Field kFileNumber2{141, 2, text::FieldKind::kU16};
inline constexpr text::Field kAreaNumber{143, 2, text::FieldKind::kU16};
inline constexpr text::Field kKeywords{145, 66, text::FieldKind::kOpaque};
inline constexpr text::Field kExtraHead{211, 80, text::FieldKind::kOpaque};

inline constexpr int kKeywordSlots = 6;
inline constexpr uint32_t kKeywordWidth = 11;
// Keyword slot j (0..5).
constexpr text::Field KeywordField(int j) {
  return {kKeywords.offset + kKeywordWidth * static_cast<uint32_t>(j), kKeywordWidth,
          text::FieldKind::kText};
}

// Every byte of the fixed part, in offset order.
inline constexpr std::array kFileRecordFields = {
    kFileReserved,   kValue32,        kFileName,       kFileText14,     kDate1,
    kTime1,          kDate2,          kTime2,          kFileUserName,   kFileDescription,
    kExtraLength,    kFileFlags,      kFileNumber1,    kFileNumber2,    kAreaNumber,
    KeywordField(0), KeywordField(1), KeywordField(2), KeywordField(3), KeywordField(4),
    KeywordField(5), kExtraHead};
static_assert(TilesRange(kFileRecordFields, 0, kFileFixedLength));
static_assert(kKeywordWidth * kKeywordSlots == kKeywords.width);

inline constexpr uint16_t kFileKeyFlag = 0x0008;  // the FileFlags bit of key 4

// ---- Accessors (texts stored as given, cut to the field's capacity) --------

inline std::string FileName(const FileRecord& r) {
  return text::GetText(r.bytes, kFileName);
}
inline void SetFileName(FileRecord& r, std::string_view v) {
  text::PutText(r.bytes, kFileName, v);
}
inline std::string FileUserName(const FileRecord& r) {
  return text::GetText(r.bytes, kFileUserName);
}
inline void SetFileUserName(FileRecord& r, std::string_view v) {
  text::PutText(r.bytes, kFileUserName, v);
}
inline uint16_t ExtraLength(const FileRecord& r) {
  return static_cast<uint16_t>(text::GetNumber(r.bytes, kExtraLength));
}
inline void SetExtraLength(FileRecord& r, uint16_t v) {
  text::PutNumber(r.bytes, kExtraLength, v);
}
inline uint16_t FileFlags(const FileRecord& r) {
  return static_cast<uint16_t>(text::GetNumber(r.bytes, kFileFlags));
}
inline void SetFileFlags(FileRecord& r, uint16_t v) {
  text::PutNumber(r.bytes, kFileFlags, v);
}
inline uint16_t AreaNumber(const FileRecord& r) {
  return static_cast<uint16_t>(text::GetNumber(r.bytes, kAreaNumber));
}
inline void SetAreaNumber(FileRecord& r, uint16_t v) {
  text::PutNumber(r.bytes, kAreaNumber, v);
}
inline text::DateStamp Date1(const FileRecord& r) {
  return static_cast<text::DateStamp>(text::GetNumber(r.bytes, kDate1));
}
inline void SetDate1(FileRecord& r, text::DateStamp v) {
  text::PutNumber(r.bytes, kDate1, v);
}
inline text::TimeStamp Time1(const FileRecord& r) {
  return text::GetSigned(r.bytes, kTime1);
}
inline void SetTime1(FileRecord& r, text::TimeStamp v) {
  text::PutNumber(r.bytes, kTime1, static_cast<uint32_t>(v));
}
inline std::string Keyword(const FileRecord& r, int j) {
  return text::GetText(r.bytes, KeywordField(j));
}
inline void SetKeyword(FileRecord& r, int j, std::string_view v) {
  text::PutText(r.bytes, KeywordField(j), v);
}

// The stored length of the record, 291 + ExtraLength. An ExtraLength above
// 2048 (written by another program) does not fit the buffer: false then, and
// `length` is not set.
bool FileStoredLength(const FileRecord& r, uint32_t& length);

// ---- Keys ------------------------------------------------------------------

inline constexpr uint8_t kFileNameKeyLength = 9;
inline constexpr uint8_t kKeywordKeyLength = 8;
inline constexpr uint8_t kFileUserKeyLength = 19;

// The first 12 characters of the name, padded with NUL bytes to 12, packed
// into 9 bytes.
isam::Key FileNameKey(std::string_view name);
// Key `key` (1..5) of the record; the empty key for key 5 without
// FileUserName and for a key number outside 1..5 (key 6 is KeywordKey).
isam::Key FileKey(const FileRecord& r, int key);
// The empty key for an empty keyword; else its first 10 characters packed
// into 8 bytes.
isam::Key KeywordKey(std::string_view keyword);

// ---- Creation parameters of ALLFILES ---------------------------------------

inline constexpr std::string_view kFileDbName = "ALLFILES";
inline constexpr int32_t kFileRecordLength = 297;
inline constexpr uint16_t kFileKeyCount = 6;
// Descriptor bytes 09 00 0B 00 08 01 0A 00 13 01 08 01.
inline constexpr isam::KeyDescriptors kFileKeyDescriptors = {
    {{9, false}, {11, false}, {8, true}, {10, false}, {19, true}, {8, true}}};
static_assert(kFileRecordLength - 6 == static_cast<int32_t>(kFileFixedLength));

// FileDbDirectory + "ALLFILES", cut to 192 characters.
std::string FileDbBaseName(std::string_view fileDbDirectory);

}  // namespace hostdb
