// The records of a conference message base: the message header, the status
// record, the six message keys, the base name and the creation parameters.
//
// A message is a chained record of 247 + TextLength bytes: the header below,
// then the text. Texts are counted strings (width = capacity + 1), numbers
// little-endian.
//
//   MessageHeader, 247 bytes:
//   Offset Width Field           Kind
//   0      4     reserved        opaque; 0 in every message this system posts
//   4      2     Number          u16, 1..65535
//   6      37    FromName        text, 36
//   43     11    FromExtra       text, 10
//   54     37    ToName          text, 36
//   91     11    ToExtra         text, 10
//   102    73    Subject         text, 72
//   175    2     PostedDate      DateStamp
//   177    4     PostedTime      TimeStamp
//   181    2     SecondDate      DateStamp, 0xFFFF = none
//   183    4     SecondTime      TimeStamp, -1 = none
//   187    2     MessageFlags    u16 (bits below)
//   189    2     ToUserNumber    u16, 0 = none
//   191    2     AuxNumber       u16, 0 in every message this system posts
//   193    2     TextLength      u16, text bytes after the header
//   195    13    AuxName         text, 12
//   208    13    AttachmentName  text, 12; empty = no attachment
//   221    26    spare           opaque
//
//   MessageStatus, record 1 of the data file, a one-block chained record of
//   12 bytes (piece length 12 at 506, link 0 at 508 of the 512-byte block):
//   0      4     reserved        written as 0
//   4      2     LowMessage      u16, lowest number in key 1; 0 when empty
//   6      2     HighMessage     u16, highest number given out; never falls
//   8      2     MessageCount    u16, entries of key 1 minus entries of key 6
//   10     2     reserved        u16, 0 at creation, written back unchanged
//
// MessageFlags with a meaning in the base: 0x0002 (with 0x0004 clear) puts
// the message into key 5; 0x0004 keeps it out of key 5; 0x0080 protects it
// from deletion of the oldest message; 0x0200 puts it into key 6.
//
// Keys, W(n) = EncodeWordKey, NK(name) = PackName(first 25 characters, 19):
//   1   2  W(Number)
//   2  21  NK(FromName) + W(Number)
//   3  21  NK(ToName) + W(Number)
//   4   4  (base whose key 4 has length 4) W(ToUserNumber) + W(Number), or
//          W(Number) + W(0) when ToUserNumber is 0
//   4  21  (any other base) PackName(Subject, 19) + W(Number)
//   5  21  NK(ToName) + W(Number); none with 0x0004 set or 0x0002 clear
//   6   2  W(Number); none with 0x0200 clear
#pragma once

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

inline constexpr uint32_t kMessageHeaderSize = 247;
inline constexpr uint32_t kMessageBufferSize = 12248;

struct MessageHeader : text::RawRecord<kMessageHeaderSize> {};
// The MessageBuffer: a header and room for 12248 - 247 text bytes.
struct MessageBuffer : text::RawRecord<kMessageBufferSize> {};

inline constexpr text::Field kMessageReserved{0, 4, text::FieldKind::kOpaque};
inline constexpr text::Field kNumber{4, 2, text::FieldKind::kU16};
inline constexpr text::Field kFromName{6, 37, text::FieldKind::kText};
inline constexpr text::Field kFromExtra{43, 11, text::FieldKind::kText};
inline constexpr text::Field kToName{54, 37, text::FieldKind::kText};
inline constexpr text::Field kToExtra{91, 11, text::FieldKind::kText};
inline constexpr text::Field kSubject{102, 73, text::FieldKind::kText};
inline constexpr text::Field kPostedDate{175, 2, text::FieldKind::kU16};
inline constexpr text::Field kPostedTime{177, 4, text::FieldKind::kI32};
inline constexpr text::Field kSecondDate{181, 2, text::FieldKind::kU16};
inline constexpr text::Field kSecondTime{183, 4, text::FieldKind::kI32};
inline constexpr text::Field kMessageFlags{187, 2, text::FieldKind::kU16};
inline constexpr text::Field kToUserNumber{189, 2, text::FieldKind::kU16};
inline constexpr text::Field kAuxNumber{191, 2, text::FieldKind::kU16};
inline constexpr text::Field kTextLength{193, 2, text::FieldKind::kU16};
inline constexpr text::Field kAuxName{195, 13, text::FieldKind::kText};
inline constexpr text::Field kAttachmentName{208, 13, text::FieldKind::kText};
inline constexpr text::Field kMessageSpare{221, 26, text::FieldKind::kOpaque};

inline constexpr std::array kMessageHeaderFields = {
    kMessageReserved, kNumber,     kFromName,   kFromExtra,  kToName,         kToExtra,
    kSubject,         kPostedDate, kPostedTime, kSecondDate, kSecondTime,     kMessageFlags,
    kToUserNumber,    kAuxNumber,  kTextLength, kAuxName,    kAttachmentName, kMessageSpare};
static_assert(TilesRange(kMessageHeaderFields, 0, kMessageHeaderSize));

inline constexpr uint16_t kMsgFlagKey5 = 0x0002;
inline constexpr uint16_t kMsgFlagNoKey5 = 0x0004;
inline constexpr uint16_t kMsgFlagProtected = 0x0080;
inline constexpr uint16_t kMsgFlagKey6 = 0x0200;
inline constexpr uint16_t kMsgCarriedFlags = 0x07FF;  // bits the exchange file carries

// ---- Accessors (texts stored as given, cut to the field's capacity) --------

inline uint16_t Number(const MessageHeader& h) {
  return static_cast<uint16_t>(text::GetNumber(h.bytes, kNumber));
}
inline void SetNumber(MessageHeader& h, uint16_t v) {
  text::PutNumber(h.bytes, kNumber, v);
}
inline std::string FromName(const MessageHeader& h) {
  return text::GetText(h.bytes, kFromName);
}
inline void SetFromName(MessageHeader& h, std::string_view v) {
  text::PutText(h.bytes, kFromName, v);
}
inline std::string ToName(const MessageHeader& h) {
  return text::GetText(h.bytes, kToName);
}
inline void SetToName(MessageHeader& h, std::string_view v) {
  text::PutText(h.bytes, kToName, v);
}
inline std::string Subject(const MessageHeader& h) {
  return text::GetText(h.bytes, kSubject);
}
inline void SetSubject(MessageHeader& h, std::string_view v) {
  text::PutText(h.bytes, kSubject, v);
}
inline uint16_t MessageFlags(const MessageHeader& h) {
  return static_cast<uint16_t>(text::GetNumber(h.bytes, kMessageFlags));
}
inline void SetMessageFlags(MessageHeader& h, uint16_t v) {
  text::PutNumber(h.bytes, kMessageFlags, v);
}
inline uint16_t ToUserNumber(const MessageHeader& h) {
  return static_cast<uint16_t>(text::GetNumber(h.bytes, kToUserNumber));
}
inline void SetToUserNumber(MessageHeader& h, uint16_t v) {
  text::PutNumber(h.bytes, kToUserNumber, v);
}
inline uint16_t TextLength(const MessageHeader& h) {
  return static_cast<uint16_t>(text::GetNumber(h.bytes, kTextLength));
}
inline void SetTextLength(MessageHeader& h, uint16_t v) {
  text::PutNumber(h.bytes, kTextLength, v);
}
inline std::string AttachmentName(const MessageHeader& h) {
  return text::GetText(h.bytes, kAttachmentName);
}

// The header part of a message buffer, and back.
MessageHeader HeaderOf(const MessageBuffer& m);
void PutHeader(MessageBuffer& m, const MessageHeader& h);

// ---- Keys ------------------------------------------------------------------

// Which form key 4 of a base has: by the recipient's user number (a key of
// length 4, as some hosts create it) or by the subject (length 21, as this
// system creates it).
enum class Key4Form : uint8_t { kSubject, kUserNumber };
constexpr Key4Form Key4FormFor(uint8_t key4Length) {
  return key4Length == 4 ? Key4Form::kUserNumber : Key4Form::kSubject;
}

// PackName of the first 25 characters into 19 bytes.
isam::Key MessageNameKey(std::string_view name);
// Key `key` (1..6) of the message; the empty key when the message is not in
// that index (keys 5 and 6) and for a key number outside 1..6.
isam::Key MessageKey(const MessageHeader& h, int key, Key4Form form);

// ---- The status record -------------------------------------------------------

inline constexpr uint32_t kMessageStatusSize = 12;
struct MessageStatus : text::RawRecord<kMessageStatusSize> {};
inline constexpr text::Field kStatusReserved{0, 4, text::FieldKind::kOpaque};
inline constexpr text::Field kLowMessage{4, 2, text::FieldKind::kU16};
inline constexpr text::Field kHighMessage{6, 2, text::FieldKind::kU16};
inline constexpr text::Field kMessageCount{8, 2, text::FieldKind::kU16};
inline constexpr text::Field kStatusReserved2{10, 2, text::FieldKind::kU16};
inline constexpr std::array kMessageStatusFields = {kStatusReserved, kLowMessage, kHighMessage,
                                                    kMessageCount, kStatusReserved2};
static_assert(TilesRange(kMessageStatusFields, 0, kMessageStatusSize));

inline uint16_t LowMessage(const MessageStatus& s) {
  return static_cast<uint16_t>(text::GetNumber(s.bytes, kLowMessage));
}
inline void SetLowMessage(MessageStatus& s, uint16_t v) {
  text::PutNumber(s.bytes, kLowMessage, v);
}
inline uint16_t HighMessage(const MessageStatus& s) {
  return static_cast<uint16_t>(text::GetNumber(s.bytes, kHighMessage));
}
inline void SetHighMessage(MessageStatus& s, uint16_t v) {
  text::PutNumber(s.bytes, kHighMessage, v);
}
inline uint16_t MessageCount(const MessageStatus& s) {
  return static_cast<uint16_t>(text::GetNumber(s.bytes, kMessageCount));
}
inline void SetMessageCount(MessageStatus& s, uint16_t v) {
  text::PutNumber(s.bytes, kMessageCount, v);
}

// ---- Creation parameters and names -----------------------------------------

inline constexpr int32_t kMessageRecordLength = 512;
inline constexpr uint16_t kMessageKeyCount = 6;
inline constexpr int32_t kMessageStatusRecord = 1;
// Descriptor bytes 02 00 15 00 15 00 15 00 15 00 02 00.
inline constexpr isam::KeyDescriptors kMessageKeyDescriptors = {
    {{2, false}, {21, false}, {21, false}, {21, false}, {21, false}, {2, false}}};

// The 512-byte block of record 1 for `status`: bytes 0..3 zero, the four
// words at 4..11 from `status`, piece length 12 at 506, link 0 at 508, the
// rest zero.
using MessageBlock = std::array<uint8_t, kMessageRecordLength>;
MessageBlock StatusBlock(const MessageStatus& status);
// The status words of a block of record 1 (bytes 4..11; bytes 0..3 read as 0).
MessageStatus StatusFromBlock(std::span<const uint8_t, kMessageRecordLength> block);

// MessagePath + "MSG" + the conference number, at least three digits:
// conference 7 gives MSG007, 1234 gives MSG1234. The path is used as it is.
std::string MessageBaseName(std::string_view messagePath, uint16_t conference);

}  // namespace hostdb
