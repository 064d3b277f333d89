// TANDRIX3.TXT, the user exchange file: one value per line, CR LF, in the
// order of the layout table in user_exchange.cc. The export writes 62 lines;
// the import reads at most 61 and uses lines 2 to 57, all but line 25. The
// two directions share one table, so a field and its texts are written down
// once:
//
//   Line   Field              Export                     Import
//   1      (RecRef)           NumberToText               ignored
//   2      UserName           as stored                  UpcaseText, 25 chars
//   3..7   Text03..Text07     as stored                  cut to capacity
//   8      SecurityLevel      NodeLevel of this node     cut to 10 (and the
//                                                        node's level, by "U")
//   9..16  Text09..Text16     as stored                  cut to capacity
//   17     SecondName         as stored                  25 chars, case kept
//   18..20 Text18..Text20     as stored                  cut to capacity
//   21     Sex                Male/Female/UnKnown        Male 1, Female 2, else 0
//   22     EditorKind         No Default/Line Editor/    No Default 0,
//                             Full Screen                Line Editor 1, else 2
//   23     EraseMode          EraseLine/Skip Line        EraseLine 0, else 1
//   24     ExpertLevel        Novice/Regular/Expert      Novice 0, Regular 1, else 2
//   25     TransferProtocol   the protocol's name        ignored (kept)
//   26     LineStyle          Single line/Double line/   Single line 0,
//                             Full                       Double line 1, else 2
//   27     Number27           NumberToText               TextToNumber, low 8 bits
//   28..33 Date28..Date33     FormatDate (IndexDate 30)  ParseDate
//   34..44 UserFlags bits     YES / NO                   "YES" sets, else clears
//          0x0001..0x0400
//   45..50 Count45..Count50   NumberToText, unsigned     TextToNumber, 16 bits
//   51..57 Total51..Total57   NumberToText, signed       TextToNumber, 32 bits
//   58..62 -                  "For Future Use"           ignored (58..61 read)
//
// Enumeration texts compare exactly (whole line, same case). A number line
// that TextToNumber refuses leaves its field as it was.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "hostdb/user_record.h"
#include "text/text.h"

namespace usertool {

inline constexpr int kExportLines = 62;
inline constexpr int kImportLines = 61;  // the most lines the import reads

// Stores lines 2 to 57 of `lines` (lines[0] is line 1; missing lines count
// as empty) into `user` by the import rules. Every byte the import does not
// name keeps its value: the record as read for an update, zeros for an add.
// `today` is the run's start date, for ParseDate.
void ImportUserLines(const std::vector<std::string>& lines, const text::CalendarDate& today,
                     hostdb::UserRecord& user);

// The 62 export lines of `user`, stored at `ref`, with this node's level as
// line 8.
std::vector<std::string> ExportUserLines(const hostdb::UserRecord& user, int32_t ref,
                                         const std::string& nodeLevel);

// The export file's contents: the lines with CR LF.
std::string JoinExportLines(const std::vector<std::string>& lines);

}  // namespace usertool
