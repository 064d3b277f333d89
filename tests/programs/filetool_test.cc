// TANDRIX1 as a front end runs it: each command a process in a fixture host
// whose real directory is lower case (the program upper-cases it; the dos
// layer finds it all the same). After every changing command the file
// database passes the structure checker and its six indexes hold exactly the
// keys the stored records give. Users and entries "of another program" are
// stored in-process through the host database layer and the chain
// operations, and SECLEVEL.DAT bytes are poked directly for the area test.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostdb/database.h"
#include "hostdb/file_db.h"
#include "hostdb/file_record.h"
#include "hostdb/user_record.h"
#include "hostdb/users.h"
#include "isam/engine.h"
#include "isam/isam.h"
#include "isam/status.h"
#include "run_program.h"
#include "tests/hostdb/file_db_util.h"
#include "tests/support/platform.h"

namespace {

using filedbtest::FileSetView;
using namespace programtest;
namespace fs = std::filesystem;

// DateStamp of a calendar day, from the standard calendar (day 0 = 1900-01-01).
uint16_t Stamp(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return static_cast<uint16_t>(
      (sys_days{year{y} / month{m} / day{d}} - sys_days{year{1900} / January / 1}).count());
}

// A full 24-line description of an entry.
Lines Description(const std::string& name, const std::string& area = "2") {
  return FileLines(name, area, "A demo file");
}

class FileToolTest : public testing::Test {
 public:
  void SetUp() override {
    host = tmp.Prefix() + "hostdir/";
    ASSERT_TRUE(programtest::MakeHost(
        tmp.Prefix() + "hostdir",
        {"--default-node", "1", "--node", "1:GOLD:JOHN SMITH", "--level", "GOLD:1:", "--area",
         "General Files", "--area", "Uploads", "--area", "Third Area"}))
        << "tools/makehost failed";
    fs::create_directory(work());
    // The node's user, so that the run loads level GOLD.
    WithDatabases([] {
      hostdb::UserRecord u;
      hostdb::SetUserName(u, "JOHN SMITH");
      text::PutText(u.bytes, hostdb::kSecurityLevel, "GOLD");
      ASSERT_TRUE(hostdb::AddUser(u));
    });
  }

  std::string work() const { return tmp.Prefix() + "front"; }

  RunResult Run(const std::vector<std::string>& args) {
    return RunProgram(BinPath("programs/TANDRIX1"), args, work(), {{"WCNODEID", "1"}});
  }
  // command, name, host directory (three parameters).
  RunResult Run(const std::string& command, const std::string& name) {
    return Run({command, name, host});
  }

  void WriteExchange(const Lines& lines) { WriteText(work() + "/TANDRIX1.TXT", JoinCrLf(lines)); }
  Lines ReadExchange() { return SplitCrLf(ReadText(work() + "/TANDRIX1.TXT")); }
  void RemoveExchange() { fs::remove(work() + "/TANDRIX1.TXT"); }

  // The database layer in this process, on the fixture host's databases.
  void WithDatabases(const std::function<void()>& body) {
    isam::ResetEngineForTests();
    hostdb::ResetDatabasesForTests();
    hostdb::DatabaseSettings s;
    s.userDbDirectory = host;
    s.fileDbDirectory = host;
    s.nodeNumber = 1;
    hostdb::StartDatabases(s);
    hostdb::OpenDatabases();
    body();
    hostdb::CloseAllDatabases();
    isam::StopEngine();
    isam::FreeChainBuffer();
    isam::ResetEngineForTests();
    hostdb::ResetDatabasesForTests();
  }

  // Another program's entry with further data: the chain and its keys.
  void AddForeign(const hostdb::FileRecord& fixed, const std::vector<uint8_t>& further) {
    WithDatabases([&] {
      std::vector<uint8_t> all(fixed.bytes.begin(), fixed.bytes.begin() + hostdb::kFileFixedLength);
      all.insert(all.end(), further.begin(), further.end());
      text::PutNumber(all, hostdb::kExtraLength, static_cast<uint32_t>(further.size()));
      isam::IsamFile* f = hostdb::DatabaseHandle(hostdb::DbKind::kFiles);
      int32_t ref = 0;
      isam::AddChained(f, all.data(), static_cast<uint16_t>(all.size()), ref);
      ASSERT_TRUE(isam::Status().ok);
      for (int k = 1; k <= 5; ++k) {
        if (hostdb::FileKey(fixed, k).length) {
          ASSERT_TRUE(isam::InsertKey(f, k, ref, hostdb::FileKey(fixed, k)));
        }
      }
      const hostdb::KeywordKeys words = hostdb::KeywordKeySet(fixed);
      for (int i = 0; i < words.count; ++i) ASSERT_TRUE(isam::InsertKey(f, 6, ref, words.keys[i]));
    });
  }

  // The file database after a command: clean, and its keys those of its records.
  FileSetView Checked() {
    FileSetView v = filedbtest::ViewFileSet(host + "ALLFILES");
    filedbtest::ExpectKeysMatchRecords(v);
    return v;
  }
  const hostdb::FileRecord* Entry(const FileSetView& v, const std::string& name) {
    for (const auto& [ref, r] : v.records)
      if (hostdb::FileName(r) == name) return &r;
    return nullptr;
  }
  int32_t RefOf(const FileSetView& v, const std::string& name) {
    for (const auto& [ref, r] : v.records)
      if (hostdb::FileName(r) == name) return ref;
    return 0;
  }
  std::string Db(const char* ext) { return ReadText(host + "ALLFILES." + ext); }

  void Add(const Lines& lines, const std::string& name) {
    WriteExchange(lines);
    const RunResult r = Run("/A", name);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  TempDir tmp;
  std::string host;  // lower-case real path, with the trailing separator
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + 5);
  return out;
}

// Add, export, delete: the stored fields, the 31 exported lines, the keys.
TEST_F(FileToolTest, AddExportAndDeleteAnEntry) {
  WriteExchange(Description("demo.zip"));
  time_t now = time(nullptr);
  const struct tm local = testsupport::LocalTime(now);
  const int32_t secondsBefore = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  RunResult r = Run("/A", "demo.zip");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // The databases are made in the real lower-case directory.
  EXPECT_TRUE(fs::exists(host + "ALLFILES.DAT"));
  for (const auto& e : fs::directory_iterator(tmp.Path()))
    EXPECT_TRUE(e.path().filename() == "hostdir" || e.path().filename() == "front") << e.path();

  FileSetView v = Checked();
  const hostdb::FileRecord* e = Entry(v, "DEMO.ZIP");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(hostdb::Date1(*e), Stamp(1993, 1, 15));
  EXPECT_EQ(text::GetNumber(e->bytes, hostdb::kDate2), Stamp(1992, 12, 31));
  EXPECT_EQ(text::GetSigned(e->bytes, hostdb::kValue32), 42);
  EXPECT_EQ(hostdb::FileUserName(*e), "JOHN SMITH");
  EXPECT_EQ(hostdb::AreaNumber(*e), 2);
  EXPECT_EQ(text::GetNumber(e->bytes, hostdb::kFileNumber1), 7u);
  EXPECT_EQ(text::GetNumber(e->bytes, hostdb::kFileNumber2), 8u);
  // Lines 17..24 give 0x0020, 0x0004, 0x0001, 0x0008, 0x0002, 0x0010, 0x0040, 0x0080.
  EXPECT_EQ(hostdb::FileFlags(*e), 0x0020 | 0x0001 | 0x0010 | 0x0080);
  EXPECT_EQ(hostdb::ExtraLength(*e), 0);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(e->bytes[i], 0) << "reserved byte " << i;
  const int32_t time1 = hostdb::Time1(*e);
  EXPECT_EQ(text::GetSigned(e->bytes, hostdb::kTime2), time1);
  EXPECT_TRUE(time1 >= secondsBefore && time1 <= secondsBefore + 5)
      << time1 << " " << secondsBefore;
  EXPECT_EQ(v.actual[5].size(), 3u);  // three keywords, three key-6 entries

  RemoveExchange();
  r = Run("/1", "demo.zip");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const Lines expected = {"DEMO.ZIP",
                          "01/15/93",
                          "12/31/92",
                          "42",
                          "JOHN SMITH",
                          "TEXT FOURTEEN",
                          "ALPHA",
                          "BETA",
                          "GAMMA",
                          "",
                          "",
                          "",
                          "2",
                          "A demo file",
                          "7",
                          "8",
                          "YES",
                          "NO",
                          "YES",
                          "NO",
                          "NO",
                          "YES",
                          "NO",
                          "YES",
                          "Uploads",
                          "NO",
                          "For Future Use",
                          "For Future Use",
                          "For Future Use",
                          "For Future Use",
                          "For Future Use"};
  EXPECT_EQ(ReadExchange(), expected);

  // The export read back by the update changes nothing at all.
  const std::string datBefore = Db("DAT"), ixBefore = Db("IX");
  r = Run("/U", "DEMO.ZIP");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Db("DAT"), datBefore);
  EXPECT_EQ(Db("IX"), ixBefore);

  r = Run("/D", "demo.zip");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  v = Checked();
  EXPECT_TRUE(v.records.empty());
  for (const auto& index : v.actual) EXPECT_TRUE(index.empty());
}

// Every outcome that is not a success, with nothing changed.
TEST_F(FileToolTest, RefusalsAndTheirExitCodes) {
  Add(Description("A.ZIP"), "A.ZIP");
  Add(Description("B.ZIP", "1"), "B.ZIP");
  const std::string datBefore = Db("DAT"), ixBefore = Db("IX");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool exchange;  // TANDRIX1.TXT present (describing B.ZIP)
    int exitCode;
  } cases[] = {
      {"add of a name already there", {"/A", "a.zip"}, true, 3},
      {"add without exchange file", {"/A", "NEW.ZIP"}, false, 1},
      {"add whose line 1 names an existing entry", {"/A", "NEW.ZIP"}, true, 1},
      {"update of a missing name", {"/U", "NONE.ZIP"}, true, 2},
      {"update without exchange file", {"/U", "A.ZIP"}, false, 1},
      {"update renaming to a taken name", {"/U", "A.ZIP"}, true, 1},
      {"delete of a missing name", {"/D", "NONE.ZIP"}, false, 2},
      {"export of a missing name", {"/1", "NONE.ZIP"}, false, 2},
      {"area test of a missing name", {"/N", "NONE.ZIP"}, false, 2},
      {"unknown command letter", {"/X", "A.ZIP"}, true, 1},
  };
  for (const Case& c : cases) {
    if (c.exchange)
      WriteExchange(Description("B.ZIP", "3"));
    else
      RemoveExchange();
    std::vector<std::string> args = c.args;
    args.push_back(host);
    const RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(Db("DAT"), datBefore) << c.what;
    EXPECT_EQ(Db("IX"), ixBefore) << c.what;
    if (!c.exchange) {
      EXPECT_FALSE(fs::exists(work() + "/TANDRIX1.TXT")) << c.what;
    }
  }
  Checked();
}

// D and 1 return to the frame: with a parameter count other than three the
// run ends with exit code 1 after the command did its work.
TEST_F(FileToolTest, ParameterCountRuleOfDeleteAndExport) {
  Add(Description("A.ZIP"), "A.ZIP");
  Add(Description("B.ZIP"), "B.ZIP");
  RemoveExchange();
  RunResult r = Run({"/1", "A.ZIP", host, "EXTRA"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ReadExchange().size(), 31u);
  EXPECT_EQ(ReadExchange()[0], "A.ZIP");

  r = Run({"/D", "A.ZIP", host, "EXTRA"});
  EXPECT_EQ(r.exitCode, 1);
  FileSetView v = Checked();
  EXPECT_EQ(Entry(v, "A.ZIP"), nullptr);
  EXPECT_NE(Entry(v, "B.ZIP"), nullptr);

  // A, U and N end the run themselves: their codes do not depend on the count.
  WriteExchange(Description("C.ZIP"));
  r = Run({"/A", "C.ZIP", host, "EXTRA"});
  EXPECT_EQ(r.exitCode, 0);
  r = Run({"/D", "B.ZIP", host});
  EXPECT_EQ(r.exitCode, 0);
  Checked();
}

// A 16-line exchange file: the missing flag lines count as empty; numbers
// that are not numbers: 0 for a new entry, the stored value kept by an update.
TEST_F(FileToolTest, ShortExchangeFileAndLinesThatAreNotNumbers) {
  Lines lines = Description("SHORT.ZIP");
  lines.resize(16);
  lines[3] = "forty-two";
  Add(lines, "SHORT.ZIP");
  FileSetView v = Checked();
  const hostdb::FileRecord* e = Entry(v, "SHORT.ZIP");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(hostdb::FileFlags(*e), 0);
  EXPECT_EQ(text::GetSigned(e->bytes, hostdb::kValue32), 0);

  Lines update = Description("SHORT.ZIP");
  update[3] = "12345";
  WriteExchange(update);
  ASSERT_EQ(Run("/U", "SHORT.ZIP").exitCode, 0);
  update[3] = "x1";
  update[12] = "";       // area: not a number, kept
  update[14] = "$zz";    // FileNumber1: kept
  update[15] = "-1";     // FileNumber2: 0xFFFF
  update[16] = " YES ";  // trimmed: yes
  update[18] = "yes";    // not exactly YES: no
  WriteExchange(update);
  ASSERT_EQ(Run("/U", "SHORT.ZIP").exitCode, 0);
  v = Checked();
  e = Entry(v, "SHORT.ZIP");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(text::GetSigned(e->bytes, hostdb::kValue32), 12345);
  EXPECT_EQ(hostdb::AreaNumber(*e), 2);
  EXPECT_EQ(text::GetNumber(e->bytes, hostdb::kFileNumber1), 7u);
  EXPECT_EQ(text::GetNumber(e->bytes, hostdb::kFileNumber2), 0xFFFFu);
  EXPECT_EQ(hostdb::FileFlags(*e) & 0x0021, 0x0020);
}

// Each flag line 17..24 owns one bit of FileFlags, on import and export.
TEST_F(FileToolTest, EachFlagLineHasItsOwnBit) {
  const uint16_t bits[] = {0x0020, 0x0004, 0x0001, 0x0008, 0x0002, 0x0010, 0x0040, 0x0080};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("line " + std::to_string(17 + i));
    Lines lines = Description("FLAG.ZIP");
    for (int j = 16; j < 24; ++j) lines[j] = j == 16 + i ? "YES" : "NO";
    Add(lines, "FLAG.ZIP");
    const FileSetView v = Checked();
    EXPECT_EQ(hostdb::FileFlags(*Entry(v, "FLAG.ZIP")), bits[i]);
    RemoveExchange();
    ASSERT_EQ(Run("/1", "FLAG.ZIP").exitCode, 0);
    const Lines out = ReadExchange();
    ASSERT_EQ(out.size(), 31u);
    for (int j = 16; j < 24; ++j) EXPECT_EQ(out[j], j == 16 + i ? "YES" : "NO") << j + 1;
    ASSERT_EQ(Run("/D", "FLAG.ZIP").exitCode, 0);
  }
}

// Updates through the exchange file: each case edits lines of the exported
// description and names the indexes whose entries must change.
TEST_F(FileToolTest, UpdatesReplaceOnlyTheKeysOfChangedFields) {
  struct Case {
    const char* what;
    std::function<void(Lines&)> edit;
    std::vector<int> changedKeys;
    const char* newName;
  } cases[] = {
      {"description only", [](Lines& l) { l[13] = "Another text"; }, {}, "MAIN.ZIP"},
      {"same name in lower case", [](Lines& l) { l[0] = "main.zip"; }, {}, "MAIN.ZIP"},
      {"rename to a free name", [](Lines& l) { l[0] = "fresh.zip"; }, {1, 2, 4}, "FRESH.ZIP"},
      {"area move", [](Lines& l) { l[12] = "3"; }, {2, 3}, "MAIN.ZIP"},
      {"flag 0x0008", [](Lines& l) { l[19] = "YES"; }, {4}, "MAIN.ZIP"},
      {"flag 0x0001", [](Lines& l) { l[18] = "NO"; }, {}, "MAIN.ZIP"},
      {"keywords moved between slots",
       [](Lines& l) {
         l[6] = "";
         l[11] = "ALPHA";
       },
       {},
       "MAIN.ZIP"},
      {"keyword repeated in another slot", [](Lines& l) { l[9] = "beta"; }, {}, "MAIN.ZIP"},
      {"keyword replaced", [](Lines& l) { l[8] = "DELTA"; }, {6}, "MAIN.ZIP"},
      {"user name", [](Lines& l) { l[4] = "MARY JONES"; }, {5}, "MAIN.ZIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Add(Description("OTHER.ZIP", "1"), "OTHER.ZIP");
    Add(Description("MAIN.ZIP"), "MAIN.ZIP");
    RemoveExchange();
    ASSERT_EQ(Run("/1", "MAIN.ZIP").exitCode, 0);
    Lines lines = ReadExchange();
    const FileSetView before = Checked();
    const int32_t ref = RefOf(before, "MAIN.ZIP");
    const std::string ixBefore = Db("IX");

    c.edit(lines);
    WriteExchange(lines);
    const RunResult r = Run("/U", "main.zip");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const FileSetView after = Checked();
    EXPECT_EQ(RefOf(after, c.newName), ref);
    for (int k = 1; k <= 6; ++k) {
      const bool changed =
          std::find(c.changedKeys.begin(), c.changedKeys.end(), k) != c.changedKeys.end();
      if (changed) {
        EXPECT_NE(after.actual[k - 1], before.actual[k - 1]) << "index " << k;
      } else {
        EXPECT_EQ(after.actual[k - 1], before.actual[k - 1]) << "index " << k;
      }
    }
    if (c.changedKeys.empty()) {
      EXPECT_EQ(Db("IX"), ixBefore);
    }
    // Time1 and Time2 keep their stored values.
    EXPECT_EQ(hostdb::Time1(*Entry(after, c.newName)), hostdb::Time1(*Entry(before, "MAIN.ZIP")));

    EXPECT_EQ(Run("/D", "OTHER.ZIP").exitCode, 0);
    EXPECT_EQ(Run("/D", c.newName).exitCode, 0);
    const FileSetView empty = Checked();
    EXPECT_TRUE(empty.records.empty());
  }
}

TEST_F(FileToolTest, KeywordSlotsOfAnAddedEntry) {
  struct Case {
    Lines keywords;  // lines 7..12
    size_t entries;
  } cases[] = {
      {{"ONE", "TWO", "THREE", "", "", ""}, 3},
      {{"SAME", "same", "", "SAME", "", " SAME "}, 1},
      {{"", "", "", "", "", ""}, 0},
      {{"A", "B", "C", "D", "E", "F"}, 6},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "K" + std::to_string(n++) + ".ZIP";
    Lines lines = Description(name);
    std::copy(c.keywords.begin(), c.keywords.end(), lines.begin() + 6);
    Add(lines, name);
    const FileSetView v = Checked();
    size_t mine = 0;
    for (const auto& e : v.actual[5]) mine += e.second == RefOf(v, name);
    EXPECT_EQ(mine, c.entries) << name;
  }
}

// Entries of another program with further data: the update keeps it, the
// export says so on line 26, the delete frees every block. One longer than
// the 2339-byte buffer is exported and deleted, but an update (which would
// cut its further data) is refused with nothing changed.
TEST_F(FileToolTest, EntriesWithFurtherDataWrittenByAnotherProgram) {
  struct Case {
    const char* name;
    size_t extra;
    int blocks;
    int updateCode;
  } cases[] = {{"EXTRA.ZIP", 700, 4, 0}, {"HUGE.ZIP", 3000, 12, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostdb::FileRecord fixed;
    hostdb::SetFileName(fixed, c.name);
    hostdb::SetAreaNumber(fixed, 1);
    hostdb::SetKeyword(fixed, 0, "FOREIGN");
    for (size_t i = 211; i < 291; ++i) fixed.bytes[i] = static_cast<uint8_t>(i);  // ExtraHead
    fixed.bytes[0] = 0x5A;                                                        // reserved
    const std::vector<uint8_t> further = Pattern(c.extra);
    AddForeign(fixed, further);
    FileSetView v = Checked();
    const int32_t ref = RefOf(v, c.name);
    std::vector<int32_t> blocks;
    filedbtest::RawChain(v.dataPath, ref, &blocks);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(c.blocks));

    RemoveExchange();
    ASSERT_EQ(Run("/1", c.name).exitCode, 0);
    Lines lines = ReadExchange();
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_EQ(lines[24], "General Files");
    EXPECT_EQ(lines[25], "YES");

    lines[13] = "Described by the front end";
    lines[12] = "2";
    WriteExchange(lines);
    const std::string datBefore = Db("DAT");
    const RunResult r = Run("/U", c.name);
    EXPECT_EQ(r.exitCode, c.updateCode) << r.out << r.err;
    v = Checked();
    const std::vector<uint8_t> stored = filedbtest::RawChain(v.dataPath, ref);
    ASSERT_EQ(stored.size(), 291 + c.extra);
    EXPECT_TRUE(std::equal(further.begin(), further.end(), stored.begin() + 291));
    EXPECT_EQ(stored[0], 0x5A);
    for (size_t i = 211; i < 291; ++i) EXPECT_EQ(stored[i], static_cast<uint8_t>(i));
    if (c.updateCode == 0) {
      EXPECT_EQ(hostdb::AreaNumber(v.records.at(ref)), 2);
    } else {
      EXPECT_EQ(Db("DAT"), datBefore);
      EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
    }

    ASSERT_EQ(Run("/D", c.name).exitCode, 0);
    v = Checked();
    EXPECT_EQ(v.report.dataFreeFound, v.report.dataHighWater);
    EXPECT_TRUE(v.records.empty());
  }
}

// Line 25 for an area that FILEAREA.DAT has no record for: empty, and the
// export is complete all the same.
TEST_F(FileToolTest, ExportOfAnAreaWithoutName) {
  for (const char* area : {"0", "4", "65535", "3"}) {
    Add(Description("AREA.ZIP", area), "AREA.ZIP");
    RemoveExchange();
    const RunResult r = Run("/1", "AREA.ZIP");
    EXPECT_EQ(r.exitCode, 0) << area << r.out << r.err;
    const Lines lines = ReadExchange();
    ASSERT_EQ(lines.size(), 31u) << area;
    EXPECT_EQ(lines[12], area);
    EXPECT_EQ(lines[24], std::string(area) == "3" ? "Third Area" : "") << area;
    EXPECT_EQ(lines[30], "For Future Use");
    ASSERT_EQ(Run("/D", "AREA.ZIP").exitCode, 0);
  }
}

// Command N tests bit (a + 8) mod 256 of FileAreaBits (offset 156 of the
// level record): bit a mod 8 of byte 1 + a div 8 for areas 0..247, byte 0
// for 248..255. The byte under test is poked straight into SECLEVEL.DAT.
TEST_F(FileToolTest, AreaAccessTestsTheRightByteAndBit) {
  struct Case {
    int area;
    size_t offset;  // of the byte in the level record
    int bit;
  } cases[] = {
      {3, 157, 3},   {0, 157, 0},   {1, 157, 1},   {8, 158, 0},   {247, 187, 7},
      {248, 156, 0}, {250, 156, 2}, {255, 156, 7}, {256, 157, 0}, {259, 157, 3},
  };
  const std::string secLevel = host + "SECLEVEL.DAT";
  const std::string original = ReadText(secLevel);
  for (const Case& c : cases) {
    SCOPED_TRACE("area " + std::to_string(c.area));
    Add(Description("AREA.ZIP", std::to_string(c.area)), "AREA.ZIP");
    for (bool granted : {true, false}) {
      std::string level = original;
      for (size_t i = 156; i < 188; ++i) level[i] = granted ? 0 : static_cast<char>(0xFF);
      const uint8_t mask = static_cast<uint8_t>(1u << c.bit);
      level[c.offset] = static_cast<char>(granted ? mask : 0xFF & ~mask);
      WriteText(secLevel, level);
      const RunResult r = Run("/N", "area.zip");
      EXPECT_EQ(r.exitCode, granted ? 0 : 5) << (granted ? "granted" : "refused") << r.out << r.err;
    }
    ASSERT_EQ(Run("/D", "AREA.ZIP").exitCode, 0);
  }
}

// A node whose user is not in the user database has no level: no area.
TEST_F(FileToolTest, AreaAccessForAnUnknownNodeUser) {
  Add(Description("AREA.ZIP", "1"), "AREA.ZIP");
  std::string level = ReadText(host + "SECLEVEL.DAT");
  for (size_t i = 156; i < 188; ++i) level[i] = static_cast<char>(0xFF);
  WriteText(host + "SECLEVEL.DAT", level);
  EXPECT_EQ(Run("/N", "AREA.ZIP").exitCode, 0);
  WithDatabases([] {
    hostdb::UserRecord u;
    hostdb::SetUserName(u, "JOHN SMITH");
    ASSERT_TRUE(hostdb::DeleteUser(u));
  });
  const RunResult r = RunProgram(BinPath("programs/TANDRIX1"), {"/N", "AREA.ZIP", host}, work(),
                                 {{"WCNODEID", "1"}});
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
}

// The host directory and FileDbDirectory in DOS form, found through the
// drive table: upper case, backslashes, a drive letter for the real
// lower-case directory.
TEST_F(FileToolTest, HostAndFileDatabaseGivenInDosForm) {
  TANDRIX_SKIP_ON_WINDOWS("drive letters are Windows' own; the drive table is the POSIX side's");
  testsupport::SetEnv("DOS_DRIVE_C", tmp.Path());
  ASSERT_TRUE(programtest::MakeHost(
      tmp.Prefix() + "hostdir",
      {"--default-node", "1", "--node", "1:GOLD:JOHN SMITH", "--level", "GOLD:1:10", "--area",
       "General Files", "--area", "Uploads", "--filedb", "C:\\HOSTDIR\\"}));
  WriteExchange(Description("dos.zip"));
  RunResult r = Run({"/A", "DOS.ZIP", "c:\\hostdir\\"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  RemoveExchange();
  r = Run({"/1", "dos.zip", "C:\\HOSTDIR\\"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(ReadExchange().at(24), "Uploads");
  r = Run({"/N", "DOS.ZIP", "C:\\HostDir\\"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  testsupport::UnsetEnv("DOS_DRIVE_C");
  // The databases lie in the real directory, under the names the engine gave.
  const FileSetView v = Checked();
  EXPECT_NE(Entry(v, "DOS.ZIP"), nullptr);
  for (const auto& e : fs::directory_iterator(tmp.Path()))
    EXPECT_TRUE(e.path().filename() == "hostdir" || e.path().filename() == "front") << e.path();
}

// DatabaseMode 2: every file set journaled. The journal is cut back after
// each change, so the set is clean after every run.
TEST_F(FileToolTest, JournaledDatabaseMode) {
  ASSERT_TRUE(programtest::MakeHost(
      tmp.Prefix() + "hostdir",
      {"--mode", "2", "--default-node", "1", "--node", "1:GOLD:JOHN SMITH", "--level", "GOLD:1:11",
       "--area", "General Files", "--area", "Uploads", "--area", "Third Area"}));
  Add(Description("J1.ZIP"), "J1.ZIP");
  Add(Description("J2.ZIP"), "J2.ZIP");
  FileSetView v = Checked();
  EXPECT_EQ(v.report.dia, check::DiaState::kClean);
  Lines lines = Description("J3.ZIP", "3");
  lines[19] = "YES";
  lines[7] = "";
  WriteExchange(lines);
  ASSERT_EQ(Run("/U", "J1.ZIP").exitCode, 0);
  ASSERT_EQ(Run("/N", "J3.ZIP").exitCode, 0);
  ASSERT_EQ(Run("/D", "J2.ZIP").exitCode, 0);
  v = Checked();
  EXPECT_EQ(v.report.dia, check::DiaState::kClean);
  ASSERT_EQ(v.records.size(), 1u);
  EXPECT_EQ(hostdb::AreaNumber(v.records.begin()->second), 3);
}

// Several nodes adding and deleting entries at once on a shared file set
// (network type 2): every change is made under the write lock, so the set
// stays whole and holds exactly what the nodes left. Until the engine opens
// network types 1 and 2, the first run is refused and the case is skipped.
class SharedFileToolTest : public FileToolTest {
 public:
  void SetUp() override {
    FileToolTest::SetUp();
    std::vector<std::string> options = {"--network", "2",       "--default-node",
                                        "1",         "--level", "GOLD:1:9,10"};
    for (int node = 1; node <= kNodes; ++node)
      options.insert(options.end(), {"--node", std::to_string(node) + ":GOLD:JOHN SMITH"});
    ASSERT_TRUE(programtest::MakeHost(tmp.Prefix() + "hostdir", options));
  }
  static constexpr int kNodes = 4;
};

TEST_F(SharedFileToolTest, NodesChangingTheDatabaseAtOnce) {
  WriteExchange(Description("FIRST.ZIP", "1"));
  const RunResult first = Run("/A", "FIRST.ZIP");
  // 10310: the engine refuses network types without its locking layer.
  if (first.exitCode == hostdb::kFatalExitCode && first.err.find("10310") != std::string::npos)
    GTEST_SKIP() << "the engine does not share file sets yet: " << first.err;
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;

  constexpr int kPerNode = 8;
  std::vector<std::thread> nodes;
  std::vector<std::vector<int>> codes(kNodes + 1);
  for (int node = 1; node <= kNodes; ++node) {
    nodes.emplace_back([&, node] {
      const std::string dir = work() + "/node" + std::to_string(node);
      fs::create_directory(dir);
      const programtest::EnvChanges env = {{"WCNODEID", std::to_string(node)}};
      for (int i = 0; i < kPerNode; ++i) {
        const std::string name = "N" + std::to_string(node) + "F" + std::to_string(i) + ".ZIP";
        WriteText(dir + "/TANDRIX1.TXT", JoinCrLf(Description(name, "1")));
        codes[node].push_back(
            RunProgram(BinPath("programs/TANDRIX1"), {"/A", name, host}, dir, env).exitCode);
        codes[node].push_back(
            RunProgram(BinPath("programs/TANDRIX1"), {"/N", name, host}, dir, env).exitCode);
        if (i % 2 == 1) {
          codes[node].push_back(
              RunProgram(BinPath("programs/TANDRIX1"), {"/D", name, host}, dir, env).exitCode);
        }
      }
    });
  }
  for (std::thread& t : nodes) t.join();
  for (int node = 1; node <= kNodes; ++node)
    for (int code : codes[node]) EXPECT_EQ(code, 0) << "node " << node;
  const FileSetView v = Checked();
  EXPECT_EQ(v.records.size(), 1u + kNodes * kPerNode / 2);
}

}  // namespace
