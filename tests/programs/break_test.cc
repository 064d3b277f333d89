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

struct CommandCase {
  const char* name;
  Invocation run;
};

std::string Name(const std::string& n) {
  return n + "\r\n";
}

std::vector<CommandCase> Cases() {
  return {
      {"UserAdd",
       {"TANDRIX3",
        {"/A", "%H"},
        {{"TANDRIX3.NAM", Name("ALICE ADMIN")},
         {"TANDRIX3.TXT", JoinCrLf(UserLines("ALICE ADMIN", "GOLD", "Boss"))}}}},
      // MARY JONES is the user of node 2: the update also writes the node's
      // level into NODEINFO.DAT, before the user record changes.
      {"UserUpdate",
       {"TANDRIX3",
        {"/U", "%H"},
        {{"TANDRIX3.NAM", Name("MARY JONES")},
         {"TANDRIX3.TXT", JoinCrLf(UserLines("MARY JONES", "GOLD", "Changed"))}},
        "2"}},
      // A delete returns to the frame, whose finish gives the exit code.
      {"UserDelete", {"TANDRIX3", {"/D", "%H"}, {{"TANDRIX3.NAM", Name("PETER PAN")}}}},
      {"FileAdd",
       {"TANDRIX1",
        {"/A", "NEW.ZIP", "%H"},
        {{"TANDRIX1.TXT", JoinCrLf(FileLines("NEW.ZIP", "2", "Brand new"))}}}},
      // Posts a message and marks the recipient's new mail in ALLUSERS.
      {"MessagePost",
       {"TANDRIX2",
        {"/A", "%H", std::to_string(kConference)},
        {{"TANDRIX2.TXT", JoinCrLf(MessageLines("mary jones", "Interrupted post", 20))}}}},
  };
}

struct Param {
  size_t command;
  int mode;
  int network;
};
void PrintTo(const Param& p, std::ostream* os) {
  *os << Cases()[p.command].name << ", DatabaseMode " << p.mode << ", NetworkType " << p.network;
}
std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return std::string(Cases()[info.param.command].name) + "Mode" + std::to_string(info.param.mode) +
         "Network" + std::to_string(info.param.network);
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

class BreakTest : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    command_ = Cases()[GetParam().command];
    host_.Make();
    if (HasFatalFailure()) return;
    start_ = host_.Take();
    for (const char* set : kSets) before_[set] = ReadSet(host_.SetBase(set));
    const RunResult clean = host_.Run(command_.run, {{"TANDRIX_FAULT_COUNT", "1"}}, true);
    ASSERT_EQ(clean.exitCode, 0) << clean.out << clean.err;
    writes_ = CountOf(clean, "write");
    reads_ = CountOf(clean, "read");
    ASSERT_GT(writes_, 0) << clean.err;
    for (const char* set : kSets) {
      after_[set] = ReadSet(host_.SetBase(set));
      ASSERT_TRUE(after_[set].Clean()) << set << ": " << after_[set].Findings();
    }
    nodeAfter_ = ReadText(host_.HostDir() + "NODEINFO.DAT");
  }

  // One run from the starting files with a break at the nth call of `kind`,
  // judged; true when it ended by the break (255).
  bool Interrupt(const std::string& kind, long n, const std::string& signal) {
    host_.PutBack(start_);
    const std::string arm = "signal:" + std::to_string(n) + ":" + signal + ":" + kind;
    const RunResult r =
        host_.Run(command_.run, {{"TANDRIX_FAULT", arm}, {"TANDRIX_FAULT_NOPAUSE", "1"}}, true);
    const std::string where = std::string(command_.name) + " mode " +
                              std::to_string(GetParam().mode) + " network " +
                              std::to_string(GetParam().network) + " TANDRIX_FAULT=" + arm +
                              " exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err;
    if (r.exitCode == kBreakExit) {
      const Host::Snapshot now = host_.Take();
      for (const auto& [name, bytes] : start_) {
        const auto it = now.find(name);
        EXPECT_TRUE(it != now.end() && SameButSlotArea(name, bytes, it->second, GetParam().network))
            << name << " changed by a run that ended 255\n"
            << where;
      }
      for (const char* set : kSets) {
        const SetState s = ReadSet(host_.SetBase(set));
        EXPECT_TRUE(s.Clean()) << set << ": " << s.Findings() << "\n" << where;
        EXPECT_TRUE(s.digest == before_[set].digest)
            << set << ": the checker finds a change after a run that ended 255\n"
            << where;
      }
      for (const auto& entry : now)
        EXPECT_EQ(start_.count(entry.first), 1u) << entry.first << " made by a run that ended 255\n"
                                                 << where;
      return true;
    }
    EXPECT_EQ(r.exitCode, 0) << where;
    for (const char* set : kSets) {
      const SetState s = ReadSet(host_.SetBase(set));
      EXPECT_TRUE(s.Clean()) << set << ": " << s.Findings() << "\n" << where;
      EXPECT_TRUE(s.digest == after_[set].digest)
          << set << ": the command's code but not the change of the clean run\n"
          << where;
    }
    EXPECT_EQ(ReadText(host_.HostDir() + "NODEINFO.DAT"), nodeAfter_) << where;
    return false;
  }

  CommandCase command_;
  Host host_{GetParam().mode, GetParam().network};
  Host::Snapshot start_;
  std::map<std::string, SetState> before_, after_;
  std::string nodeAfter_;
  long writes_ = 0, reads_ = 0;
};

// Every read and every write of the command, with SIGTERM and with SIGINT
// (SIGHUP and SIGQUIT take the same path: the break tests of the dos layer
// cover all four).
TEST_P(BreakTest, BreakAtEveryReadAndWrite) {
  std::map<std::string, std::map<bool, int>> ends;  // kind -> (ended by the break -> runs)
  for (const char* signal : {"TERM", "INT"}) {
    for (long n = 1; n <= reads_ && !HasFailure(); ++n)
      ++ends["read"][Interrupt("read", n, signal)];
    for (long n = 1; n <= writes_ && !HasFailure(); ++n)
      ++ends["write"][Interrupt("write", n, signal)];
  }
  std::cout << "[ breaks   ] " << command_.name << " mode " << GetParam().mode << " network "
            << GetParam().network << ": " << reads_ << " reads, " << writes_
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

std::vector<Param> AllParams() {
  std::vector<Param> p;
  for (size_t c = 0; c < Cases().size(); ++c)
    for (int mode : {0, 2})
      for (int network : {0, 2}) p.push_back({c, mode, network});
  return p;
}
INSTANTIATE_TEST_SUITE_P(Commands, BreakTest, testing::ValuesIn(AllParams()), ParamName);

}  // namespace
