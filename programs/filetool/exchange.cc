// The TANDRIX1.TXT line layout (see programs/filetool/exchange.h).
#include "programs/filetool/exchange.h"

#include <cstdint>

#include "text/flags.h"

namespace filetool {

namespace {

using hostdb::FileRecord;

enum class Rule : uint8_t {
  kName,  // FileName: trimmed, upper-cased
  kText,  // trimmed; the field's capacity cuts it
  kDate,  // ParseDate / FormatDate
  kLong,  // signed 32-bit number
  kWord,  // unsigned 16-bit number
  kFlag,  // one bit of FileFlags
};

// One row ties a line of the exchange file to the part of the record it fills. The row's position
// in the table gives the line number, so no number is stored here. Only kFlag rows use the flag
// member.
struct LineRule {
  Rule rule;
  text::Field field;  // the field of the record (FileFlags for kFlag)
  uint16_t flag = 0;  // the bit of a flag line
};

// Lines 1..24, in line order; one table for import and export.
const LineRule kLines[] = {
    {Rule::kName, hostdb::kFileName},
    {Rule::kDate, hostdb::kDate1},
    {Rule::kDate, hostdb::kDate2},
    {Rule::kLong, hostdb::kValue32},
    {Rule::kText, hostdb::kFileUserName},
    {Rule::kText, hostdb::kFileText14},
    {Rule::kText, hostdb::KeywordField(0)},
    {Rule::kText, hostdb::KeywordField(1)},
    {Rule::kText, hostdb::KeywordField(2)},
    {Rule::kText, hostdb::KeywordField(3)},
    {Rule::kText, hostdb::KeywordField(4)},
    {Rule::kText, hostdb::KeywordField(5)},
    {Rule::kWord, hostdb::kAreaNumber},
    {Rule::kText, hostdb::kFileDescription},
    {Rule::kWord, hostdb::kFileNumber1},
    {Rule::kWord, hostdb::kFileNumber2},
    {Rule::kFlag, hostdb::kFileFlags, 0x0020},
    {Rule::kFlag, hostdb::kFileFlags, 0x0004},
    {Rule::kFlag, hostdb::kFileFlags, 0x0001},
    {Rule::kFlag, hostdb::kFileFlags, 0x0008},
    {Rule::kFlag, hostdb::kFileFlags, 0x0002},
    {Rule::kFlag, hostdb::kFileFlags, 0x0010},
    {Rule::kFlag, hostdb::kFileFlags, 0x0040},
    {Rule::kFlag, hostdb::kFileFlags, 0x0080},
};
constexpr int kTableLines = sizeof kLines / sizeof kLines[0];
static_assert(kTableLines == 24);

constexpr std::string_view kFutureUse = "For Future Use";
constexpr int kFutureUseFrom = 27;

void ApplyLine(const LineRule& l, const std::string& line, const text::CalendarDate& today,
               FileRecord& r) {
  switch (l.rule) {
    case Rule::kName:
      text::PutText(r.bytes, l.field, text::UpcaseText(text::TrimBlanks(line)));
      break;
    case Rule::kText:
      text::PutText(r.bytes, l.field, text::TrimBlanks(line));
      break;
    case Rule::kDate:
      // Unlike the number rules, this one stores whatever ParseDate returns, so the old date is
      // not kept when the line is empty.
      text::PutNumber(r.bytes, l.field, text::ParseDate(line, today));
      break;
    case Rule::kLong:
      // Without a number the old value stays: the stored one on an update, 0 on an add, whose
      // record was zeroed first.
      if (auto v = text::TextToLong(line))
        text::PutNumber(r.bytes, l.field, static_cast<uint32_t>(*v));
      break;
    case Rule::kWord:
      if (auto v = text::TextToNumber(line, text::NumberWidth::k16))
        text::PutNumber(r.bytes, l.field, *v);
      break;
    case Rule::kFlag: {
      auto flags = static_cast<uint16_t>(text::GetNumber(r.bytes, l.field));
      if (text::IsYes(text::TrimBlanks(line)))
        text::SetFlag(flags, l.flag);
      else
        text::ClearFlag(flags, l.flag);
      text::PutNumber(r.bytes, l.field, flags);
      break;
    }
  }
}

std::string LineOf(const LineRule& l, const FileRecord& r) {
  switch (l.rule) {
    case Rule::kName:
    case Rule::kText:
      return text::GetText(r.bytes, l.field);
    case Rule::kDate:
      return text::FormatDate(static_cast<text::DateStamp>(text::GetNumber(r.bytes, l.field)));
    case Rule::kLong:
      // Read as signed to match the import: stored bytes of 0xFFFFFFFF come out as -1, while the
      // 16-bit fields below are unsigned and reach 65535.
      return text::NumberToText(text::GetSigned(r.bytes, l.field));
    case Rule::kWord:
      return text::NumberToText(static_cast<uint16_t>(text::GetNumber(r.bytes, l.field)));
    case Rule::kFlag:
      return std::string(text::YesNo(
          text::HasFlag(static_cast<uint16_t>(text::GetNumber(r.bytes, l.field)), l.flag)));
  }
  // Every rule returns above; this only gives a value outside the enum a defined result.
  return {};
}

}  // namespace

// Changes the caller's record in memory only; saving it is the caller's step. Row i takes
// lines[i], so lines[24] to lines[28] are never looked at.
void ApplyImportLines(const ImportLines& lines, const text::CalendarDate& today, FileRecord& r) {
  for (int i = 0; i < kTableLines; ++i) ApplyLine(kLines[i], lines[i], today, r);
}

std::string ExportText(const FileRecord& r, std::string_view areaName) {
  std::string out;
  for (const LineRule& l : kLines) text::AppendLine(out, LineOf(l, r));
  // An empty name still yields its line, which keeps the later lines in position.
  text::AppendLine(out, areaName);
  text::AppendLine(out, text::YesNo(hostdb::ExtraLength(r) != 0));
  for (int line = kFutureUseFrom; line <= kExportLines; ++line) text::AppendLine(out, kFutureUse);
  return out;
}

}  // namespace filetool
