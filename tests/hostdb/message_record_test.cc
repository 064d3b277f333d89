// The message header and status layouts against the host's message base
// formats, the six message keys in both forms of key 4, and the base names.
#include "hostdb/message_record.h"

#include <gtest/gtest.h>

#include <string>

#include "bytes_util.h"

namespace hostdb {
namespace {

using namespace testing;  // the byte helpers of bytes_util.h
using text::FieldKind;

// The host's message header, written out here from its layout table.
const ExpectedField kExpected[] = {
    {"reserved", kMessageReserved, 0, 4, FieldKind::kOpaque},
    {"Number", kNumber, 4, 2, FieldKind::kU16},
    {"FromName", kFromName, 6, 37, FieldKind::kText},
    {"FromExtra", kFromExtra, 43, 11, FieldKind::kText},
    {"ToName", kToName, 54, 37, FieldKind::kText},
    {"ToExtra", kToExtra, 91, 11, FieldKind::kText},
    {"Subject", kSubject, 102, 73, FieldKind::kText},
    {"PostedDate", kPostedDate, 175, 2, FieldKind::kU16},
    {"PostedTime", kPostedTime, 177, 4, FieldKind::kI32},
    {"SecondDate", kSecondDate, 181, 2, FieldKind::kU16},
    {"SecondTime", kSecondTime, 183, 4, FieldKind::kI32},
    {"MessageFlags", kMessageFlags, 187, 2, FieldKind::kU16},
    {"ToUserNumber", kToUserNumber, 189, 2, FieldKind::kU16},
    {"AuxNumber", kAuxNumber, 191, 2, FieldKind::kU16},
    {"TextLength", kTextLength, 193, 2, FieldKind::kU16},
    {"AuxName", kAuxName, 195, 13, FieldKind::kText},
    {"AttachmentName", kAttachmentName, 208, 13, FieldKind::kText},
    {"spare", kMessageSpare, 221, 26, FieldKind::kOpaque},
};

TEST(MessageHeaderLayout, EveryFieldWritesAtItsOffset) {
  ASSERT_EQ(std::size(kExpected), kMessageHeaderFields.size());
  EXPECT_EQ(MessageHeader::kSize, 247u);
  EXPECT_EQ(MessageBuffer::kSize, 12248u);
  ExpectEveryFieldAtItsOffset<MessageHeader>(kExpected, kMessageHeaderFields,
                                             std::string(300, 'M'));
}

TEST(MessageHeaderLayout, SettersKeepOtherBytes) {
  const SetterCase<MessageHeader> cases[] = {
      {"Number", [](MessageHeader& h) { SetNumber(h, 300); }, 4, 2},
      {"FromName", [](MessageHeader& h) { SetFromName(h, "SYSOP"); }, 6, 37},
      {"ToName", [](MessageHeader& h) { SetToName(h, "JOHN SMITH"); }, 54, 37},
      {"Subject", [](MessageHeader& h) { SetSubject(h, "HELLO"); }, 102, 73},
      {"MessageFlags", [](MessageHeader& h) { SetMessageFlags(h, 0x0202); }, 187, 2},
      {"ToUserNumber", [](MessageHeader& h) { SetToUserNumber(h, 12); }, 189, 2},
      {"TextLength", [](MessageHeader& h) { SetTextLength(h, 1); }, 193, 2},
  };
  ExpectSettersKeepOtherBytes(cases);
}

TEST(MessageHeaderLayout, HeaderOfABufferAndBack) {
  MessageBuffer m;
  FillPattern(m.bytes);
  const auto before = m.bytes;
  MessageHeader h = HeaderOf(m);
  EXPECT_TRUE(std::equal(h.bytes.begin(), h.bytes.end(), m.bytes.begin()));
  SetNumber(h, 9);
  PutHeader(m, h);
  EXPECT_TRUE(OnlyRangeChanged(before, m.bytes, 4, 2));
  EXPECT_EQ(m.bytes[4], 9);
}

constexpr const char* kSysop19 = "CF 9C EF C0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
constexpr const char* kJohnSmith19 = "AA FA 2E 03 3B 69 D2 80 00 00 00 00 00 00 00 00 00 00 00";
constexpr const char* kHello19 = "A2 5B 2C BC 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

MessageHeader SampleHeader(uint16_t flags) {
  MessageHeader h;
  SetNumber(h, 300);  // 01 2C
  SetFromName(h, "SYSOP");
  SetToName(h, "JOHN SMITH");
  SetSubject(h, "HELLO");
  SetToUserNumber(h, 12);
  SetMessageFlags(h, flags);
  return h;
}

TEST(MessageKeys, KeysOneToFour) {
  const MessageHeader h = SampleHeader(0);
  for (Key4Form form : {Key4Form::kSubject, Key4Form::kUserNumber}) {
    EXPECT_EQ(Hex(MessageKey(h, 1, form)), "01 2C");
    EXPECT_EQ(Hex(MessageKey(h, 2, form)), std::string(kSysop19) + " 01 2C");
    EXPECT_EQ(Hex(MessageKey(h, 3, form)), std::string(kJohnSmith19) + " 01 2C");
    EXPECT_EQ(MessageKey(h, 0, form).length, 0);
    EXPECT_EQ(MessageKey(h, 7, form).length, 0);
  }
  EXPECT_EQ(Hex(MessageKey(h, 4, Key4Form::kSubject)), std::string(kHello19) + " 01 2C");
  EXPECT_EQ(Hex(MessageKey(h, 4, Key4Form::kUserNumber)), "00 0C 01 2C");
  MessageHeader none = h;
  SetToUserNumber(none, 0);
  EXPECT_EQ(Hex(MessageKey(none, 4, Key4Form::kUserNumber)), "01 2C 00 00");
  EXPECT_EQ(Key4FormFor(4), Key4Form::kUserNumber);
  EXPECT_EQ(Key4FormFor(21), Key4Form::kSubject);
}

TEST(MessageKeys, FlagsSelectKeysFiveAndSix) {
  const std::string key5 = std::string(kJohnSmith19) + " 01 2C";
  struct Case {
    uint16_t flags;
    const char* key5;
    const char* key6;
  };
  const Case cases[] = {
      {0x0000, "", ""},
      {0x0002, key5.c_str(), ""},
      {0x0006, "", ""},  // 0x0004 keeps it out of key 5
      {0x0004, "", ""},
      {0x0200, "", "01 2C"},
      {0x0202, key5.c_str(), "01 2C"},
      {0xFDFF, "", ""},  // every bit but 0x0200, with 0x0004
  };
  for (const Case& c : cases) {
    const MessageHeader h = SampleHeader(c.flags);
    EXPECT_EQ(Hex(MessageKey(h, 5, Key4Form::kSubject)), c.key5) << std::hex << c.flags;
    EXPECT_EQ(Hex(MessageKey(h, 6, Key4Form::kSubject)), c.key6) << std::hex << c.flags;
  }
}

TEST(MessageKeys, NamesUse25CharactersAndTheSubjectIsPackedWhole) {
  // The 26th character reaches the 19-byte key by two bits. Name keys cut
  // names to 25 characters first; the subject key packs the subject as is.
  MessageHeader a = SampleHeader(0x0002);
  MessageHeader b = a;
  SetFromName(a, std::string(25, 'A') + "A");
  SetFromName(b, std::string(25, 'A') + "Z");
  SetToName(a, std::string(25, 'A') + "A");
  SetToName(b, std::string(25, 'A') + "Z");
  SetSubject(a, std::string(25, 'A') + "A");
  SetSubject(b, std::string(25, 'A') + "Z");
  for (int key : {2, 3, 5}) {
    EXPECT_EQ(Hex(MessageKey(a, key, Key4Form::kSubject)),
              Hex(MessageKey(b, key, Key4Form::kSubject)))
        << "key " << key;
  }
  EXPECT_EQ(Hex(MessageKey(a, 4, Key4Form::kSubject)),
            "86 18 61 86 18 61 86 18 61 86 18 61 86 18 61 86 18 61 86 01 2C");
  EXPECT_EQ(Hex(MessageKey(b, 4, Key4Form::kSubject)),
            "86 18 61 86 18 61 86 18 61 86 18 61 86 18 61 86 18 61 87 01 2C");
}

TEST(MessageKeys, LengthsMatchTheCreationParameters) {
  const MessageHeader h = SampleHeader(0x0202);
  for (int k = 1; k <= kMessageKeyCount; ++k)
    EXPECT_EQ(MessageKey(h, k, Key4Form::kSubject).length, kMessageKeyDescriptors[k - 1].keyLength)
        << "key " << k;
  EXPECT_EQ(MessageKey(h, 4, Key4Form::kUserNumber).length, 4);
}

TEST(MessageStatusRecord, BlockOfRecordOne) {
  MessageStatus s;
  SetLowMessage(s, 1);
  SetHighMessage(s, 0x0203);
  SetMessageCount(s, 4);
  text::PutNumber(s.bytes, kStatusReserved2, 0x0506);
  s.bytes[0] = 0xEE;  // reserved bytes are always written as 0
  const MessageBlock block = StatusBlock(s);
  MessageBlock expected{};
  const auto head = FromHex("00 00 00 00 01 00 03 02 04 00 06 05");
  std::copy(head.begin(), head.end(), expected.begin());
  expected[506] = 0x0C;  // piece length 12; link 0 at 508
  EXPECT_EQ(Hex(block), Hex(expected));

  MessageBlock stored = block;
  stored[0] = 0x11;
  stored[20] = 0x22;  // past the piece: no meaning
  const MessageStatus back = StatusFromBlock(stored);
  EXPECT_EQ(Hex(back.bytes), "00 00 00 00 01 00 03 02 04 00 06 05");
  EXPECT_EQ(LowMessage(back), 1);
  EXPECT_EQ(HighMessage(back), 0x0203);
  EXPECT_EQ(MessageCount(back), 4);
}

TEST(MessageBaseName, NumberPaddedToThreeDigits) {
  struct Case {
    const char* path;
    uint16_t conference;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\WC\\MSGS\\", 7, "C:\\WC\\MSGS\\MSG007"},
      {"", 42, "MSG042"},
      {"", 1234, "MSG1234"},
      {"", 0, "MSG000"},
      {"", 1000, "MSG1000"},
      {"X", 7, "XMSG007"},  // no separator added
  };
  for (const Case& c : cases) EXPECT_EQ(MessageBaseName(c.path, c.conference), c.name);
}

TEST(MessageBaseParameters, CreationBytes) {
  std::vector<uint8_t> bytes;
  for (int k = 0; k < kMessageKeyCount; ++k) {
    bytes.push_back(kMessageKeyDescriptors[k].keyLength);
    bytes.push_back(kMessageKeyDescriptors[k].duplicates ? 1 : 0);
  }
  EXPECT_EQ(bytes, FromHex("02 00 15 00 15 00 15 00 15 00 02 00"));
  EXPECT_EQ(kMessageRecordLength, 512);
}

}  // namespace
}  // namespace hostdb
