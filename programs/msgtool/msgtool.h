// TANDRIX2's own steps: the conference of the run and the two commands, and
// the two layouts of the exchange file TANDRIX2.TXT.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostdb/message_record.h"

namespace msgtool {

inline constexpr std::string_view kExchangeFileName = "TANDRIX2.TXT";

// Parameter 3 as the conference number. Not a number: a console line saying
// so and exit code 1, before any database is opened.
uint16_t ConferenceParameter();
// The conference's CONFDESC.DAT record and its message base (created when
// missing; the form of key 4 comes from the opened base).
void OpenConference(uint16_t conference);

// Command A: posts the message of TANDRIX2.TXT and flags the recipient's new
// mail; ends the run itself (0 posted, 1 no exchange file or not saved).
[[noreturn]] void PostCommand();
// Command 1: message number parameter 4 into TANDRIX2.TXT; returns.
void ExportCommand();
// Sets the new-mail bit of conference `conference` in the user record of
// `name`; "No Such User In DataBase" at row 15, column 23 when there is none.
void UpdateRecipient(std::string_view name, uint16_t conference);

// ---- Exchange-file layouts (post.cc, export.cc) -----------------------------

// The lines of an import as the post reads them: at most 149 lines of at most
// 79 characters each, up to the end of the file or a Ctrl-Z.
inline constexpr size_t kImportLineLength = 79;
inline constexpr size_t kImportMaxLines = 149;
inline constexpr size_t kFirstTextLine = 25;

// The message of an imported file in `m` (cleared first): header from lines
// 2..23, posted at `postedDate`/`postedTime`, text from line 25 on with a CR
// after each line and one final Ctrl-Z. `lines[0]` is line 1.
void BuildMessage(const std::vector<std::string>& lines, text::DateStamp postedDate,
                  text::TimeStamp postedTime, hostdb::MessageBuffer& m);

// The export layout of a message whose first `delivered` bytes are in `m`.
std::string FormatExport(const hostdb::MessageBuffer& m, uint16_t delivered);

}  // namespace msgtool
