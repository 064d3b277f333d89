// The message header layout read from a golden header of the host's message
// base, every field written through at its offset, the status layout, the six
// message keys in both forms of key 4, and the base names.
#include "hostdb/message_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bytes_util.h"

namespace hostdb {
namespace {

using namespace testing;  // the byte helpers of bytes_util.h

// A message header as the host stores it, byte for byte. Every text fills
// its field to the last byte and no two neighbouring values look alike, so a
// field read at another offset or with another width reads otherwise.
const std::vector<uint8_t> kGoldenHeader = FromHex(
    "CA FE F0 0D "                                      // 0 reserved
    "2C 01 "                                            // 4 Number 300
    "24 54 48 45 20 53 59 53 4F 50 20 4F 46 20 54 48 "  // 6 FromName
    "45 20 47 4F 4C 44 45 4E 20 52 45 43 4F 52 44 20 "
    "42 4F 41 52 44 "
    "0A 46 52 4F 4D 20 45 58 54 52 41 "                 // 43 FromExtra
    "24 4A 4F 48 4E 20 53 4D 49 54 48 20 57 48 4F 20 "  // 54 ToName
    "52 45 41 44 53 20 45 56 45 52 59 20 4D 45 53 53 "
    "41 47 45 20 58 "
    "0A 54 4F 20 45 58 54 52 41 20 31 "                 // 91 ToExtra
    "48 41 20 73 75 62 6A 65 63 74 20 74 68 61 74 20 "  // 102 Subject
    "66 69 6C 6C 73 20 61 6C 6C 20 73 65 76 65 6E 74 "
    "79 2D 74 77 6F 20 63 68 61 72 61 63 74 65 72 73 "
    "20 6F 66 20 69 74 73 20 66 69 65 6C 64 2C 20 6E "
    "6F 20 6D 6F 72 65 2E 2E 2E "
    "2B 1A "                                            // 175 PostedDate 0x1A2B
    "A0 8C 00 00 "                                      // 177 PostedTime 36000
    "3D 2C "                                            // 181 SecondDate 0x2C3D
    "85 FF FF FF "                                      // 183 SecondTime -123
    "82 02 "                                            // 187 MessageFlags 0x0282
    "0C 00 "                                            // 189 ToUserNumber 12
    "5A 5A "                                            // 191 AuxNumber 0x5A5A
    "B0 04 "                                            // 193 TextLength 1200
    "0C 41 55 58 4E 41 4D 45 2E 54 58 54 31 "           // 195 AuxName
    "0C 41 54 54 41 43 48 45 44 2E 5A 49 50 "           // 208 AttachmentName
    "90 91 92 93 94 95 96 97 98 99 9A 9B 9C 9D 9E 9F "  // 221 spare 90..A9
    "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 ");

// Gives the hex text of the 26 spare bytes that close the golden header: 0x90 + 0 up to 0x90 + 25
// = 0xA9. They start at offset 221, so 221 + 26 = 247 reaches the end of the header.
std::string SpareBytes() {  // 90 91 .. A9
  std::vector<uint8_t> b;
  for (int i = 0; i < 26; ++i) b.push_back(static_cast<uint8_t>(0x90 + i));
  return Hex(b);
}

// Pairs a layout constant with the kind and value its bytes must read as. Texts are given without
// their length byte. Numbers are low byte first: 2C 01 reads as 0x012C, and 85 FF FF FF is
// 0xFFFFFF85, which as a signed 32-bit value is -123. Change a row together with its bytes in
// kGoldenHeader.
const GoldenField kGoldenFields[] = {
    {"reserved", kMessageReserved, "opaque CA FE F0 0D"},
    {"Number", kNumber, "u16 0x012C"},
    {"FromName", kFromName, "text THE SYSOP OF THE GOLDEN RECORD BOARD"},
    {"FromExtra", kFromExtra, "text FROM EXTRA"},
    {"ToName", kToName, "text JOHN SMITH WHO READS EVERY MESSAGE X"},
    {"ToExtra", kToExtra, "text TO EXTRA 1"},
    {"Subject", kSubject,
     "text A subject that fills all seventy-two characters of its field, no more..."},
    {"PostedDate", kPostedDate, "u16 0x1A2B"},
    {"PostedTime", kPostedTime, "i32 36000"},
    {"SecondDate", kSecondDate, "u16 0x2C3D"},
    {"SecondTime", kSecondTime, "i32 -123"},
    {"MessageFlags", kMessageFlags, "u16 0x0282"},
    {"ToUserNumber", kToUserNumber, "u16 0x000C"},
    {"AuxNumber", kAuxNumber, "u16 0x5A5A"},
    {"TextLength", kTextLength, "u16 0x04B0"},
    {"AuxName", kAuxName, "text AUXNAME.TXT1"},
    {"AttachmentName", kAttachmentName, "text ATTACHED.ZIP"},
    {"spare", kMessageSpare, "opaque " + SpareBytes()},
};

TEST(MessageHeaderLayout, DecodesTheGoldenHeader) {
  EXPECT_EQ(MessageHeader::kSize, 247u);
  EXPECT_EQ(MessageBuffer::kSize, 12248u);
  // This has to stop the test, because the copy below takes the whole vector and a longer one
  // would run past the end of h.bytes.
  ASSERT_EQ(kGoldenHeader.size(), 247u);
  MessageHeader h;
  std::copy(kGoldenHeader.begin(), kGoldenHeader.end(), h.bytes.begin());
  ExpectGoldenFields(h.bytes, kGoldenFields, kMessageHeaderFields);

  // The named getters are checked apart from the table: the layout can be right while a getter is
  // bound to the wrong field.
  EXPECT_EQ(Number(h), 300);
  EXPECT_EQ(FromName(h), "THE SYSOP OF THE GOLDEN RECORD BOARD");
  EXPECT_EQ(ToName(h), "JOHN SMITH WHO READS EVERY MESSAGE X");
  EXPECT_EQ(Subject(h), "A subject that fills all seventy-two characters of its field, no more...");
  EXPECT_EQ(MessageFlags(h), 0x0282);
  EXPECT_EQ(ToUserNumber(h), 12);
  EXPECT_EQ(TextLength(h), 1200);
  EXPECT_EQ(AttachmentName(h), "ATTACHED.ZIP");
}

// 300 characters are more than the longest text field holds (Subject, 72) and more than a length
// byte can count, so a write that did not cut the text would spill into the next field or store
// 300 - 256 = 44 as the length.
TEST(MessageHeaderLayout, EveryFieldWritesThrough) {
  ExpectEveryFieldWritesThrough<MessageHeader>(kMessageHeaderFields, std::string(300, 'M'));
}

// The last two values of a case are the offset and width of the range that may change. For a text
// the width includes the length byte, as in 1 + 36 = 37 for FromName, and it spans the whole field
// even when the new text is short.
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

// HeaderOf copies the first 247 bytes out of the buffer, so edits to the copy reach the buffer
// when PutHeader writes them back, and the message text behind the header must stay as it was.
TEST(MessageHeaderLayout, HeaderOfABufferAndBack) {
  MessageBuffer m;
  // Patterned bytes make a stray write visible, which could go unnoticed in a buffer of zeros.
  FillPattern(m.bytes);
  const auto before = m.bytes;
  MessageHeader h = HeaderOf(m);
  EXPECT_TRUE(std::equal(h.bytes.begin(), h.bytes.end(), m.bytes.begin()));
  SetNumber(h, 9);
  PutHeader(m, h);
  EXPECT_TRUE(OnlyRangeChanged(before, m.bytes, 4, 2));
  // The low byte of Number comes first, so 9 lands at offset 4 and offset 5 takes the zero high
  // byte.
  EXPECT_EQ(m.bytes[4], 9);
}

// Text keys pack each character into six bits, as its code minus 32, high bits first, and fill up
// with zeros. S Y S O P gives 51 57 51 47 48, or 110011 111001 110011 101111 110000, which is CF
// 9C EF C0 after two padding bits.
constexpr const char* kSysop19 = "CF 9C EF C0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
// Packed in the order written, J first: message keys do not move the last word to the front as the
// user name key does.
constexpr const char* kJohnSmith19 = "AA FA 2E 03 3B 69 D2 80 00 00 00 00 00 00 00 00 00 00 00";
constexpr const char* kHello19 = "A2 5B 2C BC 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// Builds the header the key tests share; the flags are a parameter because they decide whether
// keys 5 and 6 exist. Number 300 is stored low byte first but goes into keys as 01 2C, high byte
// first, so that comparing bytes gives numeric order.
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

// Keys 2 and 3 are a packed name followed by the message number, 19 + 2 = 21 bytes, so two
// messages with the same name still get different keys. The loop shows that the form changes
// nothing for keys 1 to 3, and that key numbers outside 1 to 6 give an empty key.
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
  // With no user number the two halves change places: the message number leads and zeros follow,
  // so the key keeps its four bytes and still differs from message to message.
  MessageHeader none = h;
  SetToUserNumber(none, 0);
  EXPECT_EQ(Hex(MessageKey(none, 4, Key4Form::kUserNumber)), "01 2C 00 00");
  // The argument matches the length of key 4: 2 + 2 = 4 bytes for the user number form, 19 + 2 =
  // 21 for the subject form.
  EXPECT_EQ(Key4FormFor(4), Key4Form::kUserNumber);
  EXPECT_EQ(Key4FormFor(21), Key4Form::kSubject);
}

// Key 5 has the bytes of key 3 but exists only while 0x0002 is set and 0x0004 is clear. Key 6 is
// the bare message number and depends on 0x0200 alone. An empty string in the table stands for a
// key of length 0.
TEST(MessageKeys, FlagsSelectKeysFiveAndSix) {
  // The cases keep pointers into this string, so it has to outlive them.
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
  // Copied before the texts are set, so the two headers agree in number and flags and a difference
  // in a key can come only from the 26th character.
  MessageHeader b = a;
  SetFromName(a, std::string(25, 'A') + "A");
  SetFromName(b, std::string(25, 'A') + "Z");
  SetToName(a, std::string(25, 'A') + "A");
  SetToName(b, std::string(25, 'A') + "Z");
  SetSubject(a, std::string(25, 'A') + "A");
  SetSubject(b, std::string(25, 'A') + "Z");
  // Key 5 is a real comparison here because the flags 0x0002 switch it on; without them both sides
  // would be empty and equal.
  for (int key : {2, 3, 5}) {
    EXPECT_EQ(Hex(MessageKey(a, key, Key4Form::kSubject)),
              Hex(MessageKey(b, key, Key4Form::kSubject)))
        << "key " << key;
  }
  // A packs to 100001, and four of them make 86 18 61. After 24 characters in 18 bytes, the last
  // byte holds the 25th character and the top two bits of the 26th: 100001 and 10 give 86.
  EXPECT_EQ(Hex(MessageKey(a, 4, Key4Form::kSubject)),
            "86 18 61 86 18 61 86 18 61 86 18 61 86 18 61 86 18 61 86 01 2C");
  // Z packs to 111010, whose top bits 11 turn the last byte into 87.
  EXPECT_EQ(Hex(MessageKey(b, 4, Key4Form::kSubject)),
            "86 18 61 86 18 61 86 18 61 86 18 61 86 18 61 86 18 61 87 01 2C");
}

TEST(MessageKeys, LengthsMatchTheCreationParameters) {
  // Both flag bits are needed, or keys 5 and 6 would have length 0 and miss their descriptors.
  const MessageHeader h = SampleHeader(0x0202);
  for (int k = 1; k <= kMessageKeyCount; ++k)
    EXPECT_EQ(MessageKey(h, k, Key4Form::kSubject).length, kMessageKeyDescriptors[k - 1].keyLength)
        << "key " << k;
  EXPECT_EQ(MessageKey(h, 4, Key4Form::kUserNumber).length, 4);
}

// The status is stored as a 12-byte piece at the start of a block that is otherwise zero apart
// from the piece length. Numbers are low byte first, so 0x0203 appears as 03 02.
TEST(MessageStatusRecord, BlockOfRecordOne) {
  MessageStatus s;
  SetLowMessage(s, 1);
  SetHighMessage(s, 0x0203);
  SetMessageCount(s, 4);
  // Unlike the first four reserved bytes, this field is carried through: it must come back as 06
  // 05.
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
  // Reading drops the 0x11 put into the reserved bytes, so they come back as 0, and takes nothing
  // from beyond byte 11.
  const MessageStatus back = StatusFromBlock(stored);
  EXPECT_EQ(Hex(back.bytes), "00 00 00 00 01 00 03 02 04 00 06 05");
  EXPECT_EQ(LowMessage(back), 1);
  EXPECT_EQ(HighMessage(back), 0x0203);
  EXPECT_EQ(MessageCount(back), 4);
}

// Three digits are a minimum, not a limit: 7 becomes 007 while 1234 keeps all four. The path is
// put in front as given, so the caller supplies the closing backslash.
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

// Two bytes per key: the length, then 1 if duplicates are allowed. 0x15 is 21, a packed text plus
// the number, and key 4 is listed in its subject form. No key allows duplicates, which works
// because each ends in or contains the message number.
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
