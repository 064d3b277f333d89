// Tests of tandrix, the sysop's tool, run as a process on hosts made by
// makehost, fillhost and the utilities themselves. What it reports is judged
// against what the test knows on its own: the records it made and deleted,
// the structure checker's walk of the files, the files' sizes, a crash left
// at a chosen write by the utilities' test build, and the locks that other
// processes hold (the engine's read lock in a child, classic locks of a
// python script). The output module and the progress bar are tried
// in-process.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos/files.h"
#include "hostdb/database.h"
#include "hostdb/users.h"
#include "isam/isam.h"
#include "tests/programs/fault_host.h"
#include "tests/programs/run_program.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"
#include "tools/fill/generate.h"
#include "tools/tandrix/output.h"
#include "tools/tandrix/progress.h"

namespace {

namespace fs = std::filesystem;
using namespace programtest;
using Json = nlohmann::json;

const std::string kTandrix = BinPath("tools/tandrix");
constexpr int kLineWaitMs = 20000;

RunResult Tandrix(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  return RunProgram(kTandrix, args, "/", env);
}

// Each line of `stat --json` by its database name; every line must parse.
std::map<std::string, Json> StatJson(const std::string& target, const EnvChanges& env = {}) {
  const RunResult r = Tandrix({"stat", target, "--json"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, Json> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const Json j = Json::parse(line);  // throws (and fails the test) when it does not parse
    out[j.at("database").get<std::string>()] = j;
  }
  return out;
}

const Json& Index(const Json& db, int key) {
  return db.at("indexes").at(static_cast<size_t>(key - 1));
}

// ---- stat's figures -----------------------------------------------------------

// A host filled with 6000 users, 4000 of them then deleted through the
// host database layer in a child process: the records in use and free are
// what the test made, each index's entries what the remaining users key
// (the second-name index only those with one), and the trees' depth, pages
// and free pages (the deletions merged pages onto the free chains) those of
// the structure checker's own walk of the files. File sizes are the files'.
TEST(TandrixStat, FiguresOfAFilledHostWithDeletions) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  constexpr uint32_t kUsers = 6000, kDeleted = 4000;
  constexpr uint64_t kSeed = 7;
  TempDir tmp("tandrix");
  const std::string host = tmp.Prefix() + "host/";
  ASSERT_TRUE(MakeHost(host, {"--level", "GOLD:1:9", "--area", "Files", "--conf", "1::0"}));
  const RunResult fill = RunProgram(BinPath("tools/fillhost"),
                                    {host, "--users", std::to_string(kUsers), "--files", "700",
                                     "--seed", std::to_string(kSeed), "--quiet"},
                                    "/");
  ASSERT_EQ(fill.exitCode, 0) << fill.out << fill.err;

  const ChildResult deleted = testsupport::RunChild([&] {
    hostdb::DatabaseSettings s;
    s.userDbDirectory = s.fileDbDirectory = host;
    s.nodeNumber = 1;
    hostdb::StartDatabases(s);
    hostdb::OpenUserDatabase();
    for (uint32_t i = 0; i < kDeleted; ++i) {
      hostdb::UserRecord r;
      hostdb::SetUserName(r, fill::UserNameOf(kSeed, i));
      if (!hostdb::DeleteUser(r)) _exit(3);
    }
    hostdb::CloseAllDatabases();
    hostdb::StopDatabases();
    _exit(0);
  });
  ASSERT_EQ(deleted.exitCode, 0);
  int32_t secondNames = 0;
  for (uint32_t i = kDeleted; i < kUsers; ++i) secondNames += !fill::SecondNameOf(kSeed, i).empty();

  std::map<std::string, Json> stat = StatJson(host);
  ASSERT_EQ(stat.size(), 4u);  // ALLUSERS, ALLFILES, MSG000, MSG001
  EXPECT_FALSE(stat["MSG000"].at("present").get<bool>());
  EXPECT_FALSE(stat["MSG001"].at("present").get<bool>());
  const Json& users = stat["ALLUSERS"];
  EXPECT_EQ(users.at("records").at("inUse"), kUsers - kDeleted);
  EXPECT_EQ(users.at("records").at("free"), kDeleted);
  EXPECT_EQ(users.at("records").at("highWater"), kUsers);
  EXPECT_EQ(users.at("recordLength"), 870);
  EXPECT_EQ(users.at("files").at("data").at("size"), fs::file_size(host + "ALLUSERS.DAT"));
  EXPECT_EQ(users.at("files").at("index").at("size"), fs::file_size(host + "ALLUSERS.IX"));
  EXPECT_TRUE(users.at("files").at("dia").at("size").is_null());
  EXPECT_EQ(users.at("dia").at("state"), "none");
  EXPECT_EQ(users.at("findings"), 0);
  EXPECT_TRUE(users.at("settled").get<bool>());
  const int32_t expectedEntries[] = {kUsers - kDeleted, kUsers - kDeleted, kUsers - kDeleted,
                                     secondNames};
  const int expectedLength[] = {19, 27, 2, 19};

  const check::Report walk = check::CheckFileSet(host + "ALLUSERS");
  ASSERT_TRUE(walk.ok()) << walk.Summary();
  ASSERT_EQ(walk.indexes.size(), 4u);
  int32_t freePages = 0;
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE("index " + std::to_string(k));
    const Json& i = Index(users, k);
    const check::IndexFigures& w = walk.indexes[static_cast<size_t>(k - 1)];
    EXPECT_EQ(i.at("keyLength"), expectedLength[k - 1]);
    EXPECT_EQ(i.at("entries"), expectedEntries[k - 1]);
    EXPECT_EQ(i.at("depth"), w.depth);
    EXPECT_EQ(i.at("treePages"), w.treePages);
    EXPECT_EQ(i.at("freePages"), w.freePagesFound);
    EXPECT_NEAR(i.at("averageFill").get<double>(),
                static_cast<double>(expectedEntries[k - 1]) / (w.treePages * 62.0), 1e-9);
    freePages += w.freePagesFound;
  }
  EXPECT_GE(Index(users, 1).at("depth").get<int>(), 2);
  EXPECT_GT(freePages, 0);  // the fixture has what it is meant to show
  EXPECT_EQ(stat["ALLFILES"].at("indexes").size(), 6u);
  EXPECT_EQ(Index(stat["ALLFILES"], 1).at("entries"), 700);

  // The same figures as text, for the sysop; and a single set by its name.
  const RunResult text = Tandrix({"stat", host});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("records: 2000 in use, 4000 free"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("MSG001 (conference 1): not made yet"), std::string::npos) << text.out;
  std::map<std::string, Json> one = StatJson(host + "ALLUSERS");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.begin()->second.at("records"), users.at("records"));
  EXPECT_EQ(one.begin()->second.at("indexes"), users.at("indexes"));
}

// ---- The DIA states, and check on them ---------------------------------------

// The user add of the hosts below, as a front end makes it.
faulthost::Invocation AddUser(const std::string& name) {
  return {
      "TANDRIX3",
      {"/A", "%H"},
      {{"TANDRIX3.NAM", name + "\r\n"}, {"TANDRIX3.TXT", JoinCrLf(UserLines(name, "GOLD", ""))}}};
}

// The write at which a crash leaves a journal to roll back: the first write
// to the index file after a journal record went to the DIA file.
long JournalPendingWrite(const RunResult& traced, const std::string& set) {
  bool journaled = false;
  for (const TracedWrite& w : TracedWrites(traced)) {
    if (w.File() == set + ".DIA" && w.offset >= 1 && w.length > 0) journaled = true;
    if (journaled && w.File() == set + ".IX") return w.n;
  }
  return 0;
}

// Each state of a DIA file made the way a host makes it: none (a set filled
// unshared), clean (a journaled set on a single machine), a node-slot area
// (a shared set), a journal awaiting roll-back (an add crashed by the test
// build at a chosen write). stat names the state; check is clean on the
// first three and reports the pending journal (exit 1) unless told to allow
// it.
TEST(TandrixStat, DiaStatesAsTheHostLeavesThem) {
  struct Case {
    const char* name;
    int mode, network;
    bool crash;
    const char* state;
  };
  const Case cases[] = {
      {"clean", 2, 0, false, "clean"},
      {"node-slot area", 0, 2, false, "node-slot area"},
      {"journal", 2, 2, true, "journal awaiting roll-back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faulthost::Host host(c.mode, c.network);
    host.Make();
    if (c.crash) {
      const faulthost::Host::Snapshot before = host.Take();
      const RunResult traced =
          host.Run(AddUser("NEW CALLER"), {{"TANDRIX_FAULT_TRACE", "1"}}, true);
      ASSERT_EQ(traced.exitCode, 0) << traced.err;
      const long n = JournalPendingWrite(traced, "ALLUSERS");
      ASSERT_GT(n, 0) << traced.err;
      host.PutBack(before);
      const RunResult crashed = host.RunArmed(AddUser("NEW CALLER"), "crash:" + std::to_string(n));
      ASSERT_EQ(crashed.exitCode, 137) << crashed.err;
    }
    // The state as the structure checker reads it, independently.
    const check::Report walk = check::CheckFileSet(host.SetBase("ALLUSERS"));
    ASSERT_EQ(walk.dia, c.crash     ? check::DiaState::kJournal
                        : c.network ? check::DiaState::kSlots
                                    : check::DiaState::kClean);
    std::map<std::string, Json> stat = StatJson(host.HostDir());
    EXPECT_EQ(stat["ALLUSERS"].at("dia").at("state"), c.state);
    EXPECT_EQ(stat["ALLUSERS"].at("networkType"), c.network);
    EXPECT_EQ(stat["ALLUSERS"].at("databaseMode"), c.mode);
    const RunResult checked = Tandrix({"check", host.HostDir()});
    EXPECT_EQ(checked.exitCode, c.crash ? 1 : 0) << checked.out << checked.err;
    if (c.crash) {
      EXPECT_NE(checked.out.find("ALLUSERS: DIA file"), std::string::npos) << checked.out;
      EXPECT_NE(checked.out.find("ALLUSERS: damaged: "), std::string::npos) << checked.out;
      EXPECT_NE(checked.out.find("ALLFILES: clean: "), std::string::npos) << checked.out;
    }
  }
  // And a set with no DIA file at all.
  TempDir tmp("tandrix");
  ASSERT_TRUE(MakeHost(tmp.Prefix(), {"--conf", "0::0"}));
  ASSERT_EQ(RunProgram(BinPath("tools/fillhost"), {tmp.Prefix(), "--users", "5", "--quiet"}, "/")
                .exitCode,
            0);
  EXPECT_EQ(StatJson(tmp.Prefix())["ALLUSERS"].at("dia").at("state"), "none");
}

// ---- Who holds the locks --------------------------------------------------------

// A python script holding classic (process-owned) locks on the DIA file, as
// a program that is not ours would: "lock OFFSET LENGTH" pairs from its
// arguments, then "locked", held until its input ends.
ChildProcess ClassicHolder(const std::string& dia, const std::vector<std::string>& ranges) {
  std::vector<std::string> args = {"-c",
                                   "import fcntl, sys\n"
                                   "f = open(sys.argv[1], 'r+b')\n"
                                   "r = sys.argv[2:]\n"
                                   "for i in range(0, len(r), 2):\n"
                                   "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, int(r[i + "
                                   "1]), int(r[i]))\n"
                                   "print('locked', flush=True)\n"
                                   "sys.stdin.read()\n",
                                   dia};
  args.insert(args.end(), ranges.begin(), ranges.end());
  return ChildProcess("python3", args, {.input = true, .watch = Watch::kOut});
}

// True when another program holds a lock over the range (our own lock
// attempt fails; it is released again at once when it succeeds).
bool HeldByOther(const std::string& dia, uint32_t offset, uint32_t length) {
  dos::Handle h = dos::kNoHandle;
  if (dos::OpenFile(dia, dos::Access::kReadWrite, dos::Sharing::kDenyNone, h) != dos::kOk)
    return false;
  const bool held = dos::LockRegion(h, offset, length) == dos::kLockViolation;
  dos::CloseFile(h);
  return held;
}

// A shared host (network 2, four keys: slot size 1, node k's slot at byte
// 3 + k). Node 2's slot is cleared by an export of node 2, then node 1 adds
// a user without a second name, which leaves the data header and indexes
// 1..3 changed in every other slot. Node 2 then holds the engine's read
// lock through a read-only open (which applies the changes without
// clearing its slot), and a python script holds node 7's slot, untouched
// since the area was built (every bit set). stat lists exactly those two
// nodes with those bits, answers at once, and leaves every lock held and
// every file as it was; then, with a writer's gate and slot area held by
// the script instead, it shows the write lock.
TEST(TandrixStat, ShowsTheNodesHoldingLocksWithoutDisturbingThem) {
  TANDRIX_SKIP_ON_WINDOWS("the other lock holder is python3's fcntl lock");
  faulthost::Host host(0, 2);
  host.Make();
  const std::string dia = host.SetBase("ALLUSERS") + ".DIA";
  faulthost::Invocation exportOnNode2{
      "TANDRIX3", {"/1", "%H"}, {{"TANDRIX3.NAM", "MARY JONES\r\n"}}, "2"};
  ASSERT_EQ(host.Run(exportOnNode2).exitCode, 0);
  ASSERT_EQ(host.Run(AddUser("NEW CALLER")).exitCode, 0);

  const std::string base = host.SetBase("ALLUSERS");
  ChildProcess reader(
      [base] {
        isam::SetIsamNode(2);
        isam::StartEngine(2, isam::kMinimalPool);
        isam::SetIsamNode(2);
        isam::IsamFile* f = nullptr;
        isam::OpenIsamFile(f, base, {.readOnly = true, .shared = true});
        if (!isam::Status().ok) _exit(3);
        isam::ReadLockFile(f);
        if (!isam::Status().ok) _exit(4);
        std::printf("locked\n");
        std::fflush(stdout);
        char c;
        while (read(STDIN_FILENO, &c, 1) > 0) {
        }
        isam::UnlockFile(f);  // fails if its lock was taken from it
        if (!isam::Status().ok) _exit(5);
        isam::CloseIsamFile(f);
        _exit(isam::Status().ok ? 0 : 6);
      },
      {.input = true, .watch = Watch::kOut});
  ASSERT_EQ(reader.NextLine(kLineWaitMs), "locked");
  ChildProcess classic = ClassicHolder(dia, {"10", "1"});
  ASSERT_EQ(classic.NextLine(kLineWaitMs), "locked");

  const faulthost::Host::Snapshot before = host.Take();
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, Json> stat = StatJson(host.HostDir());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  const Json& locks = stat["ALLUSERS"].at("locks");
  EXPECT_TRUE(locks.at("queried").get<bool>());
  EXPECT_FALSE(locks.at("writeLock").at("held").get<bool>());
  const Json expectedNodes = Json::parse(R"([
      {"node": 2, "pid": null,
       "pending": {"changed": true, "dataHeader": true, "indexes": [1, 2, 3]}},
      {"node": 7, "pid": )" + std::to_string(classic.Pid()) +
                                         R"(,
       "pending": {"changed": true, "dataHeader": true, "indexes": [1, 2, 3, 4]}}])");
  EXPECT_EQ(locks.at("activeNodes"), expectedNodes) << locks.dump();
  EXPECT_EQ(stat["ALLFILES"].at("locks").at("activeNodes"), Json::array());
  const RunResult text = Tandrix({"stat", host.HostDir()});
  EXPECT_NE(text.out.find("node 2: reading, pending: changed data-header index-1 index-2 index-3"),
            std::string::npos)
      << text.out;

  EXPECT_TRUE(HeldByOther(dia, 3 + 2, 1));
  EXPECT_TRUE(HeldByOther(dia, 3 + 7, 1));
  EXPECT_EQ(host.Take(), before);  // nothing written, not even a slot
  EXPECT_EQ(reader.Join().exitCode, 0);
  EXPECT_EQ(classic.Join().exitCode, 0);

  // A writer: the gate and the whole slot area (nodes 0..250).
  ChildProcess writer = ClassicHolder(dia, {"0", "1", "3", "251"});
  ASSERT_EQ(writer.NextLine(kLineWaitMs), "locked");
  const auto again = std::chrono::steady_clock::now();
  stat = StatJson(host.HostDir());
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(2));
  const Json& held = stat["ALLUSERS"].at("locks");
  EXPECT_EQ(held.at("writeLock"), Json({{"held", true}, {"pid", writer.Pid()}}));
  EXPECT_EQ(held.at("gate"), Json({{"held", true}, {"pid", writer.Pid()}}));
  EXPECT_EQ(held.at("activeNodes"), Json::array());
  EXPECT_TRUE(HeldByOther(dia, 0, 1));
  EXPECT_EQ(writer.Join().exitCode, 0);
}

// ---- check --------------------------------------------------------------------

// A clean host gives exit 0 and a verdict line per database; a damaged
// index page gives exit 1, the finding led by the database's name, and the
// other databases still checked.
TEST(TandrixCheck, ExitCodesAndLinesOnCleanAndDamagedSets) {
  faulthost::Host host(0, 0);
  host.Make();
  const RunResult clean = Tandrix({"check", host.HostDir()});
  EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  for (const char* line :
       {"ALLUSERS: clean: ", "ALLFILES: clean: ", "MSG005: clean: ", "MSG000: not made yet"})
    EXPECT_NE(clean.out.find(line), std::string::npos) << line << "\n" << clean.out;

  // Page 1 of index 1 claims 63 entries, one more than a page holds.
  const check::Report walk = check::CheckFileSet(host.SetBase("ALLUSERS"));
  ASSERT_TRUE(walk.ok());
  const uint8_t count[] = {63, 0};
  ASSERT_TRUE(WriteAt(host.SetBase("ALLUSERS") + ".IX", walk.rowSize, count));
  const RunResult damaged = Tandrix({"check", host.HostDir()});
  EXPECT_EQ(damaged.exitCode, 1) << damaged.out << damaged.err;
  EXPECT_NE(damaged.out.find("ALLUSERS: index 1 page 1"), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.out.find("ALLUSERS: damaged: "), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.out.find("MSG005: clean: "), std::string::npos) << damaged.out;
  // One set alone, by its name.
  EXPECT_EQ(Tandrix({"check", host.SetBase("ALLFILES")}).exitCode, 0);
  EXPECT_EQ(Tandrix({"check", host.SetBase("ALLUSERS")}).exitCode, 1);
  // Redirected, no progress bar reaches standard error.
  EXPECT_EQ(damaged.err, "");
}

// ---- The command line -------------------------------------------------------------

TEST(TandrixCommandLine, UsageHelpVersionAndNotFound) {
  TempDir tmp("tandrix");
  ASSERT_TRUE(MakeHost(tmp.Prefix(), {}));
  const std::string host = tmp.Prefix();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* out;  // in standard output (nullptr: it stays empty)
    const char* err;  // in standard error (nullptr: it stays empty)
  };
  const Case cases[] = {
      {{}, 2, nullptr, "A subcommand is required"},
      {{"frobnicate"}, 2, nullptr, "tandrix: "},
      {{"stat"}, 2, nullptr, "HOST|SET is required"},
      {{"stat", host, "--bogus"}, 2, nullptr, "--bogus"},
      {{"stat", host, "--node", "251"}, 2, nullptr, "--node"},
      {{"stat", host, "--network", "2"}, 2, nullptr, "--network and --mode are for a single SET"},
      {{"check", host, "--json"}, 2, nullptr, "--json"},
      {{"stat", host, "extra"}, 2, nullptr, "extra"},
      {{"--help"}, 0, "stat", nullptr},
      {{"stat", "--help"}, 0, "--json", nullptr},
      {{"check", "--help"}, 0, "--allow-journal", nullptr},
      {{"--version"}, 0, "tandrix ", nullptr},
      {{"stat", tmp.Prefix() + "nothing/"}, 1, nullptr, "MAKEWILD.DAT"},
      {{"check", tmp.Prefix() + "NOSUCHSET"}, 1, nullptr, "NOSUCHSET"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const RunResult r = Tandrix(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.out) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_EQ(r.err.rfind("tandrix: ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

// Standard output on a full disk (/dev/full): whatever the command, the
// output cut short is a failure (99, said on standard error), never the
// command's own 0 or 1, so a script never takes a dump or a listing that
// did not reach its file for a whole one.
TEST(TandrixCommandLine, OutputThatCannotBeWrittenIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  faulthost::Host host(0, 2);
  host.Make();
  const std::string h = host.HostDir();
  const std::vector<std::vector<std::string>> cases = {
      {"dump", h},
      {"dump", h, "--snapshot"},
      {"users", "list", h, "--json"},
      {"users", "get", h, "JOHN SMITH", "--csv"},
      {"messages", "list", h, std::to_string(faulthost::kConference)},
      {"stat", h, "--json"},
      {"check", h},
  };
  for (const auto& args : cases) {
    std::string command = "'" + kTandrix + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    SCOPED_TRACE(command);
    ASSERT_EQ(Tandrix(args).exitCode, 0);  // whole when it can be written
    int code = -1;
    const std::string err = CommandOutput(command + " 2>&1 >/dev/full", &code);
    EXPECT_EQ(code, 99) << err;
    EXPECT_NE(err.find("tandrix: "), std::string::npos) << err;
    EXPECT_NE(err.find("standard output cannot be written"), std::string::npos) << err;
  }
}

// The test build's counts at the end of a run (TANDRIX_FAULT_COUNT, a
// handler added to the exit chain before main): tandrix ends by returning
// from main, and the chain still runs whole at exit (it crashed there when
// the chain went with the other statics first).
TEST(TandrixCommandLine, TestBuildCountsAtTheEndOfARun) {
  faulthost::Host host(0, 0);
  host.Make();
  const RunResult r = RunProgram(BinPath("tools/tandrix_seam"), {"stat", host.HostDir()}, "/",
                                 {{"TANDRIX_FAULT_COUNT", "1"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.rfind("TANDRIX_FAULT_COUNT read="), 0u) << r.err;
  EXPECT_NE(r.err.find(" write=0 "), std::string::npos) << r.err;  // stat writes nothing
}

// The host directory as the utilities take it: a DOS path on a drive of
// DOS_DRIVE_x, in another case, with or without its separator; the node
// from WCNODEID, --node over it.
TEST(TandrixCommandLine, HostAsTheUtilitiesFindIt) {
  TANDRIX_SKIP_ON_WINDOWS("drive letters are Windows' own; the drive table is the POSIX side's");
  TempDir tmp("tandrix");
  ASSERT_TRUE(MakeHost(tmp.Prefix() + "bbs", {"--network", "2", "--default-node", "4"}));
  const EnvChanges drive = {{"DOS_DRIVE_C", tmp.Path()}, {"WCNODEID", std::nullopt}};
  struct Case {
    std::string target;
    EnvChanges env;
    std::vector<std::string> extra;
    int node;
  };
  const Case cases[] = {
      {"C:\\BBS\\", drive, {}, 4},
      {"c:\\bbs", drive, {}, 4},
      {tmp.Prefix() + "bbs", {{"WCNODEID", "9"}}, {}, 9},
      {tmp.Prefix() + "bbs/", {{"WCNODEID", "9"}}, {"--node", "12"}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> args = {"stat", c.target, "--json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = Tandrix(args, c.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json first = Json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(first.at("database"), "ALLUSERS");
    EXPECT_EQ(first.at("networkType"), 2);
    EXPECT_EQ(first.at("node"), c.node);
  }
}

// The command-line and JSON libraries are tandrix's alone: the three
// utilities do not grow by them (their symbols are in tandrix, and in none
// of the utilities).
TEST(TandrixCommandLine, UtilitiesDoNotLinkItsLibraries) {
  TANDRIX_SKIP_ON_WINDOWS("it runs a POSIX shell command");
  auto symbols = [](const std::string& binary) {
    return CommandOutput("nm -C '" + binary + "' 2>/dev/null | grep -cE 'nlohmann|CLI::' || true");
  };
  EXPECT_NE(symbols(kTandrix), "0\n");
  for (const char* name : {"TANDRIX1", "TANDRIX2", "TANDRIX3"})
    EXPECT_EQ(symbols(BinPath(std::string("programs/") + name)), "0\n") << name;
}

// ---- Output and progress, in-process -------------------------------------------------

TEST(TandrixOutput, JsonLinesCsvAndTable) {
  const std::vector<tandrix::Row> rows = {
      {{"ref", int64_t{1}}, {"name", tandrix::TextValue("JOHN SMITH")}, {"sysop", true}},
      {{"ref", int64_t{22}},
       {"name", tandrix::TextValue("Fran\x87ois, \"the\" 2nd")},
       {"sysop", false}},
  };
  auto written = [&](tandrix::Format format) {
    std::ostringstream out;
    tandrix::RecordWriter writer(out, format);
    for (const tandrix::Row& r : rows) writer.Write(r);
    writer.Finish();
    return out.str();
  };
  const std::string json = written(tandrix::Format::kJson);
  std::istringstream lines(json);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(Json::parse(line), Json::parse(R"({"ref":1,"name":"JOHN SMITH","sysop":true})"));
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(Json::parse(line).at("name"), "Fran\xC3\xA7ois, \"the\" 2nd");  // CP437 0x87: c cedilla
  EXPECT_FALSE(std::getline(lines, line));

  EXPECT_EQ(written(tandrix::Format::kCsv),
            "ref,name,sysop\r\n"
            "1,JOHN SMITH,true\r\n"
            "22,\"Fran\xC3\xA7ois, \"\"the\"\" 2nd\",false\r\n");
  EXPECT_EQ(written(tandrix::Format::kTable),
            "ref  name                 sysop\n"
            "  1  JOHN SMITH           true\n"
            " 22  Fran\xC3\xA7ois, \"the\" 2nd  false\n");
}

TEST(TandrixOutput, ProgressBarOnlyWhereEnabledWithCountsAndRate) {
  uint32_t now = 1000;
  std::ostringstream shown, hidden;
  {
    tandrix::Progress bar(shown, "check", 4, "databases", true, [&] { return now; });
    tandrix::Progress off(hidden, "check", 4, "databases", false, [&] { return now; });
    bar.Advance();  // within the quiet time: nothing yet
    off.Advance();
    EXPECT_EQ(shown.str(), "");
    now += 1000;
    bar.Advance();
    off.Advance();
  }
  EXPECT_EQ(hidden.str(), "");
  EXPECT_NE(shown.str().find("check [============>           ] 2/4 databases  2.0/s"),
            std::string::npos)
      << shown.str();
  EXPECT_EQ(shown.str().substr(shown.str().size() - 4), "\r\x1b[K");  // cleared at the end
}

}  // namespace
