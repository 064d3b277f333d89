// The programs' names in DOS form, each program run as its own process on a
// host whose real Linux directories and files are in lower or mixed case:
// the host directory on the command line and the directories in MAKEWILD.DAT
// and CONFDESC.DAT are found whatever their case (TANDRIX1 upper-cases its
// host directory first), drive letters through the drive table
// (DOS_DRIVE_<letter>), and a database that is missing is made in the
// directory that was found, under the name the program gives it. A name on
// an unmapped drive, or one that several entries match differing only in
// case, ends the run as a missing file does: host files with exit code 1,
// databases with the fatal error (99). Each test also checks, by listing the
// directories itself, that no run left a file or directory beside the ones
// it was meant to use.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"

namespace {

using namespace programtest;
namespace fs = std::filesystem;

using Names = std::set<std::string>;

constexpr int kFatal = 99;

// Counted text fields of the host's records (offset of the length byte,
// capacity), from the host's layout.
struct TextField {
  size_t offset;
  size_t capacity;
};
constexpr TextField kFileDbDirectory{95, 67}, kUserDbDirectory{163, 67},
    kNodeInfoDirectory{231, 67}, kAttachmentDirectory{299, 80};
constexpr size_t kConferenceSize = 600;
constexpr TextField kMessagePath{519, 70};  // in conference record n at n x 600

// Writes a counted text into a host file (record base + field offset); the
// rest of the field is zero, as the fixture tool leaves it.
void PutText(const std::string& file, size_t recordBase, TextField f, const std::string& text) {
  ASSERT_LE(text.size(), f.capacity) << text;
  Bytes b = ReadBytes(file);
  ASSERT_GE(b.size(), recordBase + f.offset + 1 + f.capacity) << file;
  const size_t at = recordBase + f.offset;
  b[at] = static_cast<uint8_t>(text.size());
  std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at + 1), f.capacity, 0);
  std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 1));
  WriteBytes(file, b);
}

// The entries of a directory, read here.
Names Entries(const std::string& dir) {
  Names names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}
// The entries whose upper case is `name` (ASCII names only here).
Names Matching(const std::string& dir, const std::string& name) {
  Names out;
  for (const std::string& e : Entries(dir))
    if (Upper(e) == Upper(name)) out.insert(e);
  return out;
}
// Renames every entry of `dir` named `from` in any case to `to`.
void RenameAnyCase(const std::string& dir, const std::string& from, const std::string& to) {
  const Names found = Matching(dir, from);
  ASSERT_EQ(found.size(), 1u) << from << " in " << dir;
  fs::rename(dir + "/" + *found.begin(), dir + "/" + to);
}
// Every file set is whole (the structure checker finds its files in any case).
void ExpectWholeSet(const std::string& base, int64_t records) {
  const check::Report r = check::CheckFileSet(base);
  EXPECT_TRUE(r.dataPresent) << base;
  for (const check::Finding& f : r.findings)
    ADD_FAILURE() << base << ": " << check::FormatFinding(f);
  EXPECT_EQ(r.recordsInFile, records) << base << ": " << r.Summary();
}

// How often `what` appears in `text`.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- Exchange files -----------------------------------------------------------

Lines UserLines(const std::string& name, const std::string& level) {
  Lines l(61);
  l[0] = "0";
  l[1] = name;
  l[7] = level;
  return l;
}
Lines FileLines(const std::string& name) {
  Lines l = programtest::FileLines(name, "1", "A file");
  std::fill(l.begin() + 16, l.end(), "NO");  // lines 17..24: every flag NO
  l.resize(29);                              // lines 25..29 empty
  return l;
}
Lines MessageLines(const std::string& to) {
  Lines l = {"0", "john smith", "", to, "", "Case test", "01/01/90 10:00:00", "01/01/90 11:00:00"};
  for (int b = 0; b < 11; ++b) l.push_back("NO");
  l.insert(l.end(), {"0", "0", "", "", ""});
  l.push_back("Hello.");
  return l;
}

// ---- Fixture ------------------------------------------------------------------

const char* const kIdentification = ".EXE v1.6";
const char* const kAmbiguous = "is ambiguous in ";

class DosNamesTest : public testing::Test {
 public:
  void SetUp() override { fs::create_directory(Work()); }

  std::string Root() const { return tmp.Path(); }
  std::string Work() const { return tmp.Prefix() + "front"; }

  // A host made by the fixture tool in `dir`; the drive table of `env` is
  // the one the tool sees (for directories given in DOS form).
  void MakeHostIn(const std::string& dir, std::vector<std::string> options,
                  const EnvChanges& env = {}) {
    std::vector<std::string> args = {
        dir,       "--default-node", "1",      "--slots",      "2", "--node", "1:GOLD:JOHN SMITH",
        "--level", "GOLD:1:9",       "--area", "General Files"};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = RunProgram(BinPath("tools/makehost"), args, "/", env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  // One program run from the front end's directory, node 1, with no drive
  // mapped unless `env` maps it.
  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                EnvChanges env = {}) {
    for (char d : std::string("CD")) env.emplace(std::string("DOS_DRIVE_") + d, std::nullopt);
    env.emplace("WCNODEID", "1");
    return RunProgram(BinPath("programs/" + program), args, Work(), env);
  }

  void SetUserExchange(const std::string& name) {
    WriteText(Work() + "/TANDRIX3.NAM", name + "\r\n");
    WriteText(Work() + "/TANDRIX3.TXT", JoinCrLf(UserLines(name, "GOLD")));
  }
  void SetFileExchange(const std::string& name) {
    WriteText(Work() + "/TANDRIX1.TXT", JoinCrLf(FileLines(name)));
  }
  void SetMessageExchange(const std::string& to) {
    WriteText(Work() + "/TANDRIX2.TXT", JoinCrLf(MessageLines(to)));
  }
  Lines Exchange(const std::string& file) {
    return SplitCrLf(ReadText(Work() + "/" + file), /*markUnterminated=*/false);
  }

  // The front end's directory holds only the exchange files.
  void ExpectOnlyExchangeFilesInWork() {
    for (const std::string& e : Entries(Work()))
      EXPECT_TRUE(e.rfind("TANDRIX", 0) == 0) << "left in the current directory: " << e;
  }

  TempDir tmp;
};

// One run of each program that reads every host file it needs and opens its
// databases, for the failure cases (the exchange files are written first).
struct ProgramRun {
  const char* program;
  std::vector<std::string> args;  // the host directory is appended (TANDRIX2: then "0")
};
std::vector<std::string> ArgsFor(const ProgramRun& p, const std::string& hostDir) {
  std::vector<std::string> args = p.args;
  if (std::string(p.program) == "TANDRIX2")
    args.insert(args.begin() + 1, hostDir);
  else
    args.push_back(hostDir);
  return args;
}
const ProgramRun kEveryProgram[] = {
    {"TANDRIX3", {"/1"}},
    {"TANDRIX1", {"/1", "readme.txt"}},
    {"TANDRIX2", {"/A", "0"}},
};

// ---- Found whatever the case ---------------------------------------------------

// The host lives in <tmp>/Bbs/Host/ with its files in lower and mixed case;
// MAKEWILD.DAT and CONFDESC.DAT name its directories in other cases, and the
// programs are given still others.
TEST_F(DosNamesTest, EveryProgramFindsHostFilesAndDatabasesInAnyCase) {
  const std::string real = Root() + "/Bbs/Host";
  fs::create_directories(real);
  MakeHostIn(real, {"--conf", "0::0"});
  const std::pair<const char*, const char*> renames[] = {{"MAKEWILD.DAT", "makewild.dat"},
                                                         {"NODEINFO.DAT", "NodeInfo.Dat"},
                                                         {"SECLEVEL.DAT", "seclevel.dat"},
                                                         {"FILEAREA.DAT", "FileArea.dat"},
                                                         {"CONFDESC.DAT", "ConfDesc.DAT"}};
  for (const auto& [from, to] : renames) RenameAnyCase(real, from, to);
  const std::string makewild = real + "/makewild.dat";
  PutText(makewild, 0, kUserDbDirectory, Root() + "/BBS/HOST/");
  PutText(makewild, 0, kFileDbDirectory, Root() + "/bbs/host/");
  PutText(makewild, 0, kNodeInfoDirectory, Root() + "/bBS/hOST/");
  PutText(makewild, 0, kAttachmentDirectory, Root() + "/bbs/HOST/");
  PutText(real + "/ConfDesc.DAT", 0 * kConferenceSize, kMessagePath, Root() + "/BBS/host/");

  // The first add makes both databases in the real directory, named as the
  // program names them.
  SetUserExchange("JOHN SMITH");
  RunResult r = Run("TANDRIX3", {"/A", Root() + "/bbs/HOST/"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
  for (const char* name : {"ALLUSERS.DAT", "ALLUSERS.IX", "ALLFILES.DAT", "ALLFILES.IX"})
    EXPECT_TRUE(Entries(real).count(name)) << name;
  EXPECT_EQ(Entries(Root()), (Names{"Bbs", "front"}));
  EXPECT_EQ(Entries(Root() + "/Bbs"), (Names{"Host"}));

  // From here on every database file is in lower or mixed case, as a DOS
  // host under an emulator may have made it.
  for (const std::string& e : Entries(real)) {
    if (e.rfind("ALLUSERS.", 0) == 0) fs::rename(real + "/" + e, real + "/allusers" + e.substr(8));
    if (e.rfind("ALLFILES.", 0) == 0) fs::rename(real + "/" + e, real + "/AllFiles" + e.substr(8));
  }
  const Names before = Entries(real);

  r = Run("TANDRIX3", {"/1", Root() + "/BBS/host/"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Exchange("TANDRIX3.TXT").at(1), "JOHN SMITH");
  SetUserExchange("MARY JONES");
  r = Run("TANDRIX3", {"/A", Root() + "/Bbs/HOST/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  r = Run("TANDRIX3", {"/N", Root() + "/bbs/host/"});  // SECLEVEL.DAT: class 1 is granted
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // TANDRIX1 is given a lower-case directory and upper-cases all of it.
  const std::string lower = Root() + "/bbs/host/";
  SetFileExchange("readme.txt");
  r = Run("TANDRIX1", {"/A", "readme.txt", lower});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  fs::remove(Work() + "/TANDRIX1.TXT");
  r = Run("TANDRIX1", {"/1", "readme.txt", lower});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Exchange("TANDRIX1.TXT").at(0), "README.TXT");
  r = Run("TANDRIX1", {"/N", "README.TXT", lower});  // area 1 is bit 9 of GOLD's areas
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // TANDRIX2 finds MARY JONES in the lower-case user database and makes the
  // message base where CONFDESC.DAT's path leads.
  SetMessageExchange("mary jones");
  r = Run("TANDRIX2", {"/A", Root() + "/BBS/HOST/", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("No Such User"), std::string::npos) << r.err;
  fs::remove(Work() + "/TANDRIX2.TXT");
  r = Run("TANDRIX2", {"/1", Root() + "/bbs/host/", "0", "1"});
  EXPECT_EQ(r.exitCode, 1) << "an export has four parameters\n" << r.out << r.err;
  const Lines message = Exchange("TANDRIX2.TXT");
  ASSERT_GE(message.size(), 24u);
  EXPECT_EQ(message[3], "MARY JONES");

  // Only the message base is new; nothing was made twice in another case.
  Names after = Entries(real);
  Names added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::inserter(added, added.end()));
  for (const std::string& e : added) EXPECT_EQ(e.rfind("MSG000.", 0), 0u) << e;
  EXPECT_TRUE(added.count("MSG000.DAT"));
  EXPECT_EQ(Entries(Root()), (Names{"Bbs", "front"}));
  EXPECT_EQ(Entries(Root() + "/Bbs"), (Names{"Host"}));
  ExpectOnlyExchangeFilesInWork();
  ExpectWholeSet(real + "/ALLUSERS", 3);  // record 0, JOHN SMITH, MARY JONES
  ExpectWholeSet(real + "/ALLFILES", 2);
  EXPECT_TRUE(check::CheckFileSet(real + "/MSG000").ok());
}

// ---- The drive table ------------------------------------------------------------

class DriveTableTest : public DosNamesTest {
 protected:
  void SetUp() override {
    DosNamesTest::SetUp();
    drive = Root() + "/drive_c";
    for (const char* d : {"bbs", "users", "Files", "nodes", "msgs", "Attach"})
      fs::create_directories(drive + "/" + d);
    // The host's directories in DOS form, as a DOS host stores them; the
    // real directories are in lower and mixed case.
    MakeHostIn(drive + "/bbs", {"--conf", "0::0"});
    fs::rename(drive + "/bbs/NODEINFO.DAT", drive + "/nodes/NodeInfo.dat");
    const std::string makewild = drive + "/bbs/MAKEWILD.DAT";
    PutText(makewild, 0, kUserDbDirectory, "C:\\USERS\\");
    PutText(makewild, 0, kFileDbDirectory, "C:\\FILES\\");
    PutText(makewild, 0, kNodeInfoDirectory, "c:\\Nodes\\");
    PutText(makewild, 0, kAttachmentDirectory, "C:\\ATTACH\\");
    PutText(drive + "/bbs/CONFDESC.DAT", 0 * kConferenceSize, kMessagePath, "C:\\MSGS\\");
    for (const char* d : {"bbs", "users", "Files", "nodes", "msgs", "Attach"})
      contents[d] = Entries(drive + "/" + d);
  }
  EnvChanges DriveC() const { return {{"DOS_DRIVE_C", drive}}; }
  // Nothing was made or left on the drive or in the current directory.
  void ExpectNothingMade() {
    EXPECT_EQ(Entries(drive), (Names{"bbs", "users", "Files", "nodes", "msgs", "Attach"}));
    for (const auto& [d, names] : contents) EXPECT_EQ(Entries(drive + "/" + d), names) << d;
    EXPECT_EQ(Entries(Root()), (Names{"drive_c", "front"}));
    ExpectOnlyExchangeFilesInWork();
  }
  void WriteAllExchanges() {
    SetUserExchange("JOHN SMITH");
    SetFileExchange("DOS.ZIP");
    SetMessageExchange("JOHN SMITH");
  }

  std::string drive;                      // the real directory of C:
  std::map<std::string, Names> contents;  // of each directory on it, after SetUp
};

TEST_F(DriveTableTest, CDrivePathsLeadToTheMappedDirectory) {
  TANDRIX_SKIP_ON_WINDOWS("drive letters are Windows' own; the drive table is the POSIX side's");
  WriteAllExchanges();
  RunResult r = Run("TANDRIX3", {"/A", "C:\\BBS\\"}, DriveC());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(drive + "/users/ALLUSERS.DAT"));
  EXPECT_TRUE(fs::exists(drive + "/Files/ALLFILES.DAT"));
  r = Run("TANDRIX3", {"/1", "c:/bbs/"}, DriveC());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  r = Run("TANDRIX1", {"/A", "DOS.ZIP", "c:\\Bbs\\"}, DriveC());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  r = Run("TANDRIX1", {"/1", "dos.zip", "C:\\BBS\\"}, DriveC());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Exchange("TANDRIX1.TXT").at(0), "DOS.ZIP");
  r = Run("TANDRIX2", {"/A", "C:\\BBS\\", "0"}, DriveC());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("No Such User"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(drive + "/msgs/MSG000.DAT"));
  // ".." stays on the drive: the host directory reached through it is the same.
  r = Run("TANDRIX3", {"/1", "C:\\USERS\\..\\BBS\\"}, DriveC());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  EXPECT_EQ(Entries(drive), (Names{"bbs", "users", "Files", "nodes", "msgs", "Attach"}));
  EXPECT_EQ(Entries(Root()), (Names{"drive_c", "front"}));
  ExpectOnlyExchangeFilesInWork();
  ExpectWholeSet(drive + "/users/ALLUSERS", 2);
  ExpectWholeSet(drive + "/Files/ALLFILES", 2);
}

// A host file whose name lies on an unmapped drive is a missing file: the
// host directory (MAKEWILD.DAT, identification line) or NodeInfoDirectory
// (no message); exit code 1 either way, nothing made anywhere.
TEST_F(DriveTableTest, HostFilesOnAnUnmappedDriveAreMissing) {
  WriteAllExchanges();
  const std::string linuxHost = drive + "/bbs/";
  struct Case {
    std::string what;
    std::string hostDir;
    std::string nodeInfoDirectory;  // "" keeps c:\Nodes\ .
    bool mapC;
    bool identification;
  } cases[] = {
      {"host directory on C:, C: unmapped", "C:\\BBS\\", "", false, true},
      {"host directory on D:", "D:\\BBS\\", "", true, true},
      {"host directory climbing above C:\\", "C:\\..\\BBS\\", "", true, true},
      {"NODEINFO.DAT on C:, C: unmapped", linuxHost, "", false, false},
      {"NODEINFO.DAT on D:", linuxHost, "D:\\NODES\\", true, false},
  };
  for (const Case& c : cases) {
    if (!c.nodeInfoDirectory.empty())
      PutText(drive + "/bbs/MAKEWILD.DAT", 0, kNodeInfoDirectory, c.nodeInfoDirectory);
    for (const ProgramRun& p : kEveryProgram) {
      SCOPED_TRACE(c.what + ", " + p.program);
      const RunResult r = Run(p.program, ArgsFor(p, c.hostDir), c.mapC ? DriveC() : EnvChanges{});
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      if (c.identification)
        EXPECT_EQ(r.err.rfind(std::string(p.program) + kIdentification, 0), 0u) << r.err;
      else
        EXPECT_EQ(r.err, "");
    }
  }
  ExpectNothingMade();
}

// A database directory on an unmapped drive: the database cannot be made,
// and the run ends with the fatal error.
TEST_F(DriveTableTest, DatabasesOnAnUnmappedDriveEndInTheFatalError) {
  TANDRIX_SKIP_ON_WINDOWS("drive letters are Windows' own; the drive table is the POSIX side's");
  WriteAllExchanges();
  struct Case {
    std::string what;
    size_t recordBase;
    TextField field;
    const char* file;  // in bbs/
    ProgramRun run;
    std::string message;
  } cases[] = {
      {"UserDbDirectory on D:",
       0,
       kUserDbDirectory,
       "MAKEWILD.DAT",
       {"TANDRIX3", {"/1"}},
       "Unable to create user database"},
      {"FileDbDirectory on D:",
       0,
       kFileDbDirectory,
       "MAKEWILD.DAT",
       {"TANDRIX1", {"/1", "readme.txt"}},
       "Unable to create file database"},
      {"MessagePath on D:",
       0,
       kMessagePath,
       "CONFDESC.DAT",
       {"TANDRIX2", {"/A", "0"}},
       "Unable to create conference 0 message database"},
  };
  const std::string makewild = drive + "/bbs/MAKEWILD.DAT";
  const std::string confdesc = drive + "/bbs/CONFDESC.DAT";
  const Bytes makewildBefore = ReadBytes(makewild), confdescBefore = ReadBytes(confdesc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(makewild, makewildBefore);
    WriteBytes(confdesc, confdescBefore);
    PutText(drive + "/bbs/" + c.file, c.recordBase, c.field, "D:\\DB\\");
    const RunResult r = Run(c.run.program, ArgsFor(c.run, "C:\\BBS\\"), DriveC());
    EXPECT_EQ(r.exitCode, kFatal) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The other databases the runs opened were made on C: as configured.
  WriteBytes(makewild, makewildBefore);
  WriteBytes(confdesc, confdescBefore);
  contents["users"] = Entries(drive + "/users");
  contents["Files"] = Entries(drive + "/Files");
  ExpectNothingMade();
  EXPECT_TRUE(Entries(drive + "/msgs").empty());
}

// ---- Names that differ only in case ---------------------------------------------

// Several entries match a name, differing only in case, and none is exact:
// the name is refused with a line naming them, and the run goes on as for a
// missing file. Nothing is created beside the ambiguous entries. Every run
// is given <x>/hOST/; TANDRIX1 upper-cases it to <x>/HOST/, so the host
// directories that clash are Host and host.
TEST_F(DosNamesTest, EntriesDifferingOnlyInCaseAreRefused) {
  TANDRIX_SKIP_ON_WINDOWS("its file system does not keep names that differ only in case");
  struct Case {
    std::string what;
    std::function<void(DosNamesTest&, const std::string&)> make;  // host in <root>/x/
    std::vector<ProgramRun> runs;
    int exitCode;
    bool identification;
    std::string message;      // a further console text
    std::string ambiguousIn;  // the directory named by the refusal, under <root>/x
    std::vector<std::string> entries;
  };
  const std::vector<ProgramRun> all(std::begin(kEveryProgram), std::end(kEveryProgram));
  const Case cases[] = {
      {"two host directories",
       [](DosNamesTest& t, const std::string& x) {
         t.MakeHostIn(x + "/Host", {"--conf", "0::0"});
         t.MakeHostIn(x + "/host", {"--conf", "0::0"});
       },
       all,
       1,
       true,
       "",
       "",
       {"Host", "host"}},
      {"two MAKEWILD.DAT, neither exact",
       [](DosNamesTest& t, const std::string& x) {
         t.MakeHostIn(x + "/HOST", {"--conf", "0::0"});
         fs::copy_file(x + "/HOST/MAKEWILD.DAT", x + "/HOST/MakeWild.dat");
         fs::rename(x + "/HOST/MAKEWILD.DAT", x + "/HOST/makewild.DAT");
       },
       all,
       1,
       true,
       "",
       "/HOST",
       {"MakeWild.dat", "makewild.DAT"}},
      {"two NODEINFO.DAT, neither exact",
       [](DosNamesTest& t, const std::string& x) {
         t.MakeHostIn(x + "/HOST", {"--conf", "0::0"});
         fs::copy_file(x + "/HOST/NODEINFO.DAT", x + "/HOST/nodeinfo.dat");
         fs::rename(x + "/HOST/NODEINFO.DAT", x + "/HOST/NodeInfo.Dat");
       },
       all,
       1,
       false,
       "",
       "/HOST",
       {"NodeInfo.Dat", "nodeinfo.dat"}},
      {"two user database directories",
       [](DosNamesTest& t, const std::string& x) {
         t.MakeHostIn(x + "/HOST", {"--conf", "0::0", "--userdb", x + "/USERS/"});
         fs::create_directories(x + "/users");
         fs::create_directories(x + "/Users");
       },
       {{"TANDRIX3", {"/1"}}},
       kFatal,
       false,
       "Unable to create user database",
       "",
       {"Users", "users"}},
      {"two user index files, neither exact",
       [](DosNamesTest& t, const std::string& x) {
         t.MakeHostIn(x + "/HOST", {"--conf", "0::0"});
         t.SetUserExchange("JOHN SMITH");
         ASSERT_EQ(t.Run("TANDRIX3", {"/A", x + "/HOST/"}).exitCode, 0);
         fs::copy_file(x + "/HOST/ALLUSERS.IX", x + "/HOST/allusers.ix");
         fs::rename(x + "/HOST/ALLUSERS.IX", x + "/HOST/AllUsers.IX");
       },
       {{"TANDRIX3", {"/1"}}},
       kFatal,
       false,
       "Unable to open user database",
       "/HOST",
       {"AllUsers.IX", "allusers.ix"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string x = Root() + "/x" + std::to_string(n++);
    fs::create_directories(x);
    c.make(*this, x);
    if (HasFatalFailure()) return;
    SetUserExchange("JOHN SMITH");
    SetFileExchange("README.TXT");
    SetMessageExchange("JOHN SMITH");
    // Every file's bytes and every directory's entries, before the runs.
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(x))
      if (e.is_regular_file()) files[e.path().string()] = ReadBytes(e.path());
    for (const ProgramRun& p : c.runs) {
      SCOPED_TRACE(p.program);
      const RunResult r = Run(p.program, ArgsFor(p, x + "/hOST/"));
      EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
      // The refusal comes first, from the open; the identification line after it.
      EXPECT_EQ(r.err.find(std::string(p.program) + kIdentification) != std::string::npos,
                c.identification)
          << r.err;
      if (!c.message.empty()) {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      }
      std::string refusal = kAmbiguous + x + c.ambiguousIn + ": ";
      for (size_t i = 0; i < c.entries.size(); ++i) {
        refusal += (i ? ", " : "") + c.entries[i];
      }
      refusal += " differ only in case; none is used";
      EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
      // However often the run looks the name up (the open retries it), the
      // line is shown once.
      EXPECT_EQ(Occurrences(r.err, kAmbiguous), 1u) << r.err;
    }
    std::map<std::string, Bytes> filesAfter;
    for (const auto& e : fs::recursive_directory_iterator(x))
      if (e.is_regular_file()) filesAfter[e.path().string()] = ReadBytes(e.path());
    EXPECT_TRUE(files == filesAfter) << "a run changed or made a file under " << x;
  }
  ExpectOnlyExchangeFilesInWork();
}

// Two data files of the user database that differ only in case, neither
// exact. Making the set anew would first delete its index and DIA files,
// which are found under their exact names, and then fail on the ambiguous
// data file: the index and any pending journal would be lost. An ambiguous
// name therefore counts as existing, the open is refused, and the run ends
// with the fatal error with every file kept.
TEST_F(DosNamesTest, AmbiguousUserDataFileLosesNothing) {
  TANDRIX_SKIP_ON_WINDOWS("its file system does not keep names that differ only in case");
  const std::string host = Root() + "/HOST";
  MakeHostIn(host, {"--conf", "0::0", "--mode", "2"});
  SetUserExchange("JOHN SMITH");
  ASSERT_EQ(Run("TANDRIX3", {"/A", host + "/"}).exitCode, 0);
  fs::copy_file(host + "/ALLUSERS.DAT", host + "/allusers.dat");
  fs::rename(host + "/ALLUSERS.DAT", host + "/AllUsers.Dat");
  const Names before = Entries(host);
  ASSERT_TRUE(before.count("ALLUSERS.IX"));
  const RunResult r = Run("TANDRIX3", {"/1", Root() + "/host/"});
  EXPECT_EQ(r.exitCode, kFatal) << r.out << r.err;
  EXPECT_NE(r.err.find(std::string(kAmbiguous) + host + ": AllUsers.Dat, allusers.dat"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Occurrences(r.err, kAmbiguous), 1u) << "once per name per run, not per retry\n"
                                                << r.err;
  EXPECT_EQ(Entries(host), before);
}

}  // namespace
