// Name resolution through the file services: exact names cost nothing extra,
// other cases of files and directories are found, backslashes, the drive
// table, ambiguous entries refused with a console line, created files keep
// their given case, and the CP437 letters fold as the frame upper-cases.
#include "dos/names.h"
#include "dos/console.h"
#include "dos_test_util.h"

namespace {

using namespace dos;
using dostest::DosTest;
using dostest::GetFile;
using dostest::PutFile;
using testsupport::Exists;

#ifndef _WIN32
// Each test gets a small tree with one known file, Host/Data/AllUsers.dat holding "users", reached
// through drive Q, which SetUp maps to the test's own directory. Console output is captured, so a
// test can check both that a refusal is reported and that a clean lookup stays silent.
class NamesTest : public DosTest {
 protected:
  void SetUp() override {
    DosTest::SetUp();
    // The record of ambiguous names already reported outlives a single lookup, so it is cleared
    // here; otherwise a line printed in one test could be missing from the next.
    ResetNameState();
    setenv("DOS_DRIVE_Q", dir_.c_str(), 1);
    RenderToString(&console_, Rendering::kPlain);
    ASSERT_EQ(mkdir(Path("Host").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("Host/Data").c_str(), 0755), 0);
    PutFile(Path("Host/Data/AllUsers.dat"), "users");
  }
  void TearDown() override {
    // The console is detached first because console_ is destroyed with the fixture, and later
    // output must not be written to a dead string.
    RenderToString(nullptr, Rendering::kPlain);
    unsetenv("DOS_DRIVE_Q");
    DosTest::TearDown();
  }
  // Opens, reads the whole (short) file and closes.
  DosError ReadThrough(std::string_view name, std::string& bytes) {
    Handle h;
    DosError e = OpenFile(name, Access::kRead, Sharing::kDenyNone, h);
    // After a failed open, bytes keeps what an earlier call left in it, so only the error code
    // means anything then.
    if (e != kOk) return e;
    char buf[256];
    uint32_t done = 0;
    e = ReadFile(h, buf, sizeof buf, done);
    bytes.assign(buf, done);
    CloseFile(h);
    return e;
  }
  std::string console_;
};

TEST_F(NamesTest, ExactNameCostsOnlyTheOpen) {
  std::string bytes;
  // Counting starts after the fixture's setup, so the totals below belong to this test's own
  // calls.
  ResetCounters();
  ASSERT_EQ(ReadThrough("Q:\\Host\\Data\\AllUsers.dat", bytes), kOk);
  EXPECT_EQ(bytes, "users");
  EXPECT_EQ(Counters().opens, 1u);
  EXPECT_EQ(Counters().nameSearches, 0u);
  EXPECT_EQ(Counters().exists, 0u);
  Handle h;
  ASSERT_EQ(CreateFile("Q:\\Host\\Data\\AllUsers.dat", h), kOk);  // exact: truncates in place
  EXPECT_EQ(Counters().creates, 1u);
  EXPECT_EQ(Counters().nameSearches, 0u);
  EXPECT_EQ(DescribeHandle(h).path, Path("Host/Data/AllUsers.dat"));
}

TEST_F(NamesTest, OtherCasesOfFilesAndDirectoriesAreFound) {
  // Besides plain case changes, the names cover a lower-case drive letter, forward slashes,
  // doubled separators, a "." component, a drive with no separator after the colon, and a ".."
  // that goes up and comes down again.
  const char* names[] = {
      "Q:\\HOST\\DATA\\ALLUSERS.DAT", "q:\\host\\data\\allusers.dat",
      "Q:/Host/DATA/allUsers.DAT",    "Q:\\\\Host\\.\\data\\\\AllUsers.dat",
      "Q:HOST\\DATA\\ALLUSERS.DAT",   "Q:\\HOST\\DATA\\..\\Data\\ALLUSERS.DAT",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string bytes;
    EXPECT_EQ(ReadThrough(name, bytes), kOk);
    EXPECT_EQ(bytes, "users");
    std::string resolved;
    EXPECT_EQ(ResolveName(name, NameUse::kExisting, resolved), kOk);
    // GetFile gets the resolved host path, so this holds only if resolving turned every component
    // into its spelling on disk.
    EXPECT_EQ(GetFile(resolved), "users");
  }
  EXPECT_TRUE(FileExists("Q:\\HOST\\DATA\\ALLUSERS.DAT"));
  // The directory itself is found by the walk, yet FileExists answers for files only.
  EXPECT_FALSE(FileExists("Q:\\HOST\\DATA"));
  EXPECT_GT(Counters().nameSearches, 0u);
  EXPECT_EQ(console_, "");
}

TEST_F(NamesTest, LinuxAndRelativeNamesWithBackslashes) {
  std::string bytes;
  // There is no drive letter here: the host path starts at its own root and merely continues with
  // backslashes and other cases.
  std::string backslashed = dir_ + "\\HOST\\Data\\allusers.DAT";
  EXPECT_EQ(ReadThrough(backslashed, bytes), kOk);
  char cwd[4096];
  // The current directory belongs to the whole process, so it is saved here and restored at the
  // end, or later tests would run inside this test's tree.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(Path("Host").c_str()), 0);
  EXPECT_EQ(ReadThrough("DATA\\ALLUSERS.DAT", bytes), kOk);
  EXPECT_EQ(ReadThrough(".\\data\\allusers.dat", bytes), kOk);
  Handle h;
  EXPECT_EQ(CreateFile("TANDRIX3.TXT", h), kOk);  // the exchange file of the current directory
  EXPECT_EQ(CloseFile(h), kOk);
  EXPECT_TRUE(Exists(Path("Host/TANDRIX3.TXT")));
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(NamesTest, DriveTable) {
  std::string bytes;
  // The variable changes between lookups with no ResetNameState, so the drive table has to follow
  // the environment at each use and not a copy taken earlier.
  unsetenv("DOS_DRIVE_Q");
  EXPECT_EQ(ReadThrough("Q:\\Host\\Data\\AllUsers.dat", bytes), kPathNotFound);
  Handle h;
  EXPECT_EQ(CreateFile("Q:\\NEW.DAT", h), kPathNotFound);
  EXPECT_EQ(DeleteFile("Q:\\Host\\Data\\AllUsers.dat"), kPathNotFound);
  EXPECT_FALSE(FileExists("Q:\\Host\\Data\\AllUsers.dat"));
  // An empty value counts as no mapping, not as the root or the current directory.
  setenv("DOS_DRIVE_Q", "", 1);
  EXPECT_EQ(ReadThrough("Q:\\Host\\Data\\AllUsers.dat", bytes), kPathNotFound);
  setenv("DOS_DRIVE_Q", (dir_ + "/Host/").c_str(), 1);  // a drive may map any directory
  EXPECT_EQ(ReadThrough("q:\\DATA\\ALLUSERS.DAT", bytes), kOk);
  // A digit before the colon gives the error of an unmapped drive; the name is not taken as a
  // relative one.
  EXPECT_EQ(ReadThrough("1:\\DATA\\ALLUSERS.DAT", bytes), kPathNotFound);
  std::string path;
  // X.DAT is not on disk, so translating must not depend on the file being there. The mapping ends
  // in a slash, yet the expected path has just one between Host and Data.
  EXPECT_EQ(TranslateName("Q:\\Data\\X.DAT", path), kOk);
  EXPECT_EQ(path, dir_ + "/Host/Data/X.DAT");
}

TEST_F(NamesTest, DriveNamesStayInsideTheDrive) {
  PutFile(Path("outside.dat"), "outside");
  // The drive's root is now one level below outside.dat, so a single step above the root would
  // reach a real file.
  setenv("DOS_DRIVE_Q", (dir_ + "/Host").c_str(), 1);
  std::string bytes, path;
  EXPECT_EQ(ReadThrough("Q:\\..\\outside.dat", bytes), kPathNotFound);
  // Depth is what counts, not the mere presence of "..": Data goes to 1, the first ".." back to 0,
  // and the second would leave the drive. The name read successfully further down goes 1, 0, 1 and
  // is accepted.
  EXPECT_EQ(ReadThrough("Q:\\Data\\..\\..\\outside.dat", bytes), kPathNotFound);
  EXPECT_EQ(DeleteFile("Q:..\\outside.dat"), kPathNotFound);
  EXPECT_TRUE(Exists(Path("outside.dat")));
  EXPECT_EQ(ReadThrough("Q:\\Data\\..\\DATA\\.\\AllUsers.dat", bytes), kOk);
  EXPECT_EQ(bytes, "users");
  EXPECT_EQ(TranslateName("Q:\\Data\\..\\X.DAT", path), kOk);
  EXPECT_EQ(path, dir_ + "/Host/X.DAT");
}

// The error tells which part failed: kFileNotFound when only the last component is missing,
// kPathNotFound when something before it is missing or, as with ALLUSERS.DAT\X, is a file and not
// a directory.
TEST_F(NamesTest, MissingNamesGiveFileOrPathNotFound) {
  std::string bytes;
  EXPECT_EQ(ReadThrough("Q:\\HOST\\DATA\\NOFILE.DAT", bytes), kFileNotFound);
  EXPECT_EQ(ReadThrough("Q:\\HOST\\NODIR\\ALLUSERS.DAT", bytes), kPathNotFound);
  EXPECT_EQ(ReadThrough("Q:\\HOST\\DATA\\ALLUSERS.DAT\\X", bytes), kPathNotFound);
  Handle h;
  EXPECT_EQ(CreateFile("Q:\\HOST\\NODIR\\NEW.DAT", h), kPathNotFound);
  EXPECT_EQ(CreateFile("Q:\\HOST\\DATA\\", h), kPathNotFound);  // names a directory
  EXPECT_EQ(DeleteFile("Q:\\HOST\\DATA\\NOFILE.DAT"), kFileNotFound);
}

TEST_F(NamesTest, CreateKeepsTheGivenCaseInTheResolvedDirectory) {
  Handle h;
  uint32_t done;
  ASSERT_EQ(CreateFile("Q:\\HOST\\DATA\\NewFile.Txt", h), kOk);
  ASSERT_EQ(WriteFile(h, "new", 3, done), kOk);
  ASSERT_EQ(CloseFile(h), kOk);
  EXPECT_EQ(GetFile(Path("Host/Data/NewFile.Txt")), "new");
  // The directory part must be matched to the existing Host; creating must not make a second
  // directory in the spelling given.
  EXPECT_FALSE(Exists(Path("HOST")));
  // Creating a name that matches an existing file in another case truncates
  // that file rather than making a second one.
  ASSERT_EQ(CreateFile("Q:\\host\\data\\ALLUSERS.DAT", h), kOk);
  ASSERT_EQ(CloseFile(h), kOk);
  EXPECT_EQ(GetFile(Path("Host/Data/AllUsers.dat")), "");
  EXPECT_FALSE(Exists(Path("Host/Data/ALLUSERS.DAT")));
  // Deleting in another case removes the one file.
  ASSERT_EQ(DeleteFile("Q:\\HOST\\DATA\\NEWFILE.TXT"), kOk);
  EXPECT_FALSE(Exists(Path("Host/Data/NewFile.Txt")));
}

TEST_F(NamesTest, AmbiguousEntriesAreRefusedWithAClearLine) {
  // The two names differ only in case, so this setup needs a file system that tells cases apart.
  PutFile(Path("Host/Data/msg1.dat"), "lower");
  PutFile(Path("Host/Data/MSG1.DAT"), "upper");
  std::string bytes;
  EXPECT_EQ(ReadThrough("Q:\\Host\\Data\\MSG1.DAT", bytes), kOk);  // exact wins
  EXPECT_EQ(bytes, "upper");
  EXPECT_EQ(console_, "");
  // Msg1.Dat equals neither entry byte for byte but folds to both, so there is no way to choose
  // and the name is refused.
  EXPECT_EQ(ReadThrough("Q:\\Host\\Data\\Msg1.Dat", bytes), kFileNotFound);
  EXPECT_NE(console_.find("ambiguous"), std::string::npos) << console_;
  EXPECT_NE(console_.find("msg1.dat"), std::string::npos) << console_;
  EXPECT_NE(console_.find("MSG1.DAT"), std::string::npos) << console_;
  EXPECT_EQ(DeleteFile("Q:\\Host\\Data\\Msg1.Dat"), kFileNotFound);
  EXPECT_TRUE(Exists(Path("Host/Data/msg1.dat")));
  EXPECT_TRUE(Exists(Path("Host/Data/MSG1.DAT")));
  Handle h;
  EXPECT_EQ(CreateFile("Q:\\Host\\Data\\Msg1.Dat", h), kFileNotFound);
  EXPECT_EQ(GetFile(Path("Host/Data/msg1.dat")), "lower");  // neither was truncated
  // The name exists, though it cannot be opened: whoever creates missing
  // files must leave it (and its companions) alone. A missing directory
  // component is no such case.
  EXPECT_TRUE(FileExists("Q:\\Host\\Data\\Msg1.Dat"));
  EXPECT_FALSE(FileExists("Q:\\Host\\Data\\Msg2.Dat"));

  ASSERT_EQ(mkdir(Path("Host/conf").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("Host/CONF").c_str(), 0755), 0);
  console_.clear();
  // The same ambiguity in a directory component gives kPathNotFound, where in the last component
  // it gave kFileNotFound.
  EXPECT_EQ(ReadThrough("Q:\\Host\\Conf\\X.DAT", bytes), kPathNotFound);
  // The order of the names is fixed too: "CONF" sorts before "conf" by byte value, whichever was
  // created first.
  EXPECT_NE(console_.find("CONF, conf"), std::string::npos) << console_;
  EXPECT_EQ(CreateFile("Q:\\Host\\Conf\\X.DAT", h), kPathNotFound);
}

// The ambiguity line is shown once per directory and name in a run, however
// often and in whatever case the name is looked up; another name, or the
// same name in another directory, gets its own line; ResetNameState starts
// afresh.
TEST_F(NamesTest, AnAmbiguousNameIsReportedOncePerRun) {
  PutFile(Path("Host/Data/allusers.dat"), "second");
  ASSERT_EQ(mkdir(Path("Host/Other").c_str(), 0755), 0);
  PutFile(Path("Host/Other/AllUsers.dat"), "a");
  PutFile(Path("Host/Other/allusers.dat"), "b");
  // Counts how often a text occurs in the captured console output, moving on one character after
  // each hit.
  auto lines = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = console_.find(what); at != std::string::npos; at = console_.find(what, at + 1))
      ++n;
    return n;
  };
  std::string bytes;
  Handle h;
  // Each round makes four lookups, 84 in all, in two spellings that match neither file exactly,
  // since an exact name would win without any report.
  for (int retry = 0; retry < 21; ++retry) {
    EXPECT_EQ(ReadThrough("Q:\\Host\\Data\\ALLUSERS.DAT", bytes), kFileNotFound);
    EXPECT_EQ(ReadThrough("Q:\\HOST\\DATA\\allUsers.Dat", bytes), kFileNotFound);
    EXPECT_EQ(CreateFile("Q:\\Host\\Data\\ALLUSERS.DAT", h), kFileNotFound);
    EXPECT_TRUE(FileExists("Q:\\Host\\Data\\ALLUSERS.DAT"));
    // FileExists has just said true for a name that cannot be opened; this flag lets a caller tell
    // that case from an ordinary existing file.
    EXPECT_TRUE(LastNameWasAmbiguous());
  }
  EXPECT_EQ(lines("is ambiguous in "), 1u) << console_;
  // The line quotes the name as first asked for, while the directory and the two entries appear as
  // they are spelled on disk.
  EXPECT_EQ(lines("\"ALLUSERS.DAT\" is ambiguous in " + Path("Host/Data") +
                  ": AllUsers.dat, allusers.dat differ only in case; none is used"),
            1u)
      << console_;
  EXPECT_EQ(ReadThrough("Q:\\Host\\Other\\ALLUSERS.DAT", bytes), kFileNotFound);
  EXPECT_EQ(ReadThrough("Q:\\Host\\Other\\ALLUSERS.DAT", bytes), kFileNotFound);
  EXPECT_EQ(lines("is ambiguous in "), 2u) << console_;
  EXPECT_EQ(lines("is ambiguous in " + Path("Host/Other")), 1u) << console_;
  ResetNameState();
  EXPECT_EQ(ReadThrough("Q:\\Host\\Data\\ALLUSERS.DAT", bytes), kFileNotFound);
  // The third line is for Host/Data again: one for it before the reset, one for Host/Other, and
  // one more after the reset.
  EXPECT_EQ(lines("is ambiguous in "), 3u) << console_;
}

TEST_F(NamesTest, Cp437LettersFoldAsTheFrameUpperCases) {
  // The literal is split because a \x escape takes in every hex digit that follows, so "\x81ber"
  // would swallow the "be". The name "caf\x82.txt" below needs no split, as a dot ends the escape.
  PutFile(Path("Host/\x81"
               "ber.txt"),
          "u-umlaut");  // ü on disk
  std::string bytes;
  EXPECT_EQ(ReadThrough("Q:\\HOST\\\x9A"
                        "BER.TXT",
                        bytes),
            kOk);  // Ü asked
  EXPECT_EQ(bytes, "u-umlaut");
  PutFile(Path("Host/caf\x82.txt"), "e-acute");  // é folds to É (0x90), not to E
  EXPECT_EQ(ReadThrough("Q:\\HOST\\CAF\x90.TXT", bytes), kOk);
  EXPECT_EQ(ReadThrough("Q:\\HOST\\CAFE.TXT", bytes), kFileNotFound);
  PutFile(Path("Host/\xA0"
               "b.txt"),
          "a-acute");  // á folds to A
  EXPECT_EQ(ReadThrough("Q:\\HOST\\AB.TXT", bytes), kOk);
  EXPECT_EQ(bytes, "a-acute");

  // The whole folding table, as the frame's upper-casing defines it.
  const unsigned char high[][2] = {
      {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0x41}, {0x84, 0x8E}, {0x85, 0x41}, {0x86, 0x8F},
      {0x87, 0x80}, {0x88, 0x45}, {0x89, 0x45}, {0x8A, 0x45}, {0x8B, 0x49}, {0x8C, 0x49},
      {0x8D, 0x49}, {0x8E, 0x8E}, {0x8F, 0x8F}, {0x90, 0x90}, {0x91, 0x92}, {0x92, 0x92},
      {0x93, 0x4F}, {0x94, 0x99}, {0x95, 0x4F}, {0x96, 0x55}, {0x97, 0x55}, {0x98, 0x59},
      {0x99, 0x99}, {0x9A, 0x9A}, {0x9B, 0x9B}, {0x9C, 0x9C}, {0x9D, 0x9D}, {0x9E, 0x9E},
      {0x9F, 0x9F}, {0xA0, 0x41}, {0xA1, 0x49}, {0xA2, 0x4F}, {0xA3, 0x55}, {0xA4, 0xA5},
      {0xA5, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F},
  };
  // Each row is a byte and what it folds to. The rows run from 0x81 to 0xA7 without a gap,
  // including bytes that fold to themselves, and the loop below relies on that when it skips this
  // range.
  for (const auto& row : high) EXPECT_EQ(FoldNameByte(row[0]), row[1]) << int(row[0]);
  for (int c = 0; c < 256; ++c) {
    // Together with the table this checks all 256 byte values: a to z drop by 32 (97 becomes 65),
    // and whatever is neither a small letter nor in the table, such as 0x80 or 0xA8, must stay as
    // it is.
    bool listed = c >= 0x81 && c <= 0xA7;
    if (c >= 'a' && c <= 'z') {
      EXPECT_EQ(FoldNameByte(static_cast<unsigned char>(c)), c - 32);
    } else if (!listed) {
      EXPECT_EQ(FoldNameByte(static_cast<unsigned char>(c)), c) << c;
    }
  }
}

#else
// A plain TEST, because the NamesTest fixture exists only in the POSIX branch; the skip keeps the
// reason visible in the test report.
TEST(NamesOnWindows, NativePathsNeedNoDriveTableOrWalk) {
  GTEST_SKIP() << "the drive table (DOS_DRIVE_x) and the case-insensitive walk are the POSIX side; "
                  "Windows names are native paths that the file system matches";
}
#endif

}  // namespace
