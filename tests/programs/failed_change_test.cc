// An unjournaled database (DatabaseMode 0) after a changing command failed.
// A failure that put nothing the set relies on into its files (the write of
// the update flag itself, a new record beyond the last one, any first write
// refused whole) leaves the set sound: its update flag is cleared when the
// set is closed, the structure checker finds it as it was, and every later
// run of the three programs opens and uses it. A failure once the set is
// half changed keeps the flag, and every later run ends on the error screen
// naming the set and the tool that repairs it. Each on a host without a
// network and on a networked one.
#include <sys/types.h>

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"
#include "tests/support/platform.h"

namespace {

using namespace faulthost;

std::vector<NamedRun> Commands() {
  return ChangingCommands("Post", 20);
}

class FailedChangeTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    host_.Make();
    if (HasFatalFailure()) return;
    start_ = host_.Take();
    before_ = ReadSets(host_);
    for (const Invocation& p : probes_) {
      cleanProbes_.push_back(host_.Run(p).exitCode);
      host_.PutBack(start_);
    }
  }

  // Every write of a clean run of `run` from the starting files.
  std::vector<TracedWrite> Writes(const Invocation& run) {
    host_.PutBack(start_);
    const RunResult r = host_.Run(run, {{"TANDRIX_FAULT_TRACE", "1"}}, true);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    host_.PutBack(start_);
    return TracedWrites(r);
  }

  // A write into a database's data or index file (the DIA file's node
  // slots are the locking's, not the set's contents).
  static bool OfADatabase(const TracedWrite& w) {
    const std::string file = w.File();
    const std::string ext = file.substr(file.rfind('.') + 1);
    if (ext != "DAT" && ext != "IX") return false;
    for (const char* set : kSets)
      if (file.rfind(set, 0) == 0) return true;
    return false;
  }

  // A faulted run of the test build from the starting files.
  RunResult Faulted(const Invocation& run, const std::string& arm) {
    host_.PutBack(start_);
    return host_.RunArmed(run, arm);
  }

  // Every database as it was before the command (a partial record or row at
  // the end of a file aside), every reading run of the three programs as on
  // the starting files, and a changing run succeeds.
  void ExpectSound(const std::string& where) {
    for (const char* set : kSets) {
      const SetState s = ReadSet(host_.SetBase(set));
      EXPECT_TRUE(s.CleanButForAPartialTail()) << set << ": " << s.Findings() << "\n" << where;
      EXPECT_FALSE(s.HasFinding("update flag set")) << set << "\n" << where;
      EXPECT_TRUE(s.digest == before_[set].digest) << set << " is not as before\n" << where;
    }
    for (size_t i = 0; i < probes_.size(); ++i) {
      const RunResult p = host_.Run(probes_[i]);
      EXPECT_EQ(p.exitCode, cleanProbes_[i]) << p.out << p.err << "\n" << where;
    }
    const RunResult add = host_.Run(Commands().front().run);
    EXPECT_EQ(add.exitCode, 0) << add.out << add.err << "\n" << where;
  }

  Host host_{0, GetParam()};
  Host::Snapshot start_;
  std::map<std::string, SetState> before_;
  const std::vector<Invocation> probes_ = {UserExport(), FileExport(), MessageExport()};
  std::vector<int> cleanProbes_;
};

// Regression: an add whose record write met a full disk left the update flag
// set, and every later run of every program ended 99 with 10010. With it, a
// table of the first write of each changing command failing: each put
// nothing into the set that it relies on.
TEST_P(FailedChangeTest, FailureThatChangedNothingLeavesTheSetSound) {
  struct Fault {
    std::string command;
    long write;
    std::string how;
  };
  std::vector<Fault> faults;
  for (const NamedRun& c : Commands()) {
    const std::vector<TracedWrite> writes = Writes(c.run);
    ASSERT_FALSE(writes.empty()) << c.name;
    const TracedWrite* first = nullptr;
    for (const TracedWrite& w : writes) {
      if (OfADatabase(w)) {
        first = &w;
        break;
      }
    }
    ASSERT_NE(first, nullptr) << c.name;
    for (const char* how : {"29", "39"}) faults.push_back({c.name, first->n, how});
    // Half of a 1-byte write (the update flag) is nothing.
    if (first->length == 1) faults.push_back({c.name, first->n, "short"});
    // The record an add makes, beyond the last one: whole, part or none.
    const std::string name = c.name;
    if (name == "UserAdd" || name == "FileAdd") {
      for (const TracedWrite& w : writes) {
        if ((w.File() == "ALLUSERS.DAT" || w.File() == "ALLFILES.DAT") && w.offset > 20) {
          for (const char* how : {"29", "39", "short"}) faults.push_back({c.name, w.n, how});
          break;
        }
      }
    }
  }
  int partialTails = 0;
  for (const Fault& f : faults) {
    Invocation run;
    for (const NamedRun& c : Commands())
      if (f.command == c.name) run = c.run;
    const std::string arm = "write:" + std::to_string(f.write) + ":" + f.how;
    const RunResult r = Faulted(run, arm);
    const std::string where = Where(f.command, arm, r);
    SCOPED_TRACE(where);
    EXPECT_EQ(r.exitCode, 99);
    for (const char* set : kSets) partialTails += !ReadSet(host_.SetBase(set)).Clean();
    ExpectSound(where);
  }
  std::cout << "[ figures  ] " << faults.size() << " failing writes, each leaving every database "
            << "sound; " << partialTails << " left a partial record at the end of a file\n";
}

// The same with a real limit: the shipped TANDRIX3 run under "ulimit -f", so
// that the new user's record is refused whole (the limit below its offset)
// or cut short at the limit.
TEST_P(FailedChangeTest, RealDiskFullAtAnAddLeavesTheSetSound) {
  TANDRIX_SKIP_ON_WINDOWS("it runs a POSIX shell command");
  const Invocation add = Commands().front().run;
  const std::vector<TracedWrite> writes = Writes(add);
  long recordAt = -1;
  for (const TracedWrite& w : writes)
    if (w.File() == "ALLUSERS.DAT" && w.offset > 20 && recordAt < 0) recordAt = w.offset;
  ASSERT_GT(recordAt, 512);
  // In 512-byte blocks: the block below the record's offset, and one in the
  // middle of the record.
  for (const long blocks : {recordAt / 512, recordAt / 512 + 1}) {
    SCOPED_TRACE("ulimit -f " + std::to_string(blocks));
    host_.PutBack(start_);
    for (const auto& [name, contents] : add.files) WriteText(host_.Front() + "/" + name, contents);
    std::vector<std::string> args = {
        "-c", "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec \"$0\" \"$@\"",
        BinPath("programs/TANDRIX3"), "/A", host_.HostDir()};
    const RunResult r = RunProgram("/bin/sh", args, host_.Front(), {{"WCNODEID", "1"}});
    const std::string where = r.out + r.err;
    EXPECT_EQ(r.exitCode, 99) << where;
    EXPECT_NE(where.find("Unable to add user record"), std::string::npos) << where;
    ExpectSound(where);
  }
}

// A change that stopped half way (the user's keys removed, then the write of
// the record failed): the flag stays, and the next run of each program ends
// 99 with the engine's 10010 and a message that names the set and its repair.
TEST_P(FailedChangeTest, HalfChangedSetNamesItselfAndItsRepair) {
  const Invocation update = Commands()[1].run;
  long recordWrite = 0;
  bool flagSeen = false;
  for (const TracedWrite& w : Writes(update)) {
    if (w.File() != "ALLUSERS.DAT") continue;
    if (w.offset == 20) flagSeen = true;
    if (flagSeen && w.offset > 20 && recordWrite == 0) recordWrite = w.n;
  }
  ASSERT_GT(recordWrite, 0);
  const RunResult r = Faulted(update, "write:" + std::to_string(recordWrite) + ":29");
  ASSERT_EQ(r.exitCode, 99) << r.out << r.err;
  EXPECT_TRUE(ReadSet(host_.SetBase("ALLUSERS")).HasFinding("update flag set"));
  const std::string base = host_.SetBase("ALLUSERS");
  // Each refused run waits for the set as for one being made (about 2 s)
  // before the error screen: on the networked host one program is enough.
  const size_t programs = GetParam() == 0 ? probes_.size() : 1;
  for (size_t i = 0; i < programs; ++i) {
    const RunResult later = host_.Run(probes_[i], {{"TANDRIX_FAULT_NOPAUSE", "1"}}, true);
    const std::string console = ConsoleText(later);
    EXPECT_EQ(later.exitCode, 99) << console;
    EXPECT_NE(console.find(base + " was left half changed"), std::string::npos) << console;
    EXPECT_NE(console.find("repair it with tandrix rebuild " + base + "  10010"), std::string::npos)
        << console;
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, FailedChangeTest, testing::Values(0, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("NoNetwork")
                                                  : std::string("Network");
                         });

}  // namespace
