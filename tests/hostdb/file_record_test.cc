// The file record layout against the offsets of the host's file record, the
// setters leaving alone the bytes they do not own, and the keys of ALLFILES.
#include "hostdb/file_record.h"

#include <gtest/gtest.h>

#include <string>

#include "bytes_util.h"

namespace hostdb {
namespace {

using namespace testing;  // the byte helpers of bytes_util.h
using text::FieldKind;

// The host's file record, written out here from its layout table.
const ExpectedField kExpected[] = {
    {"reserved", kFileReserved, 0, 4, FieldKind::kOpaque},
    {"Value32", kValue32, 4, 4, FieldKind::kI32},
    {"FileName", kFileName, 8, 13, FieldKind::kText},
    {"FileText14", kFileText14, 21, 15, FieldKind::kText},
    {"Date1", kDate1, 36, 2, FieldKind::kU16},
    {"Time1", kTime1, 38, 4, FieldKind::kI32},
    {"Date2", kDate2, 42, 2, FieldKind::kU16},
    {"Time2", kTime2, 44, 4, FieldKind::kI32},
    {"FileUserName", kFileUserName, 48, 26, FieldKind::kText},
    {"FileDescription", kFileDescription, 74, 61, FieldKind::kText},
    {"ExtraLength", kExtraLength, 135, 2, FieldKind::kU16},
    {"FileFlags", kFileFlags, 137, 2, FieldKind::kU16},
    {"FileNumber1", kFileNumber1, 139, 2, FieldKind::kU16},
    {"FileNumber2", kFileNumber2, 141, 2, FieldKind::kU16},
    {"AreaNumber", kAreaNumber, 143, 2, FieldKind::kU16},
    {"Keyword 1", KeywordField(0), 145, 11, FieldKind::kText},
    {"Keyword 2", KeywordField(1), 156, 11, FieldKind::kText},
    {"Keyword 3", KeywordField(2), 167, 11, FieldKind::kText},
    {"Keyword 4", KeywordField(3), 178, 11, FieldKind::kText},
    {"Keyword 5", KeywordField(4), 189, 11, FieldKind::kText},
    {"Keyword 6", KeywordField(5), 200, 11, FieldKind::kText},
    {"ExtraHead", kExtraHead, 211, 80, FieldKind::kOpaque},
};

TEST(FileRecordLayout, EveryFieldWritesAtItsOffset) {
  ASSERT_EQ(std::size(kExpected), kFileRecordFields.size());
  EXPECT_EQ(FileRecord::kSize, 2339u);
  ExpectEveryFieldAtItsOffset<FileRecord>(kExpected, kFileRecordFields, std::string(300, 'K'));
}

TEST(FileRecordLayout, SettersKeepOtherBytesAndTheFurtherData) {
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
  uint32_t length = 1;
  ASSERT_TRUE(FileStoredLength(r, length));
  EXPECT_EQ(length, 291u);
  SetExtraLength(r, 2048);
  ASSERT_TRUE(FileStoredLength(r, length));
  EXPECT_EQ(length, 2339u);
  SetExtraLength(r, 2049);  // written by another program: more than the buffer
  length = 7;
  EXPECT_FALSE(FileStoredLength(r, length));
  EXPECT_EQ(length, 7u);
}

constexpr const char* kReadmeKey = "CA 58 64 B6 53 B4 E3 40 00";

TEST(FileKeys, NameKeyPadsAndCuts) {
  EXPECT_EQ(Hex(FileNameKey("README.TXT")), kReadmeKey);
  EXPECT_EQ(Hex(FileNameKey("readme.txt")), kReadmeKey);
  EXPECT_EQ(Hex(FileNameKey("A.ZIP")), "84 EE A9 C0 00 00 00 00 00");
  EXPECT_EQ(Hex(FileNameKey("ABCDEFGHIJKLM")), Hex(FileNameKey("ABCDEFGHIJKL")));
  EXPECT_EQ(Hex(FileNameKey("")), "00 00 00 00 00 00 00 00 00");
}

TEST(FileKeys, KeysOfARecord) {
  FileRecord r;
  SetFileName(r, "README.TXT");
  SetAreaNumber(r, 3);
  SetDate1(r, 0x1234);
  SetTime1(r, 3600);
  EXPECT_EQ(Hex(FileKey(r, 1)), kReadmeKey);
  EXPECT_EQ(Hex(FileKey(r, 2)), std::string("00 03 ") + kReadmeKey);
  EXPECT_EQ(Hex(FileKey(r, 3)), "00 03 12 34 80 00 0E 10");
  EXPECT_EQ(Hex(FileKey(r, 4)), std::string("30 ") + kReadmeKey);
  EXPECT_EQ(FileKey(r, 5).length, 0) << "no FileUserName, no key 5";
  EXPECT_EQ(FileKey(r, 0).length, 0);
  EXPECT_EQ(FileKey(r, 6).length, 0) << "key 6 is built per keyword slot";

  SetTime1(r, -1);  // no time sorts below midnight
  EXPECT_EQ(Hex(FileKey(r, 3)), "00 03 12 34 7F FF FF FF");
  SetFileFlags(r, 0x00F7);  // every bit but 0x0008
  EXPECT_EQ(FileKey(r, 4).bytes[0], 0x30);
  SetFileFlags(r, 0x0008);
  EXPECT_EQ(Hex(FileKey(r, 4)), std::string("31 ") + kReadmeKey);
  SetFileUserName(r, "SMITH");
  EXPECT_EQ(Hex(FileKey(r, 5)), "CE DA 74 A0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(FileKeys, LengthsMatchTheCreationParameters) {
  FileRecord r;
  SetFileUserName(r, "X");
  for (int k = 1; k <= 5; ++k)
    EXPECT_EQ(FileKey(r, k).length, kFileKeyDescriptors[k - 1].keyLength) << "key " << k;
  EXPECT_EQ(KeywordKey("X").length, kFileKeyDescriptors[5].keyLength);
}

TEST(FileKeys, KeywordKey) {
  EXPECT_EQ(Hex(KeywordKey("GAMES")), "9E 1B 65 CC 00 00 00 00");
  EXPECT_EQ(Hex(KeywordKey("games")), "9E 1B 65 CC 00 00 00 00");
  EXPECT_EQ(Hex(KeywordKey("ARCHIVERS1")), "87 28 E8 A7 69 72 CD 10");
  // An eleventh character would add four bits; only ten count.
  EXPECT_EQ(Hex(KeywordKey("ARCHIVERS1Z")), "87 28 E8 A7 69 72 CD 10");
  EXPECT_EQ(KeywordKey("").length, 0);
}

TEST(FileDatabaseParameters, CreationBytesAndName) {
  std::vector<uint8_t> bytes;
  for (int k = 0; k < kFileKeyCount; ++k) {
    bytes.push_back(kFileKeyDescriptors[k].keyLength);
    bytes.push_back(kFileKeyDescriptors[k].duplicates ? 1 : 0);
  }
  EXPECT_EQ(bytes, FromHex("09 00 0B 00 08 01 0A 00 13 01 08 01"));
  EXPECT_EQ(kFileRecordLength, 297);
  EXPECT_EQ(FileDbBaseName("D:\\FILES\\"), "D:\\FILES\\ALLFILES");
  EXPECT_EQ(FileDbBaseName(std::string(200, 'F')).size(), 192u);
}

}  // namespace
}  // namespace hostdb
