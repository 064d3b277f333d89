// TANDRIX3 as a front end runs it: each command a process of its own, in a
// host directory made by the fixture tool, with the name file and the
// exchange file written here. After every run the user database is read
// back without the engine: the structure checker walks the file set, its
// indexes must hold exactly the keys BuildUserKey gives for every stored
// record (read straight from the data file), and NODEINFO.DAT may differ from
// before only in this node's NodeLevel, and only after an update.
//
// Every scenario runs once per (NetworkType, DatabaseMode) row of kSettings;
// a row the engine refuses to start or open is skipped.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hostdb/user_record.h"
#include "run_program.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"

namespace {

using namespace programtest;
namespace fs = std::filesystem;

constexpr int kSlots = 2;
constexpr size_t kRecordLength = 870 + 4 * kSlots;
constexpr size_t kNodeSize = 238;
constexpr uint16_t kNoDate = 0xFFFF;

// ---- Values written independently of the code under test --------------------

// DateStamp of a calendar date: days since 1 January 1900 (the host's day
// numbers follow the Gregorian calendar from there).
uint16_t Stamp(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  const sys_days d =
      year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  const sys_days origin = year_month_day{std::chrono::year{1900}, January, std::chrono::day{1}};
  return static_cast<uint16_t>((d - origin).count());
}

// The first day of the current month, as ParseDate gives for a line that is
// not 8 characters long.
uint16_t FirstOfThisMonth() {
  const time_t now = time(nullptr);
  const tm local = testsupport::LocalTime(now);
  return Stamp(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), 1);
}

uint32_t GetLe(const Bytes& b, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = width; i > 0; --i) v = (v << 8) | b[at + i - 1];
  return v;
}
void PutLe(Bytes& b, size_t at, size_t width, uint32_t v) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
std::string GetCounted(const Bytes& b, size_t at) {
  return std::string(reinterpret_cast<const char*>(&b[at + 1]), b[at]);
}
// Length byte and text; the bytes after the text keep what they held.
void PutCounted(Bytes& b, size_t at, const std::string& s) {
  b[at] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + static_cast<long>(at) + 1);
}

// User record offsets, from the host's layout.
constexpr size_t kName = 4, kText03 = 30, kText04 = 61, kLevel = 124, kText13 = 259, kSecond = 310,
                 kSex = 407, kEditor = 408, kErase = 409, kExpert = 410, kProtocol = 411,
                 kLineStyle = 412, kNumber27 = 413, kDate28 = 414, kDate29 = 420, kIndexDate = 804,
                 kDate31 = 806, kDate32 = 808, kDate33 = 810, kFlags = 812, kCount45 = 814,
                 kTotal51 = 826;

// A complete exchange file for one user, as the export would write it.
Lines UserLines(const std::string& name, const std::string& level, const std::string& second) {
  Lines l = programtest::UserLines(name, level, second);
  l[12] = "XY";  // line 13 holds 2 characters
  return l;
}

// ---- The stored database, read without the engine ----------------------------

struct StoredUser {
  int32_t ref = 0;
  Bytes bytes;  // the record's kRecordLength bytes
};
using UserMap = std::map<std::string, StoredUser>;  // by UserName

struct Setting {
  int network;
  int mode;
};
void PrintTo(const Setting& s, std::ostream* os) {
  *os << "NetworkType " << s.network << ", DatabaseMode " << s.mode;
}
// NetworkType 2 needs the multi-user engine; until it is there the rows skip.
const Setting kSettings[] = {{0, 0}, {0, 2}, {2, 0}, {2, 2}};

class UserToolTest : public testing::TestWithParam<Setting> {
 public:
  void SetUp() override {
    // A row the engine refused once is not tried again (each refusal costs
    // the fatal-error pause).
    const auto row = std::make_pair(GetParam().network, GetParam().mode);
    if (RefusedRows().count(row)) GTEST_SKIP() << RefusedRows().at(row);
    MakeFreshHost();
  }
  static std::map<std::pair<int, int>, std::string>& RefusedRows() {
    static std::map<std::pair<int, int>, std::string> rows;
    return rows;
  }

  void MakeFreshHost() {
    ASSERT_TRUE(
        programtest::MakeHost(host.Path(), {"--network",      std::to_string(GetParam().network),
                                            "--mode",         std::to_string(GetParam().mode),
                                            "--default-node", "1",
                                            "--slots",        std::to_string(kSlots),
                                            "--node",         "1:GOLD:JOHN SMITH",
                                            "--node",         "2:NEWUSER:MARY JONES",
                                            "--node",         "3:SYSOP:ALICE ADMIN",
                                            "--node",         "4:GOLD:GHOST USER",
                                            "--level",        "NEWUSER:0:",
                                            "--level",        "GOLD:1:",
                                            "--level",        "SYSOP:2:"}));
    // The first run creates the databases: a row whose engine refuses is
    // skipped here.
    SetName("JOHN SMITH");
    SetLines(UserLines("JOHN SMITH", "GOLD", "Johnny"));
    const RunResult r = Run("A");
    if (r.exitCode == 99 && (r.err.find("Insufficient memory for pagestack") != std::string::npos ||
                             r.err.find("Unable to open user database") != std::string::npos)) {
      const std::string why =
          "the engine refuses NetworkType " + std::to_string(GetParam().network) + ": " + r.err;
      RefusedRows()[{GetParam().network, GetParam().mode}] = why;
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    AddUser("MARY JONES", "NEWUSER", "");
    AddUser("ALICE ADMIN", "SYSOP", "Boss");
  }

  void AddUser(const std::string& name, const std::string& level, const std::string& second) {
    SetName(name);
    SetLines(UserLines(name, level, second));
    const RunResult r = Run("A");
    ASSERT_EQ(r.exitCode, 0) << "adding " << name << "\n" << r.out << r.err;
  }

  std::string Work(const std::string& file) const { return work.Prefix() + file; }
  void SetName(const std::string& line) { WriteText(Work("TANDRIX3.NAM"), line + "\r\n"); }
  void SetLines(const Lines& lines) { WriteText(Work("TANDRIX3.TXT"), JoinCrLf(lines)); }

  // Runs TANDRIX3 with command letter `letter` on node `node`; checks
  // NODEINFO.DAT against its state before the run: unchanged, or (when
  // `nodeLevel` is given) changed only in that node's NodeLevel, which then
  // holds exactly `nodeLevel`.
  RunResult Run(const std::string& letter, const std::string& node = "1",
                const std::vector<std::string>& extra = {},
                const std::optional<std::string>& nodeLevel = std::nullopt) {
    const Bytes nodesBefore = ReadBytes(host.Prefix() + "NODEINFO.DAT");
    std::vector<std::string> args{"/" + letter, host.Prefix()};
    args.insert(args.end(), extra.begin(), extra.end());
    EnvChanges env{{"WCNODEID", node}};
    RunResult r = RunProgram(BinPath("programs/TANDRIX3"), args, work.Path(), env);
    Bytes expected = nodesBefore;
    if (nodeLevel) {
      const size_t at = static_cast<size_t>(std::stoi(node)) * kNodeSize;
      PutCounted(expected, at, *nodeLevel);
    }
    EXPECT_EQ(ReadBytes(host.Prefix() + "NODEINFO.DAT"), expected)
        << "NODEINFO.DAT after /" << letter << " on node " << node;
    return r;
  }

  std::string Base() const { return host.Prefix() + "ALLUSERS"; }

  // The stored users, after checking the file set's structure and that its
  // four indexes hold exactly the keys of the stored records.
  UserMap Users() {
    check::Options options;
    options.collectKeys = true;
    const check::Report report = check::CheckFileSet(Base(), options);
    std::string findings;
    for (const check::Finding& f : report.findings) findings += check::FormatFinding(f) + "\n";
    EXPECT_TRUE(report.ok()) << findings << report.Summary();
    EXPECT_EQ(report.recordLength, static_cast<int32_t>(kRecordLength));
    if (report.keys.size() != 4) {
      ADD_FAILURE() << "ALLUSERS has " << report.keys.size() << " indexes";
      return {};
    }
    const Bytes data = ReadBytes(Base() + ".DAT");
    UserMap users;
    std::set<int32_t> refs;
    for (const auto& [key, ref] : report.keys[0]) refs.insert(ref);
    EXPECT_EQ(static_cast<int32_t>(refs.size()), report.dataHighWater - report.dataFreeCount)
        << "records in use without a name key, or name keys of freed records";
    std::vector<std::vector<std::pair<std::string, int32_t>>> expected(4);
    for (int32_t ref : refs) {
      StoredUser u;
      u.ref = ref;
      const size_t at = static_cast<size_t>(ref) * kRecordLength;
      if (at + kRecordLength > data.size()) {
        ADD_FAILURE() << "record " << ref << " beyond the data file";
        continue;
      }
      u.bytes.assign(data.begin() + static_cast<long>(at),
                     data.begin() + static_cast<long>(at + kRecordLength));
      hostdb::UserRecord record;
      std::copy(u.bytes.begin(), u.bytes.end(), record.bytes.begin());
      for (int k = 1; k <= 4; ++k) {
        const isam::Key key = hostdb::BuildUserKey(k, record);
        if (key.length == 0) continue;
        expected[k - 1].emplace_back(
            std::string(reinterpret_cast<const char*>(key.bytes.data()), key.length), ref);
      }
      users[GetCounted(u.bytes, kName)] = u;
    }
    for (int k = 1; k <= 4; ++k) {
      auto stored = report.keys[k - 1];
      std::sort(stored.begin(), stored.end());
      std::sort(expected[k - 1].begin(), expected[k - 1].end());
      EXPECT_EQ(stored, expected[k - 1]) << "index " << k << " does not match the records";
    }
    return users;
  }

  // Puts raw bytes into a stored record while no program runs.
  void Poke(const StoredUser& u, const Bytes& bytes) {
    EXPECT_TRUE(WriteAt(Base() + ".DAT", static_cast<uint64_t>(u.ref) * kRecordLength, bytes));
  }

  // The lines of the exported TANDRIX3.TXT; every line must end in CR LF.
  Lines Exported() {
    const Bytes b = ReadBytes(Work("TANDRIX3.TXT"));
    const std::string s(b.begin(), b.end());
    Lines lines;
    size_t at = 0;
    while (at < s.size()) {
      const size_t end = s.find("\r\n", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "a line without CR LF at the end of TANDRIX3.TXT";
        break;
      }
      lines.push_back(s.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

  Lines ExportOf(const std::string& name, const std::string& node = "1") {
    SetName(name);
    const RunResult r = Run("1", node);
    EXPECT_EQ(r.exitCode, 0) << "export of " << name << "\n" << r.out << r.err;
    return Exported();
  }

  // Runs TANDRIX3 under the debugger, stopped at `where` (a function of the
  // node-level write); `meanwhile` (a shell command) runs there, as the host
  // or another node could at that moment. Exit code -2: the run never
  // stopped there (no debugger).
  RunResult RunStoppedAt(const std::string& where, const std::string& letter,
                         const std::string& node, const std::string& meanwhile) {
    const std::string gdb = "/usr/bin/gdb";
    if (!fs::exists(gdb)) return {};
    EnvChanges env{{"WCNODEID", node}};
    RunResult r = RunProgram(gdb,
                             {"-q", "-batch", "-return-child-result", "-ex", "break " + where,
                              "-ex", "run", "-ex", "shell " + meanwhile, "-ex", "continue",
                              "--args", BinPath("programs/TANDRIX3"), "/" + letter, host.Prefix()},
                             work.Path(), env);
    if (r.out.find("Breakpoint 1,") == std::string::npos) r.exitCode = -2;  // never stopped
    return r;
  }

  TempDir host;
  TempDir work;  // the front end's current directory
};

INSTANTIATE_TEST_SUITE_P(Settings, UserToolTest, testing::ValuesIn(kSettings),
                         [](const testing::TestParamInfo<Setting>& info) {
                           return "Network" + std::to_string(info.param.network) + "Mode" +
                                  std::to_string(info.param.mode);
                         });

// ---- Exit codes ---------------------------------------------------------------

// The users after a run, compared with those before: `changed` names the
// users whose records may differ, `gone` those removed, `added` those new.
struct Expectation {
  std::set<std::string> changed, gone, added;
};

void ExpectUsers(const UserMap& before, const UserMap& after, const Expectation& e) {
  for (const auto& [name, u] : before) {
    if (e.gone.count(name)) {
      EXPECT_EQ(after.count(name), 0u) << name << " should be gone";
      continue;
    }
    if (e.changed.count(name)) continue;
    auto it = after.find(name);
    if (it == after.end()) {
      ADD_FAILURE() << name << " vanished";
      continue;
    }
    EXPECT_EQ(it->second.ref, u.ref) << name;
    EXPECT_EQ(it->second.bytes, u.bytes) << name << " changed";
  }
  for (const auto& [name, u] : after)
    if (!before.count(name) && !e.added.count(name) && !e.changed.count(name))
      ADD_FAILURE() << name << " appeared";
  for (const std::string& name : e.added) EXPECT_EQ(after.count(name), 1u) << name << " not added";
}

struct ExitCase {
  std::string what;
  std::function<void(UserToolTest&)> prepare;
  std::string letter;
  std::string node;
  std::vector<std::string> extra;
  int exitCode;
  Expectation users;
  std::optional<std::string> nodeLevel;  // NodeLevel written on that node
};

TEST_P(UserToolTest, EveryCommandAndExitCode) {
  const auto name = [](const std::string& n) { return [n](UserToolTest& t) { t.SetName(n); }; };
  const auto nameAndLines = [](const std::string& n, Lines lines) {
    return [n, lines](UserToolTest& t) {
      t.SetName(n);
      t.SetLines(lines);
    };
  };
  const auto noExchangeFile = [](const std::string& n) {
    return [n](UserToolTest& t) {
      t.SetName(n);
      fs::remove(t.Work("TANDRIX3.TXT"));
    };
  };
  Lines renameToMary = UserLines("MARY JONES", "GOLD", "Johnny");
  Lines secondOfAlice = UserLines("JOHN SMITH", "GOLD", "Boss");
  Lines carol = UserLines("CAROL NEW", "NEWUSER", "");
  Lines carolAsBoss = UserLines("CAROL NEW", "NEWUSER", "Boss");
  // One host for the whole table, in this order: the node checks see the
  // levels the users were added with, the deletes come last.
  const ExitCase cases[] = {
      {"export of a missing user", name("NOBODY"), "1", "1", {}, 2, {}, {}},
      {"export", name("JOHN SMITH"), "1", "1", {}, 0, {}, {}},
      {"export with three parameters", name("JOHN SMITH"), "1", "1", {"extra"}, 1, {}, {}},
      {"node check, class 1", name("NOBODY"), "N", "1", {}, 0, {}, {}},
      {"node check, class 2", name("NOBODY"), "N", "3", {}, 0, {}, {}},
      {"node check, class 0", name("NOBODY"), "N", "2", {}, 5, {}, {}},
      {"node check, node user not in the database", name("JOHN SMITH"), "N", "4", {}, 2, {}, {}},
      {"add of an existing name, no exchange file needed",
       noExchangeFile("MARY JONES"),
       "A",
       "1",
       {},
       3,
       {},
       {}},
      {"add without TANDRIX3.TXT", noExchangeFile("CAROL NEW"), "A", "1", {}, 1, {}, {}},
      {"add whose line 2 names an existing user",
       nameAndLines("CAROL NEW", renameToMary),
       "A",
       "1",
       {},
       1,
       {},
       {}},
      {"add with a taken second name",
       nameAndLines("CAROL NEW", carolAsBoss),
       "A",
       "1",
       {},
       1,
       {},
       {}},
      {"add", nameAndLines("CAROL NEW", carol), "A", "1", {}, 0, {{}, {}, {"CAROL NEW"}}, {}},
      {"update of a missing user", nameAndLines("NOBODY", carol), "U", "1", {}, 2, {}, {}},
      {"update without TANDRIX3.TXT", noExchangeFile("JOHN SMITH"), "U", "1", {}, 1, {}, {}},
      {"update renaming to a taken name",
       nameAndLines("JOHN SMITH", renameToMary),
       "U",
       "1",
       {},
       1,
       {},
       "GOLD"},
      {"update to a taken second name",
       nameAndLines("JOHN SMITH", secondOfAlice),
       "U",
       "1",
       {},
       1,
       {},
       "GOLD"},
      {"update",
       nameAndLines("MARY JONES", UserLines("MARY JONES", "  SYSOP ", "")),
       "U",
       "2",
       {},
       0,
       {{"MARY JONES"}, {}, {}},
       "SYSOP"},
      {"update with three parameters still ends 0",
       nameAndLines("MARY JONES", UserLines("MARY JONES", "GOLD", "")),
       "U",
       "2",
       {"x"},
       0,
       {{"MARY JONES"}, {}, {}},
       "GOLD"},
      {"delete of a missing user", name("NOBODY"), "D", "1", {}, 2, {}, {}},
      {"delete", name("MARY JONES"), "D", "1", {}, 0, {{}, {"MARY JONES"}, {}}, {}},
      {"delete with three parameters",
       name("ALICE ADMIN"),
       "D",
       "1",
       {"x", "y"},
       1,
       {{}, {"ALICE ADMIN"}, {}},
       {}},
      {"name file missing",
       [](UserToolTest& t) { fs::remove(t.Work("TANDRIX3.NAM")); },
       "1",
       "1",
       {},
       1,
       {},
       {}},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(*this);
    const UserMap before = Users();
    const RunResult r = Run(c.letter, c.node, c.extra, c.nodeLevel);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(r.out, "") << "no run-time error expected";
    ExpectUsers(before, Users(), c.users);
  }
}

TEST_P(UserToolTest, NameFileMissingBeforeTheDatabasesExist) {
  // A fresh host: without a name file the run ends before OpenDatabases, so
  // no user database is created.
  TempDir fresh;
  ASSERT_TRUE(programtest::MakeHost(fresh.Path(), {"--network", std::to_string(GetParam().network),
                                                   "--mode", std::to_string(GetParam().mode)}));
  fs::remove(Work("TANDRIX3.NAM"));
  for (const char* letter : {"1", "U", "D", "A", "N"}) {
    const RunResult r =
        RunProgram(BinPath("programs/TANDRIX3"), {std::string("/") + letter, fresh.Prefix()},
                   work.Path(), {{"WCNODEID", "1"}});
    EXPECT_EQ(r.exitCode, 1) << letter;
  }
  EXPECT_FALSE(fs::exists(fresh.Prefix() + "ALLUSERS.DAT"));
}

TEST_P(UserToolTest, ExportWithThreeParametersWritesTheWholeFile) {
  SetName("JOHN SMITH");
  WriteText(Work("TANDRIX3.TXT"), "old contents\r\n");
  EXPECT_EQ(Run("1", "1", {"third"}).exitCode, 1);
  EXPECT_EQ(Exported().size(), 62u);
  // A missing user leaves the file alone.
  WriteText(Work("TANDRIX3.TXT"), "old contents\r\n");
  SetName("NOBODY");
  EXPECT_EQ(Run("1").exitCode, 2);
  EXPECT_EQ(Exported(), Lines{"old contents"});
}

TEST_P(UserToolTest, NodeCheckAfterTheNodeUserIsDeleted) {
  EXPECT_EQ(Run("N", "1").exitCode, 0);
  SetName("JOHN SMITH");
  ASSERT_EQ(Run("D").exitCode, 0);
  EXPECT_EQ(Run("N", "1").exitCode, 2);
  Users();
}

// ---- Import rules -------------------------------------------------------------

struct ImportCase {
  int line;
  std::string text;
  size_t offset;
  int width;  // 0: counted string, else the number's width in bytes
  std::string expectedText;
  uint32_t expected = 0;
};

TEST_P(UserToolTest, ImportRulesOfEveryLineKind) {
  const uint16_t today = FirstOfThisMonth();
  const std::string long30 = "123456789012345678901234567890XYZ";
  const ImportCase cases[] = {
      {3, long30, kText03, 0, long30.substr(0, 30)},
      {4, long30, kText04, 0, long30.substr(0, 14)},
      {13, "ABCDEF", kText13, 0, "AB"},
      {8, "  GOLD  ", kLevel, 0, "  GOLD  "},
      {8, "ABCDEFGHIJKL", kLevel, 0, "ABCDEFGHIJ"},
      {17, "Mixed Case second name, long", kSecond, 0, "Mixed Case second name, l"},
      {21, "Male", kSex, 1, "", 1},
      {21, "Female", kSex, 1, "", 2},
      {21, "male", kSex, 1, "", 0},
      {21, "UnKnown", kSex, 1, "", 0},
      {22, "No Default", kEditor, 1, "", 0},
      {22, "Line Editor", kEditor, 1, "", 1},
      {22, "Full Screen", kEditor, 1, "", 2},
      {22, "No default", kEditor, 1, "", 2},
      {23, "EraseLine", kErase, 1, "", 0},
      {23, "Skip Line", kErase, 1, "", 1},
      {23, "eraseline", kErase, 1, "", 1},
      {24, "Novice", kExpert, 1, "", 0},
      {24, "Regular", kExpert, 1, "", 1},
      {24, "Expert", kExpert, 1, "", 2},
      {25, "Zmodem", kProtocol, 1, "", 0},
      {26, "Single line", kLineStyle, 1, "", 0},
      {26, "Double line", kLineStyle, 1, "", 1},
      {26, "Full", kLineStyle, 1, "", 2},
      {26, "single line", kLineStyle, 1, "", 2},
      {27, "300", kNumber27, 1, "", 44},
      {27, "abc", kNumber27, 1, "", 0},
      {28, "01/01/01", kDate28, 2, "", 365},
      {28, "12/31/00", kDate28, 2, "", 364},
      {28, "01-05-93", kDate28, 2, "", Stamp(1993, 1, 5)},
      {28, "02/29/00", kDate28, 2, "", kNoDate},
      {28, "13/01/93", kDate28, 2, "", kNoDate},
      {29, "        ", kDate29, 2, "", kNoDate},
      {29, "1/5/93", kDate29, 2, "", today},
      {30, "", kIndexDate, 2, "", today},
      {30, "06/15/1993", kIndexDate, 2, "", today},
      {31, "12/31/78", kDate31, 2, "", Stamp(1978, 12, 31)},
      {32, " 2/ 3/94", kDate32, 2, "", Stamp(1994, 2, 3)},
      {33, "02/29/96", kDate33, 2, "", Stamp(1996, 2, 29)},
      {45, "-1", kCount45, 2, "", 65535},
      {45, "70000", kCount45, 2, "", 70000 & 0xFFFF},
      {45, "$ff", kCount45, 2, "", 255},
      {45, "  42  ", kCount45, 2, "", 42},
      {45, "4 2", kCount45, 2, "", 0},
      {51, "abc", kTotal51, 4, "", 0},
      {51, "-2147483648", kTotal51, 4, "", 0},
      {51, "2147483647", kTotal51, 4, "", 2147483647u},
      {51, "$FFFFFFFF", kTotal51, 4, "", 0xFFFFFFFFu},
      {51, "-5", kTotal51, 4, "", static_cast<uint32_t>(-5)},
  };
  // Each added user carries at most one case per line.
  std::vector<std::vector<const ImportCase*>> rounds;
  for (const ImportCase& c : cases) {
    auto it = std::find_if(rounds.begin(), rounds.end(), [&](const auto& round) {
      return std::none_of(round.begin(), round.end(),
                          [&](const ImportCase* o) { return o->line == c.line; });
    });
    if (it == rounds.end()) {
      rounds.emplace_back();
      it = rounds.end() - 1;
    }
    it->push_back(&c);
  }
  for (size_t i = 0; i < rounds.size(); ++i) {
    const std::string name = "RULES " + std::string(1, static_cast<char>('A' + i));
    Lines lines(61, "");
    lines[1] = name;
    for (const ImportCase* c : rounds[i]) lines[c->line - 1] = c->text;
    SetName(name);
    SetLines(lines);
    ASSERT_EQ(Run("A").exitCode, 0) << name;
    const UserMap users = Users();
    ASSERT_EQ(users.count(name), 1u) << name;
    const Bytes& b = users.at(name).bytes;
    for (const ImportCase* c : rounds[i]) {
      SCOPED_TRACE("line " + std::to_string(c->line) + " \"" + c->text + "\"");
      if (c->width == 0)
        EXPECT_EQ(GetCounted(b, c->offset), c->expectedText);
      else
        EXPECT_EQ(GetLe(b, c->offset, static_cast<size_t>(c->width)), c->expected);
    }
  }
}

TEST_P(UserToolTest, ImportNamesAndFlags) {
  Lines lines = UserLines("john q public", "GOLD", "Second Name");
  const char* flags[] = {"YES", "Yes", "YES ", "Y", "yes", "YES", "NO", "", "YES", "1", "YES"};
  for (int i = 0; i < 11; ++i) lines[33 + i] = flags[i];
  SetName("JOHN Q PUBLIC");
  SetLines(lines);
  ASSERT_EQ(Run("A").exitCode, 0);
  UserMap users = Users();
  ASSERT_EQ(users.count("JOHN Q PUBLIC"), 1u);
  Bytes b = users.at("JOHN Q PUBLIC").bytes;
  EXPECT_EQ(GetCounted(b, kSecond), "Second Name");
  EXPECT_EQ(GetLe(b, kFlags, 2), 0x0001u | 0x0020u | 0x0100u | 0x0400u);

  // An update keeps the bits 0x0800..0x8000 and the fields whose number line
  // is refused, and never reads line 25.
  PutLe(b, kFlags, 2, 0xF800 | 0x0003);
  PutLe(b, kProtocol, 1, 9);
  PutLe(b, kNumber27, 1, 200);
  PutLe(b, kCount45, 2, 4321);
  PutLe(b, kTotal51, 4, 0x12345678);
  Poke(users.at("JOHN Q PUBLIC"), b);
  lines[26] = "abc";
  lines[44] = "x";
  lines[50] = "";
  lines[24] = "NONE";
  for (int i = 0; i < 11; ++i) lines[33 + i] = i == 4 ? "YES" : "NO";
  SetLines(lines);
  ASSERT_EQ(Run("U", "1", {}, "GOLD").exitCode, 0);
  b = Users().at("JOHN Q PUBLIC").bytes;
  EXPECT_EQ(GetLe(b, kFlags, 2), 0xF800u | 0x0010u);
  EXPECT_EQ(GetLe(b, kProtocol, 1), 9u);
  EXPECT_EQ(GetLe(b, kNumber27, 1), 200u);
  EXPECT_EQ(GetLe(b, kCount45, 2), 4321u);
  EXPECT_EQ(GetLe(b, kTotal51, 4), 0x12345678u);
}

TEST_P(UserToolTest, ShortExchangeFileReadsMissingLinesAsEmpty) {
  // Only lines 1 to 3: everything else is what an empty line gives.
  SetName("SHORT FILE");
  WriteText(Work("TANDRIX3.TXT"), "0\r\nshort file\r\nthird");
  ASSERT_EQ(Run("A").exitCode, 0);
  const Bytes b = Users().at("SHORT FILE").bytes;
  EXPECT_EQ(GetCounted(b, kText03), "third");
  EXPECT_EQ(GetCounted(b, kLevel), "");
  EXPECT_EQ(GetLe(b, kEditor, 1), 2u);
  EXPECT_EQ(GetLe(b, kIndexDate, 2), FirstOfThisMonth());
  EXPECT_EQ(GetLe(b, kCount45, 2), 0u);
  // A Ctrl-Z ends the file: the lines after it are not read.
  SetName("CTRL Z");
  WriteText(Work("TANDRIX3.TXT"), "0\r\nCTRL Z\r\nkept\x1a\r\nnot read\r\n");
  ASSERT_EQ(Run("A").exitCode, 0);
  const Bytes z = Users().at("CTRL Z").bytes;
  EXPECT_EQ(GetCounted(z, kText03), "kept");
  EXPECT_EQ(GetCounted(z, kText04), "");
}

// ---- Export -------------------------------------------------------------------

TEST_P(UserToolTest, ExportLayout) {
  UserMap users = Users();
  StoredUser mary = users.at("MARY JONES");
  Bytes b = mary.bytes;
  // The dates but IndexDate (the source of key 3, which stays as indexed).
  for (size_t at : {kDate28, kDate32, kDate33}) PutLe(b, at, 2, kNoDate);
  PutLe(b, kDate29, 2, 365);
  PutLe(b, kDate31, 2, 0);
  PutLe(b, kSex, 1, 0);
  PutLe(b, kEditor, 1, 0);
  PutLe(b, kErase, 1, 7);
  PutLe(b, kExpert, 1, 1);
  PutLe(b, kProtocol, 1, 21);
  PutLe(b, kLineStyle, 1, 9);
  PutLe(b, kNumber27, 1, 255);
  PutLe(b, kFlags, 2, 0xF801);
  PutLe(b, kCount45, 2, 65535);
  PutLe(b, kTotal51, 4, static_cast<uint32_t>(-5));
  PutLe(b, kTotal51 + 24, 4, 0x80000000u);
  Poke(mary, b);
  // Exported on node 1: line 8 is node 1's level, not MARY's own.
  const Lines l = ExportOf("mary jones");
  ASSERT_EQ(l.size(), 62u);
  EXPECT_EQ(l[0], std::to_string(mary.ref));
  EXPECT_EQ(l[1], "MARY JONES");
  EXPECT_EQ(l[2], "Text 3");
  EXPECT_EQ(l[7], "GOLD");
  EXPECT_EQ(l[12], "XY");
  EXPECT_EQ(l[16], "");
  EXPECT_EQ(l[20], "UnKnown");
  EXPECT_EQ(l[21], "No Default");
  EXPECT_EQ(l[22], "Skip Line");
  EXPECT_EQ(l[23], "Regular");
  EXPECT_EQ(l[24], "No default");
  EXPECT_EQ(l[25], "Full");
  EXPECT_EQ(l[26], "255");
  EXPECT_EQ(l[27], "  /  /  ");
  EXPECT_EQ(l[28], "01/01/01");
  EXPECT_EQ(l[29], "03/04/95");
  EXPECT_EQ(l[30], "01/01/00");
  EXPECT_EQ(l[31], "  /  /  ");
  EXPECT_EQ(l[32], "  /  /  ");
  EXPECT_EQ(l[33], "YES");
  for (int i = 35; i <= 44; ++i) EXPECT_EQ(l[i - 1], "NO") << "line " << i;
  EXPECT_EQ(l[44], "65535");
  EXPECT_EQ(l[50], "-5");
  EXPECT_EQ(l[56], "-2147483648");
  for (int i = 58; i <= 62; ++i) EXPECT_EQ(l[i - 1], "For Future Use");
  // On node 2 line 8 carries node 2's level.
  EXPECT_EQ(ExportOf("MARY JONES", "2")[7], "NEWUSER");
}

TEST_P(UserToolTest, ExportEnumerationTexts) {
  struct Case {
    size_t offset;
    int value;
    int line;
    std::string text;
  } cases[] = {
      {kSex, 1, 21, "Male"},
      {kSex, 2, 21, "Female"},
      {kSex, 3, 21, "UnKnown"},
      {kEditor, 1, 22, "Line Editor"},
      {kEditor, 2, 22, "Full Screen"},
      {kErase, 0, 23, "EraseLine"},
      {kExpert, 0, 24, "Novice"},
      {kExpert, 2, 24, "Expert"},
      {kLineStyle, 0, 26, "Single line"},
      {kLineStyle, 1, 26, "Double line"},
  };
  const char* protocols[] = {"NONE",     "No default", "Xmodem",     "Xmodem/CRC", "Ymodem",
                             "Ymodem/G", "Xmodem/1K",  "Xmodem/1KG", "Kermit",     "Zmodem",
                             "Ascii",    "Ext1",       "Ext2",       "Ext3",       "Ext4",
                             "Ext5",     "Ext6",       "Ext7",       "Ext8",       "Ext9",
                             "Ext10",    "No default"};
  const StoredUser alice = Users().at("ALICE ADMIN");
  for (const Case& c : cases) {
    Bytes b = alice.bytes;
    PutLe(b, c.offset, 1, static_cast<uint32_t>(c.value));
    Poke(alice, b);
    EXPECT_EQ(ExportOf("ALICE ADMIN")[c.line - 1], c.text) << "value " << c.value;
  }
  for (int v = 0; v <= 21; ++v) {
    Bytes b = alice.bytes;
    PutLe(b, kProtocol, 1, static_cast<uint32_t>(v));
    Poke(alice, b);
    EXPECT_EQ(ExportOf("ALICE ADMIN")[24], protocols[v]) << "protocol " << v;
  }
}

// ---- Export and import again --------------------------------------------------

TEST_P(UserToolTest, ExportImportRoundTrip) {
  StoredUser john = Users().at("JOHN SMITH");
  // Every byte of the record gets a value of its own, the host's opaque runs
  // and the conference entries included; then the fields of lines 2..57 get
  // values that the exchange file can carry.
  Bytes b(kRecordLength);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x5A + i * 7 + (i >> 8));
  const std::pair<size_t, std::string> texts[] = {{kName, "JOHN SMITH"},
                                                  {30, "Street 30 characters long abcd"},
                                                  {61, "fourteen chars"},
                                                  {76, "fifteen chars.."},
                                                  {92, "x"},
                                                  {108, ""},
                                                  {kLevel, "GOLD"},
                                                  {135, "nine"},
                                                  {166, "ten"},
                                                  {197, "eleven"},
                                                  {228, "twelve"},
                                                  {259, "13"},
                                                  {262, "fourteen"},
                                                  {273, "fifteen"},
                                                  {299, "sixteen"},
                                                  {kSecond, "Johnny"},
                                                  {336, "eighteen"},
                                                  {345, "nineteen"},
                                                  {376, "twenty"}};
  for (const auto& [at, s] : texts) PutCounted(b, at, s);
  PutLe(b, kSex, 1, 3);     // outside the named values: comes back 0
  PutLe(b, kEditor, 1, 9);  // "Full Screen": comes back 2
  PutLe(b, kErase, 1, 1);
  PutLe(b, kExpert, 1, 1);
  PutLe(b, kProtocol, 1, 7);  // not imported: stays
  PutLe(b, kLineStyle, 1, 1);
  PutLe(b, kNumber27, 1, 199);
  PutLe(b, kDate28, 2, Stamp(1999, 12, 31));
  PutLe(b, kDate29, 2, Stamp(2005, 6, 7));     // after 1999: comes back as 1905
  PutLe(b, kIndexDate, 2, Stamp(1995, 3, 4));  // as indexed (key 3)
  PutLe(b, kDate31, 2, kNoDate);
  PutLe(b, kDate32, 2, 0);
  PutLe(b, kDate33, 2, Stamp(2078, 12, 31));
  PutLe(b, kFlags, 2, 0xA5C3);
  for (int i = 0; i < 6; ++i) PutLe(b, kCount45 + 2 * i, 2, static_cast<uint32_t>(65535 - i * 999));
  for (int i = 0; i < 7; ++i)
    PutLe(b, kTotal51 + 4 * i, 4,
          static_cast<uint32_t>(i % 2 ? -123456789 * (i + 1) : 1000003 * i));
  Poke(john, b);

  // Export on node 2, whose level is NEWUSER, and import the file as it is.
  SetName("JOHN SMITH");
  ASSERT_EQ(Run("1", "2").exitCode, 0);
  ASSERT_EQ(Run("U", "2", {}, "NEWUSER").exitCode, 0);

  Bytes expected = b;
  PutCounted(expected, kLevel, "NEWUSER");  // the node's level replaces the user's
  PutLe(expected, kSex, 1, 0);
  PutLe(expected, kEditor, 1, 2);
  PutLe(expected, kDate29, 2, Stamp(1905, 6, 7));
  PutLe(expected, kDate33, 2, Stamp(1978, 12, 31));
  const UserMap after = Users();
  ASSERT_EQ(after.count("JOHN SMITH"), 1u);
  EXPECT_EQ(after.at("JOHN SMITH").ref, john.ref);
  const Bytes& got = after.at("JOHN SMITH").bytes;
  for (size_t i = 0; i < kRecordLength; ++i)
    EXPECT_EQ(got[i], expected[i]) << "byte " << i << " of the record";
}

// ---- Renames and key changes ---------------------------------------------------

TEST_P(UserToolTest, RenamesAndKeyChanges) {
  const UserMap start = Users();
  const int32_t johnRef = start.at("JOHN SMITH").ref;
  struct Step {
    std::string what;
    std::string nameFile;
    Lines lines;
    std::string node;
    std::string newName;  // the name the user has afterwards
  } steps[] = {
      {"rename: keys 1 and 2 change", "JOHN SMITH", UserLines("JOHN Q SMITH", "GOLD", "Johnny"),
       "1", "JOHN Q SMITH"},
      {"level only: key 2 changes", "JOHN Q SMITH", UserLines("JOHN Q SMITH", "SYSOP", "Johnny"),
       "1", "JOHN Q SMITH"},
      {"second name cleared: key 4 removed", "JOHN Q SMITH", UserLines("JOHN Q SMITH", "SYSOP", ""),
       "1", "JOHN Q SMITH"},
      {"second name given: key 4 inserted", "JOHN Q SMITH",
       UserLines("JOHN Q SMITH", "SYSOP", "J.Q."), "1", "JOHN Q SMITH"},
      {"lower-case rename back", "john q smith", UserLines("john smith", "GOLD", "J.Q."), "1",
       "JOHN SMITH"},
  };
  for (Step& s : steps) {
    SCOPED_TRACE(s.what);
    SetName(s.nameFile);
    SetLines(s.lines);
    const UserMap before = Users();
    std::string level = s.lines[7];
    ASSERT_EQ(Run("U", s.node, {}, level).exitCode, 0);
    const UserMap after = Users();
    ASSERT_EQ(after.count(s.newName), 1u);
    EXPECT_EQ(after.at(s.newName).ref, johnRef) << "the record keeps its number";
    EXPECT_EQ(GetCounted(after.at(s.newName).bytes, kLevel), level);
    EXPECT_EQ(GetCounted(after.at(s.newName).bytes, kSecond), s.lines[16]);
    EXPECT_EQ(after.size(), before.size());
  }
  // The old name is gone from key 1: it is not found any more.
  SetName("JOHN Q SMITH");
  EXPECT_EQ(Run("1").exitCode, 2);

  // A changed IndexDate moves key 3; two users on one date are both indexed.
  Lines mary = UserLines("MARY JONES", "NEWUSER", "");
  mary[29] = "07/04/76";
  Lines alice = UserLines("ALICE ADMIN", "SYSOP", "Boss");
  alice[29] = "07/04/76";
  SetName("MARY JONES");
  SetLines(mary);
  ASSERT_EQ(Run("U", "2", {}, "NEWUSER").exitCode, 0);
  SetName("ALICE ADMIN");
  SetLines(alice);
  ASSERT_EQ(Run("U", "3", {}, "SYSOP").exitCode, 0);
  const UserMap after = Users();
  EXPECT_EQ(GetLe(after.at("MARY JONES").bytes, kIndexDate, 2), Stamp(1976, 7, 4));
  EXPECT_EQ(GetLe(after.at("ALICE ADMIN").bytes, kIndexDate, 2), Stamp(1976, 7, 4));

  // Deleting a user without a second name leaves key 4 to the others.
  SetName("MARY JONES");
  ASSERT_EQ(Run("D").exitCode, 0);
  EXPECT_EQ(Users().size(), 2u);
}

TEST_P(UserToolTest, ManyUsersAddedAndDeleted) {
  // Enough users for the name indexes to split their pages, then most of
  // them deleted again so pages merge; the structure and keys are checked at
  // the end (and every few runs).
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) names.push_back("USER " + std::to_string(1000 + i * 7) + " X");
  for (size_t i = 0; i < names.size(); ++i) {
    SetName(names[i]);
    Lines l = UserLines(names[i], i % 2 ? "GOLD" : "NEWUSER", i % 3 ? "" : "Alias " + names[i]);
    l[29] = i % 4 ? "01/02/93" : "03/04/95";
    SetLines(l);
    ASSERT_EQ(Run("A").exitCode, 0) << names[i];
    if (i % 20 == 19) Users();
  }
  EXPECT_EQ(Users().size(), names.size() + 3);
  for (size_t i = 0; i < names.size(); i += 1) {
    if (i % 5 == 0) continue;
    SetName(names[i]);
    ASSERT_EQ(Run("D").exitCode, 0) << names[i];
  }
  const UserMap users = Users();
  EXPECT_EQ(users.size(), names.size() / 5 + 3);
}

// Four nodes add, update and delete users of their own at the same time on
// the shared user database; every run succeeds (lock conflicts are waited
// out), and the database ends up holding exactly the users kept.
TEST_P(UserToolTest, NodesChangeUsersAtTheSameTime) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  if (GetParam().network == 0) GTEST_SKIP() << "a single-user host shares nothing";
  constexpr int kNodes = 4, kUsers = 12;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<ChildProcess>> nodes;
  for (int node = 1; node <= kNodes; ++node) {
    dirs.push_back(std::make_unique<TempDir>());
    const std::string dir = dirs.back()->Path();
    nodes.push_back(std::make_unique<ChildProcess>([&, dir, node] {
      int failures = 0;
      const auto run = [&](const std::string& letter, const std::string& name, const Lines& lines) {
        WriteText(dir + "/TANDRIX3.NAM", name + "\r\n");
        WriteText(dir + "/TANDRIX3.TXT", JoinCrLf(lines));
        const RunResult r = RunProgram(BinPath("programs/TANDRIX3"), {"/" + letter, host.Prefix()},
                                       dir, {{"WCNODEID", std::to_string(node)}});
        if (r.exitCode != 0) ++failures;
      };
      for (int i = 0; i < kUsers; ++i) {
        const std::string name = "NODE " + std::to_string(node) + " USER " + std::to_string(i);
        run("A", name, UserLines(name, "NEWUSER", i % 2 ? "Alias " + name : ""));
        run("U", name, UserLines(name, "GOLD", ""));
        if (i % 3 == 0) run("D", name, {});
      }
      _exit(failures);
    }));
  }
  for (const auto& node : nodes) {
    const int failures = node->Join().exitCode;
    EXPECT_EQ(failures, 0) << "a node had " << failures << " failed runs";
  }
  const UserMap users = Users();
  EXPECT_EQ(users.size(), 3u + kNodes * (kUsers - kUsers / 3));
  for (const auto& [name, u] : users)
    if (name.rfind("NODE ", 0) == 0) {
      EXPECT_EQ(GetCounted(u.bytes, kLevel), "GOLD") << name;
      EXPECT_EQ(GetCounted(u.bytes, kSecond), "") << name;
    }
}

// A name key whose record lies beyond the end of a damaged data file: the
// user is found but cannot be read, and the run ends with the error screen
// instead of exporting, rewriting or deleting from an area that holds
// something else.
TEST_P(UserToolTest, UserFoundButUnreadable) {
  const StoredUser alice = Users().at("ALICE ADMIN");
  const Bytes data = ReadBytes(Base() + ".DAT");
  ASSERT_EQ(data.size(), (static_cast<size_t>(alice.ref) + 1) * kRecordLength)
      << "ALICE is the last record";
  fs::resize_file(Base() + ".DAT", static_cast<uintmax_t>(alice.ref) * kRecordLength);
  // Each refusal costs the error screen's pause: every command on the first
  // row, the update on the others.
  const bool firstRow = GetParam().network == 0 && GetParam().mode == 0;
  const std::vector<std::string> letters =
      firstRow ? std::vector<std::string>{"1", "U", "D"} : std::vector<std::string>{"U"};
  for (const std::string& letter : letters) {
    SCOPED_TRACE(letter);
    SetName("ALICE ADMIN");
    SetLines(UserLines("ALICE ADMIN", "GOLD", ""));
    const RunResult r = Run(letter);
    EXPECT_EQ(r.exitCode, 99) << r.out << r.err;
    EXPECT_NE(r.err.find("Unable to read user record"), std::string::npos) << r.err;
    EXPECT_EQ(Exported(), UserLines("ALICE ADMIN", "GOLD", "")) << "TANDRIX3.TXT is not written";
  }
}

// A command that returns to the frame ends with ShutDown: the databases are
// closed first (ALLUSERS, then ALLFILES), then the host files in TANDRIX3's
// order SECLEVEL.DAT, NODEINFO.DAT, MAKEWILD.DAT. The order is read from the
// system calls of the run.
TEST_P(UserToolTest, ShutDownClosesDatabasesThenHostFiles) {
  TANDRIX_SKIP_ON_WINDOWS("strace traces the system calls");
  const std::string strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "no strace";
  for (const char* letter : {"1", "D"}) {
    SCOPED_TRACE(letter);
    SetName("MARY JONES");
    const std::string log = Work("calls.log");
    const RunResult r =
        RunProgram(strace,
                   {"-f", "-qq", "-e", "trace=openat,open,close", "-o", log,
                    BinPath("programs/TANDRIX3"), std::string("/") + letter, host.Prefix()},
                   work.Path(), {{"WCNODEID", "1"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // fd -> file name (the last component) of every open; the names in the
    // order they were closed.
    std::map<std::string, std::string> open;
    std::vector<std::string> closed;
    const Bytes calls = ReadBytes(log);
    std::istringstream in(std::string(calls.begin(), calls.end()));
    for (std::string line; std::getline(in, line);) {
      const size_t q1 = line.find('"'), q2 = line.rfind('"'), eq = line.rfind("= ");
      if (line.find("open") != std::string::npos && q1 != std::string::npos && q2 > q1 &&
          eq != std::string::npos && line[eq + 2] != '-') {
        const std::string path = line.substr(q1 + 1, q2 - q1 - 1);
        open[line.substr(eq + 2)] = path.substr(path.rfind('/') + 1);
      } else if (const size_t c = line.find("close("); c != std::string::npos) {
        const std::string fd = line.substr(c + 6, line.find(')', c) - c - 6);
        if (open.count(fd)) closed.push_back(open[fd]);
        open.erase(fd);
      }
    }
    const auto last = [&](const std::string& prefix) {
      int at = -1;
      for (size_t i = 0; i < closed.size(); ++i)
        if (closed[i].rfind(prefix, 0) == 0) at = static_cast<int>(i);
      return at;
    };
    const auto first = [&](const std::string& prefix) {
      for (size_t i = 0; i < closed.size(); ++i)
        if (closed[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
      return -1;
    };
    std::string order;
    for (const std::string& name : closed) order += name + " ";
    ASSERT_GE(first("ALLUSERS"), 0) << order;
    ASSERT_GE(first("ALLFILES"), 0) << order;
    EXPECT_LT(last("ALLUSERS"), first("ALLFILES")) << order;
    EXPECT_LT(last("ALLFILES"), last("SECLEVEL.DAT")) << order;
    EXPECT_LT(last("SECLEVEL.DAT"), last("NODEINFO.DAT")) << order;
    EXPECT_LT(last("NODEINFO.DAT"), last("MAKEWILD.DAT")) << order;
    EXPECT_EQ(last("MAKEWILD.DAT"), static_cast<int>(closed.size()) - 1) << order;
  }
}

// ---- The name file -------------------------------------------------------------

TEST_P(UserToolTest, NameFileRules) {
  AddUser("ABCDEFGHIJKLMNOPQRSTUVWXY", "GOLD", "");
  struct Case {
    std::string contents;
    int exitCode;
    std::string exportedName;
  } cases[] = {
      {"john smith \r\n", 0, "JOHN SMITH"},
      {"MARY JONES\r\nJOHN SMITH\r\n", 0, "JOHN SMITH"},
      {"JOHN SMITH", 0, "JOHN SMITH"},
      {"JOHN SMITH\t \r\n", 0, "JOHN SMITH"},
      {"JOHN SMITH\r\n\x1aMARY JONES\r\n", 0, "JOHN SMITH"},
      {"JOHN SMITH\r\n\r\n", 2, ""},
      {"", 2, ""},
      {"  JOHN SMITH\r\n", 2, ""},
      {"abcdefghijklmnopqrstuvwxyz and more\r\n", 0, "ABCDEFGHIJKLMNOPQRSTUVWXY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name file \"" + c.contents + "\"");
    WriteText(Work("TANDRIX3.NAM"), c.contents);
    fs::remove(Work("TANDRIX3.TXT"));
    EXPECT_EQ(Run("1").exitCode, c.exitCode);
    if (c.exitCode == 0) {
      const Lines l = Exported();
      ASSERT_EQ(l.size(), 62u);
      EXPECT_EQ(l[1], c.exportedName);
    }
  }
}

// ---- The node's level ----------------------------------------------------------

TEST_P(UserToolTest, UpdateWritesTheNodeLevel) {
  struct Case {
    std::string line8;
    std::string node;
    std::string nodeLevel;
  } cases[] = {
      {"  GOLD  ", "1", "GOLD"},
      {"PLATINUMPLUS", "1", "PLATINUMPL"},
      {"\tSYSOP", "3", "SYSOP"},
      {"", "2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line 8 \"" + c.line8 + "\" on node " + c.node);
    SetName("MARY JONES");
    SetLines(UserLines("MARY JONES", c.line8, ""));
    // Run checks that NODEINFO.DAT changed in that node's NodeLevel only.
    ASSERT_EQ(Run("U", c.node, {}, c.nodeLevel).exitCode, 0);
    // The user's own level is line 8 as given, cut to 10 characters.
    EXPECT_EQ(GetCounted(Users().at("MARY JONES").bytes, kLevel), c.line8.substr(0, 10));
  }
  // The node's level is written before the user is stored: a refused update
  // still leaves it.
  SetName("MARY JONES");
  SetLines(UserLines("JOHN SMITH", "BRONZE", ""));
  EXPECT_EQ(Run("U", "2", {}, "BRONZE").exitCode, 1);
}

// The host changes node 1's record after the update has read it and before
// it writes the level: only NodeLevel is written back, so the host's change
// to the rest of the record survives.
TEST_P(UserToolTest, NodeLevelWriteKeepsTheHostsChangesToTheRecord) {
  const std::string nodes = host.Prefix() + "NODEINFO.DAT";
  Bytes expected = ReadBytes(nodes);
  PutCounted(expected, kNodeSize + 15, "MARY JONES");  // the host puts another user on node 1
  expected[kNodeSize + 100] ^= 0xFF;
  expected[2 * kNodeSize - 1] ^= 0xFF;
  WriteText(Work("changed.dat"), std::string(expected.begin(), expected.end()));
  SetName("JOHN SMITH");
  SetLines(UserLines("JOHN SMITH", " SILVER", ""));
  const RunResult r = RunStoppedAt("usertool::StoreNodeLevel", "U", "1", "cp changed.dat " + nodes);
  if (r.exitCode < 0) GTEST_SKIP() << "no debugger to stop the run: " << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  PutCounted(expected, kNodeSize, "SILVER");
  EXPECT_EQ(ReadBytes(nodes), expected);
  EXPECT_EQ(GetCounted(Users().at("JOHN SMITH").bytes, kLevel), " SILVER");
}

TEST_P(UserToolTest, NodeInfoUnusableWhenTheLevelIsWritten) {
  struct Case {
    std::string what;
    std::string damage;
    std::string screen;
  } cases[] = {
      {"emptied", "truncate -s 0 ", "Error reading NODEINFO.DAT IOResult = 100"},
      {"removed", "rm ", "NODEINFO.DAT was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string nodes = host.Prefix() + "NODEINFO.DAT";
    const Bytes saved = ReadBytes(nodes);
    const UserMap before = Users();
    SetName("JOHN SMITH");
    SetLines(UserLines("JOHN SMITH", "SILVER", ""));
    const RunResult r = RunStoppedAt("usertool::WriteNodeLevel", "U", "1", c.damage + nodes);
    if (r.exitCode < 0) GTEST_SKIP() << "no debugger to stop the run: " << r.out << r.err;
    // The error screen, exit code 99 (not 0: the update failed), the user
    // not stored.
    EXPECT_EQ(r.exitCode, 99) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.screen), std::string::npos) << r.out << r.err;
    ExpectUsers(before, Users(), {});
    WriteText(nodes, std::string(saved.begin(), saved.end()));
  }
}

TEST_P(UserToolTest, NodeLevelOfGoldGivesTheNodeCheck) {
  // MARY (NEWUSER, class 0) on node 2 fails the check; given GOLD by an
  // update she passes it, and node 2's level is GOLD.
  EXPECT_EQ(Run("N", "2").exitCode, 5);
  SetName("MARY JONES");
  SetLines(UserLines("MARY JONES", "GOLD", ""));
  ASSERT_EQ(Run("U", "2", {}, "GOLD").exitCode, 0);
  EXPECT_EQ(Run("N", "2").exitCode, 0);
  const Bytes nodes = ReadBytes(host.Prefix() + "NODEINFO.DAT");
  EXPECT_EQ(GetCounted(nodes, 2 * kNodeSize), "GOLD");
  EXPECT_EQ(ExportOf("ALICE ADMIN", "2")[7], "GOLD");
}

}  // namespace
