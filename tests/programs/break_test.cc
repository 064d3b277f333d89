// A break (SIGTERM, SIGINT, ...) at a chosen moment of a changing command.
// For each command a clean run of the test build (TANDRIX1_seam ...) on a
// populated host (unshared and shared, unjournaled and journaled) counts its
// reads and writes; then, from the same starting files each time, the Nth
// read or the Nth write raises a break signal in the program (the call
// itself goes on, as it would when the signal arrived during it). The front end must be able to
// tell from the exit code alone what happened:
//   - 255: the run was ended by the break before its change began, and every
//     file of the host (databases, NODEINFO.DAT) is byte for byte as before,
//     and the structure checker finds each set as it was. On a shared host
//     the node-slot area of a DIA file is the exception: it is the lock
//     protocol's record of which node has seen which change, which taking
//     and releasing the write lock rewrites (the running node's own slot is
//     cleared; on a journaled set the area is rebuilt at the release);
//   - the command's own code (0 here): the change is complete, exactly what
//     the clean run left (the structure checker reads the files), and
//     NODEINFO.DAT is as the clean run left it.
// Nothing else is allowed. How the runs ended is printed per command.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"

namespace {

using namespace faulthost;

constexpr int kBreakExit = 255;

std::vector<NamedRun> Cases() {
  return ChangingCommands("Interrupted post", 20,
                          {"UserAdd", "UserUpdate", "UserDelete", "FileAdd", "MessagePost"});
}

// True when `now` is `before`, or, for the DIA file of a set on a shared
// host, differs from it only in the node-slot area: offsets 3 to 3 + 251 d,
// where every set of this host has at most six keys, so d = 1.
bool SameButSlotArea(const std::string& name, const std::string& before, const std::string& now,
                     int network) {
  if (before == now) return true;
  constexpr size_t kSlotArea = 3, kSlotAreaEnd = 3 + 251;
  if (network == 0 || name.size() < 4 || name.substr(name.size() - 4) != ".DIA" ||
      before.size() != now.size() || now.size() < kSlotAreaEnd)
    return false;
  return before.compare(0, kSlotArea, now, 0, kSlotArea) == 0 &&
         before.compare(kSlotAreaEnd, std::string::npos, now, kSlotAreaEnd) == 0;
}

class BreakTest : public testing::TestWithParam<CommandParam> {
 protected:
  void SetUp() override {
    command_ = Cases()[GetParam().command];
    host_.Make();
    if (HasFatalFailure()) return;
    RunClean(host_, command_.run, clean_);
  }

  // One run from the starting files with a break at the nth call of `kind`,
  // judged; true when it ended by the break (255).
  bool Interrupt(const std::string& kind, long n, const std::string& signal) {
    host_.PutBack(clean_.start);
    const std::string arm = "signal:" + std::to_string(n) + ":" + signal + ":" + kind;
    const RunResult r = host_.RunArmed(command_.run, arm);
    const std::string where =
        Where(std::string(command_.name) + " mode " + std::to_string(GetParam().mode) +
                  " network " + std::to_string(Network()),
              arm, r);
    if (r.exitCode == kBreakExit) {
      const Host::Snapshot now = host_.Take();
      for (const auto& [name, bytes] : clean_.start) {
        const auto it = now.find(name);
        EXPECT_TRUE(it != now.end() && SameButSlotArea(name, bytes, it->second, Network()))
            << name << " changed by a run that ended 255\n"
            << where;
      }
      ExpectSetsAre(host_, clean_.before, "the checker finds a change after a run that ended 255",
                    where);
      for (const auto& entry : now)
        EXPECT_EQ(clean_.start.count(entry.first), 1u)
            << entry.first << " made by a run that ended 255\n"
            << where;
      return true;
    }
    EXPECT_EQ(r.exitCode, 0) << where;
    ExpectSetsAre(host_, clean_.after, "the command's code but not the change of the clean run",
                  where);
    EXPECT_EQ(ReadText(host_.HostDir() + "NODEINFO.DAT"), clean_.nodeAfter) << where;
    return false;
  }

  int Network() const { return *GetParam().network; }

  NamedRun command_;
  Host host_{GetParam().mode, Network()};
  CleanRun clean_;
};

// Every read and every write of the command, with SIGTERM and with SIGINT
// (SIGHUP and SIGQUIT take the same path: the break tests of the dos layer
// cover all four).
TEST_P(BreakTest, BreakAtEveryReadAndWrite) {
  std::map<std::string, std::map<bool, int>> ends;  // kind -> (ended by the break -> runs)
  for (const char* signal : {"TERM", "INT"}) {
    for (long n = 1; n <= clean_.reads && !HasFailure(); ++n)
      ++ends["read"][Interrupt("read", n, signal)];
    for (long n = 1; n <= clean_.writes && !HasFailure(); ++n)
      ++ends["write"][Interrupt("write", n, signal)];
  }
  std::cout << "[ breaks   ] " << command_.name << " mode " << GetParam().mode << " network "
            << Network() << ": " << clean_.reads << " reads, " << clean_.writes
            << " writes in a clean run;";
  for (auto& [kind, counts] : ends)
    std::cout << " at a " << kind << ": " << counts[true] << " ended 255, " << counts[false]
              << " finished with 0;";
  std::cout << "\n";
  // The command reads its host files and looks up its record before it
  // changes anything: breaks there end the run. Its writes are those of the
  // change and of the end of the run, but for the lock's own bookkeeping on a
  // shared host.
  EXPECT_GT(ends["read"][true], 0);
  EXPECT_GT(ends["write"][false], 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, BreakTest,
                         testing::ValuesIn(CommandParams(Cases(), {0, 2}, {0, 2})),
                         CommandParamName);

}  // namespace
