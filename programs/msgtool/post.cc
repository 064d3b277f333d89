// Command A of TANDRIX2: the import layout of TANDRIX2.TXT, the building of
// the message text, the post and the recipient's new-mail flag.
//
//   Line     Use
//   1        ignored (the post assigns the number)
//   2        FromName, upper-cased, first 36 characters
//   3        FromExtra, first 10
//   4        ToName, upper-cased, first 36; the whole upper-cased line names
//            the recipient whose new-mail flag is set
//   5        ToExtra, first 10
//   6        Subject, first 72
//   7, 8     ignored (posted now; no second date and time)
//   9..19    flags 0x0001..0x0400: set only by a line of exactly "YES"
//   20       ToUserNumber, decimal; 0 when not a number
//   21       ignored (AuxNumber 0)
//   22       AuxName, first 12
//   23       AttachmentName, first 12
//   24       ignored
//   25..149  the text, one line each
//
// Lines are read up to 79 characters (the rest of a longer line is skipped),
// at most 149 of them, up to the end of the file or a Ctrl-Z; missing lines
// are empty. Text: each line of 25 on followed by a CR (13), then one Ctrl-Z
// (26); TextLength counts every byte, so 24 lines or fewer give the Ctrl-Z
// alone and the longest text is 125 x 80 + 1 = 10001 bytes.
#include <algorithm>
#include <array>
#include <optional>

#include "dos/clock.h"
#include "dos/console.h"
#include "dos/process.h"
#include "frame/frame.h"
#include "hostdb/database.h"
#include "hostdb/message_base.h"
#include "hostdb/users.h"
#include "programs/msgtool/msgtool.h"

namespace msgtool {

namespace {

struct ImportText {
  size_t line;
  text::Field field;
  bool upcase;
};
constexpr std::array kImportTexts = {
    ImportText{2, hostdb::kFromName, true},         ImportText{3, hostdb::kFromExtra, false},
    ImportText{4, hostdb::kToName, true},           ImportText{5, hostdb::kToExtra, false},
    ImportText{6, hostdb::kSubject, false},         ImportText{22, hostdb::kAuxName, false},
    ImportText{23, hostdb::kAttachmentName, false},
};
constexpr size_t kFirstFlagLine = 9;  // 9 + b carries bit 1 << b, b = 0..10
constexpr size_t kLastFlagLine = 19;
constexpr size_t kToUserNumberLine = 20;
constexpr size_t kToNameLine = 4;

constexpr char kCr = 13;
constexpr char kCtrlZ = 26;

constexpr int kNoUserRow = 15;
constexpr int kNoUserColumn = 23;
constexpr uint8_t kNoUserAttribute = 15;

const std::string& LineOf(const std::vector<std::string>& lines, size_t line) {
  static const std::string kEmpty;
  return line >= 1 && line <= lines.size() ? lines[line - 1] : kEmpty;
}

}  // namespace

void BuildMessage(const std::vector<std::string>& lines, text::DateStamp postedDate,
                  text::TimeStamp postedTime, hostdb::MessageBuffer& m) {
  m = hostdb::MessageBuffer{};
  std::span<uint8_t> header(m.bytes.data(), hostdb::kMessageHeaderSize);
  for (const ImportText& t : kImportTexts) {
    const std::string& line = LineOf(lines, t.line);
    text::PutText(header, t.field, t.upcase ? text::UpcaseText(line) : line);
  }
  text::PutNumber(header, hostdb::kPostedDate, postedDate);
  text::PutNumber(header, hostdb::kPostedTime, static_cast<uint32_t>(postedTime));
  text::PutNumber(header, hostdb::kSecondDate, text::kNoDate);
  text::PutNumber(header, hostdb::kSecondTime, static_cast<uint32_t>(text::kNoTime));

  uint16_t flags = 0;
  for (size_t line = kFirstFlagLine; line <= kLastFlagLine; ++line)
    if (text::IsYes(LineOf(lines, line)))
      flags |= static_cast<uint16_t>(1u << (line - kFirstFlagLine));
  text::PutNumber(header, hostdb::kMessageFlags, flags);
  const std::optional<uint32_t> user =
      text::TextToNumber(LineOf(lines, kToUserNumberLine), text::NumberWidth::k16);
  text::PutNumber(header, hostdb::kToUserNumber, user.value_or(0));
  text::PutNumber(header, hostdb::kAuxNumber, 0);

  // Lines are cut to 79 characters and read from 25 to 149 at most, so the
  // text always fits the buffer.
  static_assert(hostdb::kMessageHeaderSize +
                    (kImportMaxLines - kFirstTextLine + 1) * (kImportLineLength + 1) + 1 <=
                hostdb::kMessageBufferSize);
  size_t at = hostdb::kMessageHeaderSize;
  for (size_t line = kFirstTextLine; line <= lines.size() && line <= kImportMaxLines; ++line) {
    const std::string& s = lines[line - 1];
    const size_t n = std::min(s.size(), kImportLineLength);
    std::copy_n(s.begin(), n, m.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
    m.bytes[at++] = static_cast<uint8_t>(kCr);
  }
  m.bytes[at++] = static_cast<uint8_t>(kCtrlZ);
  text::PutNumber(header, hostdb::kTextLength,
                  static_cast<uint32_t>(at - hostdb::kMessageHeaderSize));
}

void PostCommand() {
  hostdb::LockDatabase(hostdb::DbKind::kMessages);
  frame::ExchangeFile file;
  if (!frame::OpenExchangeFile(kExchangeFileName, file)) dos::Terminate(1);
  std::vector<std::string> lines;
  while (!file.ended && lines.size() < kImportMaxLines) {
    std::string line = frame::ReadExchangeLine(file);
    if (line.size() > kImportLineLength) line.resize(kImportLineLength);
    lines.push_back(std::move(line));
  }
  frame::CloseExchangeFile(file);

  static hostdb::MessageBuffer message;
  const dos::DosDate today = dos::GetDate();
  BuildMessage(lines, text::ToDateStamp(today.day, today.month, today.year),
               static_cast<text::TimeStamp>(dos::GetSecondsOfDay()), message);

  const frame::RunState& run = frame::Run();
  const hostdb::PostOutcome outcome =
      hostdb::PostMessage(message, frame::MaxMessages(run.conferenceRecord),
                          frame::ConferenceNumber(run.conferenceRecord));
  if (outcome == hostdb::PostOutcome::kPosted)
    UpdateRecipient(text::UpcaseText(LineOf(lines, kToNameLine)), run.conferenceNumber);
  // An unjournaled base writes the post at its close: only once that has
  // succeeded may the attachment of the message the post deleted go (a
  // failing close ends the run with the error screen and deletes nothing).
  hostdb::CloseAllDatabases();
  hostdb::DeletePendingAttachment();
  dos::Terminate(outcome == hostdb::PostOutcome::kPosted ? 0 : 1);
}

void UpdateRecipient(std::string_view name, uint16_t conference) {
  hostdb::LockDatabase(hostdb::DbKind::kUsers);
  const int32_t ref = hostdb::UserRefByName(name);
  if (ref == 0) {
    dos::WriteAt(kNoUserRow, kNoUserColumn, kNoUserAttribute, "No Such User In DataBase");
    return;
  }
  static hostdb::UserRecord user;
  user = hostdb::UserRecord{};
  // A record that could not be read must not be written back.
  hostdb::ReadUser(ref, user, "Updating User Record (UPDATEREC)");
  // Entry c exists only for c below the host's conference slots; a higher
  // conference has no new-mail bit to set in this host's user records.
  if (conference >= frame::ConferenceSlots(frame::Run().hostConfig)) return;
  hostdb::MarkNewMail(user, conference);
  if (!hostdb::UpdateUser(user, hostdb::UserName(user)))
    hostdb::FatalError(hostdb::LastEngineCode(), "Updating User Record (UPDATEREC)");
}

}  // namespace msgtool
