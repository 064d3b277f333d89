// The host node's replay of our journals (tests/support/journal_replay.h)
// against the engine's own RollBack. For updates in the shapes that matter
// (a record from the free chain, insertions splitting over a free chain,
// deletions merging and borrowing, and journal groups of several
// operations), the process ends at each write of the update in turn; the
// journal it leaves is then rolled back twice, once by the engine at the next
// open and once by the replay from the formats alone. Both give the same
// index file byte for byte, and the same data file where the journal holds
// all there is to restore (no group extension of record images behind its
// end marker; with one, the same data-file header). Both find the state
// before the update. Journals with a bad kind word, or cut inside a record,
// are refused by both, and the replay then changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam/keycode.h"
#include "tests/isam/test_util.h"
#include "tests/support/index_state.h"
#include "tests/support/journal_replay.h"
#include "tests/support/platform.h"

namespace isam::testing {
namespace {

using testsupport::FileSet;
using testsupport::ReplayJournal;
using testsupport::ReplayOutcome;
using testsupport::ReplayReport;
using testsupport::State;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kR = 32;

Key K(int v) {
  char s[12];
  snprintf(s, sizeof s, "%04d", v % 10000);
  return MakeKey(s);
}
// Index 2's key of v (key length 12, duplicates allowed).
Key K2(int v) {
  return MakeKey("K" + std::to_string(v % 7) + "-" + std::to_string(v));
}

void Insert(IsamFile* f, int v) {
  ASSERT_TRUE(InsertKey(f, 1, v + 1, K(v))) << v << " " << Status().code;
}
void Remove(IsamFile* f, int v) {
  ASSERT_TRUE(RemoveKey(f, 1, v + 1, K(v))) << v << " " << Status().code;
}
void AddRecords(IsamFile* f, int n) {
  Bytes b(kR, 0x5A);
  for (int i = 0; i < n; ++i) {
    int32_t r = 0;
    AddRecord(f, r, b.data());
    ASSERT_ISAM_OK();
  }
}
// Records 1..n, each with its keys in both indexes.
void AddRows(IsamFile* f, int n) {
  for (int i = 1; i <= n; ++i) {
    Bytes b(kR, static_cast<uint8_t>(i));
    int32_t r = 0;
    AddRecord(f, r, b.data());
    ASSERT_ISAM_OK();
    ASSERT_TRUE(InsertKey(f, 1, r, K(i * 10)));
    ASSERT_TRUE(InsertKey(f, 2, r, K2(i)));
  }
}
// Record r with its keys, as a command of the host layer deletes a row.
// One journal group adding a record with its keys in both indexes.
bool AddRowInGroup(IsamFile* f) {
  BeginJournalGroup(f);
  Bytes b(kR, 0x66);
  int32_t r = 0;
  AddRecord(f, r, b.data());
  if (!Status().ok || !InsertKey(f, 1, r, K(5)) || !InsertKey(f, 2, r, K2(r))) return false;
  EndJournalGroup(f);
  return Status().ok;
}
bool DeleteRow(IsamFile* f, int32_t r) {
  BeginJournalGroup(f);
  const bool ok =
      RemoveKey(f, 1, r, K(r * 10)) && RemoveKey(f, 2, r, K2(r)) && (FreeRecord(f, r), Status().ok);
  if (!ok) return false;
  EndJournalGroup(f);
  return Status().ok;
}

struct Scenario {
  const char* name;
  std::function<void(IsamFile*)> build;  // on a fresh unjournaled set
  std::function<bool(IsamFile*)> op;     // the journaled update
  bool repairs;                          // some journal it leaves carries a chain repair
  bool pairs = false;                    // ... of a page or record after the chain's first
};

std::vector<Scenario> Scenarios() {
  return {
      {"AddRecordFromChain",
       [](IsamFile* f) {
         AddRecords(f, 4);
         FreeRecord(f, 2);
         FreeRecord(f, 4);
       },
       [](IsamFile* f) {
         Bytes b(kR, 0x77);
         int32_t r = 0;
         AddRecord(f, r, b.data());
         return Status().ok && r == 4;
       },
       true},
      {"FreeRecord",
       [](IsamFile* f) {
         AddRecords(f, 4);
         FreeRecord(f, 2);
       },
       [](IsamFile* f) {
         FreeRecord(f, 3);
         return Status().ok;
       },
       false},
      // A root leaf filled to 62 over two pages on the chain: the insertion
      // splits it and takes both (the second one's repair is a pair).
      {"InsertSplittingOverChain",
       [](IsamFile* f) {
         for (int i = 0; i < 124; ++i) Insert(f, i * 10);
         for (int i = 0; i < 70; ++i) Remove(f, i * 10);
         for (int i = 0; i < 8; ++i) Insert(f, 2000 + i);
       },
       [](IsamFile* f) { return InsertKey(f, 1, 99, K(3000)); }, true, true},
      {"RemoveMergingAndShrinkingRoot",
       [](IsamFile* f) {
         for (int i = 0; i <= 62; ++i) Insert(f, i * 10);
       },
       [](IsamFile* f) { return RemoveKey(f, 1, 11, K(100)); }, false},
      {"RemoveInnerKeyBorrowing",
       [](IsamFile* f) {
         for (int i = 0; i <= 62; ++i) Insert(f, i * 10);
         for (int i = 0; i < 9; ++i) Insert(f, 321 + i * 10);
       },
       [](IsamFile* f) { return RemoveKey(f, 1, 311, K(310)); }, false},
      // A group adding a row by growth: nothing existed before it that the
      // journal does not restore, so it has no extension.
      {"GroupAddingARow", [](IsamFile* f) { AddRows(f, 20); },
       [](IsamFile* f) { return AddRowInGroup(f); }, false},
      // A group deleting a row from trees of 31 + 1 + 31: both indexes merge
      // and shrink their roots; the freed record's link is kept in the
      // group's extension.
      {"GroupDeletingARow", [](IsamFile* f) { AddRows(f, 63); },
       [](IsamFile* f) { return DeleteRow(f, 12); }, false},
      // A group adding a row over deleted rows: the record and the two pages
      // of each splitting index come from the free chains.
      {"GroupAddingARowOverDeletedRows",
       [](IsamFile* f) {
         AddRows(f, 63);
         ASSERT_TRUE(DeleteRow(f, 12));  // two root leaves of 62 over two free pages each
       },
       [](IsamFile* f) { return AddRowInGroup(f); }, true, true},
      // A group deleting a row and adding one: the record and the pages the
      // deletion freed are taken again (no repair; the record's bytes from
      // before the group kept whole in the extension).
      {"GroupDeletingAndAddingARow", [](IsamFile* f) { AddRows(f, 63); },
       [](IsamFile* f) {
         BeginJournalGroup(f);
         Bytes b(kR, 0x66);
         int32_t r = 0;
         if (!DeleteRow(f, 12)) return false;
         AddRecord(f, r, b.data());
         if (!Status().ok || r != 12 || !InsertKey(f, 1, r, K(5)) || !InsertKey(f, 2, r, K2(r)))
           return false;
         if (!InsertKey(f, 1, 98, K(6)) || !InsertKey(f, 2, 98, K2(98))) return false;
         EndJournalGroup(f);
         return Status().ok;
       },
       false},
      // A group adding two rows over two deleted ones: both records and both
      // free pages of each splitting index come from the chains as the group
      // found them (each second one with a repair pair).
      {"GroupAddingTwoRowsOverDeletedRows",
       [](IsamFile* f) {
         AddRows(f, 63);
         ASSERT_TRUE(DeleteRow(f, 12));
         ASSERT_TRUE(DeleteRow(f, 13));
       },
       [](IsamFile* f) {
         BeginJournalGroup(f);
         for (int v : {5, 6}) {
           Bytes b(kR, static_cast<uint8_t>(v));
           int32_t r = 0;
           AddRecord(f, r, b.data());
           if (!Status().ok || !InsertKey(f, 1, r, K(v)) || !InsertKey(f, 2, r, K2(r)))
             return false;
         }
         EndJournalGroup(f);
         return Status().ok && f->keys[0].freeCount == 0 && f->keys[1].freeCount == 0;
       },
       true, true},
  };
}

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class JournalReplay : public IsamTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  FileSet Files() const { return testsupport::ReadFileSet((dir_ / "T").string()); }
  void Put(const FileSet& s) const {
    WriteBytes(P("T.DAT"), s.dat);
    WriteBytes(P("T.IX"), s.ix);
    WriteBytes(P("T.DIA"), s.dia);
  }
  IsamFile* OpenJournaled() {
    IsamFile* f = nullptr;
    OpenIsamFile(f, "T", {.journaled = true});
    return f;
  }

  void SetUp() override {
    IsamTest::SetUp();
    CreateIsamFile("T", kR, 2, Keys({4, 12}, {false, true}));
    ASSERT_ISAM_OK();
    IsamFile* f = nullptr;
    OpenIsamFile(f, "T", {});
    ASSERT_ISAM_OK();
    GetParam().build(f);
    if (HasFatalFailure()) return;
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    base_ = Files();
    base_.dia = Bytes{0};
    // The update undisturbed: its writes are counted.
    Put(base_);
    f = OpenJournaled();
    ASSERT_ISAM_OK();
    const uint64_t w0 = dos::fault::Seen(dos::fault::Kind::kWrite);
    ASSERT_TRUE(GetParam().op(f)) << "code " << Status().code;
    writes_ = dos::fault::Seen(dos::fault::Kind::kWrite) - w0;
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    ASSERT_NE(State(Files()), State(base_));
  }

  // The files the update leaves when the process ends at write n.
  FileSet CrashedAt(uint64_t n) {
    Put(base_);
    const int status = InChild([&] {
      IsamFile* f = OpenJournaled();
      if (f == nullptr) _exit(3);
      dos::fault::CrashAtWrite(n, 137);
      GetParam().op(f);
      _exit(4);
    });
    EXPECT_EQ(status, 137);
    return Files();
  }
  // The engine's roll-back of `crashed`, at the next open.
  FileSet EngineRollBack(const FileSet& crashed) {
    Put(crashed);
    IsamFile* f = OpenJournaled();
    EXPECT_ISAM_OK();
    CloseIsamFile(f);
    EXPECT_ISAM_OK();
    return Files();
  }

  FileSet base_;
  uint64_t writes_ = 0;
};

TEST_P(JournalReplay, GivesTheEngineRollBacksFilesAtEveryWrite) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  int replayed = 0, repairs = 0;
  for (uint64_t n = 1; n <= writes_; ++n) {
    SCOPED_TRACE("ended at write " + std::to_string(n) + " of " + std::to_string(writes_));
    const FileSet crashed = CrashedAt(n);
    FileSet ours = crashed;
    const ReplayReport report = ReplayJournal(ours);
    ASSERT_NE(report.outcome, ReplayOutcome::kUnreadable) << report.why;
    const FileSet engine = EngineRollBack(crashed);
    EXPECT_EQ(State(ours), State(base_));
    EXPECT_EQ(State(engine), State(base_));
    EXPECT_TRUE(ours.ix == engine.ix) << "index files differ";
    if (report.bytesAfterMarker == 0) {
      EXPECT_TRUE(ours.dat == engine.dat) << "data files differ";
    } else {
      ASSERT_GE(ours.dat.size(), 21u);
      EXPECT_EQ(Bytes(ours.dat.begin(), ours.dat.begin() + 21),
                Bytes(engine.dat.begin(), engine.dat.begin() + 21));
    }
    if (report.outcome == ReplayOutcome::kReplayed) {
      ++replayed;
      EXPECT_EQ(ours.dia, Bytes{0});
    }
    repairs += report.chainRepairs;
  }
  EXPECT_GE(replayed, 1);
  if (GetParam().repairs) {
    EXPECT_GE(repairs, 1) << "no journal repaired a free chain";
  }
}

// The fullest journal the update leaves (the process ended at its last write
// before the journal was cut), as records: their offsets in the DIA file.
class JournalReplayDamage : public JournalReplay {
 protected:
  // The last write whose crash leaves a journal, and the records in it.
  void FullestJournal(FileSet& crashed, std::vector<size_t>& records, size_t& end) {
    for (uint64_t n = writes_; n >= 1; --n) {
      crashed = CrashedAt(n);
      FileSet copy = crashed;
      const ReplayReport report = ReplayJournal(copy);
      if (report.outcome != ReplayOutcome::kReplayed) continue;
      records.clear();
      size_t at = 1;
      while (at + 2 <= crashed.dia.size()) {
        const uint16_t kind = dos::GetU16(crashed.dia.data() + at);
        if (kind == 2000) break;
        records.push_back(at);
        const int key = dos::GetU16(crashed.dia.data() + at + 2);
        at += kind == 1000 ? 34 : kind * (KeyLengthOf(key) + 9) + 14;
      }
      end = at;
      return;
    }
    FAIL() << "no write left a journal";
  }
  static int KeyLengthOf(int key) { return key == 1 ? 4 : 12; }
};

TEST_P(JournalReplayDamage, BadKindsAreRefusedByBoth) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  FileSet crashed;
  std::vector<size_t> records;
  size_t end = 0;
  FullestJournal(crashed, records, end);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(records.empty());
  for (size_t i = 0; i < records.size(); ++i) {
    for (uint16_t kind : {0, 63, 999, 1001, 1999, 2001, 0xFFFF}) {
      SCOPED_TRACE("record " + std::to_string(i) + " kind " + std::to_string(kind));
      FileSet ours = crashed;
      ours.dia[records[i]] = static_cast<uint8_t>(kind);
      ours.dia[records[i] + 1] = static_cast<uint8_t>(kind >> 8);
      const FileSet before = ours;
      const ReplayReport report = ReplayJournal(ours);
      EXPECT_EQ(report.outcome, ReplayOutcome::kUnreadable);
      EXPECT_NE(report.why.find("kind " + std::to_string(kind)), std::string::npos) << report.why;
      EXPECT_TRUE(ours.dat == before.dat && ours.ix == before.ix && ours.dia == before.dia);
      // The engine refuses it too, and keeps it.
      Put(before);
      IsamFile* f = OpenJournaled();
      EXPECT_ISAM_CODE(code::kRollBackFailed);
      EXPECT_EQ(f, nullptr);
      EXPECT_TRUE(Files().dia == before.dia);
    }
  }
}

// Record i of `dia` (offsets `records`) is the second of a chain repair
// pair: a header record with X = -2 right behind one of the same key whose
// image differs and whose X is not -2. The engine writes the two in one
// write, so a journal that holds the first without the second was cut in it.
bool SecondOfPair(const Bytes& dia, const std::vector<size_t>& records, size_t i) {
  if (i == 0) return false;
  const uint8_t* a = dia.data() + records[i - 1];
  const uint8_t* b = dia.data() + records[i];
  return dos::GetU16(a) == 1000 && dos::GetU16(b) == 1000 &&
         dos::GetU16(a + 2) == dos::GetU16(b + 2) && dos::GetI32(a + 30) != -2 &&
         dos::GetI32(b + 30) == -2 && !std::equal(a + 4, a + 30, b + 4);
}

// A journal cut inside a record is refused by the replay and changes
// nothing. The engine takes the short read there as the end of the journal
// (what a power loss in the middle of an append leaves: the page of a record
// not yet whole on disk was not written either) and replays the records
// before it: its files are the replay's of the journal cut at that record's
// start. At a record boundary the journal is whole, and both replay alike.
// Except inside a chain repair pair (the chain's second page or later taken
// in one update): cut after its first record or inside its second, the
// engine also leaves out the first (it would leave the header with the
// pair's image), so its files are the replay's of the journal cut at the
// pair's start.
TEST_P(JournalReplayDamage, CutJournals) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  FileSet crashed;
  std::vector<size_t> records;
  size_t end = 0;
  FullestJournal(crashed, records, end);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(records.empty());
  int pairs = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t next = i + 1 < records.size() ? records[i + 1] : end;
    const bool second = SecondOfPair(crashed.dia, records, i);
    pairs += second ? 1 : 0;
    FileSet whole = crashed;  // cut at the record's start, or the pair's
    whole.dia.resize(records[second ? i - 1 : i]);
    const ReplayOutcome wholeOutcome = ReplayJournal(whole).outcome;
    ASSERT_EQ(wholeOutcome, i == 0 ? ReplayOutcome::kEmpty : ReplayOutcome::kReplayed);
    for (size_t cut : {records[i] + 1, records[i] + 3, (records[i] + next) / 2, next - 1}) {
      SCOPED_TRACE("record " + std::to_string(i) + " cut at " + std::to_string(cut));
      FileSet ours = crashed;
      ours.dia.resize(cut);
      const FileSet before = ours;
      const ReplayReport report = ReplayJournal(ours);
      EXPECT_EQ(report.outcome, ReplayOutcome::kUnreadable);
      EXPECT_NE(report.why.find("cut short"), std::string::npos) << report.why;
      EXPECT_TRUE(ours.dat == before.dat && ours.ix == before.ix && ours.dia == before.dia);
      const FileSet engine = EngineRollBack(before);
      EXPECT_TRUE(engine.ix == whole.ix) << "index files differ";
      EXPECT_EQ(Bytes(engine.dat.begin(), engine.dat.begin() + 21),
                Bytes(whole.dat.begin(), whole.dat.begin() + 21));
    }
    SCOPED_TRACE("cut after record " + std::to_string(i));
    FileSet ours = crashed;
    ours.dia.resize(next);
    const FileSet engine = EngineRollBack(ours);
    const ReplayReport report = ReplayJournal(ours);
    ASSERT_EQ(report.outcome, ReplayOutcome::kReplayed) << report.why;
    EXPECT_FALSE(report.endedAtMarker);
    const bool first = i + 1 < records.size() && SecondOfPair(crashed.dia, records, i + 1);
    if (first) {
      // The pair's first record alone: the engine's files are the replay's
      // of the journal before it.
      ours = crashed;
      ours.dia.resize(records[i]);
      ReplayJournal(ours);
    }
    EXPECT_TRUE(ours.ix == engine.ix) << "index files differ";
    EXPECT_EQ(Bytes(ours.dat.begin(), ours.dat.begin() + 21),
              Bytes(engine.dat.begin(), engine.dat.begin() + 21));
  }
  if (GetParam().pairs) {
    EXPECT_GE(pairs, 1) << "no repair pair in the fullest journal";
  }
}

INSTANTIATE_TEST_SUITE_P(Updates, JournalReplay, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Updates, JournalReplayDamage,
                         ::testing::Values(Scenarios()[0], Scenarios()[2], Scenarios()[7]),
                         [](const auto& info) { return std::string(info.param.name); });

// A set opened unshared (and journaled) by a node of a network, beside the
// shared users of its DIA file, keeps their node-slot area and journals
// behind it. The replay that reads a journal there restores what the engine
// restores and leaves the area; a replay that knows only the journal's own
// form sees the marker at offset 1 and finds an empty journal.
class ReplayBehindArea : public JournalReplay {};

TEST_P(ReplayBehindArea, IsReplayedFromTheAreasEnd) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  // A node of a network (type 2); the area as its shared open builds it.
  StopEngine();
  ResetEngineForTests();
  SetIsamNode(3);
  StartEngine(2, kMinimalPool);
  ASSERT_ISAM_OK();
  Put(base_);
  IsamFile* f = nullptr;
  OpenIsamFile(f, "T", {.journaled = true, .shared = true});
  ASSERT_ISAM_OK();
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  const Bytes area = Files().dia;
  ASSERT_EQ(area.size(), 1u * 251 + 3);
  base_.dia = area;
  // The update's writes, counted again as this node makes them.
  f = OpenJournaled();
  ASSERT_ISAM_OK();
  const uint64_t w0 = dos::fault::Seen(dos::fault::Kind::kWrite);
  ASSERT_TRUE(GetParam().op(f));
  writes_ = dos::fault::Seen(dos::fault::Kind::kWrite) - w0;
  CloseIsamFile(f);
  ASSERT_ISAM_OK();

  int behind = 0;
  for (uint64_t n = 1; n <= writes_; ++n) {
    SCOPED_TRACE("ended at write " + std::to_string(n) + " of " + std::to_string(writes_));
    const FileSet crashed = CrashedAt(n);
    FileSet ours = crashed;
    const ReplayReport report = ReplayJournal(ours);
    ASSERT_NE(report.outcome, ReplayOutcome::kUnreadable) << report.why;
    FileSet strict = crashed;
    EXPECT_EQ(ReplayJournal(strict, {.journalBehindArea = false}).outcome, ReplayOutcome::kEmpty);
    const FileSet engine = EngineRollBack(crashed);
    EXPECT_EQ(State(ours), State(base_));
    EXPECT_TRUE(ours.ix == engine.ix) << "index files differ";
    EXPECT_EQ(ours.dia, area);
    EXPECT_EQ(engine.dia, area);
    if (report.outcome == ReplayOutcome::kReplayed) {
      EXPECT_TRUE(report.behindArea);
      EXPECT_EQ(report.start, area.size());
      ++behind;
    }
  }
  EXPECT_GE(behind, 1);
}

INSTANTIATE_TEST_SUITE_P(Updates, ReplayBehindArea,
                         ::testing::Values(Scenarios()[2], Scenarios()[6]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isam::testing
