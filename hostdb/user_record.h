// The user record of ALLUSERS and its four keys.
//
// A user record is 870 + 4 x N bytes, N the host's conference slots; every
// program holds it in a 4870-byte UserRecord area (N up to 1000), and bytes
// past the record length are not used. Texts are counted strings (width =
// capacity + 1), numbers little-endian. Opaque runs belong to the host: an
// update keeps them as read, an add leaves them 0.
//
//   Offset Width Field              Kind        Line of TANDRIX3.TXT
//   0      4     reserved           opaque      0 in a record the utilities add
//   4      26    UserName           text, 25    2   upper case; keys 1 and 2
//   30     31    Text03             text, 30    3
//   61     15    Text04             text, 14    4
//   76     16    Text05             text, 15    5
//   92     16    Text06             text, 15    6
//   108    16    Text07             text, 15    7
//   124    11    SecurityLevel      text, 10    8   SECLEVEL.DAT level; key 2
//   135    31    Text09             text, 30    9
//   166    31    Text10             text, 30    10
//   197    31    Text11             text, 30    11
//   228    31    Text12             text, 30    12
//   259    3     Text13             text, 2     13
//   262    11    Text14             text, 10    14
//   273    26    Text15             text, 25    15
//   299    11    Text16             text, 10    16
//   310    26    SecondName         text, 25    17  key 4; empty = no key 4
//   336    9     Text18             text, 8     18
//   345    31    Text19             text, 30    19
//   376    31    Text20             text, 30    20
//   407    1     Sex                u8 0..2     21
//   408    1     EditorKind         u8 0..2     22
//   409    1     EraseMode          u8 0..1     23
//   410    1     ExpertLevel        u8 0..2     24
//   411    1     TransferProtocol   u8 0..20    25  exported only
//   412    1     LineStyle          u8 0..2     26
//   413    1     Number27           u8          27
//   414    2     Date28             DateStamp   28
//   416    4     -                  opaque
//   420    2     Date29             DateStamp   29
//   422    382   -                  opaque
//   804    2     IndexDate          DateStamp   30  key 3
//   806    2     Date31             DateStamp   31
//   808    2     Date32             DateStamp   32
//   810    2     Date33             DateStamp   33
//   812    2     UserFlags          u16         34..44 = bits 0x0001..0x0400;
//                                                   0x0800..0x8000 opaque
//   814    2     Count45 .. Count50 u16 each    45..50 (six words to 825)
//   826    4     Total51 .. Total57 i32 each    51..57 (seven longs to 853)
//   854    16    -                  opaque
//   870    4 x N ConferenceEntries  entry k at 870 + 4k; bit 0x0200 of its
//                                   first word = new mail; the rest opaque
//
// Keys (ALLUSERS is created with these four, see kUserKeyDescriptors):
//   1  19 unique  PackName(NameKeyOrder(UserName), 19)
//   2  27 unique  PackName(SecurityLevel, 8) + PackName(NameKeyOrder(UserName), 19)
//   3   2 dups    EncodeWordKey(IndexDate)
//   4  19 unique  PackName(SecondName, 19); no entry when SecondName is empty
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hostdb/layout.h"
#include "isam/isam.h"
#include "text/fields.h"
#include "text/text.h"

namespace hostdb {

using text::Field;
using text::FieldKind;

// The user record: 870 bytes plus 4 for each conference slot. The utilities
// hold it in a 4870-byte area, so more than 1000 slots cannot be handled.
inline constexpr uint32_t kUserRecordBaseLength = 870;
inline constexpr uint16_t kMaxConferenceSlots = 1000;
inline constexpr uint32_t kUserRecordAreaSize = 4870;

// The user record length for `conferenceSlots`; nullopt above 1000 slots.
std::optional<uint32_t> UserRecordLength(uint16_t conferenceSlots);

// The UserRecordArea: room for a record of up to 1000 conference slots.
struct UserRecord : text::RawRecord<kUserRecordAreaSize> {};

inline constexpr uint32_t kUserFixedLength = kUserRecordBaseLength;  // 870
inline constexpr uint32_t kConferenceEntryWidth = 4;

inline constexpr Field kUserReserved{0, 4, FieldKind::kOpaque};
inline constexpr Field kUserName{4, 26, FieldKind::kText};
inline constexpr Field kText03{30, 31, FieldKind::kText};
inline constexpr Field kText04{61, 15, FieldKind::kText};
inline constexpr Field kText05{76, 16, FieldKind::kText};
inline constexpr Field kText06{92, 16, FieldKind::kText};
inline constexpr Field kText07{108, 16, FieldKind::kText};
inline constexpr Field kSecurityLevel{124, 11, FieldKind::kText};
inline constexpr Field kText09{135, 31, FieldKind::kText};
inline constexpr Field kText10{166, 31, FieldKind::kText};
inline constexpr Field kText11{197, 31, FieldKind::kText};
inline constexpr Field kText12{228, 31, FieldKind::kText};
inline constexpr Field kText13{259, 3, FieldKind::kText};
inline constexpr Field kText14{262, 11, FieldKind::kText};
inline constexpr Field kText15{273, 26, FieldKind::kText};
inline constexpr Field kText16{299, 11, FieldKind::kText};
inline constexpr Field kSecondName{310, 26, FieldKind::kText};
inline constexpr Field kText18{336, 9, FieldKind::kText};
inline constexpr Field kText19{345, 31, FieldKind::kText};
inline constexpr Field kText20{376, 31, FieldKind::kText};
inline constexpr Field kSex{407, 1, FieldKind::kU8};
inline constexpr Field kEditorKind{408, 1, FieldKind::kU8};
inline constexpr Field kEraseMode{409, 1, FieldKind::kU8};
inline constexpr Field kExpertLevel{410, 1, FieldKind::kU8};
inline constexpr Field kTransferProtocol{411, 1, FieldKind::kU8};
inline constexpr Field kLineStyle{412, 1, FieldKind::kU8};
inline constexpr Field kNumber27{413, 1, FieldKind::kU8};
inline constexpr Field kDate28{414, 2, FieldKind::kU16};
inline constexpr Field kUserOpaque416{416, 4, FieldKind::kOpaque};
inline constexpr Field kDate29{420, 2, FieldKind::kU16};
inline constexpr Field kUserOpaque422{422, 382, FieldKind::kOpaque};
inline constexpr Field kIndexDate{804, 2, FieldKind::kU16};
inline constexpr Field kDate31{806, 2, FieldKind::kU16};
inline constexpr Field kDate32{808, 2, FieldKind::kU16};
inline constexpr Field kDate33{810, 2, FieldKind::kU16};
inline constexpr Field kUserFlags{812, 2, FieldKind::kU16};
inline constexpr Field kCount45{814, 2, FieldKind::kU16};
inline constexpr Field kCount46{816, 2, FieldKind::kU16};
inline constexpr Field kCount47{818, 2, FieldKind::kU16};
inline constexpr Field kCount48{820, 2, FieldKind::kU16};
inline constexpr Field kCount49{822, 2, FieldKind::kU16};
inline constexpr Field kCount50{824, 2, FieldKind::kU16};
inline constexpr Field kTotal51{826, 4, FieldKind::kI32};
inline constexpr Field kTotal52{830, 4, FieldKind::kI32};
inline constexpr Field kTotal53{834, 4, FieldKind::kI32};
inline constexpr Field kTotal54{838, 4, FieldKind::kI32};
inline constexpr Field kTotal55{842, 4, FieldKind::kI32};
inline constexpr Field kTotal56{846, 4, FieldKind::kI32};
inline constexpr Field kTotal57{850, 4, FieldKind::kI32};
inline constexpr Field kUserOpaque854{854, 16, FieldKind::kOpaque};

// Every byte of the fixed part, in offset order.
inline constexpr std::array kUserRecordFields = {
    kUserReserved,  kUserName,  kText03,        kText04,           kText05,    kText06,   kText07,
    kSecurityLevel, kText09,    kText10,        kText11,           kText12,    kText13,   kText14,
    kText15,        kText16,    kSecondName,    kText18,           kText19,    kText20,   kSex,
    kEditorKind,    kEraseMode, kExpertLevel,   kTransferProtocol, kLineStyle, kNumber27, kDate28,
    kUserOpaque416, kDate29,    kUserOpaque422, kIndexDate,        kDate31,    kDate32,   kDate33,
    kUserFlags,     kCount45,   kCount46,       kCount47,          kCount48,   kCount49,  kCount50,
    kTotal51,       kTotal52,   kTotal53,       kTotal54,          kTotal55,   kTotal56,  kTotal57,
    kUserOpaque854};

// The exchange-file line of each field that has one (lines 34..44 are the
// bits 0x0001..0x0400 of UserFlags, not fields of their own).
struct UserLineField {
  uint8_t line;
  Field field;
};
inline constexpr std::array kUserLineFields = {
    UserLineField{2, kUserName},      UserLineField{3, kText03},
    UserLineField{4, kText04},        UserLineField{5, kText05},
    UserLineField{6, kText06},        UserLineField{7, kText07},
    UserLineField{8, kSecurityLevel}, UserLineField{9, kText09},
    UserLineField{10, kText10},       UserLineField{11, kText11},
    UserLineField{12, kText12},       UserLineField{13, kText13},
    UserLineField{14, kText14},       UserLineField{15, kText15},
    UserLineField{16, kText16},       UserLineField{17, kSecondName},
    UserLineField{18, kText18},       UserLineField{19, kText19},
    UserLineField{20, kText20},       UserLineField{21, kSex},
    UserLineField{22, kEditorKind},   UserLineField{23, kEraseMode},
    UserLineField{24, kExpertLevel},  UserLineField{25, kTransferProtocol},
    UserLineField{26, kLineStyle},    UserLineField{27, kNumber27},
    UserLineField{28, kDate28},       UserLineField{29, kDate29},
    UserLineField{30, kIndexDate},    UserLineField{31, kDate31},
    UserLineField{32, kDate32},       UserLineField{33, kDate33},
    UserLineField{45, kCount45},      UserLineField{46, kCount46},
    UserLineField{47, kCount47},      UserLineField{48, kCount48},
    UserLineField{49, kCount49},      UserLineField{50, kCount50},
    UserLineField{51, kTotal51},      UserLineField{52, kTotal52},
    UserLineField{53, kTotal53},      UserLineField{54, kTotal54},
    UserLineField{55, kTotal55},      UserLineField{56, kTotal56},
    UserLineField{57, kTotal57}};

// UserFlags: line 34 + b is bit 1 << b, for b = 0..10.
inline constexpr uint8_t kFirstUserFlagLine = 34;
inline constexpr uint8_t kLastUserFlagLine = 44;
inline constexpr uint16_t kUserFlagLineBits = 0x07FF;
// Bit 0x0200 of a conference entry's first word: new mail in that conference.
inline constexpr uint16_t kNewMailBit = 0x0200;

// Field of UserFlags line `line` (34..44); 0 for any other line.
constexpr uint16_t UserFlagBit(uint8_t line) {
  return line >= kFirstUserFlagLine && line <= kLastUserFlagLine
             ? static_cast<uint16_t>(1u << (line - kFirstUserFlagLine))
             : 0;
}

static_assert(TilesRange(kUserRecordFields, 0, kUserFixedLength));
static_assert(kUserFixedLength + kConferenceEntryWidth * kMaxConferenceSlots <= UserRecord::kSize);

// ---- Accessors (texts are stored as given, cut to the field's capacity) ----

inline std::string UserName(const UserRecord& r) {
  return text::GetText(r.bytes, kUserName);
}
inline void SetUserName(UserRecord& r, std::string_view v) {
  text::PutText(r.bytes, kUserName, v);
}
inline std::string SecurityLevel(const UserRecord& r) {
  return text::GetText(r.bytes, kSecurityLevel);
}
inline void SetSecurityLevel(UserRecord& r, std::string_view v) {
  text::PutText(r.bytes, kSecurityLevel, v);
}
inline std::string SecondName(const UserRecord& r) {
  return text::GetText(r.bytes, kSecondName);
}
inline void SetSecondName(UserRecord& r, std::string_view v) {
  text::PutText(r.bytes, kSecondName, v);
}
inline text::DateStamp IndexDate(const UserRecord& r) {
  return static_cast<text::DateStamp>(text::GetNumber(r.bytes, kIndexDate));
}
inline void SetIndexDate(UserRecord& r, text::DateStamp v) {
  text::PutNumber(r.bytes, kIndexDate, v);
}
inline uint16_t UserFlags(const UserRecord& r) {
  return static_cast<uint16_t>(text::GetNumber(r.bytes, kUserFlags));
}
inline void SetUserFlags(UserRecord& r, uint16_t v) {
  text::PutNumber(r.bytes, kUserFlags, v);
}

// The first word of conference entry k (0..999; a larger k reads 0).
uint16_t ConferenceEntryWord(const UserRecord& r, uint16_t k);
// Sets the new-mail bit of conference entry k, keeping every other bit and
// the entry's other two bytes; false (nothing changed) when k is 1000 or more.
bool MarkNewMail(UserRecord& r, uint16_t k);

// The bytes of the record as stored, for a database of `recordLength` bytes
// (cut to the area).
inline std::span<const uint8_t> UserRecordBytes(const UserRecord& r, uint32_t recordLength) {
  return std::span<const uint8_t>(r.bytes).first(std::min<size_t>(recordLength, UserRecord::kSize));
}

// ---- Keys ------------------------------------------------------------------

inline constexpr uint8_t kUserNameKeyLength = 19;
inline constexpr uint8_t kUserLevelKeyLength = 8;  // the level part of key 2
inline constexpr size_t kNameKeyCharacters = 25;

// The last word of the first 25 characters moves to the front: JOHN Q PUBLIC
// gives PUBLIC JOHN Q; a name without a space is unchanged.
std::string NameKeyOrder(std::string_view name);
// PackName of the first 25 characters of `name` into 19 bytes: the form of
// every name key of ALLUSERS, and what FindUserKey looks up.
isam::Key UserNameKey(std::string_view name);
// Key `key` (1..4) of the record; the empty key for key 4 without SecondName
// and for a key number outside 1..4.
isam::Key BuildUserKey(int key, const UserRecord& r);

// ---- Creation parameters of ALLUSERS ---------------------------------------

inline constexpr std::string_view kUserDbName = "ALLUSERS";
inline constexpr uint16_t kUserKeyCount = 4;
// Descriptor bytes 13 00 1B 00 02 01 13 00.
inline constexpr isam::KeyDescriptors kUserKeyDescriptors = {
    {{19, false}, {27, false}, {2, true}, {19, false}}};

// UserDbDirectory + "ALLUSERS", cut to 192 characters.
std::string UserDbBaseName(std::string_view userDbDirectory);

}  // namespace hostdb
