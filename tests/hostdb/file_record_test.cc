// The file record layout read from a golden record of the host's file record,
// every field written through at its offset, the setters leaving alone the
// bytes they do not own, and the keys of ALLFILES.
#include "hostdb/file_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bytes_util.h"

namespace hostdb {
namespace {

using namespace testing;  // the byte helpers of bytes_util.h

// A file record as the host stores it, byte for byte (the fixed part). Every
// text fills its field to the last byte and no two neighbouring values look
// alike, so a field read at another offset or with another width reads
// otherwise.
const std::vector<uint8_t> kGoldenFile = FromHex(
    "DE AD BE EF "                                      // 0 reserved
    "EB 32 A4 F8 "                                      // 4 Value32 -123456789
    "0C 47 4F 4C 44 45 4E 30 31 2E 5A 49 50 "           // 8 FileName
    "0E 46 4F 55 52 54 45 45 4E 20 43 48 41 52 53 "     // 21 FileText14
    "2B 1A "                                            // 36 Date1 0x1A2B
    "4E 61 BC 00 "                                      // 38 Time1 12345678
    "4D 3C "                                            // 42 Date2 0x3C4D
    "FE FF FF FF "                                      // 44 Time2 -2
    "19 4A 4F 48 4E 20 53 4D 49 54 48 20 4F 46 20 54 "  // 48 FileUserName
    "48 45 20 4E 4F 52 54 48 20 58 "
    "3C 41 20 67 6F 6C 64 65 6E 20 72 65 63 6F 72 64 "  // 74 FileDescription
    "3A 20 65 76 65 72 79 20 74 65 78 74 20 66 69 6C "
    "6C 73 20 69 74 73 20 66 69 65 6C 64 20 74 6F 20 "
    "74 68 65 20 6C 61 73 74 20 62 79 74 65 "
    "34 01 "                                            // 135 ExtraLength 308
    "A9 00 "                                            // 137 FileFlags 0x00A9
    "57 13 "                                            // 139 FileNumber1 0x1357
    "68 24 "                                            // 141 FileNumber2 0x2468
    "07 00 "                                            // 143 AreaNumber 7
    "0A 41 52 43 48 49 56 45 52 53 31 "                 // 145 Keyword 1
    "0A 42 55 53 49 4E 45 53 53 32 32 "                 // 156 Keyword 2
    "0A 43 4F 4D 50 49 4C 45 52 53 33 "                 // 167 Keyword 3
    "0A 44 41 54 41 42 41 53 45 53 34 "                 // 178 Keyword 4
    "0A 45 44 49 54 4F 52 53 35 35 35 "                 // 189 Keyword 5
    "0A 46 4F 4E 54 53 36 36 36 36 36 "                 // 200 Keyword 6
    "80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F "  // 211 ExtraHead 80..CF
    "90 91 92 93 94 95 96 97 98 99 9A 9B 9C 9D 9E 9F "
    "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF "
    "B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB BC BD BE BF "
    "C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF ");

// Spells the eighty ExtraHead bytes through the same Hex helper, so the expected text follows that
// helper's formatting and need not be typed by hand.
std::string ExtraHeadBytes() {  // 80 81 .. CF
  std::vector<uint8_t> b;
  for (int i = 0; i < 80; ++i) b.push_back(static_cast<uint8_t>(0x80 + i));
  return Hex(b);
}

// Each row pairs a field with its type and the value expected from kGoldenFile. Numbers are stored
// low byte first: 2B 1A at offset 36 reads as 0x1A2B, and EB 32 A4 F8 at offset 4 as 0xF8A432EB,
// which is -123456789 when signed.
const GoldenField kGoldenFields[] = {
    {"reserved", kFileReserved, "opaque DE AD BE EF"},
    {"Value32", kValue32, "i32 -123456789"},
    {"FileName", kFileName, "text GOLDEN01.ZIP"},
    {"FileText14", kFileText14, "text FOURTEEN CHARS"},
    {"Date1", kDate1, "u16 0x1A2B"},
    {"Time1", kTime1, "i32 12345678"},
    {"Date2", kDate2, "u16 0x3C4D"},
    {"Time2", kTime2, "i32 -2"},
    {"FileUserName", kFileUserName, "text JOHN SMITH OF THE NORTH X"},
    {"FileDescription", kFileDescription,
     "text A golden record: every text fills its field to the last byte"},
    {"ExtraLength", kExtraLength, "u16 0x0134"},
    {"FileFlags", kFileFlags, "u16 0x00A9"},
    {"FileNumber1", kFileNumber1, "u16 0x1357"},
    {"FileNumber2", kFileNumber2, "u16 0x2468"},
    {"AreaNumber", kAreaNumber, "u16 0x0007"},
    {"Keyword 1", KeywordField(0), "text ARCHIVERS1"},
    {"Keyword 2", KeywordField(1), "text BUSINESS22"},
    {"Keyword 3", KeywordField(2), "text COMPILERS3"},
    {"Keyword 4", KeywordField(3), "text DATABASES4"},
    {"Keyword 5", KeywordField(4), "text EDITORS555"},
    {"Keyword 6", KeywordField(5), "text FONTS66666"},
    {"ExtraHead", kExtraHead, "opaque " + ExtraHeadBytes()},
};

TEST(FileRecordLayout, DecodesTheGoldenRecord) {
  EXPECT_EQ(FileRecord::kSize, 2339u);
  // Stops the test if the hex table gains or loses a byte, since every later field would then
  // shift and fail misleadingly.
  ASSERT_EQ(kGoldenFile.size(), 291u);
  FileRecord r;
  std::copy(kGoldenFile.begin(), kGoldenFile.end(), r.bytes.begin());
  ExpectGoldenFields(r.bytes, kGoldenFields, kFileRecordFields);

  // The named getters are checked apart from the field table, because a getter bound to the wrong
  // field would still pass the table check above.
  EXPECT_EQ(FileName(r), "GOLDEN01.ZIP");
  EXPECT_EQ(FileUserName(r), "JOHN SMITH OF THE NORTH X");
  EXPECT_EQ(ExtraLength(r), 308);
  EXPECT_EQ(FileFlags(r), 0x00A9);
  EXPECT_EQ(AreaNumber(r), 7);
  EXPECT_EQ(Date1(r), 0x1A2B);
  EXPECT_EQ(Time1(r), 12345678);
  const char* const keywords[] = {"ARCHIVERS1", "BUSINESS22", "COMPILERS3",
                                  "DATABASES4", "EDITORS555", "FONTS66666"};
  // Slots count from 0, so Keyword 1 of the layout is slot 0.
  for (int j = 0; j < kKeywordSlots; ++j) EXPECT_EQ(Keyword(r, j), keywords[j]) << "slot " << j;
  // The length comes from the ExtraLength field alone: 291 + 308 = 599, although no further data
  // was copied into the record.
  uint32_t length = 0;
  ASSERT_TRUE(FileStoredLength(r, length));
  EXPECT_EQ(length, 291u + 308u);
}

TEST(FileRecordLayout, EveryFieldWritesThrough) {
  // The 300 characters exceed every text field, the longest of which, FileDescription, holds 60.
  ExpectEveryFieldWritesThrough<FileRecord>(kFileRecordFields, std::string(300, 'K'));
}

TEST(FileRecordLayout, SettersKeepOtherBytesAndTheFurtherData) {
  // The last two values of a case are the offset and size of the bytes its setter may change. Text
  // sizes include the length byte, so a name of 12 characters takes 13. Keyword 6 starts at 145 +
  // 5 * 11 = 200.
  const SetterCase<FileRecord> cases[] = {
      {"FileName", [](FileRecord& r) { SetFileName(r, "README.TXT"); }, 8, 13},
      {"FileUserName", [](FileRecord& r) { SetFileUserName(r, "SYSOP"); }, 48, 26},
      {"ExtraLength", [](FileRecord& r) { SetExtraLength(r, 2048); }, 135, 2},
      {"FileFlags", [](FileRecord& r) { SetFileFlags(r, 0x0008); }, 137, 2},
      {"AreaNumber", [](FileRecord& r) { SetAreaNumber(r, 7); }, 143, 2},
      {"Date1", [](FileRecord& r) { SetDate1(r, 0x1234); }, 36, 2},
      {"Time1", [](FileRecord& r) { SetTime1(r, -1); }, 38, 4},
      {"Keyword 6", [](FileRecord& r) { SetKeyword(r, 5, "GAMES"); }, 200, 11},
  };
  ExpectSettersKeepOtherBytes(cases);
}

TEST(FileRecordLayout, StoredLengthFitsTheBuffer) {
  FileRecord r;
  // Starts at a wrong value so that a call which succeeds without storing a length is noticed.
  uint32_t length = 1;
  ASSERT_TRUE(FileStoredLength(r, length));
  EXPECT_EQ(length, 291u);
  // The largest length that still fits: 291 + 2048 = 2339, exactly the buffer size.
  SetExtraLength(r, 2048);
  ASSERT_TRUE(FileStoredLength(r, length));
  EXPECT_EQ(length, 2339u);
  SetExtraLength(r, 2049);  // written by another program: more than the buffer
  // A marker value: a refused record must leave the caller's length as it was.
  length = 7;
  EXPECT_FALSE(FileStoredLength(r, length));
  EXPECT_EQ(length, 7u);
}

// Twelve characters of six bits each fill these 9 bytes. A character's code is its upper-case
// ASCII value less 0x20: R, E, A, D give 0x32, 0x25, 0x21, 0x24, which pack into CA 58 64. Unused
// positions are zero.
constexpr const char* kReadmeKey = "CA 58 64 B6 53 B4 E3 40 00";

TEST(FileKeys, NameKeyPadsAndCuts) {
  EXPECT_EQ(Hex(FileNameKey("README.TXT")), kReadmeKey);
  EXPECT_EQ(Hex(FileNameKey("readme.txt")), kReadmeKey);
  EXPECT_EQ(Hex(FileNameKey("A.ZIP")), "84 EE A9 C0 00 00 00 00 00");
  EXPECT_EQ(Hex(FileNameKey("ABCDEFGHIJKLM")), Hex(FileNameKey("ABCDEFGHIJKL")));
  // An empty name still gives a key of full length, unlike an empty keyword or user name, whose
  // key has length 0.
  EXPECT_EQ(Hex(FileNameKey("")), "00 00 00 00 00 00 00 00 00");
}

TEST(FileKeys, KeysOfARecord) {
  FileRecord r;
  SetFileName(r, "README.TXT");
  SetAreaNumber(r, 3);
  SetDate1(r, 0x1234);
  SetTime1(r, 3600);
  EXPECT_EQ(Hex(FileKey(r, 1)), kReadmeKey);
  // The area number goes in high byte first, the reverse of its order in the record, so that
  // comparing key bytes sorts by number.
  EXPECT_EQ(Hex(FileKey(r, 2)), std::string("00 03 ") + kReadmeKey);
  // Area, Date1 and Time1, high bytes first. The sign bit of the time is flipped so that negative
  // values sort before positive ones: 3600 is 00 00 0E 10 and becomes 80 00 0E 10.
  EXPECT_EQ(Hex(FileKey(r, 3)), "00 03 12 34 80 00 0E 10");
  EXPECT_EQ(Hex(FileKey(r, 4)), std::string("30 ") + kReadmeKey);
  EXPECT_EQ(FileKey(r, 5).length, 0) << "no FileUserName, no key 5";
  EXPECT_EQ(FileKey(r, 0).length, 0);
  EXPECT_EQ(FileKey(r, 6).length, 0) << "key 6 is built per keyword slot";

  SetTime1(r, -1);  // no time sorts below midnight
  EXPECT_EQ(Hex(FileKey(r, 3)), "00 03 12 34 7F FF FF FF");
  SetFileFlags(r, 0x00F7);  // every bit but 0x0008
  EXPECT_EQ(FileKey(r, 4).bytes[0], 0x30);
  // With the flag set, the leading digit changes from '0' (0x30) to '1' (0x31), so flagged files
  // sort after all others, and by name within each group.
  SetFileFlags(r, 0x0008);
  EXPECT_EQ(Hex(FileKey(r, 4)), std::string("31 ") + kReadmeKey);
  SetFileUserName(r, "SMITH");
  // Room for 25 characters takes 150 bits, rounded up to 19 bytes.
  EXPECT_EQ(Hex(FileKey(r, 5)), "CE DA 74 A0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(FileKeys, LengthsMatchTheCreationParameters) {
  FileRecord r;
  // Without a user name key 5 would have length 0 and the comparison below would fail.
  SetFileUserName(r, "X");
  for (int k = 1; k <= 5; ++k)
    EXPECT_EQ(FileKey(r, k).length, kFileKeyDescriptors[k - 1].keyLength) << "key " << k;
  EXPECT_EQ(KeywordKey("X").length, kFileKeyDescriptors[5].keyLength);
}

TEST(FileKeys, KeywordKey) {
  EXPECT_EQ(Hex(KeywordKey("GAMES")), "9E 1B 65 CC 00 00 00 00");
  EXPECT_EQ(Hex(KeywordKey("games")), "9E 1B 65 CC 00 00 00 00");
  // Ten characters use 60 of the 64 bits, so the low four bits of the last byte stay zero.
  EXPECT_EQ(Hex(KeywordKey("ARCHIVERS1")), "87 28 E8 A7 69 72 CD 10");
  // An eleventh character would add four bits; only ten count.
  EXPECT_EQ(Hex(KeywordKey("ARCHIVERS1Z")), "87 28 E8 A7 69 72 CD 10");
  // Length 0 marks an unused slot, for which no entry goes into index 6.
  EXPECT_EQ(KeywordKey("").length, 0);
}

TEST(FileDatabaseParameters, CreationBytesAndName) {
  // Collects a length and a duplicates byte per key. The lengths follow from the key parts: key 2
  // is 2 + 9 = 11, key 3 is 2 + 2 + 4 = 8, key 4 is 1 + 9 = 10. Keys 1, 2 and 4 contain the file
  // name and refuse duplicates; keys 3, 5 and 6 allow them.
  std::vector<uint8_t> bytes;
  for (int k = 0; k < kFileKeyCount; ++k) {
    bytes.push_back(kFileKeyDescriptors[k].keyLength);
    bytes.push_back(kFileKeyDescriptors[k].duplicates ? 1 : 0);
  }
  EXPECT_EQ(bytes, FromHex("09 00 0B 00 08 01 0A 00 13 01 08 01"));
  // A block is the 291-byte fixed part, a 2-byte piece length and a 4-byte link to the next block.
  EXPECT_EQ(kFileRecordLength, 297);
  EXPECT_EQ(FileDbBaseName("D:\\FILES\\"), "D:\\FILES\\ALLFILES");
  // The limit applies to the whole result: 200 + 8 characters are cut to 192.
  EXPECT_EQ(FileDbBaseName(std::string(200, 'F')).size(), 192u);
}

}  // namespace
}  // namespace hostdb
