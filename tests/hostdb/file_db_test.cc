// The file database's record operations: add, update (renames, area moves,
// the key-4 flag, keyword slots), delete and the reads, each checked after
// the set is closed by the structure checker and by comparing the six
// indexes with the keys that the stored records give. Records with further
// data, also ones longer than the 2339-byte buffer written by another
// program through the chain operations directly.
#include "hostdb/file_db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "dos/counters.h"
#include "file_db_util.h"
#include "hostdb/database.h"
#include "isam/isam.h"
#include "isam/status.h"
#include "tests/support/files.h"

namespace hostdb {
namespace {

using filedbtest::FileSetView;
using filedbtest::KeyString;
using filedbtest::ViewFileSet;
using testsupport::ReadText;

FileRecord MakeRecord(const std::string& name, uint16_t area = 1,
                      std::vector<std::string> keywords = {},
                      const std::string& user = "JOHN DOE") {
  FileRecord r;
  SetFileName(r, name);
  SetAreaNumber(r, area);
  SetDate1(r, 36000);
  SetTime1(r, 3600);
  SetFileUserName(r, user);
  text::PutText(r.bytes, kFileDescription, "A file named " + name);
  for (size_t j = 0; j < keywords.size(); ++j) SetKeyword(r, static_cast<int>(j), keywords[j]);
  return r;
}

class FileDbTest : public testing::HostDbTest {
 protected:
  void SetUp() override {
    HostDbTest::SetUp();
    StartAndOpen();
  }
  std::string FilesBase() const { return Base("ALLFILES"); }
  // Closes ALLFILES, checks it, and opens it again.
  FileSetView CheckedView() {
    CloseDatabase(DbKind::kFiles);
    FileSetView v = ViewFileSet(FilesBase());
    filedbtest::ExpectKeysMatchRecords(v);
    OpenFileDatabase();
    return v;
  }
  int32_t RefOf(const std::string& name) {
    int32_t ref = 0;
    EXPECT_TRUE(FindFileRef(name, ref)) << name;
    return ref;
  }
  // Another program's entry: the chain stored directly, then its keys.
  int32_t AddForeign(const FileRecord& fixed, const std::vector<uint8_t>& further) {
    std::vector<uint8_t> all(fixed.bytes.begin(), fixed.bytes.begin() + kFileFixedLength);
    all.insert(all.end(), further.begin(), further.end());
    text::PutNumber(all, kExtraLength, static_cast<uint32_t>(further.size()));
    isam::IsamFile* f = DatabaseHandle(DbKind::kFiles);
    int32_t ref = 0;
    isam::AddChained(f, all.data(), static_cast<uint16_t>(all.size()), ref);
    EXPECT_TRUE(isam::Status().ok) << isam::Status().code;
    FileRecord keyed;
    std::copy_n(all.begin(), kFileFixedLength, keyed.bytes.begin());
    for (int k = 1; k <= 5; ++k) {
      if (FileKey(keyed, k).length) {
        EXPECT_TRUE(isam::InsertKey(f, k, ref, FileKey(keyed, k)));
      }
    }
    const KeywordKeys words = KeywordKeySet(keyed);
    for (int i = 0; i < words.count; ++i) {
      EXPECT_TRUE(isam::InsertKey(f, 6, ref, words.keys[i]));
    }
    return ref;
  }
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  return out;
}

TEST_F(FileDbTest, AddStoresUpperCaseNameInOneBlockWithEveryKey) {
  FileRecord r = MakeRecord("readme.txt", 2, {"manual", "", "text"});
  SetFileFlags(r, kFileKeyFlag);
  ASSERT_TRUE(AddFileRecord(r));
  const FileSetView v = CheckedView();
  ASSERT_EQ(v.records.size(), 1u);
  const auto& [ref, stored] = *v.records.begin();
  EXPECT_EQ(FileName(stored), "README.TXT");
  EXPECT_EQ(v.report.dataHighWater, 1);  // one block for 291 bytes
  EXPECT_EQ(filedbtest::Le(filedbtest::ReadBlock(v.dataPath, ref), 291, 2), 291u);
  EXPECT_EQ(v.actual[3][0].first[0], '1');  // key 4 digit of flag 0x0008
  EXPECT_EQ(v.actual[5].size(), 2u);        // the empty slot gives none
  EXPECT_EQ(v.actual[4].size(), 1u);

  FileRecord again = MakeRecord("README.TXT", 5);
  EXPECT_FALSE(AddFileRecord(again));
  const FileSetView after = CheckedView();
  EXPECT_EQ(after.actual, v.actual);
  EXPECT_EQ(after.report.dataHighWater, 1);
}

TEST_F(FileDbTest, EmptyUserNameGivesNoKey5AndKey4DigitZero) {
  FileRecord r = MakeRecord("A.ZIP", 1, {}, "");
  ASSERT_TRUE(AddFileRecord(r));
  const FileSetView v = CheckedView();
  EXPECT_TRUE(v.actual[4].empty());
  EXPECT_TRUE(v.actual[5].empty());
  EXPECT_EQ(v.actual[3][0].first[0], '0');
}

// Key 6 holds the distinct keyword keys: repeated keywords (in any case, as
// the packed key folds it) are one entry, so such an entry can be added,
// updated and deleted.
TEST_F(FileDbTest, KeywordSlotsGiveDistinctKey6Entries) {
  struct Case {
    std::vector<std::string> keywords;
    size_t entries;
  } cases[] = {
      {{"ONE", "TWO", "THREE"}, 3},       {{"ZIP", "", "zip", "ZIP", "", ""}, 1},
      {{"", "", "", "", "", "LAST"}, 1},  {{"A", "B", "A", "C", "B", "D"}, 4},
      {{"KEYWORDTEN", "KEYWORDTENX"}, 1},  // only 10 characters count
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "K" + std::to_string(n++) + ".ZIP";
    FileRecord r = MakeRecord(name, 1, c.keywords);
    ASSERT_TRUE(AddFileRecord(r)) << name;
    const FileSetView v = CheckedView();
    const int32_t ref = RefOf(name);
    size_t mine = 0;
    for (const auto& e : v.actual[5]) mine += e.second == ref;
    EXPECT_EQ(mine, c.entries) << name;

    // Update keeps the set; delete removes each entry once.
    FileRecord u;
    ASSERT_TRUE(ReadFileRecord(ref, u));
    text::PutText(u.bytes, kFileDescription, "changed");
    ASSERT_TRUE(UpdateFileRecord(u, name)) << name;
    CheckedView();
    FileRecord d = MakeRecord(name);
    ASSERT_TRUE(DeleteFileRecord(d)) << name;
    const FileSetView gone = CheckedView();
    EXPECT_TRUE(gone.records.empty());
    for (const auto& index : gone.actual) EXPECT_TRUE(index.empty()) << name;
  }
}

// Each update case changes the record and names the indexes whose entries
// must change; the others must hold exactly the same entries.
TEST_F(FileDbTest, UpdateChangesOnlyTheKeysOfChangedFields) {
  struct Case {
    const char* what;
    std::function<void(FileRecord&)> change;
    std::vector<int> changedKeys;
    std::string newName;
  } cases[] = {
      {"nothing keyed",
       [](FileRecord& r) { text::PutText(r.bytes, kFileDescription, "new"); },
       {},
       ""},
      {"same name, other case", [](FileRecord& r) { SetFileName(r, "main.zip"); }, {}, ""},
      {"rename to a free name",
       [](FileRecord& r) { SetFileName(r, "renamed.zip"); },
       {1, 2, 4},
       "RENAMED.ZIP"},
      {"area move", [](FileRecord& r) { SetAreaNumber(r, 7); }, {2, 3}, ""},
      {"date of key 3", [](FileRecord& r) { SetDate1(r, 40000); }, {3}, ""},
      {"flag 0x0008", [](FileRecord& r) { SetFileFlags(r, FileFlags(r) ^ kFileKeyFlag); }, {4}, ""},
      {"other flag", [](FileRecord& r) { SetFileFlags(r, FileFlags(r) ^ 0x0001); }, {}, ""},
      {"user name", [](FileRecord& r) { SetFileUserName(r, "MARY JONES"); }, {5}, ""},
      {"user name cleared", [](FileRecord& r) { SetFileUserName(r, ""); }, {5}, ""},
      {"keywords moved between slots",
       [](FileRecord& r) {
         SetKeyword(r, 0, "");
         SetKeyword(r, 4, "ALPHA");
         SetKeyword(r, 1, "BETA");
       },
       {},
       ""},
      {"keyword replaced", [](FileRecord& r) { SetKeyword(r, 1, "GAMMA"); }, {6}, ""},
      {"keyword repeated", [](FileRecord& r) { SetKeyword(r, 2, "alpha"); }, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileRecord other = MakeRecord("OTHER.ZIP", 1, {"ALPHA"});
    ASSERT_TRUE(AddFileRecord(other));
    FileRecord main = MakeRecord("MAIN.ZIP", 3, {"ALPHA", "BETA"});
    ASSERT_TRUE(AddFileRecord(main));
    const FileSetView before = CheckedView();
    const std::string ixBefore = ReadText(FilesBase() + ".IX");
    const int32_t ref = RefOf("MAIN.ZIP");

    FileRecord n;
    ASSERT_TRUE(ReadFileRecord(ref, n));
    c.change(n);
    dos::ResetCounters();
    ASSERT_TRUE(UpdateFileRecord(n, "main.zip"));
    CloseDatabase(DbKind::kFiles);
    const uint64_t writes = dos::Counters().writes;
    OpenFileDatabase();
    const FileSetView after = CheckedView();
    for (int k = 1; k <= 6; ++k) {
      const bool changed =
          std::find(c.changedKeys.begin(), c.changedKeys.end(), k) != c.changedKeys.end();
      if (changed)
        EXPECT_NE(after.actual[k - 1], before.actual[k - 1]) << "index " << k;
      else
        EXPECT_EQ(after.actual[k - 1], before.actual[k - 1]) << "index " << k;
    }
    // No key operation at all: the index file is byte for byte the same, and
    // the update and close write only the first block and the data header
    // (a removal and re-insertion of one key adds page and header writes).
    if (c.changedKeys.empty()) {
      EXPECT_EQ(ReadText(FilesBase() + ".IX"), ixBefore);
      EXPECT_LE(writes, 2u);
    }
    const std::string expectedName = c.newName.empty() ? "MAIN.ZIP" : c.newName;
    EXPECT_EQ(filedbtest::FileNameAt(after, ref), expectedName);
    EXPECT_EQ(after.report.dataHighWater, before.report.dataHighWater);

    for (const char* name : {"OTHER.ZIP", expectedName.c_str()}) {
      FileRecord d = MakeRecord(name);
      ASSERT_TRUE(DeleteFileRecord(d)) << name;
    }
  }
}

TEST_F(FileDbTest, UpdateRefusesATakenNameOrAMissingEntryAndChangesNothing) {
  FileRecord a = MakeRecord("A.ZIP", 1, {"X"});
  FileRecord b = MakeRecord("B.ZIP", 2, {"Y"});
  ASSERT_TRUE(AddFileRecord(a));
  ASSERT_TRUE(AddFileRecord(b));
  const FileSetView before = CheckedView();
  const std::string datBefore = ReadText(FilesBase() + ".DAT");

  FileRecord n;
  ASSERT_TRUE(ReadFileRecord(RefOf("A.ZIP"), n));
  SetFileName(n, "b.zip");
  EXPECT_FALSE(UpdateFileRecord(n, "A.ZIP"));
  FileRecord m = MakeRecord("C.ZIP");
  EXPECT_FALSE(UpdateFileRecord(m, "MISSING.ZIP"));

  const FileSetView after = CheckedView();
  EXPECT_EQ(after.actual, before.actual);
  EXPECT_EQ(ReadText(FilesBase() + ".DAT"), datBefore);
}

TEST_F(FileDbTest, NamesCountByTheirFirstTwelveCharacters) {
  FileRecord r = MakeRecord("LONGFILENAME.ZIP");
  ASSERT_TRUE(AddFileRecord(r));
  int32_t ref = 0;
  EXPECT_TRUE(FindFileRef("longfilename", ref));
  EXPECT_TRUE(FindFileRef("LONGFILENAME.TXT", ref));
  EXPECT_FALSE(FindFileRef("LONGFILENAM", ref));
  const FileSetView v = CheckedView();
  EXPECT_EQ(filedbtest::FileNameAt(v, ref), "LONGFILENAME");
}

TEST_F(FileDbTest, FileAreaOfReadsTheHeaderAndGivesZeroForAMissingName) {
  FileRecord r = MakeRecord("AREA.ZIP", 42);
  ASSERT_TRUE(AddFileRecord(r));
  EXPECT_EQ(FileAreaOf("area.zip"), 42);
  EXPECT_EQ(FileAreaOf("NOTHERE.ZIP"), 0);
  FileRecord h;
  ASSERT_TRUE(ReadFileHeader(RefOf("AREA.ZIP"), h));
  EXPECT_EQ(AreaNumber(h), 42);
}

// Further data (ExtraLength > 0): carried whole by an update, every block
// freed by a delete.
TEST_F(FileDbTest, FurtherDataIsKeptOnUpdateAndEveryBlockFreedOnDelete) {
  FileRecord r = MakeRecord("EXTRA.ZIP", 1, {"BIG"});
  const std::vector<uint8_t> further = Pattern(700);  // 291 + 700: 1 + 3 blocks
  const int32_t ref = AddForeign(r, further);
  const FileSetView v = CheckedView();
  std::vector<int32_t> blocks;
  std::vector<uint8_t> stored = filedbtest::RawChain(v.dataPath, ref, &blocks);
  ASSERT_EQ(stored.size(), 991u);
  EXPECT_EQ(blocks.size(), 4u);

  FileRecord n;
  uint32_t delivered = 0;
  ASSERT_TRUE(ReadFileRecord(ref, n, &delivered));
  EXPECT_EQ(delivered, 991u);
  EXPECT_EQ(ExtraLength(n), 700);
  SetAreaNumber(n, 9);
  SetKeyword(n, 0, "BIGGER");
  ASSERT_TRUE(UpdateFileRecord(n, "EXTRA.ZIP"));
  const FileSetView u = CheckedView();
  stored = filedbtest::RawChain(u.dataPath, ref);
  ASSERT_EQ(stored.size(), 991u);
  EXPECT_TRUE(std::equal(further.begin(), further.end(), stored.begin() + 291));
  EXPECT_EQ(AreaNumber(u.records.at(ref)), 9);

  FileRecord d = MakeRecord("EXTRA.ZIP");
  ASSERT_TRUE(DeleteFileRecord(d));
  EXPECT_EQ(ExtraLength(d), 700);  // the caller's area holds the reloaded record
  const FileSetView gone = CheckedView();
  EXPECT_EQ(gone.report.dataFreeFound, gone.report.dataHighWater);
  for (const auto& index : gone.actual) EXPECT_TRUE(index.empty());
}

// A record of another program with more further data than the buffer holds:
// read up to the buffer's end only, refused by an update (which would cut
// it), deleted whole.
TEST_F(FileDbTest, RecordLongerThanTheBufferIsReadWithinItAndNotCutByAnUpdate) {
  FileRecord r = MakeRecord("HUGE.ZIP", 1, {"HUGE"});
  const std::vector<uint8_t> further = Pattern(3000);  // 3291 bytes: 1 + 11 blocks
  const int32_t ref = AddForeign(r, further);
  CheckedView();

  FileRecord n;
  uint32_t delivered = 0;
  ASSERT_TRUE(ReadFileRecord(ref, n, &delivered));
  EXPECT_EQ(delivered, kFileRecordBufferSize);
  EXPECT_TRUE(std::equal(n.bytes.begin() + 291, n.bytes.end(), further.begin()));
  EXPECT_FALSE(FileRecordFitsBuffer(n));
  const std::string datBefore = ReadText(FilesBase() + ".DAT");
  SetAreaNumber(n, 4);
  EXPECT_FALSE(UpdateFileRecord(n, "HUGE.ZIP"));
  CloseDatabase(DbKind::kFiles);
  EXPECT_EQ(ReadText(FilesBase() + ".DAT"), datBefore);
  OpenFileDatabase();

  FileRecord d = MakeRecord("HUGE.ZIP");
  ASSERT_TRUE(DeleteFileRecord(d));
  const FileSetView gone = CheckedView();
  EXPECT_EQ(gone.report.dataHighWater, 12);
  EXPECT_EQ(gone.report.dataFreeFound, 12);
}

TEST_F(FileDbTest, DeleteOfAMissingNameChangesNothing) {
  FileRecord a = MakeRecord("A.ZIP");
  ASSERT_TRUE(AddFileRecord(a));
  FileRecord d = MakeRecord("B.ZIP");
  EXPECT_FALSE(DeleteFileRecord(d));
  const FileSetView v = CheckedView();
  EXPECT_EQ(v.records.size(), 1u);
}

// The changing operations take the write lock only when it is not held, and
// release only what they took.
TEST_F(FileDbTest, OperationsNestInAHeldWriteLock) {
  ASSERT_TRUE(LockDatabase(DbKind::kFiles));
  FileRecord a = MakeRecord("A.ZIP");
  ASSERT_TRUE(AddFileRecord(a));
  EXPECT_TRUE(Databases().locked[static_cast<int>(DbKind::kFiles)]);
  UnlockDatabase(DbKind::kFiles);
  FileRecord b = MakeRecord("B.ZIP");
  ASSERT_TRUE(AddFileRecord(b));
  EXPECT_FALSE(Databases().locked[static_cast<int>(DbKind::kFiles)]);
  CheckedView();
}

}  // namespace
}  // namespace hostdb
