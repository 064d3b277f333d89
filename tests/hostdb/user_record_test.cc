// The user record layout against the offsets of the host's user record, the
// setters leaving alone the bytes they do not own, and the four keys of ALLUSERS.
#include "hostdb/user_record.h"

#include <gtest/gtest.h>

#include <string>

#include "bytes_util.h"

namespace hostdb {
namespace {

using namespace testing;  // the byte helpers of bytes_util.h

// The host's user record, written out here from its layout table.
const ExpectedField kExpected[] = {
    {"reserved", kUserReserved, 0, 4, FieldKind::kOpaque},
    {"UserName", kUserName, 4, 26, FieldKind::kText},
    {"Text03", kText03, 30, 31, FieldKind::kText},
    {"Text04", kText04, 61, 15, FieldKind::kText},
    {"Text05", kText05, 76, 16, FieldKind::kText},
    {"Text06", kText06, 92, 16, FieldKind::kText},
    {"Text07", kText07, 108, 16, FieldKind::kText},
    {"SecurityLevel", kSecurityLevel, 124, 11, FieldKind::kText},
    {"Text09", kText09, 135, 31, FieldKind::kText},
    {"Text10", kText10, 166, 31, FieldKind::kText},
    {"Text11", kText11, 197, 31, FieldKind::kText},
    {"Text12", kText12, 228, 31, FieldKind::kText},
    {"Text13", kText13, 259, 3, FieldKind::kText},
    {"Text14", kText14, 262, 11, FieldKind::kText},
    {"Text15", kText15, 273, 26, FieldKind::kText},
    {"Text16", kText16, 299, 11, FieldKind::kText},
    {"SecondName", kSecondName, 310, 26, FieldKind::kText},
    {"Text18", kText18, 336, 9, FieldKind::kText},
    {"Text19", kText19, 345, 31, FieldKind::kText},
    {"Text20", kText20, 376, 31, FieldKind::kText},
    {"Sex", kSex, 407, 1, FieldKind::kU8},
    {"EditorKind", kEditorKind, 408, 1, FieldKind::kU8},
    {"EraseMode", kEraseMode, 409, 1, FieldKind::kU8},
    {"ExpertLevel", kExpertLevel, 410, 1, FieldKind::kU8},
    {"TransferProtocol", kTransferProtocol, 411, 1, FieldKind::kU8},
    {"LineStyle", kLineStyle, 412, 1, FieldKind::kU8},
    {"Number27", kNumber27, 413, 1, FieldKind::kU8},
    {"Date28", kDate28, 414, 2, FieldKind::kU16},
    {"opaque 416", kUserOpaque416, 416, 4, FieldKind::kOpaque},
    {"Date29", kDate29, 420, 2, FieldKind::kU16},
    {"opaque 422", kUserOpaque422, 422, 382, FieldKind::kOpaque},
    {"IndexDate", kIndexDate, 804, 2, FieldKind::kU16},
    {"Date31", kDate31, 806, 2, FieldKind::kU16},
    {"Date32", kDate32, 808, 2, FieldKind::kU16},
    {"Date33", kDate33, 810, 2, FieldKind::kU16},
    {"UserFlags", kUserFlags, 812, 2, FieldKind::kU16},
    {"Count45", kCount45, 814, 2, FieldKind::kU16},
    {"Count46", kCount46, 816, 2, FieldKind::kU16},
    {"Count47", kCount47, 818, 2, FieldKind::kU16},
    {"Count48", kCount48, 820, 2, FieldKind::kU16},
    {"Count49", kCount49, 822, 2, FieldKind::kU16},
    {"Count50", kCount50, 824, 2, FieldKind::kU16},
    {"Total51", kTotal51, 826, 4, FieldKind::kI32},
    {"Total52", kTotal52, 830, 4, FieldKind::kI32},
    {"Total53", kTotal53, 834, 4, FieldKind::kI32},
    {"Total54", kTotal54, 838, 4, FieldKind::kI32},
    {"Total55", kTotal55, 842, 4, FieldKind::kI32},
    {"Total56", kTotal56, 846, 4, FieldKind::kI32},
    {"Total57", kTotal57, 850, 4, FieldKind::kI32},
    {"opaque 854", kUserOpaque854, 854, 16, FieldKind::kOpaque},
};

// Writes through each field of a pattern-filled record and reads the bytes
// back at the offsets of the layout: a text as its length byte and
// characters (cut to the capacity), a number as little-endian bytes; no byte
// outside the field moves.
TEST(UserRecordLayout, EveryFieldWritesAtItsOffset) {
  // A field added to the layout without a row in kExpected stops the test here, before the two
  // tables are compared.
  ASSERT_EQ(std::size(kExpected), kUserRecordFields.size());
  // Longer than any text field and than a length byte can count, so the cut is exercised in each
  // of them. The first character differs from the rest so that a text stored one byte off does not
  // look right.
  std::string longText(300, 'Q');
  longText[0] = 'a';
  ExpectEveryFieldAtItsOffset<UserRecord>(kExpected, kUserRecordFields, longText);
}

TEST(UserRecordLayout, LineTableNamesEveryLineOnce) {
  std::array<int, 58> seen{};
  for (const UserLineField& l : kUserLineFields) ++seen[l.line];
  for (int line = 2; line <= 57; ++line) {
    bool flagLine = line >= 34 && line <= 44;
    EXPECT_EQ(seen[line], flagLine ? 0 : 1) << "line " << line;
  }
  EXPECT_EQ(UserFlagBit(34), 0x0001);
  EXPECT_EQ(UserFlagBit(44), 0x0400);
  // Lines on either side of the flag range give an empty mask instead of a shifted bit.
  EXPECT_EQ(UserFlagBit(45), 0);
  EXPECT_EQ(UserFlagBit(33), 0);
}

// Named setters and the conference entries: each touches only its own bytes.
TEST(UserRecordLayout, SettersKeepOtherBytes) {
  // Conference entries are four bytes each and start at 870. The new mail bit 0x0200 lies in the
  // high byte of the entry's first word, hence the + 1: entry 0 changes byte 871 and entry 999
  // byte 870 + 3996 + 1 = 4867. Entry 1000 is refused, and its width of 0 means that no byte may
  // change.
  const SetterCase<UserRecord> cases[] = {
      {"UserName", [](UserRecord& r) { SetUserName(r, "JOHN Q PUBLIC"); }, 4, 26},
      {"SecurityLevel", [](UserRecord& r) { SetSecurityLevel(r, "SYSOP"); }, 124, 11},
      {"SecondName", [](UserRecord& r) { SetSecondName(r, ""); }, 310, 26},
      {"IndexDate", [](UserRecord& r) { SetIndexDate(r, 0xFFFF); }, 804, 2},
      {"UserFlags", [](UserRecord& r) { SetUserFlags(r, 0x0401); }, 812, 2},
      {"new mail 0", [](UserRecord& r) { MarkNewMail(r, 0); }, 871, 1},
      {"new mail 999", [](UserRecord& r) { MarkNewMail(r, 999); }, 870 + 4 * 999 + 1, 1},
      {"new mail 1000", [](UserRecord& r) { EXPECT_FALSE(MarkNewMail(r, 1000)); }, 0, 0},
  };
  ExpectSettersKeepOtherBytes(cases);
}

// The bytes 34 C1 form the word 0xC134, and setting 0x0200 gives 0xC334 with the other bits kept.
// The bit is set, not toggled, so marking the same conference twice does no harm.
TEST(UserRecordLayout, NewMailSetsOnlyItsBit) {
  UserRecord r;
  FillPattern(r.bytes);
  r.bytes[870 + 4 * 5] = 0x34;
  r.bytes[870 + 4 * 5 + 1] = 0xC1;  // bit 0x0200 clear
  ASSERT_TRUE(MarkNewMail(r, 5));
  EXPECT_EQ(ConferenceEntryWord(r, 5), 0xC334);
  ASSERT_TRUE(MarkNewMail(r, 5));  // already set: unchanged
  EXPECT_EQ(ConferenceEntryWord(r, 5), 0xC334);
  // Reading beyond the last entry gives 0, which a caller cannot tell from an entry whose word is
  // 0.
  EXPECT_EQ(ConferenceEntryWord(r, 1000), 0);
}

TEST(UserRecordLayout, RoundTripOfNamedFields) {
  UserRecord r;
  SetUserName(r, "ANNE SMITH");
  SetSecurityLevel(r, "NEW USER");
  SetSecondName(r, "ANNIE");
  // 36000 and the 0x8001 below are above 32767, so a getter that read the field as signed would
  // return a negative number.
  SetIndexDate(r, 36000);
  SetUserFlags(r, 0x8001);
  EXPECT_EQ(UserName(r), "ANNE SMITH");
  EXPECT_EQ(SecurityLevel(r), "NEW USER");
  EXPECT_EQ(SecondName(r), "ANNIE");
  EXPECT_EQ(IndexDate(r), 36000);
  EXPECT_EQ(UserFlags(r), 0x8001);
  EXPECT_EQ(UserRecordBytes(r, 874).size(), 874u);
  // The requested length is capped at the full record, 870 + 4 * 1000 = 4870 bytes.
  EXPECT_EQ(UserRecordBytes(r, 9999).size(), 4870u);
}

// The name is first cut to 25 characters, then split at its last space; the part after it comes
// first, then one space, then the part before it. The length never changes. A name without a space
// stays as it is, and one that ends in a space has an empty last word, so the result begins with
// the space.
TEST(NameKeyOrder, MovesTheLastWordToTheFront) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"JOHN Q PUBLIC", "PUBLIC JOHN Q"},
      {"SYSOP", "SYSOP"},
      {"", ""},
      {"JOHN  SMITH", "SMITH JOHN "},  // two spaces: one stays at the end
      {"JOHN ", " JOHN"},              // ends in a space
      {" SMITH", "SMITH "},
      // Only the first 25 characters count: here the 25th is a space.
      {"AAAAAAAAAAAAAAAAAAAAAAAA BCD", " AAAAAAAAAAAAAAAAAAAAAAAA"},
      {"ABCDEFGHIJKL MNOPQRSTUVWXYZ", "MNOPQRSTUVWX ABCDEFGHIJKL"},
  };
  // The quotes in the message make leading and trailing spaces visible when a case fails.
  for (const Case& c : cases) EXPECT_EQ(NameKeyOrder(c.in), c.out) << "'" << c.in << "'";
}

// Key 1 packs the reordered name, PUBLIC JOHN Q, into 19 bytes. Key 2 puts the security level,
// packed into 8 bytes, in front of key 1. Key 3 is the index date, high byte first: 258 is 0x0102
// and gives 01 02. Key numbers outside 1 to 4 give an empty key.
TEST(BuildUserKey, KeysOfARecord) {
  const std::string key1 = "C3 58 AC A6 30 2A BE 8B 80 C4 00 00 00 00 00 00 00 00 00";
  UserRecord r;
  SetUserName(r, "JOHN Q PUBLIC");
  SetSecurityLevel(r, "SYSOP");
  SetIndexDate(r, 258);
  EXPECT_EQ(Hex(BuildUserKey(1, r)), key1);
  EXPECT_EQ(Hex(BuildUserKey(2, r)), "CF 9C EF C0 00 00 00 00 " + key1);
  EXPECT_EQ(Hex(BuildUserKey(3, r)), "01 02");
  // Key 4 depends on the second name, which has not been set on this record yet.
  EXPECT_EQ(BuildUserKey(4, r).length, 0) << "no second name, no key 4";
  EXPECT_EQ(BuildUserKey(0, r).length, 0);
  EXPECT_EQ(BuildUserKey(5, r).length, 0);

  SetSecondName(r, "smith");  // packing folds the case
  EXPECT_EQ(Hex(BuildUserKey(4, r)), "CE DA 74 A0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // The same name in lower case must give the same key 1, so that a lookup does not depend on how
  // the name was typed.
  SetUserName(r, "john q public");
  EXPECT_EQ(Hex(BuildUserKey(1, r)), key1);
}

// The second name is needed here, since without it key 4 would have length 0. The security level
// is left unset on purpose of the check on key 2: it still has its full 27 bytes. Single letters
// are enough because packed texts are padded to a fixed width.
TEST(BuildUserKey, LengthsMatchTheCreationParameters) {
  UserRecord r;
  SetUserName(r, "X");
  SetSecondName(r, "Y");
  for (int k = 1; k <= kUserKeyCount; ++k)
    EXPECT_EQ(BuildUserKey(k, r).length, kUserKeyDescriptors[k - 1].keyLength) << "key " << k;
}

TEST(BuildUserKey, FindKeyUsesTheFirst25Characters) {
  // A 26th character would add two bits to a 19-byte key; it must not.
  const std::string name25(25, 'Z');
  // Without the cut, the top bits 11 of the 26th Z would turn the last byte from E8 into EB, and a
  // search by the long name would miss the stored key.
  EXPECT_EQ(Hex(UserNameKey(name25 + "Z")), Hex(UserNameKey(name25)));
  // Z packs to 111010, and four of them fill three bytes, EB AE BA. The 25th is left alone in the
  // last byte: 111010 and two zero bits make E8.
  EXPECT_EQ(Hex(UserNameKey(name25)), "EB AE BA EB AE BA EB AE BA EB AE BA EB AE BA EB AE BA E8");
}

// Length and duplicates flag of each key: 0x13 is 19 for a packed name and 0x1B is 27 for level
// plus name. The date key is the one that allows duplicates, as several users can share a date.
TEST(UserDatabaseParameters, CreationBytesAndName) {
  std::vector<uint8_t> bytes;
  for (int k = 0; k < kUserKeyCount; ++k) {
    bytes.push_back(kUserKeyDescriptors[k].keyLength);
    bytes.push_back(kUserKeyDescriptors[k].duplicates ? 1 : 0);
  }
  EXPECT_EQ(bytes, FromHex("13 00 1B 00 02 01 13 00"));
  // Descriptor slots beyond the keys in use must have length 0.
  for (int k = kUserKeyCount; k < isam::kMaxKeys; ++k)
    EXPECT_EQ(kUserKeyDescriptors[k].keyLength, 0);
  EXPECT_EQ(UserDbBaseName("C:\\WC\\"), "C:\\WC\\ALLUSERS");
  // The finished name is cut to 192 characters: after a path of 190 there is room for just the
  // first two letters of ALLUSERS.
  EXPECT_EQ(UserDbBaseName(std::string(190, 'D')), std::string(190, 'D') + "AL");
}

}  // namespace
}  // namespace hostdb

// The length is 870 bytes plus 4 for each conference slot, so one slot gives 874. More than 1000
// slots yields no value rather than a capped length, so callers have to check the result before
// using it.
TEST(UserRecordLengthTest, SlotsUpTo1000) {
  EXPECT_EQ(hostdb::UserRecordLength(0), 870u);
  EXPECT_EQ(hostdb::UserRecordLength(1), 874u);
  EXPECT_EQ(hostdb::UserRecordLength(1000), 4870u);
  EXPECT_EQ(hostdb::UserRecordLength(1001), std::nullopt);
  EXPECT_EQ(hostdb::UserRecordLength(0xFFFF), std::nullopt);
}
