// File sets: names, the file layer's error mapping and rules, create, open
// (with the DIA states and recovery) and close.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "isam/file_layer.h"
#include "isam/headers.h"
#include "isam/isam.h"
#include "isam/keycode.h"
#include "isam/pages.h"
#include "tests/isam/test_util.h"

namespace isam::testing {
namespace {

// ---- Names ---------------------------------------------------------------

TEST(FileNamesTest, Table) {
  struct Case {
    const char* name;
    const char* data;
    const char* index;
    const char* dia;
  } cases[] = {
      {"C:\\BBS\\ALLUSERS", "C:\\BBS\\ALLUSERS.DAT", "C:\\BBS\\ALLUSERS.IX",
       "C:\\BBS\\ALLUSERS.DIA"},
      {"ALLUSERS.BAK", "ALLUSERS.DAT", "ALLUSERS.IX", "ALLUSERS.DIA"},
      {"C:\\DATA.V1\\USERS", "C:\\DATA.V1\\USERS.DAT", "C:\\DATA.V1\\USERS.IX",
       "C:\\DATA.V1\\USERS.DIA"},
      {"data.v1/users", "data.v1/users.DAT", "data.v1/users.IX", "data.v1/users.DIA"},
      {"USERS.OLD;KEYS", "USERS.DAT", "KEYS.IX", "USERS.DIA"},
      {"USERS;KEYS.X;MORE", "USERS.DAT", "KEYS.IX", "USERS.DIA"},
      {" C:\\MY BBS\\ALL USERS ", "C:\\MYBBS\\ALLUSERS.DAT", "C:\\MYBBS\\ALLUSERS.IX",
       "C:\\MYBBS\\ALLUSERS.DIA"},
      {"A.B.C", "A.B.DAT", "A.B.IX", "A.B.DIA"},
      {"X.", "X.DAT", "X.IX", "X.DIA"},
  };
  for (const Case& c : cases) {
    FileNames n;
    BuildFileNames(c.name, n);
    EXPECT_STREQ(n.data.data(), c.data) << c.name;
    EXPECT_STREQ(n.index.data(), c.index) << c.name;
    EXPECT_STREQ(n.dia.data(), c.dia) << c.name;
  }
}

TEST(FileNamesTest, LongNamesAreCut) {
  std::string longName(70, 'A');
  FileNames n;
  BuildFileNames(longName, n);
  EXPECT_EQ(std::string(n.data.data()), std::string(64, 'A'));
  std::string sixty(60, 'B');
  BuildFileNames(sixty, n);
  EXPECT_EQ(std::string(n.data.data()), sixty + ".DAT");
  EXPECT_EQ(std::string(n.index.data()), sixty + ".IX");
  // 192 characters at most are taken from the caller: spaces beyond them do
  // not pull further characters in.
  std::string spaced = std::string(192, ' ') + "ZZZ";
  BuildFileNames(spaced, n);
  EXPECT_STREQ(n.data.data(), ".DAT");
}

// ---- File layer ----------------------------------------------------------

TEST(DosErrorMapTest, Table) {
  ResetEngineForTests();
  using S = DosService;
  struct Case {
    S service;
    dos::DosError e;
    uint16_t code;
  } cases[] = {
      {S::kCreate, 3, 9900},  {S::kCreate, 4, 9901},   {S::kCreate, 2, 10140},
      {S::kCreate, 5, 9905},  {S::kOpen, 2, 9903},     {S::kOpen, 3, 9903},
      {S::kOpen, 4, 9901},    {S::kOpen, 12, 9908},    {S::kOpen, 5, 9905},
      {S::kOpen, 32, 10140},  {S::kDelete, 2, 9903},   {S::kDelete, 3, 9903},
      {S::kDelete, 5, 9905},  {S::kClose, 6, 9904},    {S::kPosition, 6, 9904},
      {S::kWrite, 5, 10140},  // access denied: its own code only where a file is named
      {S::kRead, 6, 9904},    {S::kWrite, 6, 9904},    {S::kRead, 30, 10140},
      {S::kWrite, 39, 10140}, {S::kOpen, 6, 10140},    {S::kRead, 21, 10110},
      {S::kWrite, 21, 10110}, {S::kOpen, 21, 10110},   {S::kCreate, 21, 10110},
      {S::kClose, 21, 10110}, {S::kDelete, 21, 10110},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MapDosError(c.service, c.e), c.code)
        << "service " << int(c.service) << " error " << c.e;
}

using FileLayerTest = IsamTest;

TEST_F(FileLayerTest, ShortReadAndShortWrite) {
  FileRef f;
  std::snprintf(f.name.data(), f.name.size(), "T.BIN");
  FileCreate(f);
  ASSERT_ISAM_OK();
  uint8_t bytes[100] = {};
  WriteAt(f, 0, bytes, 10);
  ASSERT_ISAM_OK();
  ReadAt(f, 4, bytes, 10);
  EXPECT_ISAM_CODE(code::kShortRead);
  ResetStatus();
  dos::fault::FailNth(dos::fault::Kind::kWrite, 1, dos::kOk, true);
  WriteAt(f, 0, bytes, 50);
  EXPECT_ISAM_CODE(code::kShortWrite);
  ResetStatus();
  dos::fault::FailNth(dos::fault::Kind::kWrite, 1, dos::kDiskFull);
  WriteAt(f, 0, bytes, 50);
  EXPECT_ISAM_CODE(code::kDosError);
  ResetStatus();
  FileClose(f);
  ASSERT_ISAM_OK();
  FileClose(f);  // a second close does nothing
  ASSERT_ISAM_OK();
  ReadAt(f, 0, bytes, 1);  // handle -1
  EXPECT_ISAM_CODE(code::kInvalidHandle);
}

// The positioned writes are skipped while a failure stands (also the one
// with code 0 that a rejected duplicate key leaves), but still set the
// position; the first failure's code survives later failures.
TEST_F(FileLayerTest, WritesSkippedWhileAFailureStands) {
  FileRef f;
  std::snprintf(f.name.data(), f.name.size(), "T.BIN");
  FileCreate(f);
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  WriteAt(f, 0, bytes, 8);
  ASSERT_ISAM_OK();
  dos::ResetCounters();
  Status() = IsamStatus{false, 0};
  uint8_t other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  WriteAt(f, 0, other, 8);
  WriteZerosAt(f, 0, 8);
  TruncateAt(f, 2);
  EXPECT_EQ(dos::Counters().writes, 0u);
  // The truncation set the position to 2 all the same.
  uint32_t pos = 0;
  ASSERT_EQ(dos::FilePosition(f.handle, pos), dos::kOk);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(ReadBytes(P("T.BIN")), std::vector<uint8_t>(bytes, bytes + 8));
  // A read failure replaces code 0, but not an earlier real code.
  ReadAt(f, 100, other, 4);
  EXPECT_ISAM_CODE(code::kShortRead);
  dos::fault::FailNth(dos::fault::Kind::kRead, 1, dos::kReadFault);
  ReadAt(f, 0, other, 4);
  EXPECT_ISAM_CODE(code::kShortRead);
  ResetStatus();
  FileClose(f);
}

TEST_F(FileLayerTest, PiecesAndCounts) {
  FileRef f;
  std::snprintf(f.name.data(), f.name.size(), "T.BIN");
  FileCreate(f);
  dos::ResetCounters();
  WriteZerosAt(f, 0, 65520);
  EXPECT_EQ(dos::Counters().writes, 1u);
  WriteZerosAt(f, 0, 65521);
  EXPECT_EQ(dos::Counters().writes, 3u);
  std::vector<uint8_t> big(70000);
  ReadAt(f, 0, big.data(), 65521);
  ASSERT_ISAM_OK();
  EXPECT_EQ(dos::Counters().reads, 2u);
  EXPECT_EQ(dos::Counters().seeks, 0u);
  FileClose(f);
}

TEST_F(FileLayerTest, CommitOrDuplicate) {
  FileRef f;
  std::snprintf(f.name.data(), f.name.size(), "T.BIN");
  FileCreate(f);
  dos::ResetCounters();
  CommitFile(f, false);
  ASSERT_ISAM_OK();
  EXPECT_EQ(dos::Counters().commits, 1u);
  EXPECT_EQ(dos::Counters().duplicates, 0u);
  // Below DOS 3.30: the handle is duplicated and the duplicate closed.
  GetEngine().commitAvailable = false;
  dos::ResetCounters();
  CommitFile(f, false);
  ASSERT_ISAM_OK();
  EXPECT_EQ(dos::Counters().commits, 0u);
  EXPECT_EQ(dos::Counters().duplicates, 1u);
  EXPECT_EQ(dos::Counters().closes, 1u);
  EXPECT_TRUE(dos::DescribeHandle(f.handle).open);
  FileClose(f);
}

// ---- Create --------------------------------------------------------------

using CreateTest = IsamTest;

TEST_F(CreateTest, DataFileOnly) {
  CreateIsamFile("X", 21, 0, Keys({}));
  ASSERT_ISAM_OK();
  std::vector<uint8_t> expected = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0,
                                   0,    21,   0,    0,    0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ReadBytes(P("X.DAT")), expected);
  EXPECT_FALSE(fs::exists(P("X.IX")));
  EXPECT_FALSE(fs::exists(P("X.DIA")));
}

TEST_F(CreateTest, SixIndexesInOneRow) {
  CreateIsamFile("ALLFILES", 512, 6, Keys({2, 21, 21, 21, 21, 2}, {false, true}));
  ASSERT_ISAM_OK();
  std::vector<uint8_t> dat = ReadBytes(P("ALLFILES.DAT"));
  ASSERT_EQ(dat.size(), 512u);
  EXPECT_EQ(dos::GetI32(dat.data()), -1);
  EXPECT_EQ(dos::GetI32(dat.data() + 12), 512);
  EXPECT_EQ(dos::GetI32(dat.data() + 16), 6);
  EXPECT_EQ(dat[20], 0);
  for (size_t i = 21; i < dat.size(); ++i) ASSERT_EQ(dat[i], 0) << i;

  const int lengths[] = {2, 21, 21, 21, 21, 2};
  uint32_t row = 0;
  for (int l : lengths) row += 62 * l + 564;
  EXPECT_EQ(row, 688u + 4 * 1866u + 688u);
  std::vector<uint8_t> ix = ReadBytes(P("ALLFILES.IX"));
  ASSERT_EQ(ix.size(), row);
  uint32_t slot = 0;
  for (int k = 0; k < 6; ++k) {
    const uint8_t* h = ix.data() + slot;
    // free head -1, free count 0, high-water 0, page size, root 0,
    // duplicates, reserved 0, entry count 0; the rest of the slot zero.
    std::vector<uint8_t> header(26, 0);
    dos::PutI32(header.data(), -1);
    dos::PutI32(header.data() + 12, 62 * lengths[k] + 564);
    header[20] = k == 1 ? 1 : 0;
    EXPECT_EQ(std::vector<uint8_t>(h, h + 26), header) << "key " << k + 1;
    for (uint32_t i = 26; i < PageSizeFor(lengths[k]); ++i) ASSERT_EQ(h[i], 0);
    slot += PageSizeFor(lengths[k]);
  }
}

TEST_F(CreateTest, BadArgumentsTouchNothing) {
  // An old set of the name stays as it was when the arguments are refused.
  CreateIsamFile("X", 40, 1, Keys({8}));
  ASSERT_ISAM_OK();
  std::vector<uint8_t> oldDat = ReadBytes(P("X.DAT"));
  std::vector<uint8_t> oldIx = ReadBytes(P("X.IX"));
  WriteBytes(P("X.DIA"), {0});
  struct Case {
    int32_t r;
    uint16_t n;
    KeyDescriptors keys;
    uint16_t code;
  } cases[] = {
      {20, 1, Keys({8}), code::kRecordTooShort},
      {-5, 0, Keys({}), code::kRecordTooShort},
      {20, 11, Keys({8}), code::kTooManyKeys},  // the last failing check stands
      {100, 11, Keys({1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), code::kTooManyKeys},
      {100, 1, Keys({0}), code::kBadKeyLength},
      {100, 1, Keys({31}), code::kBadKeyLength},
      {100, 2, Keys({8, 200}), code::kBadKeyLength},
  };
  for (const Case& c : cases) {
    CreateIsamFile("X", c.r, c.n, c.keys);
    EXPECT_ISAM_CODE(c.code);
    EXPECT_EQ(ReadBytes(P("X.DAT")), oldDat);
    EXPECT_EQ(ReadBytes(P("X.IX")), oldIx);
    EXPECT_TRUE(fs::exists(P("X.DIA")));
  }
}

// The old DIA file keeps nothing of its journal or node-slot area, but it is
// the same file: a program that opened the set as it was being made and
// holds the DIA file open locks in the file everyone else finds.
TEST_F(CreateTest, ReplacesAnOldSetAndEmptiesItsDiaInPlace) {
  CreateIsamFile("X", 40, 2, Keys({8, 9}));
  WriteBytes(P("X.DIA"), {0, 1, 2});
  struct stat before {};
  ASSERT_EQ(stat(P("X.DIA").string().c_str(), &before), 0);
  CreateIsamFile("X", 30, 0, Keys({}));
  ASSERT_ISAM_OK();
  EXPECT_EQ(SizeOf(P("X.DAT")), 30u);
  EXPECT_FALSE(fs::exists(P("X.IX")));
  EXPECT_EQ(ReadBytes(P("X.DIA")), std::vector<uint8_t>{0});
  struct stat after {};
  ASSERT_EQ(stat(P("X.DIA").string().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the DIA file was replaced by another";
}

TEST_F(CreateTest, FailedWriteLeavesNoFiles) {
  // Writes of a create with one key: data zeros, data header, index row 0,
  // index header.
  for (uint64_t n = 1; n <= 4; ++n) {
    dos::fault::Reset();
    dos::fault::FailNth(dos::fault::Kind::kWrite, n, dos::kDiskFull);
    CreateIsamFile("X", 21, 1, Keys({2}));
    EXPECT_ISAM_CODE(code::kDosError);
    EXPECT_FALSE(fs::exists(P("X.DAT"))) << n;
    EXPECT_FALSE(fs::exists(P("X.IX"))) << n;
  }
  dos::fault::Reset();
  dos::fault::FailNth(dos::fault::Kind::kCreate, 2, dos::kPathNotFound);
  CreateIsamFile("X", 21, 1, Keys({2}));
  EXPECT_ISAM_CODE(code::kCreatePathNotFound);
  EXPECT_EQ(ClassifyError(), 1);
  EXPECT_FALSE(fs::exists(P("X.DAT")));
}

TEST_F(CreateTest, MissingDirectory) {
  CreateIsamFile("NODIR/X", 21, 0, Keys({}));
  EXPECT_ISAM_CODE(code::kCreatePathNotFound);
}

// ---- Open ----------------------------------------------------------------

using OpenTest = IsamTest;

int OpenHandleCount() {
  int n = 0;
  for (int h = 0; h < 256; ++h)
    if (dos::DescribeHandle(static_cast<dos::Handle>(h)).open) ++n;
  return n;
}

TEST_F(OpenTest, OpensAndCloses) {
  CreateIsamFile("X", 40, 3, Keys({2, 30, 9}, {false, true, false}));
  ASSERT_ISAM_OK();
  IsamFile* f = nullptr;
  OpenIsamFile(f, "X", {});
  ASSERT_ISAM_OK();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->signature1, kSignature1);
  EXPECT_EQ(f->signature2, kSignature2);
  EXPECT_EQ(f->keyCount, 3);
  EXPECT_EQ(f->rowSize, 688u + 2424u + 1122u);
  EXPECT_EQ(f->rowCount, 0u);
  EXPECT_EQ(f->keys[0].pageSize, 40);
  EXPECT_EQ(f->keys[0].freeHead, -1);
  EXPECT_EQ(f->keys[1].keyLength, 2);
  EXPECT_EQ(f->keys[2].keyLength, 30);
  EXPECT_EQ(f->keys[3].keyLength, 9);
  EXPECT_EQ(f->keys[2].slotOffset, 688u);
  EXPECT_EQ(f->keys[3].slotOffset, 688u + 2424u);
  EXPECT_TRUE(f->keys[2].duplicates);
  EXPECT_FALSE(f->keys[1].duplicates);
  EXPECT_EQ(f->dia.handle, dos::kNoHandle);
  EXPECT_EQ(GetEngine().openFiles.size(), 1u);
  EXPECT_FALSE(fs::exists(P("X.DIA")));
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(GetEngine().openFiles.empty());
  CloseIsamFile(f);
  EXPECT_ISAM_CODE(code::kBadHandle);
}

// An open reads the data-file header and then the start of row 0 once for
// the IndexHeaders; only headers beyond the first 8 KiB of the row are read
// one by one. The file sets of the host have all their headers in it.
TEST_F(OpenTest, IndexHeadersAreReadAtOnce) {
  struct Case {
    const char* what;
    std::vector<int> lengths;
    uint64_t reads;
  } cases[] = {
      {"the file database's six keys", {9, 11, 8, 10, 19, 8}, 2},
      {"the user database's four keys", {19, 27, 2, 19}, 2},
      // Slots of 2424 bytes: headers 1..4 lie in the first 8 KiB.
      {"ten keys of 30", {30, 30, 30, 30, 30, 30, 30, 30, 30, 30}, 2 + 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto n = static_cast<uint16_t>(c.lengths.size());
    KeyDescriptors keys{};
    for (size_t i = 0; i < c.lengths.size(); ++i)
      keys[i].keyLength = static_cast<uint8_t>(c.lengths[i]);
    CreateIsamFile("X", 40, n, keys);
    ASSERT_ISAM_OK();
    dos::ResetCounters();
    IsamFile* f = nullptr;
    OpenIsamFile(f, "X", {});
    ASSERT_ISAM_OK();
    EXPECT_EQ(dos::Counters().reads, c.reads);
    uint32_t slot = 0;
    for (int k = 1; k <= n; ++k) {
      EXPECT_EQ(f->keys[k].keyLength, c.lengths[static_cast<size_t>(k - 1)]) << "key " << k;
      EXPECT_EQ(f->keys[k].slotOffset, slot) << "key " << k;
      slot += PageSizeFor(c.lengths[static_cast<size_t>(k - 1)]);
    }
    EXPECT_EQ(f->rowSize, slot);
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
  }
}

TEST_F(OpenTest, MissingDataFile) {
  IsamFile* f = nullptr;
  OpenIsamFile(f, "NONE", {});
  EXPECT_ISAM_CODE(code::kFileNotFound);
  EXPECT_EQ(ClassifyError(), 1);
  EXPECT_FALSE(fs::exists(P("NONE.DIA")));
  OpenIsamFile(f, "NONE", {.journaled = true});
  EXPECT_ISAM_CODE(code::kFileNotFound);
  EXPECT_FALSE(fs::exists(P("NONE.DIA")));  // the DIA file it made is gone again
}

TEST_F(OpenTest, MissingIndexFile) {
  CreateIsamFile("X", 40, 1, Keys({4}));
  fs::remove(P("X.IX"));
  IsamFile* f = nullptr;
  OpenIsamFile(f, "X", {});
  EXPECT_ISAM_CODE(code::kIndexUnusable);
  EXPECT_TRUE(GetEngine().openFiles.empty());
}

TEST_F(OpenTest, UpdateFlagSetIsRefused) {
  CreateIsamFile("X", 40, 1, Keys({4}));
  PokeBytes(P("X.DAT"), 20, {1});
  IsamFile* f = reinterpret_cast<IsamFile*>(0x1);  // must stay unchanged
  IsamFile* before = f;
  OpenIsamFile(f, "X", {});
  EXPECT_ISAM_CODE(code::kIndexUnusable);
  EXPECT_EQ(f, before);
  EXPECT_TRUE(GetEngine().openFiles.empty());
  // Every file the failed open opened is closed again.
  EXPECT_EQ(OpenHandleCount(), 0);
}

// Damaged headers: a class-4 code, nothing open, no crash.
TEST_F(OpenTest, DamagedHeaders) {
  struct Case {
    const char* what;
    const char* file;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    uint16_t code;
  };
  auto i32 = [](int32_t v) {
    std::vector<uint8_t> b(4);
    dos::PutI32(b.data(), v);
    return b;
  };
  const uint32_t slot2 = PageSizeFor(4);  // key 2's header sits behind key 1's slot
  std::vector<Case> cases = {
      {"11 keys", "X.DAT", 16, {11}, code::kHeaderTooManyKeys},
      {"255 keys", "X.DAT", 16, {255}, code::kHeaderTooManyKeys},
      {"key count high bytes ignored", "X.DAT", 17, {1, 1, 1}, 0},
      {"record length 20", "X.DAT", 12, i32(20), code::kDamagedPage},
      {"negative high-water", "X.DAT", 8, i32(-3), code::kDamagedPage},
      {"page size not whole", "X.IX", 12, i32(689), code::kPageSizeNotWhole},
      {"page size L = 31", "X.IX", 12, i32(62 * 31 + 564), code::kPageSizeKeyLength},
      {"page size L = 0", "X.IX", 12, i32(564), code::kPageSizeKeyLength},
      {"page size 0", "X.IX", 12, i32(0), code::kPageSizeNotWhole},
      {"page size negative", "X.IX", 12, i32(-56), code::kPageSizeKeyLength},
      {"second index page size", "X.IX", slot2 + 12, i32(1), code::kPageSizeNotWhole},
      {"index high-water negative", "X.IX", 8, i32(-1), code::kDamagedPage},
      {"index free count negative", "X.IX", slot2 + 4, i32(-1), code::kDamagedPage},
  };
  for (const Case& c : cases) {
    CreateIsamFile("X", 40, 2, Keys({4, 6}));
    ASSERT_ISAM_OK();
    PokeBytes(P(c.file), c.offset, c.bytes);
    IsamFile* f = nullptr;
    OpenIsamFile(f, "X", {});
    if (c.code == 0) {
      EXPECT_ISAM_OK() << c.what;
      CloseIsamFile(f);
      continue;
    }
    EXPECT_ISAM_CODE(c.code) << c.what;
    EXPECT_EQ(ClassifyError(), 4) << c.what;
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(GetEngine().openFiles.empty());
  }
}

TEST_F(OpenTest, TruncatedFiles) {
  struct Case {
    const char* file;
    uint32_t size;
  } cases[] = {{"X.DAT", 0}, {"X.DAT", 20}, {"X.IX", 0}, {"X.IX", 700}};
  for (const Case& c : cases) {
    CreateIsamFile("X", 40, 2, Keys({4, 6}));
    fs::resize_file(P(c.file), c.size);
    IsamFile* f = nullptr;
    OpenIsamFile(f, "X", {});
    EXPECT_ISAM_CODE(code::kShortRead) << c.file << " " << c.size;
    EXPECT_TRUE(GetEngine().openFiles.empty());
  }
}

TEST_F(OpenTest, DiaFileRules) {
  struct Case {
    const char* what;
    bool diaBefore;  // a clean 1-byte DIA file exists before the open
    bool readOnly, noLocking, journaled;
    bool diaAfterOpen, diaAfterClose;
  } cases[] = {
      {"unshared unjournaled deletes a clean DIA", true, false, false, false, false, false},
      {"unshared unjournaled, none", false, false, false, false, false, false},
      {"read-only leaves a DIA alone", true, true, false, false, true, true},
      {"no locking leaves a DIA alone", true, false, true, false, true, true},
      {"journaled creates the DIA", false, false, false, true, true, true},
      {"journaled keeps the DIA", true, false, false, true, true, true},
      {"read-only journaled is not journaled", false, true, false, true, false, false},
  };
  for (const Case& c : cases) {
    CreateIsamFile("X", 40, 1, Keys({4}));
    if (c.diaBefore) WriteBytes(P("X.DIA"), {0});
    IsamFile* f = nullptr;
    OpenIsamFile(f, "X",
                 {.readOnly = c.readOnly, .noLocking = c.noLocking, .journaled = c.journaled});
    ASSERT_ISAM_OK() << c.what;
    EXPECT_EQ(fs::exists(P("X.DIA")), c.diaAfterOpen) << c.what;
    EXPECT_EQ(f->journaled, c.journaled && !c.readOnly) << c.what;
    EXPECT_EQ(f->readOnly, c.readOnly || c.noLocking) << c.what;
    if (f->journaled) {
      EXPECT_EQ(SizeOf(P("X.DIA")), 1u);
      // The journal appends at the end of the DIA file.
      uint32_t pos = 0;
      ASSERT_EQ(dos::FilePosition(f->dia.handle, pos), dos::kOk);
      EXPECT_EQ(pos, 1u);
    } else {
      EXPECT_EQ(f->dia.handle, dos::kNoHandle);
    }
    CloseIsamFile(f);
    ASSERT_ISAM_OK() << c.what;
    EXPECT_EQ(fs::exists(P("X.DIA")), c.diaAfterClose) << c.what;
    fs::remove(P("X.DIA"));
  }
}

TEST_F(OpenTest, ReadOnlyNeedsRecovery) {
  CreateIsamFile("X", 40, 1, Keys({4}));
  // A journal left by an interrupted update: not 1 byte, not a slot area.
  WriteBytes(P("X.DIA"), {0, 0xD0, 0x07, 9, 9});
  std::vector<uint8_t> dia = ReadBytes(P("X.DIA"));
  IsamFile* f = nullptr;
  OpenIsamFile(f, "X", {.readOnly = true});
  EXPECT_ISAM_CODE(code::kReadOnlyNeedsDia);
  EXPECT_EQ(ReadBytes(P("X.DIA")), dia);
  EXPECT_TRUE(GetEngine().openFiles.empty());
}

TEST_F(OpenTest, RecoveryAtOpenRollsBackAndClears) {
  CreateIsamFile("X", 40, 1, Keys({4}));
  // An empty journal (its first record the end marker) of the wrong size for
  // a node-slot area: state recover; the roll-back replays nothing and cuts
  // the file back; an unjournaled open then deletes it.
  WriteBytes(P("X.DIA"), {0, 0xD0, 0x07, 5, 5, 5, 5});
  IsamFile* f = nullptr;
  OpenIsamFile(f, "X", {});
  ASSERT_ISAM_OK();
  EXPECT_FALSE(fs::exists(P("X.DIA")));
  CloseIsamFile(f);
  // Journaled: the DIA file stays, cut back to its placeholder byte.
  WriteBytes(P("X.DIA"), {0, 0xD0, 0x07, 5, 5, 5, 5});
  OpenIsamFile(f, "X", {.journaled = true});
  ASSERT_ISAM_OK();
  EXPECT_EQ(SizeOf(P("X.DIA")), 1u);
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
}

TEST_F(OpenTest, UnreadableJournalFailsTheOpen) {
  CreateIsamFile("X", 40, 1, Keys({4}));
  WriteBytes(P("X.DIA"), {0, 0x3F, 0x00, 1, 2});  // record kind 63
  std::vector<uint8_t> dia = ReadBytes(P("X.DIA"));
  IsamFile* f = nullptr;
  OpenIsamFile(f, "X", {});
  EXPECT_ISAM_CODE(code::kRollBackFailed);
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(GetEngine().openFiles.empty());
  EXPECT_EQ(ReadBytes(P("X.DIA")), dia);  // kept for a later try
}

// A node-slot area (n = 1: slot size 1, node limit 0: 4 bytes, marker 2000)
// holds the changes the nodes sharing the set have not taken in yet. An
// unshared journaled open leaves it as it is and journals behind it (the
// journal tests show the roll-back); it used to cut it to one byte.
TEST_F(OpenTest, JournaledOpenKeepsANodeSlotArea) {
  CreateIsamFile("X", 40, 1, Keys({4}));
  WriteBytes(P("X.DIA"), {0, 0xD0, 0x07, 0x05});
  IsamFile* f = nullptr;
  OpenIsamFile(f, "X", {.journaled = true});
  ASSERT_ISAM_OK();
  EXPECT_EQ(ReadBytes(P("X.DIA")), (std::vector<uint8_t>{0, 0xD0, 0x07, 0x05}));
  int32_t r = 0;
  ASSERT_TRUE(InsertKey(f, 1, 7, MakeKey("AB")));  // journaled behind the area, cut back to it
  EXPECT_EQ(ReadBytes(P("X.DIA")), (std::vector<uint8_t>{0, 0xD0, 0x07, 0x05}));
  ASSERT_TRUE(LookupKey(f, 1, r, MakeKey("AB")));
  CloseIsamFile(f);
  // Unjournaled: the area is a valid one; the DIA file is deleted.
  WriteBytes(P("X.DIA"), {0, 0xD0, 0x07, 0});
  OpenIsamFile(f, "X", {});
  ASSERT_ISAM_OK();
  EXPECT_FALSE(fs::exists(P("X.DIA")));
  CloseIsamFile(f);
}

// A DIA file holding the area of 250 nodes (a host that ran on a network),
// opened by a program of network type 0, whose own area would be 4 bytes:
// what follows its 4 bytes is slots, not a journal kept behind an area. The
// file reads as the empty journal its marker makes it, and the open goes on.
TEST_F(OpenTest, AreaOfAnotherNodeLimitIsNoJournalBehindIt) {
  CreateIsamFile("X", 40, 1, Keys({4}));
  std::vector<uint8_t> area(254, 0xFF);
  area[0] = 0;
  dos::PutU16(area.data() + 1, 2000);
  area[3] = 0;
  area[4] = 0x05;  // node 1: a pending change; read from offset 4 it looks
  area[5] = 0x00;  // like a page record of 5 entries
  area[6] = 0x01;
  area[7] = 0x00;
  WriteBytes(P("X.DIA"), area);
  IsamFile* f = nullptr;
  OpenIsamFile(f, "X", {.journaled = true});
  ASSERT_ISAM_OK();
  EXPECT_EQ(SizeOf(P("X.DIA")), 1u);
  ASSERT_TRUE(InsertKey(f, 1, 7, MakeKey("AB")));
  CloseIsamFile(f);
  EXPECT_ISAM_OK();
}

// A failure at any DOS call of an open undoes it, whatever the options, the
// network type and the state of the DIA file: the handle stays nil, no set
// stays open and no file handle either, the data and index files are as they
// were, and the DIA file is as it was, except for what the open may leave: a
// DIA file it made on a shared open on a network, the node-slot area a shared
// open built, the cut of a roll-back that completed. An open without the
// fault then gets what it gets from the start, so no gate or lock was left
// behind. (Close is left out: a close the seam fails keeps its handle.)
TEST_F(OpenTest, AFailureAtAnyCallUndoesTheOpen) {
  using dos::fault::Kind;
  const Kind kinds[] = {Kind::kOpen, Kind::kCreate, Kind::kRead,   Kind::kWrite, Kind::kSize,
                        Kind::kLock, Kind::kUnlock, Kind::kCommit, Kind::kDelete};
  const std::vector<uint8_t> kEmptyJournal = {0, 0xD0, 0x07, 5, 5, 5, 5};
  for (uint8_t network : {0, 2}) {
    StopEngine();
    SetIsamNode(1);
    StartEngine(network, kMinimalPool);
    ASSERT_ISAM_OK();
    CreateIsamFile("X", 40, 2, Keys({4, 6}));
    IsamFile* f = nullptr;
    OpenIsamFile(f, "X", {.shared = true});
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    const std::vector<uint8_t> data = ReadBytes(P("X.DAT"));
    const std::vector<uint8_t> index = ReadBytes(P("X.IX"));
    const std::vector<uint8_t> area = ReadBytes(P("X.DIA"));
    const struct {
      const char* what;
      bool present;
      std::vector<uint8_t> bytes;
    } states[] = {{"no DIA", false, {}},
                  {"clean DIA", true, {0}},
                  {"node-slot area", true, area},
                  {"journal to roll back", true, kEmptyJournal}};
    for (const auto& state : states) {
      auto setUp = [&] {
        WriteBytes(P("X.DAT"), data);
        WriteBytes(P("X.IX"), index);
        fs::remove(P("X.DIA"));
        if (state.present) WriteBytes(P("X.DIA"), state.bytes);
      };
      for (int o = 0; o < 16; ++o) {
        const OpenOptions options{.readOnly = (o & 1) != 0,
                                  .noLocking = (o & 2) != 0,
                                  .journaled = (o & 4) != 0,
                                  .shared = (o & 8) != 0};
        const std::string what = std::string(state.what) + ", network " + std::to_string(network) +
                                 ", options " + std::to_string(o);
        setUp();
        dos::fault::Reset();
        OpenIsamFile(f, "X", options);
        const IsamStatus clean = Status();
        uint64_t calls[std::size(kinds)];
        for (size_t k = 0; k < std::size(kinds); ++k) calls[k] = dos::fault::Seen(kinds[k]);
        CloseAllIsamFiles();
        f = nullptr;
        const int handles = OpenHandleCount();
        for (size_t k = 0; k < std::size(kinds); ++k) {
          for (uint64_t n = 1; n <= calls[k]; ++n) {
            SCOPED_TRACE(what + ", call " + std::to_string(n) + " of kind " + std::to_string(k));
            setUp();
            dos::fault::Reset();
            dos::fault::FailNth(kinds[k], n, dos::kGeneralFailure);
            OpenIsamFile(f, "X", options);
            dos::fault::Reset();
            if (Status().ok) {  // the call's failure did not stop the open
              CloseAllIsamFiles();
              f = nullptr;
              continue;
            }
            EXPECT_EQ(f, nullptr);
            EXPECT_TRUE(GetEngine().openFiles.empty());
            EXPECT_EQ(OpenHandleCount(), handles);
            EXPECT_EQ(ReadBytes(P("X.DAT")), data);
            EXPECT_EQ(ReadBytes(P("X.IX")), index);
            const std::vector<uint8_t> dia = ReadBytes(P("X.DIA"));
            if (!state.present) {
              EXPECT_TRUE(!fs::exists(P("X.DIA")) || (options.shared && network != 0));
            } else {
              const bool rolledBack =
                  state.bytes == kEmptyJournal && dia == std::vector<uint8_t>{0};
              EXPECT_TRUE(dia == state.bytes || rolledBack || (options.shared && dia == area));
            }
            OpenIsamFile(f, "X", options);
            EXPECT_EQ(Status().ok, clean.ok);
            EXPECT_EQ(Status().code, clean.code);
            CloseAllIsamFiles();
            f = nullptr;
          }
        }
      }
    }
  }
}

// ---- Close ---------------------------------------------------------------

using CloseTest = IsamTest;

TEST_F(CloseTest, WritesHeadersAndClearsUpdateFlag) {
  IsamFile* f = CreateAndOpen("X", 40, {4});
  BeginUpdate(f);
  ASSERT_ISAM_OK();
  EXPECT_EQ(ReadBytes(P("X.DAT"))[20], 1);
  int32_t r = AllocatePage(f, 0);
  EXPECT_EQ(r, 1);
  int32_t page = 0;
  PageBuffer* b = NewPage(f, 1, page);
  ASSERT_NE(b, nullptr);
  b->image.count = 1;
  b->image.entries[0].ref = 1;
  b->image.entries[0].key.length = 4;
  MarkPageDirty(b);
  f->keys[1].root = page;
  f->keys[1].entryCount = 1;
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  std::vector<uint8_t> dat = ReadBytes(P("X.DAT"));
  EXPECT_EQ(dos::GetI32(dat.data() + 8), 1);
  EXPECT_EQ(dat[20], 0);
  std::vector<uint8_t> ix = ReadBytes(P("X.IX"));
  EXPECT_EQ(dos::GetI32(ix.data() + 8), 1);
  EXPECT_EQ(dos::GetI32(ix.data() + 16), 1);
  EXPECT_EQ(dos::GetI32(ix.data() + 22), 1);
  EXPECT_EQ(dos::GetU16(ix.data() + PageSizeFor(4)), 1);
  for (const PageBuffer& pb : GetEngine().pool.buffers) EXPECT_EQ(pb.owner, nullptr);
}

TEST_F(CloseTest, ReadOnlyCloseWritesNothing) {
  CreateIsamFile("X", 40, 1, Keys({4}));
  IsamFile* f = nullptr;
  OpenIsamFile(f, "X", {.readOnly = true});
  ASSERT_ISAM_OK();
  dos::ResetCounters();
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  EXPECT_EQ(dos::Counters().writes, 0u);
}

TEST_F(CloseTest, FailedHeaderWriteKeepsTheSetOpen) {
  IsamFile* f = CreateAndOpen("X", 40, {4});
  IsamFile* h = f;
  dos::fault::FailNth(dos::fault::Kind::kWrite, 1, dos::kDiskFull);
  CloseIsamFile(f);
  EXPECT_ISAM_CODE(code::kDosError);
  EXPECT_EQ(f, h);
  EXPECT_EQ(GetEngine().openFiles.size(), 1u);
  CloseIsamFile(f);  // the caller may try again
  ASSERT_ISAM_OK();
  EXPECT_EQ(f, nullptr);
}

TEST_F(CloseTest, FailingFileCloseStillClosesTheSet) {
  IsamFile* f = CreateAndOpen("X", 40, {4});
  dos::fault::FailNth(dos::fault::Kind::kClose, 1, dos::kInvalidHandle);
  CloseIsamFile(f);
  EXPECT_ISAM_CODE(code::kCloseError);
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(GetEngine().openFiles.empty());
}

TEST_F(CloseTest, CloseAllKeepsTheFirstFailureAndClosesTheRest) {
  IsamFile* a = CreateAndOpen("A", 40, {4});
  IsamFile* b = CreateAndOpen("B", 40, {4});
  IsamFile* c = CreateAndOpen("C", 40, {});
  (void)a;
  (void)c;
  // A's close writes its header (write 1, fails): A stays open.
  dos::fault::FailNth(dos::fault::Kind::kWrite, 1, dos::kDiskFull);
  CloseAllIsamFiles();
  EXPECT_ISAM_CODE(code::kDosError);
  ASSERT_EQ(GetEngine().openFiles.size(), 1u);
  EXPECT_EQ(GetEngine().openFiles[0], a);
  EXPECT_NE(b, nullptr);
  CloseAllIsamFiles();
  ASSERT_ISAM_OK();
  EXPECT_TRUE(GetEngine().openFiles.empty());
}

}  // namespace
}  // namespace isam::testing
