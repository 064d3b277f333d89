// Record -> fields (fields.h): one table per record kind, in the order of
// the record's layout, read through the host layer's field entries.
#include "tools/tandrix/fields.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "text/fields.h"
#include "text/text.h"

namespace tandrix {

namespace {

enum class Decode : uint8_t {
  kText,    // counted string, CP437
  kNumber,  // unsigned 8/16-bit or signed 32-bit, as the field's kind
  kDate,    // DateStamp
  kTime,    // TimeStamp
  kFlags,   // the word as a number, then one boolean per bit of `bits`
};

struct Member {
  const char* name;
  text::Field field;
  Decode decode;
  uint16_t bits = 0;        // kFlags: the bits shown one by one
  const char* bitName = 0;  // kFlags: the members' stem ("UserFlag")
};

using hostdb::KeywordField;

constexpr std::array kUserMembers = {
    Member{"UserName", hostdb::kUserName, Decode::kText},
    Member{"Text03", hostdb::kText03, Decode::kText},
    Member{"Text04", hostdb::kText04, Decode::kText},
    Member{"Text05", hostdb::kText05, Decode::kText},
    Member{"Text06", hostdb::kText06, Decode::kText},
    Member{"Text07", hostdb::kText07, Decode::kText},
    Member{"SecurityLevel", hostdb::kSecurityLevel, Decode::kText},
    Member{"Text09", hostdb::kText09, Decode::kText},
    Member{"Text10", hostdb::kText10, Decode::kText},
    Member{"Text11", hostdb::kText11, Decode::kText},
    Member{"Text12", hostdb::kText12, Decode::kText},
    Member{"Text13", hostdb::kText13, Decode::kText},
    Member{"Text14", hostdb::kText14, Decode::kText},
    Member{"Text15", hostdb::kText15, Decode::kText},
    Member{"Text16", hostdb::kText16, Decode::kText},
    Member{"SecondName", hostdb::kSecondName, Decode::kText},
    Member{"Text18", hostdb::kText18, Decode::kText},
    Member{"Text19", hostdb::kText19, Decode::kText},
    Member{"Text20", hostdb::kText20, Decode::kText},
    Member{"Sex", hostdb::kSex, Decode::kNumber},
    Member{"EditorKind", hostdb::kEditorKind, Decode::kNumber},
    Member{"EraseMode", hostdb::kEraseMode, Decode::kNumber},
    Member{"ExpertLevel", hostdb::kExpertLevel, Decode::kNumber},
    Member{"TransferProtocol", hostdb::kTransferProtocol, Decode::kNumber},
    Member{"LineStyle", hostdb::kLineStyle, Decode::kNumber},
    Member{"Number27", hostdb::kNumber27, Decode::kNumber},
    Member{"Date28", hostdb::kDate28, Decode::kDate},
    Member{"Date29", hostdb::kDate29, Decode::kDate},
    Member{"IndexDate", hostdb::kIndexDate, Decode::kDate},
    Member{"Date31", hostdb::kDate31, Decode::kDate},
    Member{"Date32", hostdb::kDate32, Decode::kDate},
    Member{"Date33", hostdb::kDate33, Decode::kDate},
    Member{"UserFlags", hostdb::kUserFlags, Decode::kFlags, hostdb::kUserFlagLineBits, "UserFlag"},
    Member{"Count45", hostdb::kCount45, Decode::kNumber},
    Member{"Count46", hostdb::kCount46, Decode::kNumber},
    Member{"Count47", hostdb::kCount47, Decode::kNumber},
    Member{"Count48", hostdb::kCount48, Decode::kNumber},
    Member{"Count49", hostdb::kCount49, Decode::kNumber},
    Member{"Count50", hostdb::kCount50, Decode::kNumber},
    Member{"Total51", hostdb::kTotal51, Decode::kNumber},
    Member{"Total52", hostdb::kTotal52, Decode::kNumber},
    Member{"Total53", hostdb::kTotal53, Decode::kNumber},
    Member{"Total54", hostdb::kTotal54, Decode::kNumber},
    Member{"Total55", hostdb::kTotal55, Decode::kNumber},
    Member{"Total56", hostdb::kTotal56, Decode::kNumber},
    Member{"Total57", hostdb::kTotal57, Decode::kNumber},
};

// FileFlags: the eight bits of exchange-file lines 17..24.
constexpr uint16_t kFileFlagBits = 0x00FF;

constexpr std::array kFileMembers = {
    Member{"Value32", hostdb::kValue32, Decode::kNumber},
    Member{"FileName", hostdb::kFileName, Decode::kText},
    Member{"FileText14", hostdb::kFileText14, Decode::kText},
    Member{"Date1", hostdb::kDate1, Decode::kDate},
    Member{"Time1", hostdb::kTime1, Decode::kTime},
    Member{"Date2", hostdb::kDate2, Decode::kDate},
    Member{"Time2", hostdb::kTime2, Decode::kTime},
    Member{"FileUserName", hostdb::kFileUserName, Decode::kText},
    Member{"FileDescription", hostdb::kFileDescription, Decode::kText},
    Member{"ExtraLength", hostdb::kExtraLength, Decode::kNumber},
    Member{"FileFlags", hostdb::kFileFlags, Decode::kFlags, kFileFlagBits, "FileFlag"},
    Member{"FileNumber1", hostdb::kFileNumber1, Decode::kNumber},
    Member{"FileNumber2", hostdb::kFileNumber2, Decode::kNumber},
    Member{"AreaNumber", hostdb::kAreaNumber, Decode::kNumber},
    Member{"Keyword1", KeywordField(0), Decode::kText},
    Member{"Keyword2", KeywordField(1), Decode::kText},
    Member{"Keyword3", KeywordField(2), Decode::kText},
    Member{"Keyword4", KeywordField(3), Decode::kText},
    Member{"Keyword5", KeywordField(4), Decode::kText},
    Member{"Keyword6", KeywordField(5), Decode::kText},
};

constexpr std::array kMessageMembers = {
    Member{"Number", hostdb::kNumber, Decode::kNumber},
    Member{"FromName", hostdb::kFromName, Decode::kText},
    Member{"FromExtra", hostdb::kFromExtra, Decode::kText},
    Member{"ToName", hostdb::kToName, Decode::kText},
    Member{"ToExtra", hostdb::kToExtra, Decode::kText},
    Member{"Subject", hostdb::kSubject, Decode::kText},
    Member{"PostedDate", hostdb::kPostedDate, Decode::kDate},
    Member{"PostedTime", hostdb::kPostedTime, Decode::kTime},
    Member{"SecondDate", hostdb::kSecondDate, Decode::kDate},
    Member{"SecondTime", hostdb::kSecondTime, Decode::kTime},
    Member{"MessageFlags", hostdb::kMessageFlags, Decode::kFlags, hostdb::kMsgCarriedFlags,
           "MessageFlag"},
    Member{"ToUserNumber", hostdb::kToUserNumber, Decode::kNumber},
    Member{"AuxNumber", hostdb::kAuxNumber, Decode::kNumber},
    Member{"TextLength", hostdb::kTextLength, Decode::kNumber},
    Member{"AuxName", hostdb::kAuxName, Decode::kText},
    Member{"AttachmentName", hostdb::kAttachmentName, Decode::kText},
};

template <size_t N>
constexpr bool InOffsetOrder(const std::array<Member, N>& members, uint32_t fixedLength) {
  for (size_t i = 0; i < N; ++i) {
    if (members[i].field.offset + members[i].field.width > fixedLength) return false;
    if (i > 0 && members[i].field.offset < members[i - 1].field.offset) return false;
  }
  return true;
}
static_assert(InOffsetOrder(kUserMembers, hostdb::kUserFixedLength));
static_assert(InOffsetOrder(kFileMembers, hostdb::kFileFixedLength));
static_assert(InOffsetOrder(kMessageMembers, hostdb::kMessageHeaderSize));

// The fixed part of a record: the bytes read, zeros past their end.
template <size_t Size>
std::array<uint8_t, Size> FixedPart(std::span<const uint8_t> record) {
  std::array<uint8_t, Size> fixed{};
  std::copy_n(record.begin(), std::min(record.size(), Size), fixed.begin());
  return fixed;
}

// `stem` and the bit as four upper-case hex digits ("UserFlag0040").
std::string BitName(const char* stem, uint16_t bit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name(stem);
  const char digits[4] = {kHex[bit >> 12], kHex[(bit >> 8) & 15], kHex[(bit >> 4) & 15],
                          kHex[bit & 15]};
  name.append(digits, sizeof digits);
  return name;
}

// `v` in [0, 10^width) as `width` decimal digits with leading zeros, at `p`.
void PutDigits(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
}

template <size_t N>
void AddMembers(Row& row, const std::array<Member, N>& members, std::span<const uint8_t> fixed) {
  for (const Member& m : members) {
    switch (m.decode) {
      case Decode::kText:
        row.push_back({m.name, TextValue(text::GetText(fixed, m.field))});
        break;
      case Decode::kNumber:
        row.push_back({m.name, m.field.kind == text::FieldKind::kI32
                                   ? int64_t{text::GetSigned(fixed, m.field)}
                                   : int64_t{text::GetNumber(fixed, m.field)}});
        break;
      case Decode::kDate:
        row.push_back({m.name, DateValue(static_cast<uint16_t>(text::GetNumber(fixed, m.field)))});
        break;
      case Decode::kTime:
        row.push_back({m.name, TimeValue(text::GetSigned(fixed, m.field))});
        break;
      case Decode::kFlags: {
        const uint32_t word = text::GetNumber(fixed, m.field);
        row.push_back({m.name, int64_t{word}});
        for (uint32_t bit = 1; bit <= 0x8000; bit <<= 1)
          if (m.bits & bit)
            row.push_back({BitName(m.bitName, static_cast<uint16_t>(bit)), (word & bit) != 0});
        break;
      }
    }
  }
}

// Bytes [from, from + length) of the record, cut to what it holds.
std::string_view Tail(std::span<const uint8_t> record, size_t from, size_t length) {
  if (from >= record.size()) return {};
  const size_t n = std::min(length, record.size() - from);
  return {reinterpret_cast<const char*>(record.data() + from), n};
}

// A message text as one string: each line's carriage return a line feed,
// the Ctrl-Z that ends a text dropped, every other byte its CP437 glyph.
std::string MessageText(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == text::kCtrlZ) bytes.remove_suffix(1);
  std::string out;
  out.reserve(bytes.size());
  size_t start = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == text::kCr) {
      out += TextValue(bytes.substr(start, i - start));
      if (i < bytes.size()) out += '\n';
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

Value DateValue(uint16_t stamp) {
  if (stamp == text::kNoDate) return nullptr;
  const text::CalendarDate d = text::FromDateStamp(stamp);
  if (d.year >= 0 && d.year <= 9999 && d.month >= 0 && d.month <= 99 && d.day >= 0 && d.day <= 99) {
    // The common case without the formatter (a dump writes millions).
    char s[10] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0};
    PutDigits(s, d.year, 4);
    PutDigits(s + 5, d.month, 2);
    PutDigits(s + 8, d.day, 2);
    return std::string(s, sizeof s);
  }
  char s[16];
  std::snprintf(s, sizeof s, "%04d-%02d-%02d", d.year, d.month, d.day);
  return std::string(s);
}

Value TimeValue(int32_t seconds) {
  if (seconds < 0) return nullptr;
  if (seconds < 100 * 3600) {
    char s[8] = {0, 0, ':', 0, 0, ':', 0, 0};
    PutDigits(s, seconds / 3600, 2);
    PutDigits(s + 3, seconds / 60 % 60, 2);
    PutDigits(s + 6, seconds % 60, 2);
    return std::string(s, sizeof s);
  }
  char s[24];
  std::snprintf(s, sizeof s, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return std::string(s);
}

Row UserFields(int32_t ref, std::span<const uint8_t> record) {
  const auto fixed = FixedPart<hostdb::kUserFixedLength>(record);
  Row row;
  row.reserve(kUserMembers.size() + 16 + 2);  // with the flag bits and NewMail
  row.push_back({"ref", int64_t{ref}});
  AddMembers(row, kUserMembers, fixed);
  // ConferenceEntries: the conferences whose entry carries the new-mail bit.
  std::string mail;
  for (size_t k = 0;
       hostdb::kUserFixedLength + hostdb::kConferenceEntryWidth * (k + 1) <= record.size(); ++k) {
    const uint8_t* entry =
        record.data() + hostdb::kUserFixedLength + hostdb::kConferenceEntryWidth * k;
    const uint16_t word = static_cast<uint16_t>(entry[0] | entry[1] << 8);
    if (word & hostdb::kNewMailBit) mail += (mail.empty() ? "" : " ") + std::to_string(k);
  }
  row.push_back({"NewMail", mail});
  return row;
}

Row FileFields(int32_t ref, std::span<const uint8_t> record) {
  const auto fixed = FixedPart<hostdb::kFileFixedLength>(record);
  Row row{{"ref", int64_t{ref}}};
  AddMembers(row, kFileMembers, fixed);
  const uint16_t extra = static_cast<uint16_t>(text::GetNumber(fixed, hostdb::kExtraLength));
  row.push_back({"FurtherData", TextValue(Tail(record, hostdb::kFileFixedLength, extra))});
  return row;
}

Row MessageFields(int32_t ref, std::span<const uint8_t> record) {
  const auto fixed = FixedPart<hostdb::kMessageHeaderSize>(record);
  Row row{{"ref", int64_t{ref}}};
  AddMembers(row, kMessageMembers, fixed);
  const uint16_t length = static_cast<uint16_t>(text::GetNumber(fixed, hostdb::kTextLength));
  row.push_back({"Text", MessageText(Tail(record, hostdb::kMessageHeaderSize, length))});
  return row;
}

Row FieldsOf(RecordKind kind, int32_t ref, std::span<const uint8_t> record) {
  switch (kind) {
    case RecordKind::kUser:
      return UserFields(ref, record);
    case RecordKind::kFile:
      return FileFields(ref, record);
    case RecordKind::kMessage:
      break;
  }
  return MessageFields(ref, record);
}

}  // namespace tandrix
