// The programs waiting out other programs' locks, for real. A python3 script
// (lock_holder.py) holds ALLUSERS' write lock, the DIA gate byte and the
// whole node-slot area, with classic fcntl locks as a program that is not
// ours would: TANDRIX3 retries, showing "Lock retry #n" at row 1, column 65
// of a real terminal (tmux), and goes on once the lock is free; a lock held
// longer than the retries last ends the run on the error screen with exit
// code 99 and the database untouched. Then many programs on distinct nodes
// change one shared host at once; afterwards the databases are read without
// the engine (the structure checker, keys rebuilt from the stored records)
// and must hold exactly what the runs left.
//
// SlowLockRetry.* waits out all 50 retries (about 45 s) and carries the ctest
// label "slow".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "run_program.h"
#include "tests/hostdb/file_db_util.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"

namespace {

using namespace programtest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSlots = 16;
constexpr uint16_t kConference = 5;  // the conference with many posts
// One post each, for the new-mail marks that must all survive.
constexpr uint16_t kFirstSinglePost = 6, kLastSinglePost = 15;
constexpr size_t kRecordLength = 870 + 4 * kSlots;
constexpr int kUserSlotSize = 1;  // (4 keys + 1) div 8 + 1
constexpr size_t kText03 = 30;    // counted text after UserName

std::string Counted(const uint8_t* at) {
  return std::string(reinterpret_cast<const char*>(at + 1), at[0]);
}

// ---- Exchange files -------------------------------------------------------------

// TANDRIX3.TXT of a user.
Lines UserLines(const std::string& name, const std::string& level, const std::string& second,
                const std::string& text03) {
  Lines l = programtest::UserLines(name, level, second);
  l[2] = text03;
  l[12] = "XY";
  for (int i = 28; i <= 33; ++i) l[i - 1] = "01/02/93";
  for (int i = 34; i <= 44; ++i) l[i - 1] = i % 2 ? "YES" : "NO";
  for (int i = 45; i <= 57; ++i) l[i - 1] = std::to_string(i);
  return l;
}

// TANDRIX1.TXT of a file entry in area 1; line 14 is the description.
Lines FileLines(const std::string& name, const std::string& description) {
  return programtest::FileLines(name, "1", description);
}

// TANDRIX2.TXT: 24 header lines to `to`, then one text line.
Lines PostLines(const std::string& to, const std::string& text) {
  Lines l = programtest::MessageHeaderLines(to, "A subject");
  l.push_back(text);
  return l;
}

// ---- The host ------------------------------------------------------------------

// A shared host (NetworkType 2) with nodes 1..6, each with its own user, a
// file area and conferences 5..15 (conference slots for all of them). `nodeDir(k)` is node k's
// current directory.
class SharedHost {
 public:
  explicit SharedHost(int mode) : mode_(mode) {
    std::vector<std::string> options = {"--network",      "2",
                                        "--mode",         std::to_string(mode),
                                        "--slots",        std::to_string(kSlots),
                                        "--default-node", "1",
                                        "--level",        "GOLD:1:9",
                                        "--area",         "General Files",
                                        "--conf",         std::to_string(kConference) + "::0",
                                        "--conf",         std::to_string(kLastSinglePost) + "::0",
                                        "--attach",       dir_.Prefix() + "host/att/"};
    for (int k = 1; k <= 6; ++k)
      options.insert(options.end(),
                     {"--node", std::to_string(k) + ":GOLD:NODE " + std::to_string(k) + " USER 1"});
    made_ = programtest::MakeHost(dir_.Prefix() + "host", options);
    for (int k = 1; k <= 6; ++k) fs::create_directory(NodeDir(k));
  }
  bool Made() const { return made_; }
  int Mode() const { return mode_; }
  std::string Host() const { return dir_.Prefix() + "host/"; }
  std::string NodeDir(int node) const { return dir_.Prefix() + "node" + std::to_string(node); }
  std::string Users() const { return Host() + "ALLUSERS"; }
  std::string Files() const { return Host() + "ALLFILES"; }
  std::string Messages() const { return hostdb::MessageBaseName(Host(), kConference); }
  std::string UserDia() const { return Users() + ".DIA"; }

  // One run of `program` ("TANDRIX3") on `node`, in the node's directory.
  RunResult Run(const std::string& program, int node, const std::vector<std::string>& args) const {
    return RunProgram(BinPath("programs/" + program), args, NodeDir(node),
                      {{"WCNODEID", std::to_string(node)}});
  }
  RunResult User(int node, const std::string& letter, const std::string& name,
                 const std::optional<Lines>& lines = std::nullopt) const {
    WriteText(NodeDir(node) + "/TANDRIX3.NAM", name + "\r\n");
    if (lines) WriteText(NodeDir(node) + "/TANDRIX3.TXT", JoinCrLf(*lines));
    return Run("TANDRIX3", node, {"/" + letter, Host()});
  }
  RunResult File(int node, const std::string& letter, const std::string& name,
                 const std::optional<Lines>& lines = std::nullopt) const {
    if (lines) WriteText(NodeDir(node) + "/TANDRIX1.TXT", JoinCrLf(*lines));
    return Run("TANDRIX1", node, {"/" + letter, name, Host()});
  }
  RunResult Post(int node, const Lines& lines, uint16_t conference = kConference) const {
    WriteText(NodeDir(node) + "/TANDRIX2.TXT", JoinCrLf(lines));
    return Run("TANDRIX2", node, {"/A", Host(), std::to_string(conference)});
  }
  Lines Exported(int node, const std::string& file) const {
    return SplitCrLf(ReadText(NodeDir(node) + "/" + file));
  }

 private:
  TempDir dir_;
  int mode_;
  bool made_ = false;
};

// ---- The user database read without the engine --------------------------------

// Checks ALLUSERS' structure, that its four indexes hold exactly the keys
// BuildUserKey gives for the stored records, and returns the users by name.
std::map<std::string, hostdb::UserRecord> StoredUsers(const std::string& base) {
  check::Options options;
  options.collectKeys = true;
  const check::Report report = check::CheckFileSet(base, options);
  std::string findings;
  for (const check::Finding& f : report.findings) findings += check::FormatFinding(f) + "\n";
  EXPECT_TRUE(report.ok()) << findings << report.Summary();
  EXPECT_EQ(report.recordLength, static_cast<int32_t>(kRecordLength));
  std::map<std::string, hostdb::UserRecord> users;
  if (report.keys.size() != 4) {
    ADD_FAILURE() << "ALLUSERS has " << report.keys.size() << " indexes";
    return users;
  }
  std::set<int32_t> refs;
  for (const auto& entry : report.keys[0]) refs.insert(entry.second);
  EXPECT_EQ(static_cast<int32_t>(refs.size()), report.dataHighWater - report.dataFreeCount)
      << "records in use without a name key";
  const std::string data = ReadText(base + ".DAT");
  std::vector<check::IndexKeys> expected(4);
  for (int32_t ref : refs) {
    const size_t at = static_cast<size_t>(ref) * kRecordLength;
    if (at + kRecordLength > data.size()) {
      ADD_FAILURE() << "record " << ref << " lies beyond the data file";
      continue;
    }
    hostdb::UserRecord r;
    std::copy_n(data.begin() + static_cast<long>(at), kRecordLength, r.bytes.begin());
    for (int k = 1; k <= 4; ++k) {
      const isam::Key key = hostdb::BuildUserKey(k, r);
      if (key.length != 0) expected[k - 1].emplace_back(filedbtest::KeyString(key), ref);
    }
    users[hostdb::UserName(r)] = r;
  }
  for (int k = 0; k < 4; ++k) {
    check::IndexKeys stored = report.keys[k];
    std::sort(stored.begin(), stored.end());
    std::sort(expected[k].begin(), expected[k].end());
    EXPECT_EQ(stored, expected[k]) << "index " << k + 1 << " does not match the records";
  }
  return users;
}

// ---- Another program holding the write lock ----------------------------------------

// lock_holder.py as a child process whose lines are read as they come;
// closing its input makes it let go (when started with a negative hold time).
ChildProcess LockHolder(const std::string& dia, int slotSize, double holdSeconds) {
  const std::string script = std::string(TANDRIX_SOURCE_DIR) + "/tests/programs/lock_holder.py";
  return ChildProcess("python3",
                      {script, dia, std::to_string(slotSize), std::to_string(holdSeconds)},
                      {.input = true, .watch = Watch::kOut});
}

// The holder started with a negative hold time has the lock: it lets go
// once its input ends, and ends with 0.
void ExpectHolderLetsGo(ChildProcess& holder) {
  EXPECT_EQ(holder.NextLine(1000), "locked");
  holder.CloseInput();
  EXPECT_EQ(holder.NextLine(10000), "released");
  EXPECT_EQ(holder.Join().exitCode, 0);
}

// ALLUSERS and NODEINFO.DAT before a run that must change nothing.
struct Unchanged {
  std::string dat, ix, nodes;
};
Unchanged Before(const SharedHost& h) {
  return {ReadText(h.Users() + ".DAT"), ReadText(h.Users() + ".IX"),
          ReadText(h.Host() + "NODEINFO.DAT")};
}
// The three files are byte for byte as they were, ALLUSERS is whole and JOHN
// SMITH still holds his first text.
void ExpectUnchanged(const SharedHost& h, const Unchanged& before) {
  EXPECT_EQ(ReadText(h.Users() + ".DAT"), before.dat);
  EXPECT_EQ(ReadText(h.Users() + ".IX"), before.ix);
  EXPECT_EQ(ReadText(h.Host() + "NODEINFO.DAT"), before.nodes);
  const auto users = StoredUsers(h.Users());
  ASSERT_EQ(users.count("JOHN SMITH"), 1u);
  EXPECT_EQ(Counted(users.at("JOHN SMITH").bytes.data() + kText03), "BEFORE");
}

// ---- A terminal row as tmux shows it (capture-pane -e) ----------------------------

struct Cell {
  std::string glyph = " ";
  int fg = 39;  // SGR colour numbers; 39 and 49 are the terminal's defaults
  int bg = 49;
};

// The 80 cells of a captured row: SGR sequences set the colours, every UTF-8
// character is one cell, trailing blanks that tmux leaves out are added.
std::vector<Cell> ParseRow(const std::string& line) {
  std::vector<Cell> cells;
  int fg = 39, bg = 49;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
      if (j < line.size() && line[j] == 'm') {
        std::vector<int> params;
        std::string p = line.substr(i + 2, j - i - 2);
        size_t at = 0;
        while (true) {
          const size_t semi = p.find(';', at);
          const std::string part = p.substr(at, semi == std::string::npos ? semi : semi - at);
          params.push_back(part.empty() ? 0 : std::atoi(part.c_str()));
          if (semi == std::string::npos) break;
          at = semi + 1;
        }
        for (size_t k = 0; k < params.size(); ++k) {
          const int v = params[k];
          if (v == 0) {
            fg = 39;
            bg = 49;
          } else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97) || v == 39) {
            fg = v;
          } else if ((v >= 40 && v <= 47) || (v >= 100 && v <= 107) || v == 49) {
            bg = v;
          } else if ((v == 38 || v == 48) && k + 1 < params.size()) {
            const int skip = params[k + 1] == 5 ? 2 : 4;
            (v == 38 ? fg : bg) = 1000 + (k + 2 < params.size() ? params[k + 2] : 0);
            k += static_cast<size_t>(skip);
          }
        }
      }
      i = j + 1;
      continue;
    }
    if (line[i] == '\x1b') {
      i += 2;
      continue;
    }
    size_t len = 1;
    while (i + len < line.size() && (static_cast<unsigned char>(line[i + len]) & 0xC0) == 0x80)
      ++len;
    cells.push_back({line.substr(i, len), fg, bg});
    i += len;
  }
  while (cells.size() < 80) cells.push_back({" ", fg, bg});
  return cells;
}

std::string Text(const std::vector<Cell>& cells, size_t from, size_t count) {
  std::string s;
  for (size_t i = from; i < from + count && i < cells.size(); ++i) s += cells[i].glyph;
  return s;
}

// The lines of a captured screen.
Lines Rows(const std::string& screen) {
  Lines rows;
  size_t at = 0;
  while (at < screen.size()) {
    const size_t e = screen.find('\n', at);
    rows.push_back(screen.substr(at, e == std::string::npos ? std::string::npos : e - at));
    if (e == std::string::npos) break;
    at = e + 1;
  }
  return rows;
}

// ---- The lock retries ---------------------------------------------------------------

// A fresh shared host whose first run made the databases and JOHN SMITH.
class HostTest : public testing::Test {
 protected:
  void StartHost(int mode) {
    if (!HaveCommand("python3")) GTEST_SKIP() << "python3 is not installed";
    host_.emplace(mode);
    ASSERT_TRUE(host_->Made()) << "tools/makehost failed";
    const RunResult r =
        host_->User(1, "A", "JOHN SMITH", UserLines("JOHN SMITH", "GOLD", "", "BEFORE"));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  const SharedHost& H() const { return *host_; }

 private:
  std::optional<SharedHost> host_;
};

class LockRetry : public HostTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override { StartHost(GetParam()); }
};
class SlowLockRetry : public HostTest {
 protected:
  void SetUp() override { StartHost(0); }
};

INSTANTIATE_TEST_SUITE_P(DatabaseMode, LockRetry, testing::Values(0, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Mode" + std::to_string(info.param);
                         });

// The holder takes ALLUSERS' write lock as soon as TANDRIX3 has tried for it
// once, and keeps it 3 seconds. On a real terminal TANDRIX3 shows "Lock
// retry #0", "#1", ... bright white on blue from row 1, column 65, leaving
// the rest of the row alone; when the lock is free the update is made, the
// 16 cells are restored and the run ends with 0.
TEST_P(LockRetry, RetryLineOnATerminalWhileAnotherProgramHoldsTheLock) {
  TANDRIX_SKIP_ON_WINDOWS("the real terminal is tmux's");
  if (!HaveCommand("tmux")) GTEST_SKIP() << "tmux is not installed";
  ChildProcess holder = LockHolder(H().UserDia(), kUserSlotSize, 3.0);
  ASSERT_EQ(holder.NextLine(20000), "reading");

  const std::string pattern = [] {
    std::string s;
    while (s.size() < 80) s += "abcdefghij";
    return s;
  }();
  WriteText(H().NodeDir(1) + "/TANDRIX3.NAM", "JOHN SMITH\r\n");
  WriteText(H().NodeDir(1) + "/TANDRIX3.TXT",
            JoinCrLf(UserLines("JOHN SMITH", "GOLD", "", "UPDATED AFTER WAIT")));
  const std::string script = H().NodeDir(1) + "/run.sh";
  WriteText(script, "cd '" + H().NodeDir(1) + "'\nclear\nprintf '\\033[1;1H%s\\033[12;1H' '" +
                        pattern + "'\nWCNODEID=1 '" + BinPath("programs/TANDRIX3") + "' /U '" +
                        H().Host() + "'\necho \"EXIT=$?\"\nsleep 60\n");
  Terminal terminal("tandrix_retry_", "retry");
  ASSERT_TRUE(terminal.Start(script));

  std::vector<int> numbers;  // each retry number as it first appears
  std::string screen, failure;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(40)) {
    screen = terminal.Screen(/*escapes=*/true);
    const Lines rows = Rows(screen);
    if (screen.find("EXIT=") != std::string::npos) break;
    if (!rows.empty()) {
      const std::vector<Cell> row1 = ParseRow(rows[0]);
      const std::string area = Text(row1, 64, 16);
      // "Lock retry #" and its digits, from column 65.
      const std::string prefix = "Lock retry #";
      size_t shown = 0;
      if (area.compare(0, prefix.size(), prefix) == 0) {
        shown = prefix.size();
        while (shown < area.size() && area[shown] >= '0' && area[shown] <= '9') ++shown;
        if (shown == prefix.size()) shown = 0;
      }
      if (shown > 0) {
        const int n = std::stoi(area.substr(prefix.size()));
        if (numbers.empty() || numbers.back() != n) numbers.push_back(n);
        for (size_t c = 64; c < 64 + shown; ++c)
          if (row1[c].fg != 97 || row1[c].bg != 44)
            failure = "column " + std::to_string(c + 1) + " has colours " +
                      std::to_string(row1[c].fg) + "/" + std::to_string(row1[c].bg) + "\n" + area;
        if (Text(row1, 0, 64) != pattern.substr(0, 64))
          failure = "row 1 before column 65 changed: " + Text(row1, 0, 80);
      } else if (area.find("Lock") != std::string::npos) {
        failure = "the retry line is not at column 65: " + Text(row1, 0, 80);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  terminal.Stop();
  EXPECT_EQ(holder.NextLine(10000), "locked");
  EXPECT_EQ(holder.NextLine(10000), "released");
  EXPECT_EQ(holder.Join().exitCode, 0);

  const Lines rows = Rows(screen);
  ASSERT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_EQ(failure, "");
  ASSERT_FALSE(numbers.empty()) << "no retry line was seen";
  EXPECT_EQ(numbers.front(), 0);
  EXPECT_GE(numbers.size(), 2u) << "3 seconds of waiting take more than one retry";
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
              std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
      << "the numbers must rise";
  // The area shows what it held before the first retry line: blanks of the
  // screen model, drawn over the pattern; the rest of the row is untouched.
  ASSERT_FALSE(rows.empty());
  const std::vector<Cell> row1 = ParseRow(rows[0]);
  EXPECT_EQ(Text(row1, 0, 64), pattern.substr(0, 64)) << rows[0];
  EXPECT_EQ(Text(row1, 64, 16), std::string(16, ' ')) << rows[0];
  for (size_t c = 64; c < 80; ++c) EXPECT_NE(row1[c].bg, 44) << "column " << c + 1;

  const auto users = StoredUsers(H().Users());
  ASSERT_EQ(users.count("JOHN SMITH"), 1u);
  EXPECT_EQ(Counted(users.at("JOHN SMITH").bytes.data() + kText03), "UPDATED AFTER WAIT");
}

// The holder keeps the lock longer than 50 retries last. After the last
// retry the run ends on the error screen ("Unable to lock file USER" and the
// engine's code) with exit code 99; nothing of the database or of
// NODEINFO.DAT has changed, and the set is whole.
// (Unjournaled: the journaled mode takes the same steps until the lock is
// had, and 45 s once is enough.)
TEST_F(SlowLockRetry, LockHeldBeyondTheRetriesEndsTheRun) {
  TANDRIX_SKIP_ON_WINDOWS("the other lock holder is python3's fcntl lock");
  const Unchanged before = Before(H());
  ChildProcess holder = LockHolder(H().UserDia(), kUserSlotSize, -1);
  ASSERT_EQ(holder.NextLine(20000), "reading");
  const auto start = Clock::now();
  const RunResult r =
      H().User(1, "U", "JOHN SMITH", UserLines("JOHN SMITH", "GOLD", "", "NEVER STORED"));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ExpectHolderLetsGo(holder);

  EXPECT_EQ(r.exitCode, 99) << r.out << r.err;
  // Without a terminal each positioned text is a line: the 50 retry lines
  // in order, then the error screen.
  Lines expected;
  for (int n = 0; n < 50; ++n) expected.push_back("Lock retry #" + std::to_string(n));
  expected.push_back("Error");
  expected.push_back("Unable to lock file USER  10330");
  Lines got;
  size_t at = 0;
  while (at < r.err.size()) {
    const size_t e = r.err.find('\n', at);
    std::string line = r.err.substr(at, e == std::string::npos ? e : e - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) got.push_back(line);
    if (e == std::string::npos) break;
    at = e + 1;
  }
  EXPECT_EQ(got, expected) << r.err;
  // 50 pauses of 500..999 ms, 2 s of error screen, and the first attempt's
  // own wait for the slot area.
  EXPECT_GE(seconds, 27.0);
  EXPECT_LE(seconds, 70.0);
  std::printf("[ figures  ] 50 lock retries and the error screen took %.1f s\n", seconds);

  ExpectUnchanged(H(), before);
}

// A program run in the background, so that the test can send it a signal:
// its console (standard error) is read as it comes.
ChildProcess Background(const std::string& program, int node, const std::vector<std::string>& args,
                        const std::string& cwd) {
  return ChildProcess(program, args,
                      {.cwd = cwd,
                       .env = {{"WCNODEID", std::to_string(node)}},
                       .watch = Watch::kErr,
                       .quiet = true});
}

// A break that arrives while the command waits in lock retries for a lock
// another program holds comes before any change: the run ends with 255 at
// once (after the engine operation in progress), not after the retries, and
// nothing of the database or of NODEINFO.DAT has changed.
TEST_P(LockRetry, BreakWhileWaitingForTheLockEndsTheRunUnchanged) {
  TANDRIX_SKIP_ON_WINDOWS("the other lock holder is python3's fcntl lock");
  const Unchanged before = Before(H());
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    ChildProcess holder = LockHolder(H().UserDia(), kUserSlotSize, -1);
    ASSERT_EQ(holder.NextLine(20000), "reading");
    WriteText(H().NodeDir(1) + "/TANDRIX3.NAM", "JOHN SMITH\r\n");
    WriteText(H().NodeDir(1) + "/TANDRIX3.TXT",
              JoinCrLf(UserLines("JOHN SMITH", "GOLD", "", "NEVER STORED")));
    ChildProcess update =
        Background(BinPath("programs/TANDRIX3"), 1, {"/U", H().Host()}, H().NodeDir(1));
    ASSERT_TRUE(update.Shows("Lock retry #0", 20000)) << update.Shown();
    const auto sent = Clock::now();
    update.Signal(sig);
    const int code = update.Join().exitCode;
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_EQ(code, 255) << update.Shown();
    // The retries would go on for another 25 s and more.
    EXPECT_LT(seconds, 5.0);
    std::printf("[ figures  ] signal %d during the lock retries ended the run in %.2f s\n", sig,
                seconds);
    EXPECT_EQ(update.Shown().find("Error"), std::string::npos) << update.Shown();
    ExpectHolderLetsGo(holder);
    ExpectUnchanged(H(), before);
  }
}

// ---- Many programs at once ------------------------------------------------------------

// Runs of a node's process that waited out a lock conflict (showed a retry
// line).
int gRetriedRuns = 0;

// Runs `body(node)` for every node at the same time, each in a process of its
// own; returns what each reported (empty: every run went as expected) and
// adds the runs that retried to `retried`.
std::map<int, std::string> AtOnce(const std::vector<int>& nodes, const std::string& reportDir,
                                  const std::function<std::string(int)>& body, int& retried) {
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int node : nodes) {
    children.push_back(std::make_unique<ChildProcess>([&, node] {
      const std::string report = body(node);
      WriteText(reportDir + "/retried" + std::to_string(node), std::to_string(gRetriedRuns));
      WriteText(reportDir + "/report" + std::to_string(node), report);
      _exit(0);
    }));
  }
  std::map<int, std::string> reports;
  for (size_t i = 0; i < children.size(); ++i) {
    const int code = children[i]->Join().exitCode;
    const std::string path = reportDir + "/report" + std::to_string(nodes[i]);
    reports[nodes[i]] =
        code == 0 && fs::exists(path) ? ReadText(path) : "the node's process failed";
    retried += std::atoi(ReadText(reportDir + "/retried" + std::to_string(nodes[i])).c_str());
  }
  return reports;
}

// Adds a line to `report` when a run's exit code is not the expected one.
void Want(std::string& report, const RunResult& r, int code, const std::string& what) {
  if (r.err.find("Lock retry #") != std::string::npos) ++gRetriedRuns;
  if (r.exitCode != code)
    report += what + ": exit code " + std::to_string(r.exitCode) + ", expected " +
              std::to_string(code) + "\n" + r.out + r.err + "\n";
}
void WantLine(std::string& report, const Lines& lines, size_t index, const std::string& value,
              const std::string& what) {
  const std::string got = index < lines.size() ? lines[index] : "<missing>";
  if (got != value)
    report += what + ": line " + std::to_string(index + 1) + " is \"" + got + "\", expected \"" +
              value + "\"\n";
}

constexpr int kUsersPerNode = 12;

std::string UserName(int node, int i) {
  return "NODE " + std::to_string(node) + " USER " + std::to_string(i);
}
std::string Alias(int node, int i) {
  return i % 2 ? "ALIAS " + std::to_string(node) + "." + std::to_string(i) : "";
}

// Six nodes add, update, export and delete users of their own, and export a
// user they share, all at once; every run gives its exit code (0, 2 for a
// deleted user, 3 for one added twice), every export the stored values, and
// the database ends up holding exactly the users kept, with keys that are
// those of their records.
TEST_P(LockRetry, SixNodesChangeTheirUsersAtOnce) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  const SharedHost& h = H();
  int retried = 0;
  const auto start = Clock::now();
  const auto reports = AtOnce(
      {1, 2, 3, 4, 5, 6}, h.NodeDir(1),
      [&h](int node) {
        std::string report;
        for (int i = 0; i < kUsersPerNode; ++i) {
          const std::string name = UserName(node, i);
          Want(report, h.User(node, "A", name, UserLines(name, "NEWUSER", "", "ADDED")), 0,
               "add " + name);
        }
        Want(report,
             h.User(node, "A", UserName(node, 0), UserLines(UserName(node, 0), "GOLD", "", "")), 3,
             "second add");
        for (int i = 0; i < kUsersPerNode; ++i) {
          const std::string name = UserName(node, i);
          Want(report, h.User(node, "U", name, UserLines(name, "GOLD", Alias(node, i), "UPDATED")),
               0, "update " + name);
        }
        for (int i = 0; i < kUsersPerNode; ++i) {
          const std::string name = UserName(node, i);
          Want(report, h.User(node, "1", name), 0, "export " + name);
          const Lines l = h.Exported(node, "TANDRIX3.TXT");
          WantLine(report, l, 1, name, "export " + name);
          WantLine(report, l, 2, "UPDATED", "export " + name);
          WantLine(report, l, 16, Alias(node, i), "export " + name);
        }
        Want(report, h.User(node, "1", "JOHN SMITH"), 0, "export of the shared user");
        WantLine(report, h.Exported(node, "TANDRIX3.TXT"), 2, "BEFORE",
                 "export of the shared user");
        for (int i = 0; i < kUsersPerNode; i += 3) {
          const std::string name = UserName(node, i);
          Want(report, h.User(node, "D", name), 0, "delete " + name);
          Want(report, h.User(node, "1", name), 2, "export of deleted " + name);
          Want(report, h.User(node, "U", name, UserLines(name, "GOLD", "", "")), 2,
               "update of deleted " + name);
        }
        // The node's user (NODE n USER 1, level GOLD) passes the level check.
        Want(report, h.User(node, "N", ""), 0, "level check");
        return report;
      },
      retried);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("[ figures  ] 6 nodes, %d TANDRIX3 runs each, took %.1f s; %d runs retried\n",
              3 * kUsersPerNode + 3 + 3 * ((kUsersPerNode + 2) / 3), seconds, retried);
  for (const auto& [node, report] : reports) EXPECT_EQ(report, "") << "node " << node;

  const auto users = StoredUsers(h.Users());
  std::set<std::string> names, expected = {"JOHN SMITH"};
  for (const auto& entry : users) names.insert(entry.first);
  for (int node = 1; node <= 6; ++node)
    for (int i = 0; i < kUsersPerNode; ++i)
      if (i % 3 != 0) expected.insert(UserName(node, i));
  EXPECT_EQ(names, expected);
  for (int node = 1; node <= 6; ++node)
    for (int i = 1; i < kUsersPerNode; ++i) {
      const auto it = users.find(UserName(node, i));
      if (i % 3 == 0 || it == users.end()) continue;
      EXPECT_EQ(hostdb::SecurityLevel(it->second), "GOLD") << it->first;
      EXPECT_EQ(hostdb::SecondName(it->second), Alias(node, i)) << it->first;
      EXPECT_EQ(Counted(it->second.bytes.data() + kText03), "UPDATED") << it->first;
    }
}

// All three programs at once on one host: two nodes add, update, export and
// delete file entries (TANDRIX1), two post for one user (TANDRIX2, which
// marks that user's new mail in ALLUSERS), half of their posts to conference
// 5 and the others each to a conference of its own, and two update that same
// user over and over (TANDRIX3). Afterwards ALLFILES holds exactly the
// entries kept, conference 5 every post to it with the numbers 1..N, and the
// user the new-mail mark of every conference posted to and the values of a
// last update: no update was made from a copy read before another program's
// change.
TEST_P(LockRetry, AllThreeProgramsAtOnce) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  const SharedHost& h = H();
  constexpr int kRounds = 10;
  const std::string target = "MAIL TARGET";
  ASSERT_EQ(h.User(1, "A", target, UserLines(target, "GOLD", "", "START")).exitCode, 0);
  const auto fileName = [](int node, int i) {
    return "N" + std::to_string(node) + "F" + std::to_string(i) + ".ZIP";
  };
  int retried = 0;
  const auto start = Clock::now();
  const auto reports = AtOnce(
      {1, 2, 3, 4, 5, 6}, h.NodeDir(1),
      [&](int node) {
        std::string report;
        if (node <= 2) {
          for (int i = 0; i < kRounds; ++i)
            Want(report, h.File(node, "A", fileName(node, i), FileLines(fileName(node, i), "NEW")),
                 0, "add " + fileName(node, i));
          Want(report, h.File(node, "A", fileName(node, 1), FileLines(fileName(node, 1), "NEW")), 3,
               "second add");
          for (int i = 0; i < kRounds; ++i) {
            const std::string name = fileName(node, i),
                              text = "CHANGED BY NODE " + std::to_string(node);
            Want(report, h.File(node, "U", name, FileLines(name, text)), 0, "update " + name);
            Want(report, h.File(node, "1", name), 0, "export " + name);
            WantLine(report, h.Exported(node, "TANDRIX1.TXT"), 13, text, "export " + name);
          }
          for (int i = 0; i < kRounds; i += 3) {
            Want(report, h.File(node, "D", fileName(node, i)), 0, "delete");
            Want(report, h.File(node, "1", fileName(node, i)), 2, "export of a deleted entry");
          }
        } else if (node <= 4) {
          // Even posts go to conference 5, odd ones each to a conference of
          // their own (6..10 from node 3, 11..15 from node 4).
          for (int i = 0; i < kRounds; ++i) {
            const uint16_t conference =
                i % 2 ? static_cast<uint16_t>(kFirstSinglePost + (node - 3) * kRounds / 2 + i / 2)
                      : kConference;
            Want(report,
                 h.Post(node,
                        PostLines(target,
                                  "node " + std::to_string(node) + " post " + std::to_string(i)),
                        conference),
                 0, "post " + std::to_string(i) + " to conference " + std::to_string(conference));
          }
        } else {
          for (int i = 0; i < kRounds; ++i) {
            const std::string text = "NODE " + std::to_string(node) + " ROUND " + std::to_string(i);
            Want(report, h.User(node, "U", target, UserLines(target, "GOLD", "", text)), 0, text);
            Want(report, h.User(node, "1", target), 0, "export after " + text);
          }
        }
        return report;
      },
      retried);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "[ figures  ] TANDRIX1, TANDRIX2 and TANDRIX3 on six nodes took %.1f s; %d runs retried\n",
      seconds, retried);
  for (const auto& [node, report] : reports) EXPECT_EQ(report, "") << "node " << node;

  // ALLFILES: whole, its keys those of its records, exactly the entries kept.
  filedbtest::FileSetView files = filedbtest::ViewFileSet(h.Files());
  filedbtest::ExpectKeysMatchRecords(files);
  std::set<std::string> fileNames, expectedFiles;
  for (const auto& entry : files.records) fileNames.insert(hostdb::FileName(entry.second));
  for (int node = 1; node <= 2; ++node)
    for (int i = 0; i < kRounds; ++i)
      if (i % 3 != 0) expectedFiles.insert(fileName(node, i));
  EXPECT_EQ(fileNames, expectedFiles);

  // The message base: every post, numbered 1..N once each.
  check::Options options;
  options.collectKeys = true;
  const check::Report base = check::CheckFileSet(h.Messages(), options);
  std::string findings;
  for (const check::Finding& f : base.findings) findings += check::FormatFinding(f) + "\n";
  EXPECT_TRUE(base.ok()) << findings << base.Summary();
  EXPECT_EQ(base.storedRecords, kRounds);
  std::set<int> numbers, expectedNumbers;
  if (!base.keys.empty())
    for (const auto& [key, ref] : base.keys[0])
      if (key.size() == 2)
        numbers.insert(static_cast<unsigned char>(key[0]) * 256 +
                       static_cast<unsigned char>(key[1]));
  for (int n = 1; n <= kRounds; ++n) expectedNumbers.insert(n);
  EXPECT_EQ(numbers, expectedNumbers);

  // The user: every new-mail mark, and the values of a last round.
  const auto users = StoredUsers(h.Users());
  ASSERT_EQ(users.count(target), 1u);
  const hostdb::UserRecord& u = users.at(target);
  for (uint16_t c = kConference; c <= kLastSinglePost; ++c)
    EXPECT_NE(hostdb::ConferenceEntryWord(u, c) & hostdb::kNewMailBit, 0)
        << "the new-mail mark of the post to conference " << c << " was lost";
  const std::string last = Counted(u.bytes.data() + kText03);
  EXPECT_TRUE(last == "NODE 5 ROUND " + std::to_string(kRounds - 1) ||
              last == "NODE 6 ROUND " + std::to_string(kRounds - 1))
      << last;
}

// ---- Linux and Windows programs on one host ---------------------------------------
//
// The Windows build's programs run under Wine beside the Linux build's on
// one host directory. Wine keeps a Windows program's byte-range locks in its
// server and also sets them as classic fcntl locks on the Unix file, which
// conflict with the open-file-description locks of the Linux build: each
// side sees the other's locks, so the two builds may share a host's
// databases. ./test.sh --windows builds the Windows side and names its
// folder in TANDRIX_WINDOWS_BUILD.

#ifndef _WIN32
struct WindowsSide {
  std::string build;  // the Windows build's folder
  std::string wine;   // Wine's launcher
};

std::optional<WindowsSide> FindWindowsSide() {
  const char* build = std::getenv("TANDRIX_WINDOWS_BUILD");
  if (build == nullptr || *build == '\0') return std::nullopt;
  for (const char* wine : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"})
    if (fs::exists(wine)) return WindowsSide{build, wine};
  return std::nullopt;
}

// A Linux path as the Windows programs see it under Wine (drive Z: is the
// Unix root).
std::string WinePath(const std::string& path) {
  std::string p = "Z:" + path;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

EnvChanges WineEnv(int node) {
  return {{"WCNODEID", std::to_string(node)}, {"WINEDEBUG", "-all"}};
}

// A write lock of the Linux build's kind (an open-file-description lock) on
// bytes [offset, offset + length) of `path`, through an open of its own;
// -1 when another program holds any of them. Closing the descriptor lets go.
int LinuxLock(const std::string& path, off_t offset, off_t length) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = offset;
  region.l_len = length;
  if (::fcntl(fd, F_OFD_SETLK, &region) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
#endif

TEST_P(LockRetry, LinuxAndWindowsProgramsShareOneHost) {
#ifdef _WIN32
  GTEST_SKIP() << testsupport::kNotOnWindows << "it runs the Linux programs beside these";
#else
  const std::optional<WindowsSide> w = FindWindowsSide();
  if (!w) GTEST_SKIP() << "no Windows build named in TANDRIX_WINDOWS_BUILD, or no Wine";
  const SharedHost& h = H();
  const std::string winHost = WinePath(h.Host());
  const std::string holderExe = w->build + "/tests/win_lock_holder.EXE";
  ASSERT_TRUE(fs::exists(holderExe)) << holderExe;
  const auto windowsProgram = [&](const std::string& name) {
    return w->build + "/programs/" + name + ".EXE";
  };
  const auto windowsRun = [&](const std::string& program, int node,
                              const std::vector<std::string>& args) {
    std::vector<std::string> all{windowsProgram(program)};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(w->wine, all, h.NodeDir(node), WineEnv(node));
  };

  // A lock held under Wine keeps the Linux side out: the test's own lock of
  // the Linux kind is refused, and a Linux update waits in lock retries
  // until the Windows holder lets go (the gate byte of ALLUSERS.DIA).
  {
    ChildProcess holder(w->wine, {holderExe, WinePath(h.UserDia()), "0", "1"},
                        {.env = WineEnv(1), .input = true, .watch = Watch::kOut});
    const std::optional<std::string> line = holder.NextLine(60000);
    ASSERT_TRUE(line && line->rfind("locked", 0) == 0) << line.value_or("(nothing)");
    const int probe = LinuxLock(h.UserDia(), 0, 1);
    EXPECT_LT(probe, 0) << "a lock held under Wine did not keep a Linux lock out";
    if (probe >= 0) ::close(probe);
    WriteText(h.NodeDir(1) + "/TANDRIX3.NAM", "JOHN SMITH\r\n");
    WriteText(h.NodeDir(1) + "/TANDRIX3.TXT",
              JoinCrLf(UserLines("JOHN SMITH", "GOLD", "", "FROM LINUX")));
    ChildProcess update =
        Background(BinPath("programs/TANDRIX3"), 1, {"/U", h.Host()}, h.NodeDir(1));
    EXPECT_TRUE(update.Shows("Lock retry #0", 20000)) << update.Shown();
    holder.CloseInput();
    EXPECT_EQ(holder.Join().exitCode, 0);
    EXPECT_EQ(update.Join().exitCode, 0) << update.Shown();
  }
  // A lock of the Linux kind keeps the Windows side out: LockFileEx under
  // Wine is refused with error 33, and a Windows update waits in lock
  // retries until the lock goes.
  {
    const int fd = LinuxLock(h.UserDia(), 0, 1);
    ASSERT_GE(fd, 0);
    const RunResult refused =
        RunProgram(w->wine, {holderExe, WinePath(h.UserDia()), "0", "1"}, "", WineEnv(1));
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.out.rfind("refused 33", 0), 0u) << refused.out;
    WriteText(h.NodeDir(4) + "/TANDRIX3.NAM", "JOHN SMITH\r\n");
    WriteText(h.NodeDir(4) + "/TANDRIX3.TXT",
              JoinCrLf(UserLines("JOHN SMITH", "GOLD", "", "FROM WINDOWS")));
    ChildProcess update(
        w->wine, {windowsProgram("TANDRIX3"), "/U", winHost},
        {.cwd = h.NodeDir(4), .env = WineEnv(4), .watch = Watch::kErr, .quiet = true});
    const bool waited = update.Shows("Lock retry #0", 60000);
    ::close(fd);
    EXPECT_TRUE(waited) << update.Shown();
    EXPECT_EQ(update.Join().exitCode, 0) << update.Shown();
  }
  {
    const auto users = StoredUsers(h.Users());
    ASSERT_EQ(users.count("JOHN SMITH"), 1u);
    EXPECT_EQ(Counted(users.at("JOHN SMITH").bytes.data() + kText03), "FROM WINDOWS");
  }

  // Both sides at once: nodes 1..3 run the Linux programs, nodes 4..6 the
  // Windows ones; each adds users of its own, updates them, posts to one
  // conference and adds file entries. Nothing is lost and every set stays
  // clean.
  constexpr int kUsersPerNode = 6, kPostsPerNode = 4, kFilesPerNode = 3;
  const auto userName = [](int node, int i) {
    return "NODE " + std::to_string(node) + " NEW " + std::to_string(i);
  };
  const auto fileName = [](int node, int i) {
    return "S" + std::to_string(node) + "F" + std::to_string(i) + ".ZIP";
  };
  std::atomic<int> retried{0};
  std::map<int, std::string> reports;
  std::mutex reportsLock;
  const auto start = Clock::now();
  std::vector<std::thread> nodes;
  for (int node = 1; node <= 6; ++node) {
    nodes.emplace_back([&, node] {
      const bool windows = node >= 4;
      const std::string host = windows ? winHost : h.Host();
      std::string report;
      const auto run = [&](const std::string& program, const std::vector<std::string>& args,
                           int code, const std::string& what) {
        const RunResult r = windows ? windowsRun(program, node, args) : h.Run(program, node, args);
        if (r.err.find("Lock retry #") != std::string::npos) ++retried;
        if (r.exitCode != code)
          report += what + ": exit code " + std::to_string(r.exitCode) + ", expected " +
                    std::to_string(code) + "\n" + r.out + r.err + "\n";
      };
      const auto user = [&](const std::string& letter, const std::string& name, const Lines& l,
                            const std::string& what) {
        WriteText(h.NodeDir(node) + "/TANDRIX3.NAM", name + "\r\n");
        WriteText(h.NodeDir(node) + "/TANDRIX3.TXT", JoinCrLf(l));
        run("TANDRIX3", {"/" + letter, host}, 0, what);
      };
      for (int i = 0; i < kUsersPerNode; ++i)
        user("A", userName(node, i), UserLines(userName(node, i), "NEWUSER", "", "ADDED"),
             "add " + userName(node, i));
      for (int i = 0; i < kUsersPerNode; ++i)
        user("U", userName(node, i), UserLines(userName(node, i), "GOLD", "", "UPDATED"),
             "update " + userName(node, i));
      for (int i = 0; i < kPostsPerNode; ++i) {
        WriteText(h.NodeDir(node) + "/TANDRIX2.TXT",
                  JoinCrLf(PostLines("JOHN SMITH", "node " + std::to_string(node) + " post " +
                                                       std::to_string(i))));
        run("TANDRIX2", {"/A", host, std::to_string(kConference)}, 0, "post " + std::to_string(i));
      }
      for (int i = 0; i < kFilesPerNode; ++i) {
        WriteText(h.NodeDir(node) + "/TANDRIX1.TXT", JoinCrLf(FileLines(fileName(node, i), "NEW")));
        run("TANDRIX1", {"/A", fileName(node, i), host}, 0, "add " + fileName(node, i));
      }
      std::lock_guard<std::mutex> hold(reportsLock);
      reports[node] = report;
    });
  }
  for (std::thread& t : nodes) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("[ figures  ] 3 Linux and 3 Windows nodes at once took %.1f s; %d runs retried\n",
              seconds, retried.load());
  for (const auto& [node, report] : reports) EXPECT_EQ(report, "") << "node " << node;

  const auto users = StoredUsers(h.Users());
  std::set<std::string> names, expected = {"JOHN SMITH"};
  for (const auto& entry : users) names.insert(entry.first);
  for (int node = 1; node <= 6; ++node)
    for (int i = 0; i < kUsersPerNode; ++i) expected.insert(userName(node, i));
  EXPECT_EQ(names, expected);
  for (const auto& [name, record] : users) {
    if (name == "JOHN SMITH") continue;
    EXPECT_EQ(Counted(record.bytes.data() + kText03), "UPDATED") << name;
  }

  filedbtest::FileSetView files = filedbtest::ViewFileSet(h.Files());
  filedbtest::ExpectKeysMatchRecords(files);
  std::set<std::string> fileNames, expectedFiles;
  for (const auto& entry : files.records) fileNames.insert(hostdb::FileName(entry.second));
  for (int node = 1; node <= 6; ++node)
    for (int i = 0; i < kFilesPerNode; ++i) expectedFiles.insert(fileName(node, i));
  EXPECT_EQ(fileNames, expectedFiles);

  check::Options options;
  options.collectKeys = true;
  const check::Report base = check::CheckFileSet(h.Messages(), options);
  std::string findings;
  for (const check::Finding& f : base.findings) findings += check::FormatFinding(f) + "\n";
  EXPECT_TRUE(base.ok()) << findings << base.Summary();
  EXPECT_EQ(base.storedRecords, 6 * kPostsPerNode);
  std::set<int> numbers, expectedNumbers;
  if (!base.keys.empty())
    for (const auto& [key, ref] : base.keys[0])
      if (key.size() == 2)
        numbers.insert(static_cast<unsigned char>(key[0]) * 256 +
                       static_cast<unsigned char>(key[1]));
  for (int n = 1; n <= 6 * kPostsPerNode; ++n) expectedNumbers.insert(n);
  EXPECT_EQ(numbers, expectedNumbers);
#endif
}

}  // namespace
