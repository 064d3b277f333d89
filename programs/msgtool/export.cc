// Command 1 of TANDRIX2: one stored message into TANDRIX2.TXT.
//
//   Line     Content (every line ends with CR LF)
//   1        Number
//   2..6     FromName, FromExtra, ToName, ToExtra, Subject
//   7        PostedDate "mm/dd/yy", a blank, PostedTime "Hh:mm:ss"
//   8        SecondDate, a blank, SecondTime (none: "  /  /  " and "  :  :  ")
//   9..19    "YES" or "NO" for flags 0x0001..0x0400
//   20       ToUserNumber
//   21       AuxNumber
//   22       TextLength
//   23       AuxName
//   24       AttachmentName
//   25..     the text bytes, each CR written as CR LF, every other byte (the
//            final Ctrl-Z too) as it is
//
// From line 20 on this differs from the import: the import takes AuxName
// from line 22 and AttachmentName from line 23. Both start the text on 25.
//
// A message is read into the 12248-byte MessageBuffer and no further: a
// longer one stored by another program is exported with the text bytes that
// fit, and line 22 gives the number of text bytes written, so a front end
// that counts them finds exactly that many.
#include <algorithm>
#include <optional>

#include "dos/process.h"
#include "frame/frame.h"
#include "hostdb/database.h"
#include "hostdb/message_base.h"
#include "programs/msgtool/msgtool.h"

namespace msgtool {

namespace {

constexpr uint8_t kCr = 13;
constexpr size_t kFlagLines = 11;  // flags 0x0001..0x0400

std::string TextOf(const hostdb::MessageHeader& h, const text::Field& f) {
  return text::GetText(h.bytes, f);
}
std::string NumberOf(const hostdb::MessageHeader& h, const text::Field& f) {
  return text::NumberToText(static_cast<uint16_t>(text::GetNumber(h.bytes, f)));
}
std::string StampOf(const hostdb::MessageHeader& h, const text::Field& date,
                    const text::Field& time) {
  return text::FormatDate(static_cast<text::DateStamp>(text::GetNumber(h.bytes, date))) + " " +
         text::FormatTime(text::GetSigned(h.bytes, time));
}

}  // namespace

std::string FormatExport(const hostdb::MessageBuffer& m, uint16_t delivered) {
  const hostdb::MessageHeader h = hostdb::HeaderOf(m);
  const size_t held =
      delivered > hostdb::kMessageHeaderSize
          ? std::min<size_t>(delivered, hostdb::kMessageBufferSize) - hostdb::kMessageHeaderSize
          : 0;
  const size_t textBytes = std::min<size_t>(hostdb::TextLength(h), held);

  std::string out;
  text::AppendLine(out, NumberOf(h, hostdb::kNumber));
  text::AppendLine(out, TextOf(h, hostdb::kFromName));
  text::AppendLine(out, TextOf(h, hostdb::kFromExtra));
  text::AppendLine(out, TextOf(h, hostdb::kToName));
  text::AppendLine(out, TextOf(h, hostdb::kToExtra));
  text::AppendLine(out, TextOf(h, hostdb::kSubject));
  text::AppendLine(out, StampOf(h, hostdb::kPostedDate, hostdb::kPostedTime));
  text::AppendLine(out, StampOf(h, hostdb::kSecondDate, hostdb::kSecondTime));
  const uint16_t flags = hostdb::MessageFlags(h);
  for (size_t b = 0; b < kFlagLines; ++b) text::AppendLine(out, text::YesNo((flags >> b) & 1u));
  text::AppendLine(out, NumberOf(h, hostdb::kToUserNumber));
  text::AppendLine(out, NumberOf(h, hostdb::kAuxNumber));
  text::AppendLine(out, text::NumberToText(static_cast<uint16_t>(textBytes)));
  text::AppendLine(out, TextOf(h, hostdb::kAuxName));
  text::AppendLine(out, TextOf(h, hostdb::kAttachmentName));
  for (size_t i = 0; i < textBytes; ++i) {
    const uint8_t c = m.bytes[hostdb::kMessageHeaderSize + i];
    out += static_cast<char>(c);
    if (c == kCr) out += '\n';
  }
  return out;
}

// Not a number, or no message with it: nothing is written and an existing
// TANDRIX2.TXT stays as it was; the command returns like an export that
// wrote its file.
void ExportCommand() {
  hostdb::LockDatabase(hostdb::DbKind::kMessages);
  const std::optional<uint32_t> number =
      text::TextToNumber(dos::ParamStr(4), text::NumberWidth::k16);
  if (!number) return;
  static hostdb::MessageBuffer message;
  message = hostdb::MessageBuffer{};
  uint16_t delivered = 0;
  if (!hostdb::ReadMessage(static_cast<uint16_t>(*number), message, delivered)) return;
  frame::WriteExchangeFile(kExchangeFileName, FormatExport(message, delivered));
}

}  // namespace msgtool
