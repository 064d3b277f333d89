// Message header and status helpers, the message keys and the base name
// (layouts in message_record.h).
#include "hostdb/message_record.h"

#include <algorithm>

#include "dos/bytes.h"
#include "isam/keycode.h"
#include "text/flags.h"

namespace hostdb {

namespace {
// Names are cut to 25 characters before packing, so names that differ only after that share their
// first 19 key bytes. With the 2-byte number appended, the key has the length 21 of the key
// descriptors.
inline constexpr size_t kNameKeyCharacters = 25;
inline constexpr uint8_t kNameKeyLength = 19;
// The chained-record trailer of a block of the message base.
inline constexpr size_t kPieceLengthOffset = kMessageRecordLength - 6;  // 506
inline constexpr size_t kLinkOffset = kMessageRecordLength - 4;         // 508
}  // namespace

MessageHeader HeaderOf(const MessageBuffer& m) {
  MessageHeader h;
  std::copy_n(m.bytes.begin(), kMessageHeaderSize, h.bytes.begin());
  return h;
}

// Overwrites only the first 247 bytes; the message text behind them stays as it is.
void PutHeader(MessageBuffer& m, const MessageHeader& h) {
  std::copy(h.bytes.begin(), h.bytes.end(), m.bytes.begin());
}

isam::Key MessageNameKey(std::string_view name) {
  return isam::PackName(name.substr(0, kNameKeyCharacters), kNameKeyLength);
}

isam::Key MessageKey(const MessageHeader& h, int key, Key4Form form) {
  const isam::Key number = isam::EncodeWordKey(Number(h));
  const uint16_t flags = MessageFlags(h);
  switch (key) {
    case 1:
      return number;
    case 2:
      return JoinKeys(MessageNameKey(FromName(h)), number);
    case 3:
      return JoinKeys(MessageNameKey(ToName(h)), number);
    case 4:
      if (form == Key4Form::kUserNumber) {
        uint16_t user = ToUserNumber(h);
        // With no user number the message number comes first: message 300 gets W(300) + W(0).
        // Message numbers start at 1, so this cannot equal a key of user 300, which ends in a
        // nonzero number.
        if (user == 0) return JoinKeys(number, isam::EncodeWordKey(0));
        return JoinKeys(isam::EncodeWordKey(user), number);
      }
      return JoinKeys(isam::PackName(Subject(h), kNameKeyLength), number);
    case 5:
      // The exclusion bit wins: flags 0x0002 give a key, 0x0006 give the empty key.
      if (text::HasFlag(flags, kMsgFlagNoKey5) || !text::HasFlag(flags, kMsgFlagKey5)) return {};
      return JoinKeys(MessageNameKey(ToName(h)), number);
    case 6:
      if (!text::HasFlag(flags, kMsgFlagKey6)) return {};
      return number;
    default:
      return {};
  }
}

MessageBlock StatusBlock(const MessageStatus& status) {
  MessageBlock block{};
  // The first four bytes are skipped, so the block keeps its zeros there whatever the status
  // record holds.
  std::copy(status.bytes.begin() + 4, status.bytes.end(), block.begin() + 4);
  dos::PutU16(block.data() + kPieceLengthOffset, kMessageStatusSize);
  dos::PutI32(block.data() + kLinkOffset, 0);
  return block;
}

MessageStatus StatusFromBlock(std::span<const uint8_t, kMessageRecordLength> block) {
  MessageStatus status;
  // Copies 12 - 4 = 8 bytes, the four status words, and ignores the trailer at the block's end.
  std::copy_n(block.begin() + 4, kMessageStatusSize - 4, status.bytes.begin() + 4);
  return status;
}

std::string MessageBaseName(std::string_view messagePath, uint16_t conference) {
  std::string name(messagePath);
  name += "MSG";
  name += text::PadLeft(text::NumberToText(conference), 3, '0');
  return name;
}

}  // namespace hostdb
