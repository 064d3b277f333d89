// The layout of TANDRIX3.TXT as one table of 62 lines, read by the import
// and written by the export (the format is described in user_exchange.h).
#include "programs/usertool/user_exchange.h"

#include <optional>
#include <string_view>

#include "text/fields.h"

namespace usertool {

namespace {

using hostdb::UserRecord;
using text::Field;

// An enumeration field: the texts that name a value on both sides, the value
// that any other imported line gives, and the text that any other stored
// value is exported as. The import and the export meet on the named texts
// only ("UnKnown" is exported for Sex 0 and read back as 0 because it is not
// "Male" or "Female").
struct NamedValue {
  uint8_t value;
  std::string_view text;
};
struct Enumeration {
  // The array always has two slots, and a slot without a name holds value 0 and an empty text. The
  // loops must stop at `namedCount`: in kEraseTexts an empty line would otherwise match the blank
  // slot and import as 0 instead of 1.
  std::array<NamedValue, 2> named;
  uint8_t namedCount;
  uint8_t otherValue;          // import: a line that names no value
  std::string_view otherText;  // export: a value that has no name
};

constexpr Enumeration kSexTexts{{{{1, "Male"}, {2, "Female"}}}, 2, 0, "UnKnown"};
// "Full Screen" is not a named text; it comes back as 2 because it matches neither name. A stored
// 7 is also exported as "Full Screen", so exporting and importing that user turns the 7 into 2.
constexpr Enumeration kEditorTexts{{{{0, "No Default"}, {1, "Line Editor"}}}, 2, 2, "Full Screen"};
constexpr Enumeration kEraseTexts{{{{0, "EraseLine"}, {}}}, 1, 1, "Skip Line"};
constexpr Enumeration kExpertTexts{{{{0, "Novice"}, {1, "Regular"}}}, 2, 2, "Expert"};
constexpr Enumeration kLineStyleTexts{{{{0, "Single line"}, {1, "Double line"}}}, 2, 2, "Full"};

// Line 25, export only. Value 1 is "No default" with a small d (line 22's
// EditorKind 0 is "No Default").
constexpr std::array<std::string_view, 21> kProtocolNames = {
    "NONE",       "No default", "Xmodem", "Xmodem/CRC", "Ymodem", "Ymodem/G", "Xmodem/1K",
    "Xmodem/1KG", "Kermit",     "Zmodem", "Ascii",      "Ext1",   "Ext2",     "Ext3",
    "Ext4",       "Ext5",       "Ext6",   "Ext7",       "Ext8",   "Ext9",     "Ext10"};
constexpr std::string_view kUnknownProtocol = "No default";

constexpr std::string_view kFutureUse = "For Future Use";

// ImportLine and ExportLine each switch over these kinds, so a new kind needs a case in both.
enum class LineKind : uint8_t {
  kRecRef,       // export: the record number; import: ignored
  kText,         // the field's text, cut to its capacity on import
  kUpcasedText,  // the same, upper-cased on import (UserName)
  kLevel,        // export: the node's level; import: SecurityLevel
  kEnumeration,  // one of the texts of `names`
  kProtocol,     // export: kProtocolNames; import: ignored
  kNumber8,      // TextToNumber (16 bits), low 8 bits stored
  kNumber16,     // TextToNumber, 16 bits
  kNumber32,     // TextToNumber, 32 bits
  kDate,         // FormatDate / ParseDate
  kFlag,         // bit `bit` of the field: YES / NO
  kFuture,       // export: kFutureUse; import: ignored
};

// `names` must be set for kEnumeration, because both directions dereference it without a test, and
// `bit` has a meaning for kFlag only. The default field is a placeholder for kinds that carry none
// (kRecRef, kFuture); neither switch reads or writes it.
struct LineRule {
  LineKind kind;
  Field field{0, 1, text::FieldKind::kOpaque};
  const Enumeration* names = nullptr;
  uint16_t bit = 0;
};

constexpr LineRule Text(const Field& f) {
  return {LineKind::kText, f};
}
constexpr LineRule Names(const Field& f, const Enumeration& e) {
  return {LineKind::kEnumeration, f, &e};
}
// All flag lines share the one field kUserFlags, and the bit is worked out from the line number.
// The number passed must therefore be the line's own place in kLayout.
constexpr LineRule Flag(uint8_t line) {
  return {LineKind::kFlag, hostdb::kUserFlags, nullptr, hostdb::UserFlagBit(line)};
}
constexpr LineRule Rule(LineKind kind, const Field& f) {
  return {kind, f};
}
constexpr LineRule Rule(LineKind kind) {
  return {kind};
}

using namespace hostdb;  // the field constants of the user record

// Entry i is line i + 1.
constexpr std::array<LineRule, kExportLines> kLayout = {
    Rule(LineKind::kRecRef),                       // 1
    Rule(LineKind::kUpcasedText, kUserName),       // 2
    Text(kText03),                                 // 3
    Text(kText04),                                 // 4
    Text(kText05),                                 // 5
    Text(kText06),                                 // 6
    Text(kText07),                                 // 7
    Rule(LineKind::kLevel, kSecurityLevel),        // 8
    Text(kText09),                                 // 9
    Text(kText10),                                 // 10
    Text(kText11),                                 // 11
    Text(kText12),                                 // 12
    Text(kText13),                                 // 13
    Text(kText14),                                 // 14
    Text(kText15),                                 // 15
    Text(kText16),                                 // 16
    Text(kSecondName),                             // 17
    Text(kText18),                                 // 18
    Text(kText19),                                 // 19
    Text(kText20),                                 // 20
    Names(kSex, kSexTexts),                        // 21
    Names(kEditorKind, kEditorTexts),              // 22
    Names(kEraseMode, kEraseTexts),                // 23
    Names(kExpertLevel, kExpertTexts),             // 24
    Rule(LineKind::kProtocol, kTransferProtocol),  // 25
    Names(kLineStyle, kLineStyleTexts),            // 26
    Rule(LineKind::kNumber8, kNumber27),           // 27
    Rule(LineKind::kDate, kDate28),                // 28
    Rule(LineKind::kDate, kDate29),                // 29
    Rule(LineKind::kDate, kIndexDate),             // 30
    Rule(LineKind::kDate, kDate31),                // 31
    Rule(LineKind::kDate, kDate32),                // 32
    Rule(LineKind::kDate, kDate33),                // 33
    Flag(34),                                      // 34
    Flag(35),                                      // 35
    Flag(36),                                      // 36
    Flag(37),                                      // 37
    Flag(38),                                      // 38
    Flag(39),                                      // 39
    Flag(40),                                      // 40
    Flag(41),                                      // 41
    Flag(42),                                      // 42
    Flag(43),                                      // 43
    Flag(44),                                      // 44
    Rule(LineKind::kNumber16, kCount45),           // 45
    Rule(LineKind::kNumber16, kCount46),           // 46
    Rule(LineKind::kNumber16, kCount47),           // 47
    Rule(LineKind::kNumber16, kCount48),           // 48
    Rule(LineKind::kNumber16, kCount49),           // 49
    Rule(LineKind::kNumber16, kCount50),           // 50
    Rule(LineKind::kNumber32, kTotal51),           // 51
    Rule(LineKind::kNumber32, kTotal52),           // 52
    Rule(LineKind::kNumber32, kTotal53),           // 53
    Rule(LineKind::kNumber32, kTotal54),           // 54
    Rule(LineKind::kNumber32, kTotal55),           // 55
    Rule(LineKind::kNumber32, kTotal56),           // 56
    Rule(LineKind::kNumber32, kTotal57),           // 57
    Rule(LineKind::kFuture),                       // 58
    Rule(LineKind::kFuture),                       // 59
    Rule(LineKind::kFuture),                       // 60
    Rule(LineKind::kFuture),                       // 61
    Rule(LineKind::kFuture),                       // 62
};

// The table agrees with the record's own list of which field each line
// carries (hostdb::kUserLineFields).
constexpr bool SameField(const Field& a, const Field& b) {
  return a.offset == b.offset && a.width == b.width && a.kind == b.kind;
}
// Evaluated by the compiler, so a row that was moved, left out or given the wrong field stops the
// build instead of putting a line into another field of the record. Outside the flag lines it
// compares fields, not kinds: a date line changed to kNumber16 on the same field would still pass.
constexpr bool LayoutMatchesRecord() {
  for (const hostdb::UserLineField& lf : hostdb::kUserLineFields)
    if (!SameField(kLayout[lf.line - 1].field, lf.field)) return false;
  // The flag lines have the same field, so comparing fields cannot tell two swapped ones apart;
  // their bits are compared as well.
  for (uint8_t line = kFirstUserFlagLine; line <= kLastUserFlagLine; ++line)
    if (kLayout[line - 1].kind != LineKind::kFlag || kLayout[line - 1].bit != UserFlagBit(line))
      return false;
  return true;
}
static_assert(LayoutMatchesRecord());

// The comparison is exact, in case and in blanks: "male" is not "Male" and gives Sex the value 0.
uint8_t ImportName(const Enumeration& e, std::string_view line) {
  for (uint8_t i = 0; i < e.namedCount; ++i)
    if (e.named[i].text == line) return e.named[i].value;
  return e.otherValue;
}

std::string_view ExportName(const Enumeration& e, uint32_t value) {
  for (uint8_t i = 0; i < e.namedCount; ++i)
    if (e.named[i].value == value) return e.named[i].text;
  return e.otherText;
}

// Writes one line into the record's bytes. Texts, names, dates and flags are stored whatever the
// line holds, while a number that cannot be parsed leaves its field alone. What `user` held before
// the call therefore matters: the stored user for an update, zeros for an add.
void ImportLine(const LineRule& rule, const std::string& line, const text::CalendarDate& today,
                UserRecord& user) {
  std::span<uint8_t> bytes(user.bytes);
  switch (rule.kind) {
    case LineKind::kText:
    // The level goes into the user's SecurityLevel here, but ExportLine fills the same line from
    // the node's record. An export followed by an import thus copies the node's level into the
    // user.
    case LineKind::kLevel:
      text::PutText(bytes, rule.field, line);
      break;
    case LineKind::kUpcasedText:
      text::PutText(bytes, rule.field, text::UpcaseText(line));
      break;
    case LineKind::kEnumeration:
      text::PutNumber(bytes, rule.field, ImportName(*rule.names, line));
      break;
    case LineKind::kNumber8:
    case LineKind::kNumber16:
      if (std::optional<uint32_t> v = text::TextToNumber(line, text::NumberWidth::k16))
        text::PutNumber(bytes, rule.field, *v);
      break;
    case LineKind::kNumber32:
      if (std::optional<uint32_t> v = text::TextToNumber(line, text::NumberWidth::k32))
        text::PutNumber(bytes, rule.field, *v);
      break;
    case LineKind::kDate:
      text::PutNumber(bytes, rule.field, text::ParseDate(line, today));
      break;
    case LineKind::kFlag: {
      // The field is read first because the other flag lines keep their bits in it. With flags
      // 0x0005 and bit 0x0004, a yes leaves 0x0005 and anything else gives 0x0001. A line that
      // IsYes does not accept clears the bit; it does not leave it as it was.
      uint32_t flags = text::GetNumber(bytes, rule.field);
      flags = text::IsYes(line) ? (flags | rule.bit) : (flags & ~uint32_t{rule.bit});
      text::PutNumber(bytes, rule.field, flags);
      break;
    }
    case LineKind::kRecRef:
    case LineKind::kProtocol:
    case LineKind::kFuture:
      break;
  }
}

// Makes the text of one line. All of it comes from `user` except the record number and the level,
// which the caller passes in because the record is not their source.
std::string ExportLine(const LineRule& rule, const UserRecord& user, int32_t ref,
                       const std::string& nodeLevel) {
  std::span<const uint8_t> bytes(user.bytes);
  switch (rule.kind) {
    case LineKind::kRecRef:
      return text::NumberToText(ref);
    case LineKind::kText:
    case LineKind::kUpcasedText:
      return text::GetText(bytes, rule.field);
    case LineKind::kLevel:
      return nodeLevel;
    case LineKind::kEnumeration:
      return std::string(ExportName(*rule.names, text::GetNumber(bytes, rule.field)));
    case LineKind::kProtocol: {
      const uint32_t v = text::GetNumber(bytes, rule.field);
      // The stored byte may be any number, so it is checked against the table's size before it is
      // used as an index.
      return std::string(v < kProtocolNames.size() ? kProtocolNames[v] : kUnknownProtocol);
    }
    case LineKind::kNumber8:
      return text::NumberToText(static_cast<uint8_t>(text::GetNumber(bytes, rule.field)));
    case LineKind::kNumber16:
      // The 8-bit and 16-bit numbers are exported as unsigned, but the 32-bit totals below go
      // through GetSigned and can come out negative.
      return text::NumberToText(static_cast<uint16_t>(text::GetNumber(bytes, rule.field)));
    case LineKind::kNumber32:
      return text::NumberToText(text::GetSigned(bytes, rule.field));
    case LineKind::kDate:
      return text::FormatDate(static_cast<text::DateStamp>(text::GetNumber(bytes, rule.field)));
    case LineKind::kFlag:
      return std::string(text::YesNo((text::GetNumber(bytes, rule.field) & rule.bit) != 0));
    case LineKind::kFuture:
      return std::string(kFutureUse);
  }
  // Every kind returns inside the switch; this is reached only if `kind` holds a value outside the
  // enumeration.
  return std::string();
}

}  // namespace

// `user` is changed in place and must be filled by the caller beforehand, since some lines leave
// their fields untouched. Nothing is written to the database here; the caller does that with the
// finished record.
void ImportUserLines(const std::vector<std::string>& lines, const text::CalendarDate& today,
                     UserRecord& user) {
  // A named string lets the choice in the loop yield a reference to an existing string on both
  // sides, so no line is copied.
  static const std::string kEmpty;
  constexpr int kFirst = 2, kLast = 57;
  for (int line = kFirst; line <= kLast; ++line) {
    const size_t i = static_cast<size_t>(line - 1);
    ImportLine(kLayout[i], i < lines.size() ? lines[i] : kEmpty, today, user);
  }
}

std::vector<std::string> ExportUserLines(const UserRecord& user, int32_t ref,
                                         const std::string& nodeLevel) {
  std::vector<std::string> lines;
  lines.reserve(kExportLines);
  for (const LineRule& rule : kLayout) lines.push_back(ExportLine(rule, user, ref, nodeLevel));
  return lines;
}

std::string JoinExportLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) text::AppendLine(out, line);
  return out;
}

}  // namespace usertool
