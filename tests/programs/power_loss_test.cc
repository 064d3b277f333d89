// Power loss at every moment of every changing command, through the power
// arms of the test builds (TANDRIX_FAULT=power:N, power-after-commit:N and
// power-at-exit) on a journaled host (DatabaseMode 2), single-user and shared (NetworkType 0
// and 2). A clean run of the command from the starting files traces its
// writes and commits in order. Then, from the same starting files each time,
// the power goes as each write N begins, just after each commit C and as the
// run ends (power-at-exit), and:
//   - the run ends at once with the arms' exit code, 137 (at exit: with its
//     answer, 0);
//   - every file of the host holds exactly the bytes it held at its last
//     commit before that moment, or its starting bytes when it had none: the
//     test takes them from a run crashed at the first write after that
//     commit (a crash leaves every earlier write in place), not from the
//     seam that puts the bytes back. Every run of the command reads the same
//     local time (TANDRIX_FAULT_TIME), so the runs write the same bytes;
//   - the next run opens every database (a journal left behind is rolled
//     back there), and each is clean and holds the state before the command
//     or the state after it; after it when the run had answered: a command
//     that answered is safe on disk.
// And one case of TANDRIX_FAULT_CLIENT_FLUSH: an unlock of a file keeps what
// was written to it before, as a network client's flush does.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"

namespace {

using namespace faulthost;

// The exit code the crash and power arms end a run with.
constexpr int kEndCode = 137;

// The environment of a run of the command: armed with `arm` (none when
// empty), without pauses, at one fixed local time.
EnvChanges Armed(const std::string& arm, const EnvChanges& extra = {}) {
  EnvChanges env = extra;
  if (!arm.empty()) env["TANDRIX_FAULT"] = arm;
  env["TANDRIX_FAULT_NOPAUSE"] = "1";
  env["TANDRIX_FAULT_TIME"] = "1993-05-06 10:20:30";
  return env;
}

// One write or commit of a clean run, in the order of the trace.
struct Event {
  bool commit = false;
  std::string file;       // the name within its directory
  long writesBefore = 0;  // writes that reached their files before this event
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<Event> ReadEvents(const RunResult& r) {
  std::vector<Event> events;
  long writes = 0;
  const std::string writeTag = "TANDRIX_FAULT_WRITE ", commitTag = "TANDRIX_FAULT_COMMIT ";
  size_t at = 0;
  while (at < r.err.size()) {
    const size_t end = std::min(r.err.find('\n', at), r.err.size());
    const std::string line = r.err.substr(at, end - at);
    at = end + 1;
    const bool write = line.rfind(writeTag, 0) == 0;
    if (!write && line.rfind(commitTag, 0) != 0) continue;
    // "TAG n path" for a commit, "TAG n path offset length" for a write.
    std::string rest = line.substr(line.find(' ', line.find(' ') + 1) + 1);
    if (write) rest = rest.substr(0, rest.rfind(' ', rest.rfind(' ') - 1));
    events.push_back({!write, BaseName(rest), writes});
    if (write) ++writes;
  }
  return events;
}

// A moment of the run: the first `commits` commits have been made; with
// `answered` the run has ended with its answer (power-at-exit).
struct Moment {
  std::string arm;
  long commits = 0;
  bool answered = false;
};

class PowerLossTest : public testing::TestWithParam<CommandParam> {
 protected:
  void SetUp() override {
    command_ = ChangingCommands("Post at a power loss", 40)[GetParam().command];
    host_.Make();
    if (HasFatalFailure()) return;
    RunClean(host_, command_.run, clean_, Armed(""));
    if (HasFatalFailure()) return;
    end_ = host_.Take();
    events_ = ReadEvents(clean_.result);
    long writes = 0;
    for (const Event& e : events_) {
      if (e.commit) commitWrites_.push_back(e.writesBefore);
      writes += e.commit ? 0 : 1;
    }
    ASSERT_EQ(writes, clean_.writes) << clean_.result.err;
    ASSERT_EQ(static_cast<long>(commitWrites_.size()), clean_.commits) << clean_.result.err;
  }

  // The host's files after the first `writes` writes of the command: a run
  // crashed at the write after them (the clean run's end when there is none).
  const Host::Snapshot& AfterWrites(long writes) {
    if (writes >= clean_.writes) return end_;
    auto it = afterWrites_.find(writes);
    if (it != afterWrites_.end()) return it->second;
    host_.PutBack(clean_.start);
    const RunResult r = host_.Run(command_.run, Armed("crash:" + std::to_string(writes + 1)), true);
    EXPECT_EQ(r.exitCode, kEndCode) << Where(command_.name, "crash", r);
    return afterWrites_[writes] = host_.Take();
  }

  // Every file as at its last commit within the moment's commits.
  Host::Snapshot Expected(const Moment& m) {
    Host::Snapshot expected = clean_.start;
    std::map<std::string, long> lastCommit;  // file -> writes before its last commit
    long commits = 0;
    for (const Event& e : events_)
      if (e.commit && commits++ < m.commits) lastCommit[e.file] = e.writesBefore;
    for (const auto& [file, writes] : lastCommit) expected[file] = AfterWrites(writes).at(file);
    return expected;
  }

  // The power goes at `m`; the files must be as `expected`, and the next run
  // must find every database clean and as before or after the command (after
  // it, once the run has answered).
  void PowerGoes(const Moment& m) {
    const Host::Snapshot expected = Expected(m);
    host_.PutBack(clean_.start);
    const RunResult r = host_.Run(command_.run, Armed(m.arm), true);
    const std::string where = Where(command_.name, m.arm, r);
    EXPECT_EQ(r.exitCode, m.answered ? 0 : kEndCode) << where;
    const Host::Snapshot now = host_.Take();
    ASSERT_EQ(now.size(), expected.size()) << where;
    for (const auto& [file, bytes] : expected) {
      auto it = now.find(file);
      ASSERT_NE(it, now.end()) << file << " gone: " << where;
      EXPECT_TRUE(it->second == bytes)
          << file << " is not as at its last commit (" << it->second.size() << " bytes, "
          << bytes.size() << " expected): " << where;
    }
    const RunResult next = host_.Run(ExportOf(command_.run));
    EXPECT_NE(next.exitCode, 99) << "the next run failed:\n" << next.out << next.err << where;
    for (const char* set : kSets) {
      const SetState s = ReadSet(host_.SetBase(set));
      EXPECT_TRUE(s.Clean()) << set << ": " << s.Findings() << "\n" << where;
      EXPECT_TRUE(s.digest == clean_.after.at(set).digest ||
                  (!m.answered && s.digest == clean_.before.at(set).digest))
          << set << " is neither before nor after the command: " << where;
    }
  }

  NamedRun command_;
  Host host_{GetParam().mode, GetParam().network.value_or(0)};
  CleanRun clean_;
  Host::Snapshot end_;
  std::vector<Event> events_;
  std::vector<long> commitWrites_;  // per commit: the writes before it
  std::map<long, Host::Snapshot> afterWrites_;
};

TEST_P(PowerLossTest, EveryMomentLeavesTheFilesAsAtTheirLastCommit) {
  ASSERT_GT(clean_.commits, 0) << "a journaled command that commits nothing";
  for (long n = 1; n <= clean_.writes && !HasFailure(); ++n) {
    long commits = 0;
    while (commits < clean_.commits && commitWrites_[static_cast<size_t>(commits)] < n) ++commits;
    PowerGoes({"power:" + std::to_string(n), commits});
  }
  for (long c = 1; c <= clean_.commits && !HasFailure(); ++c)
    PowerGoes({"power-after-commit:" + std::to_string(c), c});
  PowerGoes({"power-at-exit", clean_.commits, true});
}

INSTANTIATE_TEST_SUITE_P(Commands, PowerLossTest,
                         testing::ValuesIn(CommandParams(ChangingCommands("", 0), {2}, {0, 2})),
                         CommandParamName);

// A post on a shared host holds the write locks of the message base and of
// ALLUSERS and lets go of the message base's first: the node-slot area its
// DIA file gets at that release, after the file's last commit, is followed
// by the unlock. So with TANDRIX_FAULT_CLIENT_FLUSH the power going at the
// next write (ALLUSERS's area) leaves that DIA file as written; without, it
// goes back to its last commit.
TEST(PowerLossClientFlush, AnUnlockKeepsTheWritesBeforeIt) {
  const NamedRun post = ChangingCommands("Post at a power loss", 10, {"MessagePost"}).at(0);
  Host host(2, 2);
  host.Make();
  if (testing::Test::HasFatalFailure()) return;
  CleanRun clean;
  RunClean(host, post.run, clean, Armed(""));
  if (testing::Test::HasFatalFailure()) return;
  const std::string dia = std::string(kSets[2]) + ".DIA";  // the message base's
  long lastDiaWrite = -1, lastCommit = -1;                 // write numbers (from 1), writes before
  for (const Event& e : ReadEvents(clean.result)) {
    if (e.file != dia) continue;
    if (e.commit)
      lastCommit = e.writesBefore;
    else
      lastDiaWrite = e.writesBefore + 1;
  }
  ASSERT_GT(lastDiaWrite, lastCommit) << clean.result.err;
  ASSERT_LT(lastDiaWrite, clean.writes) << clean.result.err;
  const std::string at = std::to_string(lastDiaWrite + 1);
  auto diaAfter = [&](const std::string& arm, const EnvChanges& extra) {
    host.PutBack(clean.start);
    const RunResult r = host.Run(post.run, Armed(arm, extra), true);
    EXPECT_EQ(r.exitCode, kEndCode) << Where(post.name, arm, r);
    return ReadText(host.HostDir() + dia);
  };
  const std::string written = diaAfter("crash:" + at, {});
  const std::string committed = diaAfter("power:" + at, {});
  EXPECT_NE(written, committed);
  EXPECT_EQ(diaAfter("power:" + at, {{"TANDRIX_FAULT_CLIENT_FLUSH", "1"}}), written);
}

}  // namespace
