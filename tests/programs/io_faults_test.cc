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

std::vector<NamedRun> Cases() {
  return ChangingCommands("Faulted post", 60);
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

class IoFaultTest : public testing::TestWithParam<CommandParam> {
 protected:
  void SetUp() override {
    command_ = Cases()[GetParam().command];
    probe_ = ExportOf(command_.run);
    host_.Make();
    if (HasFatalFailure()) return;
    // Every exchange file the command reads is in place before the snapshot
    // of the host (the exchange files live in front/, not in host/).
    RunClean(host_, command_.run, clean_);
    if (HasFatalFailure()) return;
    nodeBefore_ = clean_.start.at("NODEINFO.DAT");
    // Truncations (writes of length 0) get no short variant: half of nothing
    // is a truncation that silently does not happen, which no program can
    // tell from success.
    for (const TracedWrite& w : TracedWrites(clean_.result))
      if (w.length == 0) truncations_.insert(w.n);
    bool changed = false;
    for (const char* set : kSets) changed |= clean_.before[set].digest != clean_.after[set].digest;
    ASSERT_TRUE(changed) << "the clean run changed nothing";
  }

  // One faulted run from the starting files, judged; returns its outcome.
  // silentExit1: exit code 1 without a message is a defined outcome (a host
  // configuration file that cannot be read ends the run with 1 silently).
  Outcome Inject(const std::string& arm, bool silentExit1 = false) {
    host_.PutBack(clean_.start);
    const RunResult r = host_.RunArmed(command_.run, arm);
    const std::string where =
        Where(std::string(command_.name) + " mode " + std::to_string(GetParam().mode), arm, r);
    EXPECT_NE(r.exitCode, -1) << "ended by a signal: " << where;
    EXPECT_NE(r.exitCode, 125) << where;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << where;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << where;
    const std::string node = ReadText(host_.HostDir() + "NODEINFO.DAT");
    EXPECT_TRUE(node == nodeBefore_ || node == clean_.nodeAfter) << "NODEINFO.DAT mixed: " << where;

    if (r.exitCode == 0) {
      ExpectSetsAre(host_, clean_.after, "exit 0 but not the state of the clean run", where);
      EXPECT_EQ(node, clean_.nodeAfter) << where;
      return kDone;
    }
    if (!(silentExit1 && r.exitCode == 1)) {
      EXPECT_TRUE(SaysWhatWentWrong(r)) << "failed without a message: " << where;
    }

    // What the next run finds: the probe opens every database (a journaled
    // set left with a journal is rolled back by that open).
    std::map<std::string, SetState> now;
    if (GetParam().mode == 2) {
      const RunResult p = host_.Run(probe_);
      EXPECT_NE(p.exitCode, 99) << "the next run failed on a journaled database:\n"
                                << p.out << p.err << "\nafter " << where;
    }
    now = ReadSets(host_);

    Outcome outcome = kFailedBefore;
    bool refused = false, anyAfter = false;
    std::string open;  // what makes this run one of the open faults
    for (const char* set : kSets) {
      const SetState& s = now[set];
      const bool b = s.digest == clean_.before[set].digest;
      const bool a = s.digest == clean_.after[set].digest;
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
      const RunResult p = host_.Run(probe_);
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
              << ": " << injected << " faults injected (" << clean_.writes << " writes, "
              << clean_.commits << " commits, " << clean_.reads << " reads in a clean run);";
    for (const auto& [o, n] : outcomes) std::cout << " " << kOutcomeNames[o] << " " << n << ";";
    std::cout << "\n";
    for (const auto& [o, first] : firstOpen_)
      std::cout << "[ faults   ]   first of \"" << kOutcomeNames[o] << "\": " << first << "\n";
  }

  NamedRun command_;
  Invocation probe_;  // a reading command whose open shows what the next run finds
  Host host_{GetParam().mode};
  CleanRun clean_;
  std::string nodeBefore_;
  std::map<Outcome, std::string> firstOpen_;
  std::set<long> truncations_;
};

TEST_P(IoFaultTest, EveryWriteAndCommitFailing) {
  std::map<Outcome, int> outcomes;
  int injected = 0;
  for (long n = 1; n <= clean_.writes && !HasFailure(); ++n) {
    for (const char* how : {"29", "39", "short"}) {
      if (truncations_.count(n) && std::string(how) == "short") continue;
      ++outcomes[Inject("write:" + std::to_string(n) + ":" + how)];
      ++injected;
    }
  }
  for (long n = 1; n <= clean_.commits && !HasFailure(); ++n) {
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
  for (long n = 1; n <= clean_.reads; ++n) {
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
  const Invocation add = Cases().front().run;  // ALICE ADMIN added
  const Host::Snapshot start = host.Take();
  const RunResult traced = host.Run(add, {{"TANDRIX_FAULT_TRACE", "1"}}, true);
  ASSERT_EQ(traced.exitCode, 0);
  // The last write to ALLUSERS.DAT's header: the close's.
  long last = 0;
  for (const TracedWrite& w : TracedWrites(traced))
    if (w.File() == "ALLUSERS.DAT" && w.offset == 0) last = w.n;
  ASSERT_GT(last, 0) << traced.err;
  host.PutBack(start);
  const RunResult r = host.RunArmed(add, "write:" + std::to_string(last) + ":39");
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
  const Invocation add = Cases().front().run;  // ALICE ADMIN added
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
  for (const TracedWrite& w : TracedWrites(traced))
    if (w.File() == "ALLUSERS.DAT" && w.offset == newRecord && w.length == length)
      recordWrite = w.n;
  ASSERT_GT(recordWrite, 0) << traced.err;

  host.PutBack(start);
  const RunResult failed = host.RunArmed(add, "write:" + std::to_string(recordWrite) + ":short");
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

INSTANTIATE_TEST_SUITE_P(Commands, IoFaultTest, testing::ValuesIn(CommandParams(Cases(), {0, 2})),
                         CommandParamName);

}  // namespace
