// Tests of `tandrix rebuild` on hosts filled by fillhost (users, file entries
// with chains of further data, a message base), judged by the structure
// checker reading the files itself: the set is clean afterwards and its
// indexes hold exactly the (key, RecRef) pairs of the walk before the
// damage. Damaged records, utilities writing on other nodes meanwhile, and a
// rebuild that ends at a chosen write of the index file are tried too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostdb/database.h"
#include "hostdb/users.h"
#include "isam/isam.h"
#include "tests/programs/run_program.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"
#include "tools/check/record_keys.h"

namespace {

namespace fs = std::filesystem;
using namespace programtest;

const char* const kSets[] = {"ALLUSERS", "ALLFILES", "MSG001"};

RunResult Tandrix(const std::vector<std::string>& args, const EnvChanges& env = {},
                  bool seam = false) {
  return RunProgram(BinPath(seam ? "tools/tandrix_seam" : "tools/tandrix"), args, "/", env);
}

// The host files of a test host in `network` and `mode` (makehost leaves the
// databases in the directory alone).
void MakeHostFiles(const std::string& host, int network, int mode) {
  ASSERT_TRUE(MakeHost(host, {"--network", std::to_string(network), "--mode", std::to_string(mode),
                              "--slots", "8", "--level", "GOLD:1:9", "--area", "Files", "--conf",
                              "1::0", "--node", "2:GOLD:NODE TWO", "--node", "3:GOLD:NODE THREE"}));
}

// Filled once for the whole suite: 2500 users, 300 file entries, 200
// messages; each test copies it.
const std::string& Template() {
  static TempDir dir("rebuild");
  static const std::string host = [] {
    const std::string h = dir.Prefix() + "host/";
    MakeHostFiles(h, 0, 0);
    const RunResult fill = RunProgram(BinPath("tools/fillhost"),
                                      {h, "--users", "2500", "--files", "300", "--messages", "200",
                                       "--conference", "1", "--seed", "5", "--quiet"},
                                      "/");
    EXPECT_EQ(fill.exitCode, 0) << fill.out << fill.err;
    return h;
  }();
  return host;
}

std::string CopyHost(const TempDir& tmp, int network, int mode) {
  const std::string host = tmp.Prefix() + "host/";
  // Without the trailing '/': MinGW's copy finds no directory of that name.
  fs::copy(fs::path(Template()).parent_path(), fs::path(host).parent_path(),
           fs::copy_options::recursive);
  MakeHostFiles(host, network, mode);
  return host;
}

check::Report Check(const std::string& base) {
  check::Options o;
  o.collectKeys = true;
  return check::CheckFileSet(base, o);
}

std::map<std::string, std::vector<check::IndexKeys>> KeysOf(const std::string& host) {
  std::map<std::string, std::vector<check::IndexKeys>> keys;
  for (const char* set : kSets) {
    const check::Report r = Check(host + set);
    EXPECT_TRUE(r.ok()) << set << ": " << check::ReportLines(r).back();
    keys[set] = r.keys;
  }
  return keys;
}

// The backups rebuild left beside the index file of `set`.
std::vector<std::string> Backups(const std::string& host, const std::string& set) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(host)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(set + ".IX.bak-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// ---- Damaged index files ---------------------------------------------------------

enum class Damage { kDeleted, kEmpty, kZeroed, kCutAtPage, kCutMidPage, kRandom };

struct DamageCase {
  const char* name;
  Damage damage;
  int network;
  int mode;
};

// Damages the index file `path` as the case says; its row size is `row`.
void DamageIndex(const std::string& path, Damage damage, uint64_t row) {
  const uint64_t size = fs::file_size(path);
  std::string bytes = ReadText(path);
  switch (damage) {
    case Damage::kDeleted:
      fs::remove(path);
      return;
    case Damage::kEmpty:
      bytes.clear();
      break;
    case Damage::kZeroed:
      bytes.assign(size, '\0');
      break;
    case Damage::kCutAtPage:
      bytes.resize(std::min<uint64_t>(size, 2 * row));
      break;
    case Damage::kCutMidPage:
      bytes.resize(std::min<uint64_t>(size, 2 * row + row / 2 + 7));
      break;
    case Damage::kRandom: {
      std::mt19937 random(static_cast<uint32_t>(size));
      for (char& c : bytes) c = static_cast<char>(random());
      break;
    }
  }
  WriteText(path, bytes);
}

class RebuildDamage : public testing::TestWithParam<DamageCase> {};

// Every index file of the host damaged at once: one rebuild of the host
// makes each set clean with exactly its keys of before, and keeps each old
// index file, byte for byte, as its backup.
TEST_P(RebuildDamage, GivesTheOriginalKeys) {
  const DamageCase& c = GetParam();
  TempDir tmp("rebuild");
  const std::string host = CopyHost(tmp, c.network, c.mode);
  const auto before = KeysOf(host);
  std::map<std::string, std::string> damaged;
  for (const char* set : kSets) {
    const std::string ix = host + set + ".IX";
    DamageIndex(ix, c.damage, static_cast<uint64_t>(Check(host + set).rowSize));
    if (fs::exists(ix)) damaged[set] = ReadText(ix);
  }

  const RunResult r = Tandrix({"rebuild", host});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* set : kSets) {
    SCOPED_TRACE(set);
    const check::Report after = Check(host + set);
    EXPECT_TRUE(after.ok()) << check::ReportLines(after).front();
    EXPECT_TRUE(after.contentChecked) << after.contentSkipped;
    EXPECT_EQ(after.keys, before.at(set));
    const std::vector<std::string> backups = Backups(host, set);
    if (damaged.count(set)) {
      ASSERT_EQ(backups.size(), 1u);
      EXPECT_EQ(ReadText(backups[0]), damaged.at(set));
    } else {
      EXPECT_TRUE(backups.empty());
    }
  }

  // A second rebuild keeps the first backup and adds its own beside it
  // (within the same second too).
  const RunResult again = Tandrix({"rebuild", host});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  const std::vector<std::string> backups = Backups(host, "ALLUSERS");
  EXPECT_EQ(backups.size(), damaged.count("ALLUSERS") ? 2u : 1u);
  if (damaged.count("ALLUSERS")) {
    EXPECT_EQ(
        std::count_if(backups.begin(), backups.end(),
                      [&](const std::string& b) { return ReadText(b) == damaged.at("ALLUSERS"); }),
        1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildDamage,
    testing::Values(DamageCase{"Deleted", Damage::kDeleted, 0, 0},
                    DamageCase{"Empty", Damage::kEmpty, 0, 0},
                    DamageCase{"Zeroed", Damage::kZeroed, 0, 0},
                    DamageCase{"CutAtPage", Damage::kCutAtPage, 0, 0},
                    DamageCase{"CutMidPage", Damage::kCutMidPage, 0, 0},
                    DamageCase{"Random", Damage::kRandom, 0, 0},
                    DamageCase{"CutMidPageJournaled", Damage::kCutMidPage, 0, 2},
                    DamageCase{"DeletedShared", Damage::kDeleted, 2, 2},
                    DamageCase{"ZeroedShared", Damage::kZeroed, 2, 2},
                    DamageCase{"CutAtPageShared", Damage::kCutAtPage, 2, 2},
                    DamageCase{"CutMidPageShared", Damage::kCutMidPage, 2, 2},
                    DamageCase{"RandomShared", Damage::kRandom, 2, 0}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// ---- Records that cannot be keyed ------------------------------------------------

int32_t U32At(const std::string& bytes, size_t at) {
  return static_cast<int32_t>(static_cast<uint8_t>(bytes[at]) |
                              static_cast<uint8_t>(bytes[at + 1]) << 8 |
                              static_cast<uint8_t>(bytes[at + 2]) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24);
}

// The keys of `keys` without the entries of record `ref`.
std::vector<check::IndexKeys> Without(std::vector<check::IndexKeys> keys, int32_t ref) {
  for (check::IndexKeys& index : keys)
    index.erase(std::remove_if(index.begin(), index.end(),
                               [&](const auto& entry) { return entry.second == ref; }),
                index.end());
  return keys;
}

// A user whose name's length byte is beyond its field, and a file entry whose
// first block gives a piece longer than a block: each is reported on a line
// of its own and left out of every index. A user whose name another user
// with a lower number has already is reported and left out of the name
// indexes only. Every other record keeps its keys, and the data files stay
// as they were, byte for byte.
TEST(RebuildRecords, DamagedRecordsAreReportedAndKept) {
  TempDir tmp("rebuild");
  const std::string host = CopyHost(tmp, 2, 2);
  const auto before = KeysOf(host);
  const std::string users = host + "ALLUSERS.DAT";
  const std::string files = host + "ALLFILES.DAT";
  constexpr int32_t kUser = 7;
  const int32_t userLength = U32At(ReadText(users), 12);
  // User 9 takes user 8's name and level: its name keys (1 and 2) are
  // user 8's, its date and second name keys its own.
  constexpr int32_t kTwin = 9;
  {
    const std::string u = ReadText(users);
    const size_t from = static_cast<size_t>(kTwin - 1) * userLength;
    const std::string name = u.substr(from + 4, 26), level = u.substr(from + 124, 11);
    const size_t to = static_cast<size_t>(kTwin) * userLength;
    ASSERT_TRUE(
        WriteAt(users, to + 4, std::span(reinterpret_cast<const uint8_t*>(name.data()), 26)));
    ASSERT_TRUE(
        WriteAt(users, to + 124, std::span(reinterpret_cast<const uint8_t*>(level.data()), 11)));
  }
  const uint8_t longName[] = {200};
  ASSERT_TRUE(WriteAt(users, static_cast<uint64_t>(kUser) * userLength + 4, longName));
  // A file entry with further data: its first block links to a continuation.
  const std::string fileBytes = ReadText(files);
  constexpr int32_t kR = 297;
  int32_t entry = 0;
  for (const auto& [key, ref] : before.at("ALLFILES")[0])
    if (U32At(fileBytes, static_cast<size_t>(ref) * kR + kR - 4) != 0) entry = ref;
  ASSERT_NE(entry, 0);
  const uint8_t longPiece[] = {0xFF, 0xFF};
  ASSERT_TRUE(WriteAt(files, static_cast<uint64_t>(entry) * kR + kR - 6, longPiece));
  const std::string usersBefore = ReadText(users), filesBefore = ReadText(files);

  const RunResult r = Tandrix({"rebuild", host});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("ALLUSERS: record 7: UserName has length 200 in a field of 25; not keyed"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ALLFILES: record " + std::to_string(entry) + ": its chain does not read"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadText(users), usersBefore);
  EXPECT_EQ(ReadText(files), filesBefore);
  for (int key : {1, 2}) {
    EXPECT_NE(r.out.find("ALLUSERS: record 9: its key " + std::to_string(key) +
                         " is record 8's too; left out of index " + std::to_string(key)),
              std::string::npos)
        << r.out;
  }
  std::vector<check::IndexKeys> userKeys = Without(before.at("ALLUSERS"), kUser);
  const std::vector<check::IndexKeys> withoutTwin = Without(userKeys, kTwin);
  userKeys[0] = withoutTwin[0];
  userKeys[1] = withoutTwin[1];
  EXPECT_EQ(Check(host + "ALLUSERS").keys, userKeys);
  EXPECT_EQ(Check(host + "ALLFILES").keys, Without(before.at("ALLFILES"), entry));
  EXPECT_EQ(Check(host + "MSG001").keys, before.at("MSG001"));
}

// A read that fails (the test build's seam: DOS error 30, read fault, at
// the nth read of the run, for every n up to the rewrite) says nothing of
// the records: a rebuild that ends with 0 or 1 has left no record out, and
// its indexes hold every key of the walk before; one that cannot read ends
// with another code (a rewrite it had begun left marked, and redone by the
// next run).
TEST(RebuildRecords, ReadFaultsNeverLeaveRecordsOut) {
  TempDir tmp("rebuild");
  const std::string host = tmp.Prefix() + "host/";
  MakeHostFiles(host, 0, 0);
  const RunResult fill = RunProgram(
      BinPath("tools/fillhost"),
      {host, "--users", "40", "--files", "12", "--messages", "0", "--seed", "3", "--quiet"}, "/");
  ASSERT_EQ(fill.exitCode, 0) << fill.out << fill.err;
  for (const char* set : {"ALLUSERS", "ALLFILES"}) {
    const std::string base = host + set;
    const check::Report before = Check(base);
    ASSERT_TRUE(before.ok());
    bool rewritten = false;
    for (int n = 1; n <= 400 && !rewritten; ++n) {
      SCOPED_TRACE(std::string(set) + " read " + std::to_string(n));
      const RunResult r = Tandrix({"rebuild", base},
                                  {{"TANDRIX_FAULT", "read:" + std::to_string(n) + ":30"}}, true);
      for (const std::string& backup : Backups(host, set)) fs::remove(backup);
      rewritten = r.out.find(std::string(set) + ": rebuilt ") != std::string::npos;
      if (r.exitCode == 0 || r.exitCode == 1) {
        EXPECT_EQ(r.out.find("not keyed"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("beyond the end"), std::string::npos) << r.out;
        if (rewritten) {
          EXPECT_NE(r.out.find(" entries; 0 left out"), std::string::npos) << r.out;
        }
        EXPECT_TRUE(Check(base).keys == before.keys) << r.out << r.err;
      }
    }
    EXPECT_TRUE(rewritten);
    const RunResult clean = Tandrix({"rebuild", base});
    EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  }
}

// ---- Beside the utilities ----------------------------------------------------------

// Users added through the user utility on nodes 2 and 3, one run after
// another, while the host's indexes are rebuilt again and again on node 1:
// the utilities meet the rebuild's write lock as any writer's, retry and
// succeed; every user they report added is in the indexes afterwards, and
// the set is clean.
TEST(RebuildBesideUtilities, LosesNoChangeOfOtherNodes) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  TempDir tmp("rebuild");
  const std::string host = CopyHost(tmp, 2, 2);
  std::atomic<bool> stop{false};
  struct Writer {
    std::string node;
    std::vector<std::string> added;
    std::vector<std::string> failed;
  };
  std::vector<Writer> writers = {{"2", {}, {}}, {"3", {}, {}}};
  std::vector<std::thread> threads;
  for (Writer& w : writers) {
    threads.emplace_back([&, &w = w] {
      const std::string front = tmp.Prefix() + "front" + w.node;
      fs::create_directories(front);
      for (int i = 0; !stop || i < 3; ++i) {
        // At most 25 characters (the user name field) for any count of runs.
        const std::string name = "NODE " + w.node + " ADDED " + std::to_string(i);
        WriteText(front + "/TANDRIX3.NAM", name + "\r\n");
        WriteText(front + "/TANDRIX3.TXT", JoinCrLf(UserLines(name, "GOLD", "")));
        const RunResult r =
            RunProgram(BinPath("programs/TANDRIX3"), {"/A", host}, front, {{"WCNODEID", w.node}});
        (r.exitCode == 0 ? w.added : w.failed)
            .push_back(name + ": exit " + std::to_string(r.exitCode) + " " + ConsoleText(r));
      }
    });
  }
  int rebuilds = 0;
  for (; rebuilds < 6; ++rebuilds) {
    const RunResult r = Tandrix({"rebuild", host}, {{"WCNODEID", "1"}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  stop = true;
  for (std::thread& t : threads) t.join();

  const check::Report users = Check(host + "ALLUSERS");
  EXPECT_TRUE(users.ok()) << check::ReportLines(users).front();
  size_t added = 0;
  for (const Writer& w : writers) {
    EXPECT_TRUE(w.failed.empty()) << w.failed.front();
    for (const std::string& line : w.added) {
      const std::string name = line.substr(0, line.find(':'));
      const check::KeyBytes key = check::PackName(check::NameKeyOrder(name), 19);
      EXPECT_TRUE(std::any_of(users.keys[0].begin(), users.keys[0].end(), [&](const auto& e) {
        return e.first == key;
      })) << name;
    }
    added += w.added.size();
  }
  EXPECT_GE(added, 6u);
  EXPECT_EQ(users.keys[0].size(), 2500 + added);
}

// Starts the databases of `host` (network type 2, mode 2) as node 4 in a
// child process and opens the user database.
void OpenUsersAsNode4(const std::string& host) {
  hostdb::DatabaseSettings s;
  s.userDbDirectory = s.fileDbDirectory = host;
  s.networkType = 2;
  s.databaseMode = 2;
  s.conferenceSlots = 8;
  s.nodeNumber = 4;
  hostdb::StartDatabases(s);
  hostdb::OpenUserDatabase();
}

// A writer on node 4 holds the write lock as the rebuild starts, so the
// rebuild opens the set and waits; the writer then adds a user and lets go.
// The rebuild, locking after that, keys the new user and leaves the data
// file's header as the writer left it (regression: the header read at the
// open was written back at the end, so the new record's number was handed
// out again and the next add overwrote it).
TEST(RebuildBesideUtilities, WriterBeforeTheLockKeepsItsRecord) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  TempDir tmp("rebuild");
  const std::string host = CopyHost(tmp, 2, 2);
  const std::string go = tmp.Prefix() + "go";
  testsupport::StartOptions watchOut;
  watchOut.watch = Watch::kOut;
  ChildProcess writer(
      [&] {
        OpenUsersAsNode4(host);
        hostdb::LockDatabase(hostdb::DbKind::kUsers);
        std::printf("holding\n");
        std::fflush(stdout);
        while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        hostdb::UserRecord r;
        hostdb::SetUserName(r, "HELD WRITER");
        hostdb::SetSecurityLevel(r, "GOLD");
        const bool added = hostdb::AddUser(r);
        hostdb::UnlockDatabase(hostdb::DbKind::kUsers);
        hostdb::CloseAllDatabases();
        _exit(added ? 0 : 3);
      },
      watchOut);
  ASSERT_TRUE(writer.Shows("holding", 10000));
  testsupport::StartOptions watchErr;
  watchErr.watch = Watch::kErr;
  watchErr.quiet = true;
  ChildProcess rebuild(
      BinPath("tools/tandrix"),
      {"rebuild", host + "ALLUSERS", "--network", "2", "--mode", "2", "--node", "1"}, watchErr);
  ASSERT_TRUE(rebuild.Shows("waiting for the write lock", 10000)) << rebuild.Shown();
  WriteText(go, "");
  EXPECT_EQ(writer.Join().exitCode, 0);
  const ChildResult done = rebuild.Join();
  EXPECT_EQ(done.exitCode, 0) << rebuild.Shown();

  WriteText(tmp.Prefix() + "TANDRIX3.NAM", "NEXT USER\r\n");
  WriteText(tmp.Prefix() + "TANDRIX3.TXT", JoinCrLf(UserLines("NEXT USER", "GOLD", "")));
  const RunResult added =
      RunProgram(BinPath("programs/TANDRIX3"), {"/A", host}, tmp.Path(), {{"WCNODEID", "2"}});
  EXPECT_EQ(added.exitCode, 0) << ConsoleText(added);
  const check::Report users = Check(host + "ALLUSERS");
  EXPECT_TRUE(users.ok()) << check::ReportLines(users).front();
  EXPECT_EQ(users.dataHighWater, 2502);
  for (const char* name : {"HELD WRITER", "NEXT USER"}) {
    const check::KeyBytes key = check::PackName(check::NameKeyOrder(name), 19);
    EXPECT_TRUE(std::any_of(users.keys[0].begin(), users.keys[0].end(), [&](const auto& e) {
      return e.first == key;
    })) << name;
  }
}

// ---- Ended in the middle -----------------------------------------------------------

// The rebuild's test build ends at a write half-way through the rewrite of
// the index file (the seam's crash). The backup is whole; the set is marked:
// the checker finds the update flag, a new open is refused, and a node that
// had the set open before cannot take a lock on it (it finds no node-slot
// area and a journal it cannot replay), so nobody uses the half-written
// indexes. The next rebuild sees the mark, starts over and gives the
// original keys; the first backup stays beside its own.
TEST(RebuildCrash, HalfWayLeavesTheSetMarked) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  const std::vector<std::string> args = {"rebuild", "",  "--network", "2",
                                         "--mode",  "2", "--node",    "1"};
  auto run = [&](const std::string& host, const EnvChanges& env, bool seam) {
    std::vector<std::string> a = args;
    a[1] = host + "ALLUSERS";
    return Tandrix(a, env, seam);
  };
  // Where to crash: the middle write of the index file after the mark.
  TempDir traced("rebuild");
  const std::string tracedHost = CopyHost(traced, 2, 2);
  const RunResult trace = run(tracedHost, {{"TANDRIX_FAULT_TRACE", "1"}}, true);
  ASSERT_EQ(trace.exitCode, 0) << trace.out << trace.err;
  std::vector<long> rewrites;
  bool marked = false;
  for (const TracedWrite& w : TracedWrites(trace)) {
    if (w.File() == "ALLUSERS.DIA" && w.offset == 1 && w.length == 2) marked = true;
    if (marked && w.File() == "ALLUSERS.IX" && w.length > 0) rewrites.push_back(w.n);
  }
  ASSERT_GT(rewrites.size(), 10u);

  TempDir tmp("rebuild");
  const std::string host = CopyHost(tmp, 2, 2);
  const auto before = KeysOf(host);
  const std::string original = ReadText(host + "ALLUSERS.IX");
  const std::string go = tmp.Prefix() + "go";
  testsupport::StartOptions watchOut;
  watchOut.watch = Watch::kOut;
  ChildProcess node(
      [&] {
        isam::SetIsamNode(4);
        isam::StartEngine(2, isam::kMinimalPool);
        isam::SetIsamNode(4);
        isam::IsamFile* f = nullptr;
        isam::OpenOptions o;
        o.shared = o.journaled = true;
        isam::OpenIsamFile(f, host + "ALLUSERS", o);
        std::printf("open %d\n", isam::Status().code);
        std::fflush(stdout);
        while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        isam::ReadLockFile(f);
        std::printf("lock %d\n", isam::Status().code);
        std::fflush(stdout);
        _exit(0);
      },
      watchOut);
  ASSERT_TRUE(node.Shows("open 0", 10000)) << node.Shown();

  const RunResult crashed = run(
      host, {{"TANDRIX_FAULT", "crash:" + std::to_string(rewrites[rewrites.size() / 2])}}, true);
  EXPECT_EQ(crashed.exitCode, 137) << crashed.out << crashed.err;
  const std::vector<std::string> first = Backups(host, "ALLUSERS");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(ReadText(first[0]), original);
  const check::Report marks = Check(host + "ALLUSERS");
  EXPECT_FALSE(marks.ok());
  EXPECT_EQ(marks.updateFlag, 1);
  WriteText(go, "");
  EXPECT_TRUE(node.Shows("lock ", 10000)) << node.Shown();
  EXPECT_EQ(node.Join().out, "open 0\nlock 10180\n");
  WriteText(tmp.Prefix() + "TANDRIX3.NAM", "ANOTHER USER\r\n");
  WriteText(tmp.Prefix() + "TANDRIX3.TXT", JoinCrLf(UserLines("ANOTHER USER", "GOLD", "")));
  const std::string data = ReadText(host + "ALLUSERS.DAT");
  const RunResult refused = RunProgram(BinPath("programs/TANDRIX3_seam"), {"/A", host}, tmp.Path(),
                                       {{"WCNODEID", "2"}, {"TANDRIX_FAULT_NOPAUSE", "1"}});
  EXPECT_NE(refused.exitCode, 0) << ConsoleText(refused);
  EXPECT_NE(ConsoleText(refused).find("Unable to open user database"), std::string::npos)
      << ConsoleText(refused);
  EXPECT_EQ(ReadText(host + "ALLUSERS.DAT"), data);

  const RunResult again = run(host, {}, false);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("an earlier rebuild did not finish"), std::string::npos) << again.out;
  EXPECT_EQ(Check(host + "ALLUSERS").keys, before.at("ALLUSERS"));
  const std::vector<std::string> both = Backups(host, "ALLUSERS");
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(ReadText(first[0]), original);
}

// A user add of the user utility ended half-way (its test build's crash at
// the first index write after its journal went out) leaves a journal in the
// DIA file: the rebuild rolls it back first, so the set is the one before
// that add, with its keys.
TEST(RebuildCrash, PendingJournalIsRolledBackFirst) {
  auto add = [](const std::string& host, const std::string& front, const EnvChanges& env) {
    fs::create_directories(front);
    WriteText(front + "/TANDRIX3.NAM", "HALF ADDED\r\n");
    WriteText(front + "/TANDRIX3.TXT", JoinCrLf(UserLines("HALF ADDED", "GOLD", "")));
    EnvChanges e = env;
    e["WCNODEID"] = "2";
    return RunProgram(BinPath("programs/TANDRIX3_seam"), {"/A", host}, front, e);
  };
  TempDir traced("rebuild");
  const RunResult trace =
      add(CopyHost(traced, 2, 2), traced.Prefix() + "front", {{"TANDRIX_FAULT_TRACE", "1"}});
  ASSERT_EQ(trace.exitCode, 0) << ConsoleText(trace);
  long crashAt = 0;
  bool journaled = false;
  for (const TracedWrite& w : TracedWrites(trace)) {
    if (w.File() == "ALLUSERS.DIA" && w.offset >= 1 && w.length > 0) journaled = true;
    if (journaled && w.File() == "ALLUSERS.IX" && crashAt == 0) crashAt = w.n;
  }
  ASSERT_NE(crashAt, 0);

  TempDir tmp("rebuild");
  const std::string host = CopyHost(tmp, 2, 2);
  const check::Report before = Check(host + "ALLUSERS");
  const RunResult crashed =
      add(host, tmp.Prefix() + "front", {{"TANDRIX_FAULT", "crash:" + std::to_string(crashAt)}});
  EXPECT_EQ(crashed.exitCode, 137) << ConsoleText(crashed);
  EXPECT_EQ(Check(host + "ALLUSERS").dia, check::DiaState::kJournal);

  const RunResult r = Tandrix({"rebuild", host + "ALLUSERS", "--network", "2", "--mode", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const check::Report after = Check(host + "ALLUSERS");
  EXPECT_TRUE(after.ok()) << check::ReportLines(after).front();
  EXPECT_EQ(after.dia, check::DiaState::kSlots);
  EXPECT_EQ(after.dataHighWater, before.dataHighWater);
  EXPECT_EQ(after.keys, before.keys);
}

// A node has the set open from before the rebuild and adds a user after it:
// the rebuilt trees take fewer rows than the old ones, but the node knows
// the old rows and writes its new page into one of them without growing the
// file (regression: the index file was cut to the new rows, and the page
// went past its end, a partial row that the next reader could not read).
TEST(RebuildBesideUtilities, NodeOpenAcrossTheRebuildFindsItsRows) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  TempDir tmp("rebuild");
  const std::string host = CopyHost(tmp, 2, 2);
  const std::string go = tmp.Prefix() + "go";
  testsupport::StartOptions watchOut;
  watchOut.watch = Watch::kOut;
  ChildProcess node(
      [&] {
        OpenUsersAsNode4(host);
        std::printf("open\n");
        std::fflush(stdout);
        while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bool added = true;
        for (int i = 0; i < 40; ++i) {
          hostdb::UserRecord r;
          hostdb::SetUserName(r, "AFTER THE REBUILD " + std::to_string(i));
          hostdb::SetSecurityLevel(r, "GOLD");
          added = hostdb::AddUser(r) && added;
        }
        hostdb::CloseAllDatabases();
        _exit(added ? 0 : 3);
      },
      watchOut);
  ASSERT_TRUE(node.Shows("open", 10000));
  const uint64_t rowsBefore = fs::file_size(host + "ALLUSERS.IX");
  const RunResult r = Tandrix({"rebuild", host + "ALLUSERS", "--network", "2", "--mode", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(fs::file_size(host + "ALLUSERS.IX"), rowsBefore);
  WriteText(go, "");
  EXPECT_EQ(node.Join().exitCode, 0);
  const check::Report users = Check(host + "ALLUSERS");
  EXPECT_TRUE(users.ok()) << check::ReportLines(users).front();
  EXPECT_EQ(users.keys[0].size(), 2540u);
}

}  // namespace
