// The host's configuration records, kept as their raw bytes. The host owns
// these formats; the utilities read a few fields (and TANDRIX3 writes one),
// and every other byte stays exactly as read. Each file is a sequence of
// records of one size without header; record n starts at n x size. Numbers
// are little-endian, texts counted strings (width = capacity + 1). The
// bytes between the fields below are named opaque runs (kHostConfigOpaque382,
// kNodeOpaque11, ...) so that each field table tiles its record.
//
//   HostConfig, MAKEWILD.DAT, 5379 bytes, record 0:
//     Offset  Width  Field                Kind
//     95      68     FileDbDirectory      text, 67
//     163     68     UserDbDirectory      text, 67
//     231     68     NodeInfoDirectory    text, 67
//     299     81     AttachmentDirectory  text, 80 (up to NetworkType)
//     380     1      NetworkType          u8, 0..8
//     381     1      DatabaseMode         u8, 2 = journaled
//     794     1      DefaultNode          u8
//     803     2      ConferenceSlots      u16, user record = 870 + 4 x N
//
//   NodeRecord, NODEINFO.DAT, 238 bytes, record NodeNumber:
//     0       11     NodeLevel            text, 10
//     15      26     NodeUserName         text, 25
//
//   ConferenceRecord, CONFDESC.DAT, 600 bytes, record n = conference n:
//     519     71     MessagePath          text, 70
//     590     2      ConferenceNumber     u16
//     598     2      MaxMessages          u16, 0 = no limit
//
//   SecurityLevelRecord, SECLEVEL.DAT, 592 bytes, one per level:
//     0       11     LevelName            text, 10
//     156     32     FileAreaBits         bit n = bit (n mod 8) of byte (n div 8)
//     568     1      LevelClass           u8
//
//   FileAreaRecord, FILEAREA.DAT, 303 bytes, record k - 1 = file area k:
//     31      256    AreaName             text, 255 (the host's width is not
//                                         known; this is the most a counted
//                                         string can hold, and it fits)
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "text/fields.h"

namespace frame {

using text::Field;
using text::FieldKind;

// ---- HostConfig -----------------------------------------------------------
struct HostConfig : text::RawRecord<5379> {};
inline constexpr Field kHostConfigOpaque0{0, 95, FieldKind::kOpaque};
inline constexpr Field kFileDbDirectory{95, 68, FieldKind::kText};
inline constexpr Field kUserDbDirectory{163, 68, FieldKind::kText};
inline constexpr Field kNodeInfoDirectory{231, 68, FieldKind::kText};
inline constexpr Field kAttachmentDirectory{299, 81, FieldKind::kText};
inline constexpr Field kNetworkType{380, 1, FieldKind::kU8};
inline constexpr Field kDatabaseMode{381, 1, FieldKind::kU8};
inline constexpr Field kHostConfigOpaque382{382, 412, FieldKind::kOpaque};
inline constexpr Field kDefaultNode{794, 1, FieldKind::kU8};
inline constexpr Field kHostConfigOpaque795{795, 8, FieldKind::kOpaque};
inline constexpr Field kConferenceSlots{803, 2, FieldKind::kU16};
inline constexpr Field kHostConfigOpaque805{805, 4574, FieldKind::kOpaque};
inline constexpr std::array kHostConfigFields = {
    kHostConfigOpaque0,   kFileDbDirectory,     kUserDbDirectory, kNodeInfoDirectory,
    kAttachmentDirectory, kNetworkType,         kDatabaseMode,    kHostConfigOpaque382,
    kDefaultNode,         kHostConfigOpaque795, kConferenceSlots, kHostConfigOpaque805};
static_assert(text::TilesRange(kHostConfigFields, 0, HostConfig::kSize));

// ---- NodeRecord -------------------------------------------------------------
struct NodeRecord : text::RawRecord<238> {};
inline constexpr Field kNodeLevel{0, 11, FieldKind::kText};
inline constexpr Field kNodeOpaque11{11, 4, FieldKind::kOpaque};
inline constexpr Field kNodeUserName{15, 26, FieldKind::kText};
inline constexpr Field kNodeOpaque41{41, 197, FieldKind::kOpaque};
inline constexpr std::array kNodeRecordFields = {kNodeLevel, kNodeOpaque11, kNodeUserName,
                                                 kNodeOpaque41};
static_assert(text::TilesRange(kNodeRecordFields, 0, NodeRecord::kSize));

// ---- ConferenceRecord -------------------------------------------------------
struct ConferenceRecord : text::RawRecord<600> {};
inline constexpr Field kConferenceOpaque0{0, 519, FieldKind::kOpaque};
inline constexpr Field kMessagePath{519, 71, FieldKind::kText};
inline constexpr Field kConferenceNumber{590, 2, FieldKind::kU16};
inline constexpr Field kConferenceOpaque592{592, 6, FieldKind::kOpaque};
inline constexpr Field kMaxMessages{598, 2, FieldKind::kU16};
inline constexpr std::array kConferenceRecordFields = {
    kConferenceOpaque0, kMessagePath, kConferenceNumber, kConferenceOpaque592, kMaxMessages};
static_assert(text::TilesRange(kConferenceRecordFields, 0, ConferenceRecord::kSize));

// ---- SecurityLevelRecord ----------------------------------------------------
struct SecurityLevelRecord : text::RawRecord<592> {};
inline constexpr Field kLevelName{0, 11, FieldKind::kText};
inline constexpr Field kLevelOpaque11{11, 145, FieldKind::kOpaque};
inline constexpr Field kFileAreaBits{156, 32, FieldKind::kOpaque};
inline constexpr Field kLevelOpaque188{188, 380, FieldKind::kOpaque};
inline constexpr Field kLevelClass{568, 1, FieldKind::kU8};
inline constexpr Field kLevelOpaque569{569, 23, FieldKind::kOpaque};
inline constexpr std::array kSecurityLevelFields = {
    kLevelName, kLevelOpaque11, kFileAreaBits, kLevelOpaque188, kLevelClass, kLevelOpaque569};
static_assert(text::TilesRange(kSecurityLevelFields, 0, SecurityLevelRecord::kSize));

// ---- FileAreaRecord ---------------------------------------------------------
struct FileAreaRecord : text::RawRecord<303> {};
inline constexpr Field kAreaOpaque0{0, 31, FieldKind::kOpaque};
inline constexpr Field kAreaName{31, 256, FieldKind::kText};
inline constexpr Field kAreaOpaque287{287, 16, FieldKind::kOpaque};
inline constexpr std::array kFileAreaFields = {kAreaOpaque0, kAreaName, kAreaOpaque287};
static_assert(text::TilesRange(kFileAreaFields, 0, FileAreaRecord::kSize));

// ---- Accessors ----------------------------------------------------------------
inline std::string FileDbDirectory(const HostConfig& r) {
  return text::GetText(r.bytes, kFileDbDirectory);
}
inline std::string UserDbDirectory(const HostConfig& r) {
  return text::GetText(r.bytes, kUserDbDirectory);
}
inline std::string NodeInfoDirectory(const HostConfig& r) {
  return text::GetText(r.bytes, kNodeInfoDirectory);
}
inline std::string AttachmentDirectory(const HostConfig& r) {
  return text::GetText(r.bytes, kAttachmentDirectory);
}
inline uint8_t NetworkType(const HostConfig& r) {
  return static_cast<uint8_t>(text::GetNumber(r.bytes, kNetworkType));
}
inline uint8_t DatabaseMode(const HostConfig& r) {
  return static_cast<uint8_t>(text::GetNumber(r.bytes, kDatabaseMode));
}
inline uint8_t DefaultNode(const HostConfig& r) {
  return static_cast<uint8_t>(text::GetNumber(r.bytes, kDefaultNode));
}
inline uint16_t ConferenceSlots(const HostConfig& r) {
  return static_cast<uint16_t>(text::GetNumber(r.bytes, kConferenceSlots));
}

inline std::string NodeLevel(const NodeRecord& r) {
  return text::GetText(r.bytes, kNodeLevel);
}
inline void SetNodeLevel(NodeRecord& r, std::string_view level) {
  text::PutText(r.bytes, kNodeLevel, level);
}
inline std::string NodeUserName(const NodeRecord& r) {
  return text::GetText(r.bytes, kNodeUserName);
}

inline std::string MessagePath(const ConferenceRecord& r) {
  return text::GetText(r.bytes, kMessagePath);
}
inline uint16_t ConferenceNumber(const ConferenceRecord& r) {
  return static_cast<uint16_t>(text::GetNumber(r.bytes, kConferenceNumber));
}
inline uint16_t MaxMessages(const ConferenceRecord& r) {
  return static_cast<uint16_t>(text::GetNumber(r.bytes, kMaxMessages));
}

inline std::string LevelName(const SecurityLevelRecord& r) {
  return text::GetText(r.bytes, kLevelName);
}
inline uint8_t LevelClass(const SecurityLevelRecord& r) {
  return static_cast<uint8_t>(text::GetNumber(r.bytes, kLevelClass));
}
// Whether the level may use file area bit `bit` (0..255) of FileAreaBits.
inline bool HasFileAreaBit(const SecurityLevelRecord& r, uint8_t bit) {
  return (r.bytes[kFileAreaBits.offset + bit / 8] >> (bit % 8)) & 1;
}

inline std::string AreaName(const FileAreaRecord& r) {
  return text::GetText(r.bytes, kAreaName);
}

}  // namespace frame
