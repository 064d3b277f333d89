// The exchange file TANDRIX1.TXT: the line layout of a file entry, read by
// the add and update commands and written by the export command.
//
//   Line    Field              Import rule                 Export form
//   1       FileName           trimmed, upper-cased, 12    as stored
//   2       Date1              ParseDate "mm/dd/yy"        FormatDate
//   3       Date2              ParseDate                   FormatDate
//   4       Value32            32-bit number, else kept    decimal, signed
//   5       FileUserName       trimmed, 25                 as stored
//   6       FileText14         trimmed, 14                 as stored
//   7..12   Keywords 1..6      trimmed, 10 each            as stored
//   13      AreaNumber         16-bit number, else kept    decimal
//   14      FileDescription    trimmed, 60                 as stored
//   15      FileNumber1        16-bit number, else kept    decimal
//   16      FileNumber2        16-bit number, else kept    decimal
//   17..24  FileFlags 0x0020, 0x0004, 0x0001, 0x0008, 0x0002, 0x0010,
//           0x0040, 0x0080     "YES" sets, else clears     YES / NO
//   25      (ignored)                                      AreaName of FILEAREA.DAT
//                                                          record AreaNumber - 1
//   26      (ignored)                                      YES if ExtraLength != 0
//   27..29  (ignored)                                      For Future Use
//   30, 31  (not read)                                     For Future Use
//
// Numbers follow TextToNumber (a 16-bit field takes the low 16 bits); a line
// that is not a number leaves its field as it was. A missing line counts as
// empty. Time1, Time2, ExtraHead and the further data are not exchanged.
// Lines 1..24 are one table used in both directions.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "hostdb/file_record.h"
#include "text/text.h"

namespace filetool {

inline constexpr std::string_view kExchangeFileName = "TANDRIX1.TXT";
inline constexpr int kImportLines = 29;
inline constexpr int kExportLines = 31;

using ImportLines = std::array<std::string, kImportLines>;

// Fills the fields of lines 1..24 of `r` from `lines` (lines[0] is line 1);
// every other byte of `r` is left as it was.
void ApplyImportLines(const ImportLines& lines, const text::CalendarDate& today,
                      hostdb::FileRecord& r);

// The 31 export lines of `r`, each ended by CR LF; `areaName` is line 25.
std::string ExportText(const hostdb::FileRecord& r, std::string_view areaName);

}  // namespace filetool
