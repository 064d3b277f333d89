// What another node of the host finds after a journaled command crashed: it
// knows only the shared file formats, so it rolls our journals back by their
// documented records alone (tests/support/journal_replay.h), never through
// our engine. For each journaled command of the three programs (TANDRIX3 /A,
// /U, /D; TANDRIX1 /A, /U, /D; TANDRIX2 /A to an existing recipient, which
// changes the message base and the recipient's user record), on a populated
// host in DatabaseMode 2, single-user (NetworkType 0) and on a network (2):
// the command runs once clean through the test build, whose trace gives its
// writes; then, for every write N, a fresh copy of the host, the command
// ended at write N (TANDRIX_FAULT=crash:N), and the replay on each set's
// files (a set whose journal is empty is taken as it is). Each set must then
// be exactly as before the command (its state as the independent walker of
// tests/support/index_state.h reads it: headers, free chains, every page of
// every tree), or, where the crash came after the set's journal was cut,
// exactly as after it, and the structure checker must find it sound.
//
// The hosts are filled so that the commands split pages and take pages and
// records from free chains: 62 users (or file entries) in full root leaves
// over the pages and the record a deletion released, for the adds and
// updates; 63 in trees of 31 + 1 + 31, for the deletes, which merge and
// shrink the roots; a conference at its limit of 63 messages, whose post
// deletes the oldest (merging, freeing pages and records) and adds
// (splitting, taking them again in the same group). Record contents are not
// compared: the journal records do not restore them (our own group
// extension behind the end marker does, and a replay that stops at the
// marker does not read it); the checker's content check is left out for the
// same reason, and what it would find is counted for the record.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"
#include "tests/support/index_state.h"
#include "tests/support/journal_replay.h"

namespace {

using namespace faulthost;
using testsupport::FileSet;
using testsupport::ReplayJournal;
using testsupport::ReplayOutcome;
using testsupport::ReplayReport;
using testsupport::State;

// What a command finds on the host.
enum class Fill {
  kUsersOverFreePages,  // 62 users, every index in a full root leaf, pages and a record free
  kUsersJustSplit,      // 63 users
  kFilesOverFreePages,  // the same for file entries
  kFilesJustSplit,
  kConferenceAtItsLimit,  // MaxMessages 63, 64 posted: 63 messages, the roll-off's pages reused
};

struct ReplayCommand {
  const char* name;
  NamedRun command;
  Fill fill;
  bool takesFromChains;  // some crash point's journal repairs a free chain
};

// A post to a conference at its limit deletes the oldest message first
// (its pages and chain blocks go onto the free chains) and then adds, taking
// those pages and blocks again in the same journal group, as an unjournaled
// post does: they need no chain repair (their page records, and the group's
// images of the blocks, restore them), so its journals repair none, and the
// files of such a conference do not grow by a post. Its repairs are counted,
// not asserted.

std::vector<ReplayCommand> Commands() {
  const std::vector<NamedRun> runs = ChangingCommands("Replayed post", 30);
  const std::map<std::string, std::pair<Fill, bool>> fills = {
      {"UserAdd", {Fill::kUsersOverFreePages, true}},
      {"UserUpdate", {Fill::kUsersOverFreePages, false}},
      {"UserDelete", {Fill::kUsersJustSplit, false}},
      {"FileAdd", {Fill::kFilesOverFreePages, true}},
      {"FileUpdate", {Fill::kFilesOverFreePages, false}},
      {"FileDelete", {Fill::kFilesJustSplit, false}},
      {"MessagePost", {Fill::kConferenceAtItsLimit, false}},
  };
  std::vector<ReplayCommand> commands;
  for (const NamedRun& r : runs) {
    const auto& [fill, takes] = fills.at(r.name);
    commands.push_back({r.name, r, fill, takes});
  }
  return commands;
}

std::string Two(int i) {
  return (i < 10 ? "0" : "") + std::to_string(i);
}

// ---- Filling the host ------------------------------------------------------------

void AddUsers(const Host& host, int from, int to) {
  for (int i = from; i <= to; ++i) {
    const std::string name = "USER " + Two(i);
    const RunResult r = host.Run(
        Invocation{"TANDRIX3",
                   {"/A", "%H"},
                   {{"TANDRIX3.NAM", name + "\r\n"},
                    {"TANDRIX3.TXT",
                     JoinCrLf(UserLines(name, i % 2 ? "GOLD" : "NEWUSER", "Second" + Two(i)))}}});
    ASSERT_EQ(r.exitCode, 0) << name << "\n" << r.out << r.err;
  }
}
void AddFiles(const Host& host, int from, int to) {
  for (int i = from; i <= to; ++i) {
    const std::string name = "FILE" + Two(i) + ".ZIP";
    Lines lines = FileLines(name, i % 2 ? "1" : "2", "Filler");
    lines[1] = "01/14/93";  // Date1 (key 3): a day before the commands' entries
    const RunResult r =
        host.Run(Invocation{"TANDRIX1", {"/A", name, "%H"}, {{"TANDRIX1.TXT", JoinCrLf(lines)}}});
    ASSERT_EQ(r.exitCode, 0) << name << "\n" << r.out << r.err;
  }
}

// The conference's MaxMessages (CONFDESC.DAT, record of the conference,
// offset 598).
void SetMaxMessages(const Host& host, uint16_t max) {
  constexpr uint64_t kConferenceRecord = 600, kMaxMessagesAt = 598;
  const uint8_t bytes[] = {static_cast<uint8_t>(max), static_cast<uint8_t>(max >> 8)};
  ASSERT_TRUE(testsupport::WriteAt(host.HostDir() + "CONFDESC.DAT",
                                   kConference * kConferenceRecord + kMaxMessagesAt, bytes));
}

// Host::Make's 6 users, 4 file entries and 3 messages, then the fill.
void FillHost(const Host& host, Fill fill) {
  switch (fill) {
    case Fill::kUsersOverFreePages:
    case Fill::kUsersJustSplit:
      AddUsers(host, 1, 57);
      if (fill == Fill::kUsersOverFreePages) {
        const RunResult r = host.Run(
            Invocation{"TANDRIX3", {"/D", "%H"}, {{"TANDRIX3.NAM", "USER " + Two(30) + "\r\n"}}});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      }
      break;
    case Fill::kFilesOverFreePages:
    case Fill::kFilesJustSplit:
      AddFiles(host, 1, 59);
      if (fill == Fill::kFilesOverFreePages) {
        const RunResult r = host.Run(Invocation{"TANDRIX1", {"/D", "FILE30.ZIP", "%H"}, {}});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      }
      break;
    case Fill::kConferenceAtItsLimit:
      SetMaxMessages(host, 63);
      for (int i = 3; i < 64; ++i) {
        const RunResult r = host.Run(Invocation{
            "TANDRIX2",
            {"/A", "%H", std::to_string(kConference)},
            {{"TANDRIX2.TXT", JoinCrLf(MessageLines("mary jones", "Fill " + Two(i), 30))}}});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      }
      break;
  }
}

// The set `fill` fills, and what its checker figures must show: index 1
// in one full root leaf with pages free, or split once, with pages and
// records free where the fill deleted.
void ExpectFilled(const Host& host, Fill fill) {
  const bool users = fill == Fill::kUsersOverFreePages || fill == Fill::kUsersJustSplit;
  const bool files = fill == Fill::kFilesOverFreePages || fill == Fill::kFilesJustSplit;
  const check::Report report = check::CheckFileSet(host.SetBase(users   ? "ALLUSERS"
                                                                : files ? "ALLFILES"
                                                                        : "MSG005"));
  ASSERT_TRUE(report.ok()) << report.Summary();
  ASSERT_FALSE(report.indexes.empty());
  const check::IndexFigures& first = report.indexes[0];
  const bool split = fill == Fill::kUsersJustSplit || fill == Fill::kFilesJustSplit ||
                     fill == Fill::kConferenceAtItsLimit;
  EXPECT_EQ(first.keysFound, split ? 63 : 62) << report.Summary();
  EXPECT_EQ(first.depth, split ? 2 : 1) << report.Summary();
  if (fill == Fill::kConferenceAtItsLimit) {
    // Each post at the limit took again what its roll-off freed.
    EXPECT_EQ(first.freeCount, 0) << report.Summary();
    EXPECT_EQ(report.dataFreeCount, 0) << report.Summary();
  } else if (fill != Fill::kUsersJustSplit && fill != Fill::kFilesJustSplit) {
    EXPECT_GE(first.freeCount, 2) << report.Summary();
    EXPECT_GE(report.dataFreeCount, 1) << report.Summary();
  }
}

// ---- One set's journal and its files -----------------------------------------------

bool IsFileOf(const TracedWrite& w, const std::string& set, const std::string& ext) {
  return w.File() == set + "." + ext;
}

// The write that cut `set`'s journal in the clean run: the first write of
// its DIA file after its last write to its data or index file (0: the run
// did not change the set).
size_t CutOf(const std::vector<TracedWrite>& writes, const std::string& set) {
  size_t last = 0;
  for (const TracedWrite& w : writes)
    if (IsFileOf(w, set, "DAT") || IsFileOf(w, set, "IX")) last = static_cast<size_t>(w.n);
  if (last == 0) return 0;
  for (const TracedWrite& w : writes)
    if (static_cast<size_t>(w.n) > last && IsFileOf(w, set, "DIA")) return static_cast<size_t>(w.n);
  return SIZE_MAX;
}

// The state of one set (tests/support/index_state.h). A file entry's key 3
// ends with the time of day of the run that stored it (4 bytes), which two
// runs do not share: those bytes of every key-3 entry are left out (as
// zeros), as ReadSet leaves them out. The entries' order does not depend on
// them here: the filler's entries carry an earlier Date1 than the commands'
// (AddFiles), so a command's new key 3 sorts after them whatever its time.
std::string SetStateOf(const std::string& set, FileSet files) {
  if (set == "ALLFILES") {
    constexpr int kTimedKey = 3;
    constexpr uint32_t kTimeBytes = 4;
    std::ostringstream ignored;
    testsupport::IndexGeometry g;
    if (testsupport::Geometry(files, g, ignored) && g.keys >= kTimedKey && g.rowSize > 0) {
      const uint32_t entry = g.keyLength[kTimedKey] + 9;
      for (uint64_t at = g.rowSize + g.slot[kTimedKey];
           at + g.pageSize[kTimedKey] <= files.ix.size(); at += g.rowSize) {
        const uint16_t count = static_cast<uint16_t>(files.ix[at] | (files.ix[at + 1] << 8));
        for (uint16_t i = 0; i < count && i < 62; ++i) {
          uint8_t* key = files.ix.data() + at + 6 + i * entry + 9;
          std::fill(key + g.keyLength[kTimedKey] - kTimeBytes, key + g.keyLength[kTimedKey], 0);
        }
      }
    }
  }
  return State(files);
}

void PutFileSet(const std::string& base, const FileSet& s) {
  ASSERT_TRUE(testsupport::WriteBytes(base + ".DAT", s.dat));
  ASSERT_TRUE(testsupport::WriteBytes(base + ".IX", s.ix));
  ASSERT_TRUE(testsupport::WriteBytes(base + ".DIA", s.dia));
}

// What the crash points of one command came to, printed for the record.
struct Tally {
  int points = 0;
  std::map<std::string, int> replayed, empty, before, after, repairs, withExtension,
      contentFindings;
};

class HostReplayTest : public testing::TestWithParam<CommandParam> {
 protected:
  HostReplayTest() : host_(GetParam().mode, *GetParam().network) {}
  const ReplayCommand& Command() const { return commands_[GetParam().command]; }

  Host host_;
  std::vector<ReplayCommand> commands_ = Commands();
};

TEST_P(HostReplayTest, CrashAtEveryWriteReplaysToBeforeOrAfter) {
  const auto started = std::chrono::steady_clock::now();
  const ReplayCommand& c = Command();
  host_.Make();
  ASSERT_FALSE(HasFatalFailure());
  FillHost(host_, c.fill);
  ASSERT_FALSE(HasFatalFailure());
  ExpectFilled(host_, c.fill);
  ASSERT_FALSE(HasFatalFailure());

  const Host::Snapshot start = host_.Take();
  std::map<std::string, std::string> before, after;
  for (const char* set : kSets)
    before[set] = SetStateOf(set, testsupport::ReadFileSet(host_.SetBase(set)));
  const RunResult clean = host_.Run(c.command.run, {{"TANDRIX_FAULT_TRACE", "1"}}, true);
  ASSERT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  const std::vector<TracedWrite> writes = TracedWrites(clean);
  ASSERT_FALSE(writes.empty());
  std::map<std::string, size_t> cut;
  int changed = 0;
  for (const char* set : kSets) {
    after[set] = SetStateOf(set, testsupport::ReadFileSet(host_.SetBase(set)));
    cut[set] = CutOf(writes, set);
    if (cut[set] == 0) continue;
    ASSERT_NE(cut[set], SIZE_MAX) << set << ": its journal was never cut\n" << clean.err;
    const TracedWrite& w = writes[cut[set] - 1];
    EXPECT_EQ(w.offset, 1) << set << " cut at write " << w.n;
    EXPECT_EQ(w.length, 0) << set << " cut at write " << w.n;
    changed += after[set] != before[set] ? 1 : 0;
  }
  EXPECT_GE(changed, 1) << "no set changed";

  Tally t;
  for (size_t n = 1; n <= writes.size(); ++n) {
    const std::string arm = "crash:" + std::to_string(n);
    host_.PutBack(start);
    const RunResult r = host_.RunArmed(c.command.run, arm);
    const std::string where = Where(c.command.name, arm, r);
    ASSERT_EQ(r.exitCode, 137) << where;
    ++t.points;
    for (const char* set : kSets) {
      SCOPED_TRACE(std::string(set) + " after " + arm);
      const std::string base = host_.SetBase(set);
      FileSet files = testsupport::ReadFileSet(base);
      const ReplayReport report = ReplayJournal(files);
      ASSERT_NE(report.outcome, ReplayOutcome::kUnreadable) << report.why << "\n" << where;
      EXPECT_FALSE(report.behindArea);
      if (report.outcome == ReplayOutcome::kReplayed) {
        ++t.replayed[set];
        PutFileSet(base, files);
      } else {
        ++t.empty[set];
      }
      t.repairs[set] += report.chainRepairs;
      t.withExtension[set] += report.bytesAfterMarker > 0 ? 1 : 0;
      const bool afterTheCut = cut[set] != 0 && n > cut[set];
      const std::string state = SetStateOf(set, files);
      if (afterTheCut) {
        EXPECT_TRUE(state == after[set]) << "not the state after the cut journal\n" << where;
        ++t.after[set];
      } else {
        EXPECT_TRUE(state == before[set])
            << "not the state before the command (" << OutcomeName(report.outcome) << ")\n"
            << where;
        ++t.before[set];
      }
      check::Options structure;
      structure.checkContent = false;
      const check::Report checked = check::CheckFileSet(base, structure);
      EXPECT_TRUE(checked.ok()) << SetState{checked, ""}.Findings() << "\n" << where;
      t.contentFindings[set] += check::CheckFileSet(base).ok() ? 0 : 1;
    }
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[ replayed ] " << c.command.name << " network " << *GetParam().network << ": "
            << t.points << " crash points in " << seconds << " s;";
  for (const char* set : kSets) {
    if (cut[set] == 0) continue;
    std::cout << " " << set << " cut at write " << cut[set] << ", replayed " << t.replayed[set]
              << ", empty " << t.empty[set] << ", before " << t.before[set] << ", after "
              << t.after[set] << ", chain repairs " << t.repairs[set] << ", with extension "
              << t.withExtension[set] << ", content findings " << t.contentFindings[set] << ";";
  }
  std::cout << "\n";
  int repairs = 0;
  for (const auto& [set, n] : t.repairs) repairs += n;
  if (c.takesFromChains) {
    EXPECT_GE(repairs, 1) << "no journal of " << c.command.name << " repaired a free chain";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, HostReplayTest,
                         testing::ValuesIn(CommandParams(Commands(), {2}, {0, 2})),
                         CommandParamName);

}  // namespace
