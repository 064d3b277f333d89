// I/O faults at every write of every changing command. For each command a
// clean run of the test build (TANDRIX1_seam ...) on a populated host counts
// its writes and commits; then, from the same starting files each time, the
// Nth write fails with a write fault (DOS 29, what EIO becomes), with disk
// full (39, ENOSPC) or transfers only half its bytes, and the Nth commit
// fails with a write fault. After each run:
//   - the run ended with an exit code, never a signal;
//   - exit code 0 only when the change happened: every database is clean and
//     holds exactly what the clean run left;
//   - any other exit code comes with a message on the console (the error
//     screen or the run-time error report);
//   - a journaled database (DatabaseMode 2), once the next run has opened it
//     (which rolls back a journal left behind), is clean and holds either the
//     state before the command or the state after it, never a mix;
//   - an unjournaled database (DatabaseMode 0) is clean and before or after,
//     or it carries the set update flag of an interrupted update and the next
//     run is refused at open with the engine's error 10010;
//   - NODEINFO.DAT is byte for byte as before or as after.
// The number of faults injected and how each ended is printed per command.
//
// The default run covers every write with all three faults. TANDRIX_FAULT_SOAK=1
// (the "slow" variant) also fails the Nth read with a read fault.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"

namespace {

using namespace faulthost;

struct CommandCase {
  const char* name;
  Invocation run;    // the changing command
  Invocation probe;  // a reading command whose open shows what the next run finds
  int cleanExit;
};

std::string Name(const std::string& n) {
  return n + "\r\n";
}

std::vector<CommandCase> Cases() {
  const std::string conf = std::to_string(kConference);
  const Invocation userProbe{"TANDRIX3", {"/1", "%H"}, {{"TANDRIX3.NAM", Name("JOHN SMITH")}}};
  const Invocation fileProbe{"TANDRIX1", {"/1", "KEEP.ZIP", "%H"}, {}};
  const Invocation msgProbe{"TANDRIX2", {"/1", "%H", conf, "1"}, {}};
  return {
      {"UserAdd",
       {"TANDRIX3",
        {"/A", "%H"},
        {{"TANDRIX3.NAM", Name("ALICE ADMIN")},
         {"TANDRIX3.TXT", JoinCrLf(UserLines("ALICE ADMIN", "GOLD", "Boss"))}}},
       userProbe,
       0},
      // MARY JONES is the user of node 2: the update also writes the node's
      // level into NODEINFO.DAT.
      {"UserUpdate",
       {"TANDRIX3",
        {"/U", "%H"},
        {{"TANDRIX3.NAM", Name("MARY JONES")},
         {"TANDRIX3.TXT", JoinCrLf(UserLines("MARY JONES", "GOLD", "Changed"))}},
        "2"},
       userProbe,
       0},
      {"UserDelete",
       {"TANDRIX3", {"/D", "%H"}, {{"TANDRIX3.NAM", Name("PETER PAN")}}},
       userProbe,
       0},
      {"FileAdd",
       {"TANDRIX1",
        {"/A", "NEW.ZIP", "%H"},
        {{"TANDRIX1.TXT", JoinCrLf(FileLines("NEW.ZIP", "2", "Brand new"))}}},
       fileProbe,
       0},
      {"FileUpdate",
       {"TANDRIX1",
        {"/U", "OLD.ZIP", "%H"},
        {{"TANDRIX1.TXT", JoinCrLf(FileLines("OLDER.ZIP", "2", "Renamed and moved"))}}},
       fileProbe,
       0},
      {"FileDelete", {"TANDRIX1", {"/D", "OLD.ZIP", "%H"}, {}}, fileProbe, 0},
      {"MessagePost",
       {"TANDRIX2",
        {"/A", "%H", conf},
        {{"TANDRIX2.TXT", JoinCrLf(MessageLines("mary jones", "Faulted post", 60))}}},
       msgProbe,
       0},
  };
}

struct Param {
  size_t command;
  int mode;
};
void PrintTo(const Param& p, std::ostream* os) {
  *os << Cases()[p.command].name << ", DatabaseMode " << p.mode;
}
std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return std::string(Cases()[info.param.command].name) + "Mode" + std::to_string(info.param.mode);
}

bool SaysWhatWentWrong(const RunResult& r) {
  const std::string all = r.out + r.err;
  return all.find("Error") != std::string::npos || all.find("error") != std::string::npos;
}

// Outcome classes, counted per command. The last two are faults this test
// found (an unjournaled set half changed whose flag was cleared; a journaled
// command half done): both are mended, and either one fails the test.
enum Outcome {
  kDone,
  kFailedBefore,
  kFailedAfter,
  kRefused,
  kPartialTail,
  kFlagCleared,
  kHalfChange,
};
const char* const kOutcomeNames[] = {
    "exit 0 with the change",
    "failed, state before",
    "failed, state after",
    "failed, refused with 10010",
    "failed, before but a partial record/row at the end of a file",
    "OPEN: failed, unjournaled set half changed and its update flag cleared",
    "OPEN: failed, journaled command half done (one engine operation each)",
};

// A record or page row cut short after the high-waters at the end of a file,
// which the engine ignores: the checker notes it and finds the set clean.
bool HasPartialTail(const SetState& s) {
  return std::any_of(s.report.notes.begin(), s.report.notes.end(), [](const check::Finding& n) {
    return n.what.find("ends with a partial") != std::string::npos;
  });
}

class IoFaultTest : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    command_ = Cases()[GetParam().command];
    host_.Make();
    if (HasFatalFailure()) return;
    // Every exchange file the command reads is in place before the snapshot
    // of the host (the exchange files live in front/, not in host/).
    start_ = host_.Take();
    for (const char* set : kSets) before_[set] = ReadSet(host_.SetBase(set));
    nodeBefore_ = start_.at("NODEINFO.DAT");
    const RunResult clean =
        host_.Run(command_.run, {{"TANDRIX_FAULT_COUNT", "1"}, {"TANDRIX_FAULT_TRACE", "1"}}, true);
    // Truncations (writes of length 0) get no short variant: half of nothing
    // is a truncation that silently does not happen, which no program can
    // tell from success.
    for (size_t at = clean.err.find("TANDRIX_FAULT_WRITE "); at != std::string::npos;
         at = clean.err.find("TANDRIX_FAULT_WRITE ", at + 1)) {
      const size_t eol = clean.err.find('\n', at);
      const std::string line = clean.err.substr(at, eol - at);
      if (line.size() >= 2 && line.substr(line.size() - 2) == " 0")
        truncations_.insert(std::stol(line.substr(20)));
    }
    ASSERT_EQ(clean.exitCode, command_.cleanExit) << clean.out << clean.err;
    writes_ = CountOf(clean, "write");
    commits_ = CountOf(clean, "commit");
    reads_ = CountOf(clean, "read");
    ASSERT_GT(writes_, 0) << clean.err;
    for (const char* set : kSets) {
      after_[set] = ReadSet(host_.SetBase(set));
      ASSERT_TRUE(after_[set].Clean()) << set << ": " << after_[set].Findings();
    }
    nodeAfter_ = ReadText(host_.HostDir() + "NODEINFO.DAT");
    bool changed = false;
    for (const char* set : kSets) changed |= before_[set].digest != after_[set].digest;
    ASSERT_TRUE(changed) << "the clean run changed nothing";
  }

  // One faulted run from the starting files, judged; returns its outcome.
  // silentExit1: exit code 1 without a message is a defined outcome (a host
  // configuration file that cannot be read ends the run with 1 silently).
  Outcome Inject(const std::string& arm, bool silentExit1 = false) {
    host_.PutBack(start_);
    const RunResult r =
        host_.Run(command_.run, {{"TANDRIX_FAULT", arm}, {"TANDRIX_FAULT_NOPAUSE", "1"}}, true);
    const std::string where = std::string(command_.name) + " mode " +
                              std::to_string(GetParam().mode) + " TANDRIX_FAULT=" + arm + " exit " +
                              std::to_string(r.exitCode) + "\n" + r.out + r.err;
    EXPECT_NE(r.exitCode, -1) << "ended by a signal: " << where;
    EXPECT_NE(r.exitCode, 125) << where;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << where;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << where;
    const std::string node = ReadText(host_.HostDir() + "NODEINFO.DAT");
    EXPECT_TRUE(node == nodeBefore_ || node == nodeAfter_) << "NODEINFO.DAT mixed: " << where;

    if (r.exitCode == command_.cleanExit && r.exitCode == 0) {
      for (const char* set : kSets) {
        const SetState s = ReadSet(host_.SetBase(set));
        EXPECT_TRUE(s.Clean()) << set << " after success: " << s.Findings() << "\n" << where;
        EXPECT_TRUE(s.digest == after_[set].digest)
            << set << ": exit 0 but not the state of the clean run\n"
            << where;
      }
      EXPECT_EQ(node, nodeAfter_) << where;
      return kDone;
    }
    if (!(silentExit1 && r.exitCode == 1)) {
      EXPECT_TRUE(SaysWhatWentWrong(r)) << "failed without a message: " << where;
    }

    // What the next run finds: the probe opens every database (a journaled
    // set left with a journal is rolled back by that open).
    std::map<std::string, SetState> now;
    if (GetParam().mode == 2) {
      const RunResult p = host_.Run(command_.probe);
      EXPECT_NE(p.exitCode, 99) << "the next run failed on a journaled database:\n"
                                << p.out << p.err << "\nafter " << where;
    }
    for (const char* set : kSets) now[set] = ReadSet(host_.SetBase(set));

    Outcome outcome = kFailedBefore;
    bool refused = false, anyAfter = false;
    std::string open;  // what makes this run one of the open faults
    for (const char* set : kSets) {
      const SetState& s = now[set];
      const bool b = s.digest == before_[set].digest;
      const bool a = s.digest == after_[set].digest;
      if (s.Clean()) {
        if (!b && !a) {
          open += std::string(set) + " clean but neither before nor after; ";
          outcome = std::max(outcome, kHalfChange);
        } else if (HasPartialTail(s)) {
          outcome = std::max(outcome, kPartialTail);
        }
        anyAfter |= a && !b;
        continue;
      }
      if (GetParam().mode == 0 && s.HasFinding("update flag set")) {
        refused = true;
        continue;
      }
      open += std::string(set) + ": " + s.Findings() + "; ";
      outcome = std::max(outcome, GetParam().mode == 0 ? kFlagCleared : kHalfChange);
    }
    if (refused) {
      // The engine's answer to an interrupted unjournaled update: the next
      // open refuses the set.
      const RunResult p = host_.Run(command_.probe);
      EXPECT_EQ(p.exitCode, 99) << p.out << p.err << "\nafter " << where;
      EXPECT_NE((p.out + p.err).find("10010"), std::string::npos)
          << "the next open must refuse with 10010:\n"
          << p.out << p.err << "\nafter " << where;
    }
    if (outcome >= kFlagCleared) {
      ADD_FAILURE() << kOutcomeNames[outcome] << ": " << open << "\n" << where;
      if (firstOpen_[outcome].empty()) firstOpen_[outcome] = arm + ": " + open;
      return outcome;
    }
    if (refused) return kRefused;
    if (outcome == kPartialTail) return kPartialTail;
    return anyAfter ? kFailedAfter : kFailedBefore;
  }

  void Report(const std::string& what, const std::map<Outcome, int>& outcomes, int injected) {
    std::cout << "[ faults   ] " << command_.name << " mode " << GetParam().mode << ": " << what
              << ": " << injected << " faults injected (" << writes_ << " writes, " << commits_
              << " commits, " << reads_ << " reads in a clean run);";
    for (const auto& [o, n] : outcomes) std::cout << " " << kOutcomeNames[o] << " " << n << ";";
    std::cout << "\n";
    for (const auto& [o, first] : firstOpen_)
      std::cout << "[ faults   ]   first of \"" << kOutcomeNames[o] << "\": " << first << "\n";
  }

  CommandCase command_;
  Host host_{GetParam().mode};
  Host::Snapshot start_;
  std::map<std::string, SetState> before_, after_;
  std::string nodeBefore_, nodeAfter_;
  long writes_ = 0, commits_ = 0, reads_ = 0;
  std::map<Outcome, std::string> firstOpen_;
  std::set<long> truncations_;
};

TEST_P(IoFaultTest, EveryWriteAndCommitFailing) {
  std::map<Outcome, int> outcomes;
  int injected = 0;
  for (long n = 1; n <= writes_ && !HasFailure(); ++n) {
    for (const char* how : {"29", "39", "short"}) {
      if (truncations_.count(n) && std::string(how) == "short") continue;
      ++outcomes[Inject("write:" + std::to_string(n) + ":" + how)];
      ++injected;
    }
  }
  for (long n = 1; n <= commits_ && !HasFailure(); ++n) {
    ++outcomes[Inject("commit:" + std::to_string(n) + ":29")];
    ++injected;
  }
  Report("writes and commits", outcomes, injected);
  // Every fault but the ones that came after the change was complete must
  // show: the clean run's last write is a close, so at least one fault fails.
  EXPECT_GT(injected - outcomes[kDone], 0);
}

TEST_P(IoFaultTest, EveryReadFailing) {
  if (std::getenv("TANDRIX_FAULT_SOAK") == nullptr)
    GTEST_SKIP() << "set TANDRIX_FAULT_SOAK=1 (ctest label slow)";
  std::map<Outcome, int> outcomes;
  int injected = 0;
  for (long n = 1; n <= reads_; ++n) {
    for (const char* how : {"30", "short"}) {
      ++outcomes[Inject("read:" + std::to_string(n) + ":" + how, true)];
      ++injected;
    }
  }
  Report("reads", outcomes, injected);
}

// Regression: a command that ends the run itself (here TANDRIX3's add) used
// to leave the closing to the engine's exit hook, which ignored the outcome:
// the unjournaled set's final header write failing ended the run with exit
// code 0, the new user's record beyond the stored high-water and the update
// flag set. The frame now closes the databases first, so the failure is the
// error screen and exit code 99.
TEST(IoFaultRegression, FailingCloseAfterAnAddIsNoSuccess) {
  Host host(0);
  host.Make();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const Invocation add{"TANDRIX3",
                       {"/A", "%H"},
                       {{"TANDRIX3.NAM", "ALICE ADMIN\r\n"},
                        {"TANDRIX3.TXT", JoinCrLf(UserLines("ALICE ADMIN", "GOLD", "Boss"))}}};
  const Host::Snapshot start = host.Take();
  const RunResult traced = host.Run(add, {{"TANDRIX_FAULT_TRACE", "1"}}, true);
  ASSERT_EQ(traced.exitCode, 0);
  // The last write to ALLUSERS.DAT's header: the close's.
  long last = 0;
  for (size_t at = traced.err.find("TANDRIX_FAULT_WRITE "); at != std::string::npos;
       at = traced.err.find("TANDRIX_FAULT_WRITE ", at + 1)) {
    const std::string line = traced.err.substr(at, traced.err.find('\n', at) - at);
    if (line.find("ALLUSERS.DAT 0 ") != std::string::npos) last = std::stol(line.substr(20));
  }
  ASSERT_GT(last, 0) << traced.err;
  host.PutBack(start);
  const RunResult r = host.Run(
      add,
      {{"TANDRIX_FAULT", "write:" + std::to_string(last) + ":39"}, {"TANDRIX_FAULT_NOPAUSE", "1"}},
      true);
  EXPECT_EQ(r.exitCode, 99) << r.out << r.err;
  EXPECT_NE(r.err.find("Error closing database"), std::string::npos) << r.err;
}

// Regression: a user add on a journaled set whose record write is cut short
// by a full disk leaves part of the record after the high-water; the engine
// rolls the add back, ignores those bytes and writes the next add's record
// over them, yet isamcheck called the set damaged (exit 1). It is a note now
// and the exit code 0; the next add succeeds and leaves no tail.
TEST(IoFaultRegression, PartialRecordOfAFailedAddIsANote) {
  Host host(2);
  host.Make();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const Invocation add{"TANDRIX3",
                       {"/A", "%H"},
                       {{"TANDRIX3.NAM", "ALICE ADMIN\r\n"},
                        {"TANDRIX3.TXT", JoinCrLf(UserLines("ALICE ADMIN", "GOLD", "Boss"))}}};
  const std::string users = host.SetBase("ALLUSERS");
  const check::Report before = check::CheckFileSet(users);
  ASSERT_TRUE(before.ok()) << before.Summary();
  const int64_t length = before.recordLength;
  const int64_t newRecord = (before.dataHighWater + 1) * length;
  ASSERT_EQ(before.recordsInFile * length, newRecord) << before.Summary();
  const Host::Snapshot start = host.Take();

  // The write of the new record: at high-water + 1, whole.
  const RunResult traced = host.Run(add, {{"TANDRIX_FAULT_TRACE", "1"}}, true);
  ASSERT_EQ(traced.exitCode, 0) << traced.out << traced.err;
  long recordWrite = 0;
  const std::string wanted =
      "ALLUSERS.DAT " + std::to_string(newRecord) + " " + std::to_string(length);
  for (size_t at = traced.err.find("TANDRIX_FAULT_WRITE "); at != std::string::npos;
       at = traced.err.find("TANDRIX_FAULT_WRITE ", at + 1)) {
    const std::string line = traced.err.substr(at, traced.err.find('\n', at) - at);
    if (line.size() >= wanted.size() &&
        line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0)
      recordWrite = std::stol(line.substr(20));
  }
  ASSERT_GT(recordWrite, 0) << traced.err;

  host.PutBack(start);
  const RunResult failed =
      host.Run(add,
               {{"TANDRIX_FAULT", "write:" + std::to_string(recordWrite) + ":short"},
                {"TANDRIX_FAULT_NOPAUSE", "1"}},
               true);
  EXPECT_NE(failed.exitCode, 0) << failed.out << failed.err;
  const uintmax_t size = fs::file_size(users + ".DAT");
  ASSERT_EQ(size, static_cast<uintmax_t>(newRecord + length / 2)) << "half the record written";

  const std::string isamcheck = BinPath("tools/isamcheck");
  RunResult checked = RunProgram(isamcheck, {users}, host.Front());
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("note: data file: ends with a partial record of " +
                             std::to_string(length / 2) + " bytes"),
            std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("\nclean: "), std::string::npos) << checked.out;

  // The next add takes the same record number and writes it whole.
  const RunResult next = host.Run(add);
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_EQ(fs::file_size(users + ".DAT"), static_cast<uintmax_t>(newRecord + length));
  checked = RunProgram(isamcheck, {users}, host.Front());
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out.find("note:"), std::string::npos) << checked.out;
  const RunResult exported =
      host.Run(Invocation{"TANDRIX3", {"/1", "%H"}, {{"TANDRIX3.NAM", "ALICE ADMIN\r\n"}}});
  EXPECT_EQ(exported.exitCode, 0) << exported.out << exported.err;
}

std::vector<Param> AllParams() {
  std::vector<Param> p;
  for (size_t c = 0; c < Cases().size(); ++c)
    for (int mode : {0, 2}) p.push_back({c, mode});
  return p;
}
INSTANTIATE_TEST_SUITE_P(Commands, IoFaultTest, testing::ValuesIn(AllParams()), ParamName);

}  // namespace
