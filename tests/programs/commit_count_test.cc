// Commits per command. Each changing command of the three programs runs once
// on a populated host, in the database modes 0 and 2 and the network types 0
// and 2, through the test build whose seam traces every write and every
// commit in order (TANDRIX_FAULT_TRACE) and counts them (TANDRIX_FAULT_COUNT,
// the dos layer's counters). Asserted:
//   - no file is committed without a write to it since its last commit (a
//     commit that makes nothing safe is a disk flush for nothing);
//   - a journaled command (DatabaseMode 2) commits a bounded number of
//     times, single-user and shared: TANDRIX3 and TANDRIX1 /A, /U, /D at
//     most 4, a post to an existing recipient (two sets: the message base
//     and the recipient's user record) at most 7; never more than the files
//     it writes plus one per set; each journal it writes twice (before the
//     set's other files are written, and after its cut).
// The same bounds hold on a base filled by fillhost whose trees have three
// levels, where an add or a delete of a file entry changes more pages than
// a small pool holds: the pool must keep them until the command's commit
// point instead of writing them early, each time with a commit of the
// journal.
// The figures of every command are printed for the record.
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"

namespace {

using namespace faulthost;

struct Trace {
  long commits = 0;  // TANDRIX_FAULT_COUNT's figure
  std::map<std::string, int> perFile;
  std::set<std::string> written;
  std::vector<std::string> idle;  // commits of a file not written since its last commit
  std::string order;              // "w NAME" and "C NAME", one per line, for a failure
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the seam's trace lines in order.
Trace ReadTrace(const RunResult& r) {
  Trace t;
  t.commits = CountOf(r, "commit");
  std::map<std::string, bool> dirty;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, n, path;
    words >> tag >> n >> path;
    const std::string name = BaseName(path);
    if (tag == "TANDRIX_FAULT_WRITE") {
      std::string offset, length;
      words >> offset >> length;
      t.order += "  w " + name + " @" + offset + "+" + length + "\n";
      dirty[name] = true;
      t.written.insert(name);
    } else if (tag == "TANDRIX_FAULT_COMMIT") {
      t.order += "  C " + name + "\n";
      ++t.perFile[name];
      if (!dirty[name]) t.idle.push_back(name + " (commit " + n + ")");
      dirty[name] = false;
    }
  }
  return t;
}

struct CommandCase {
  const char* name;
  Invocation run;
  int journaledLimit;  // commits of the journaled command, single-user and shared
};

std::vector<CommandCase> Cases() {
  const std::string conf = std::to_string(kConference);
  return {
      {"UserAdd",
       {"TANDRIX3",
        {"/A", "%H"},
        {{"TANDRIX3.NAM", "ALICE ADMIN\r\n"},
         {"TANDRIX3.TXT", JoinCrLf(UserLines("ALICE ADMIN", "GOLD", "Boss"))}}},
       4},
      {"UserUpdate",
       {"TANDRIX3",
        {"/U", "%H"},
        {{"TANDRIX3.NAM", "PETER PAN\r\n"},
         {"TANDRIX3.TXT", JoinCrLf(UserLines("PETER PAN", "GOLD", "Changed"))}}},
       4},
      {"UserDelete", {"TANDRIX3", {"/D", "%H"}, {{"TANDRIX3.NAM", "PETER PAN\r\n"}}}, 4},
      {"FileAdd",
       {"TANDRIX1",
        {"/A", "NEW.ZIP", "%H"},
        {{"TANDRIX1.TXT", JoinCrLf(FileLines("NEW.ZIP", "2", "Brand new"))}}},
       4},
      {"FileUpdate",
       {"TANDRIX1",
        {"/U", "OLD.ZIP", "%H"},
        {{"TANDRIX1.TXT", JoinCrLf(FileLines("OLDER.ZIP", "2", "Renamed and moved"))}}},
       4},
      {"FileDelete", {"TANDRIX1", {"/D", "OLD.ZIP", "%H"}, {}}, 4},
      {"MessagePost",
       {"TANDRIX2",
        {"/A", "%H", conf},
        {{"TANDRIX2.TXT", JoinCrLf(MessageLines("mary jones", "Counted post", 30))}}},
       7},
  };
}

bool IsDia(const std::string& name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".DIA";
}

// A journaled command: at most its limit, never more than the files it
// wrote plus two for each set's journal (committed before the set's other
// files are written and once more after its cut), and every journal it
// wrote committed, on a network as single-user.
void ExpectJournaledBounds(const CommandCase& c, const Trace& t, const std::string& files) {
  EXPECT_LE(t.commits, c.journaledLimit) << files;
  long diaFiles = 0;
  for (const std::string& name : t.written) diaFiles += IsDia(name) ? 1 : 0;
  EXPECT_LE(t.commits, static_cast<long>(t.written.size()) + diaFiles) << files;
  for (const std::string& name : t.written) {
    if (IsDia(name)) {
      EXPECT_EQ(t.perFile.count(name) ? t.perFile.at(name) : 0, 2) << name << files;
    }
  }
}

struct Param {
  int mode;
  int network;
};
std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return "Mode" + std::to_string(info.param.mode) + "Network" + std::to_string(info.param.network);
}

class CommitCountTest : public testing::TestWithParam<Param> {
 protected:
  Host host_{GetParam().mode, GetParam().network};
};

// Runs `c` on `host` through the test build, prints its figures and checks
// them: the journaled bounds in DatabaseMode 2, no idle commit in any mode.
void RunAndCheck(const Host& host, const CommandCase& c, const Param& p) {
  const RunResult r =
      host.Run(c.run, {{"TANDRIX_FAULT_COUNT", "1"}, {"TANDRIX_FAULT_TRACE", "1"}}, true);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const Trace t = ReadTrace(r);
  ASSERT_GE(t.commits, 0) << r.err;
  std::ostringstream files;
  for (const auto& [name, n] : t.perFile) files << " " << name << "=" << n;
  files << "\n" << t.order;
  std::cout << "[ commits  ] mode " << p.mode << " network " << p.network << " " << c.name << ": "
            << t.commits << " commits;";
  for (const auto& [name, n] : t.perFile) std::cout << " " << name << "=" << n;
  std::cout << "\n";
  if (p.mode == 2) ExpectJournaledBounds(c, t, files.str());
  for (const std::string& idle : t.idle)
    ADD_FAILURE() << "committed without a write: " << idle << files.str();
}

TEST_P(CommitCountTest, CommandsCommitBoundedAndNeverWithoutAWrite) {
  host_.Make();
  ASSERT_FALSE(HasFatalFailure());
  const Host::Snapshot start = host_.Take();
  for (const CommandCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    host_.PutBack(start);
    RunAndCheck(host_, c, GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, CommitCountTest,
                         testing::Values(Param{0, 0}, Param{0, 2}, Param{2, 0}, Param{2, 2}),
                         ParamName);

// ---- A big base -------------------------------------------------------------
//
// 20,000 users, 20,000 file entries and 5,000 messages from fillhost (about
// a second): every index of ALLUSERS and ALLFILES has three levels, so an
// add or a delete of a file entry (five keys and its keywords) dirties more
// than eight pages, and a post dirties pages of the message base's indexes
// while the recipient's record changes in ALLUSERS.

constexpr int kBigUsers = 20000;
constexpr int kBigFiles = 20000;
constexpr int kBigMessages = 5000;

const char* const kNewUser = "NEW CALLER";  // never a generated name (no C or W in one)
const char* const kNewFile = "NEWFILE.ZIP";

// The commands in an order in which each finds what it needs: a new user
// added, an existing one updated, the new one deleted; a new file entry
// added, renamed and deleted; a post to an existing user.
std::vector<CommandCase> BigBaseCases(const std::string& user) {
  const std::string conf = std::to_string(kConference);
  return {
      {"UserAdd",
       {"TANDRIX3",
        {"/A", "%H"},
        {{"TANDRIX3.NAM", std::string(kNewUser) + "\r\n"},
         {"TANDRIX3.TXT", JoinCrLf(UserLines(kNewUser, "GOLD", ""))}}},
       4},
      {"UserUpdate",
       {"TANDRIX3",
        {"/U", "%H"},
        {{"TANDRIX3.NAM", user + "\r\n"},
         {"TANDRIX3.TXT", JoinCrLf(UserLines(user, "GOLD", "SECOND OF THE UPDATE"))}}},
       4},
      {"UserDelete",
       {"TANDRIX3", {"/D", "%H"}, {{"TANDRIX3.NAM", std::string(kNewUser) + "\r\n"}}},
       4},
      {"FileAdd",
       {"TANDRIX1",
        {"/A", kNewFile, "%H"},
        {{"TANDRIX1.TXT", JoinCrLf(FileLines(kNewFile, "2", "Brand new"))}}},
       4},
      {"FileUpdate",
       {"TANDRIX1",
        {"/U", kNewFile, "%H"},
        {{"TANDRIX1.TXT", JoinCrLf(FileLines("NEWFILE2.ZIP", "1", "Renamed and moved"))}}},
       4},
      {"FileDelete", {"TANDRIX1", {"/D", "NEWFILE2.ZIP", "%H"}, {}}, 4},
      {"MessagePost",
       {"TANDRIX2",
        {"/A", "%H", conf},
        {{"TANDRIX2.TXT", JoinCrLf(MessageLines(user, "Counted post", 30))}}},
       7},
  };
}

class BigBaseCommitTest : public testing::TestWithParam<Param> {
 protected:
  // makehost, fillhost (its first two users' names kept), makehost once
  // more for the nodes, and one run of TANDRIX2, which opens every set, so
  // their DIA files exist as on a host in use.
  void MakeBigHost() {
    fs::create_directories(host_.Front());
    const std::string dir = host_.HostDir();
    const std::vector<std::string> config = {"--network", std::to_string(GetParam().network),
                                             "--mode",    std::to_string(GetParam().mode),
                                             "--slots",   std::to_string(kSlots),
                                             "--level",   "GOLD:1:9,10",
                                             "--level",   "NEWUSER:0:",
                                             "--area",    "General Files",
                                             "--area",    "Uploads",
                                             "--conf",    std::to_string(kConference) + "::0"};
    ASSERT_TRUE(programtest::MakeHost(dir, config));
    const RunResult fill =
        RunProgram(BinPath("tools/fillhost"),
                   {dir, "--users", std::to_string(kBigUsers), "--files", std::to_string(kBigFiles),
                    "--messages", std::to_string(kBigMessages), "--conference",
                    std::to_string(kConference), "--show", "2", "--quiet"},
                   "/");
    ASSERT_EQ(fill.exitCode, 0) << fill.out << fill.err;
    std::istringstream shown(fill.out);
    for (std::string line; std::getline(shown, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // CR LF on Windows
      if (line.rfind("user ", 0) == 0) users_.push_back(line.substr(5));
    }
    ASSERT_EQ(users_.size(), 2u) << fill.out;
    std::vector<std::string> nodes = config;
    nodes.insert(nodes.end(), {"--default-node", "1", "--node", "1:GOLD:" + users_[0]});
    ASSERT_TRUE(programtest::MakeHost(dir, nodes));
    const RunResult first =
        host_.Run({"TANDRIX2", {"/1", "%H", std::to_string(kConference), "1"}, {}});
    ASSERT_EQ(first.exitCode, 1) << first.out << first.err;  // four parameters: always 1
  }

  Host host_{GetParam().mode, GetParam().network};
  std::vector<std::string> users_;
};

TEST_P(BigBaseCommitTest, CommandsCommitBoundedOnABaseOfThreeLevels) {
  MakeBigHost();
  ASSERT_FALSE(HasFatalFailure());
  for (const CommandCase& c : BigBaseCases(users_[1])) {
    SCOPED_TRACE(c.name);
    RunAndCheck(host_, c, GetParam());
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, BigBaseCommitTest, testing::Values(Param{2, 0}, Param{2, 2}),
                         ParamName);

}  // namespace
