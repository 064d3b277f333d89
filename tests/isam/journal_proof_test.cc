// The proof that a journaled update is all or nothing.
//
// For each changing operation (AddRecord, FreeRecord, InsertKey, RemoveKey,
// each in the shapes that matter: from growth or from a free chain, plain,
// rotating, splitting one or two levels, borrowing, merging, shrinking the
// root) and each write the operation makes, in turn:
//   - the write fails: the operation reports 10001..10004 and the files hold
//     exactly the state before it (headers, every tree page, every free chain);
//     the same operation then succeeds and gives exactly the reference result;
//   - the process ends at that write: the next open finds the state before;
//   - the machine loses power at that write (every write not yet committed is
//     forgotten): the next open finds the state before or after, nothing else;
//   - an unjournaled set ended the same way is refused at open with 10010
//     (or, ended before its first write, opens unchanged).
// While they run, a write observer checks the write-ahead rule itself: no
// page or header of the index or data file is overwritten before a journal
// record that restores it is in the DIA file and committed.
//
// "State" is read from the file bytes by an independent walker: the
// data-file header and its record chain, each index header, the stored bytes
// of every page reachable from each root, and each index's free chain.
// Record contents are not part of it: the journal does not restore them.
#include "isam/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam/keycode.h"
#include "isam/pages.h"
#include "tests/isam/test_util.h"
#include "tests/support/index_state.h"
#include "tests/support/journal_replay.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"

namespace isam::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kR = 32;
constexpr int kL = 4;

// The independent walker (tests/support/index_state.h).
using testsupport::FileSet;
using testsupport::Geometry;
using testsupport::IndexGeometry;
using testsupport::State;

// ---- Write-ahead observer ----------------------------------------------------

// What the DIA file's journal holds, parsed independently: page records as
// (key, page), header records by key with their image's free head and X.
struct JournalContent {
  std::set<std::pair<int, int32_t>> pages;
  std::set<int> headers;
  std::set<std::pair<int, int32_t>> chainPages;  // (key, page taken from the chain)
};

JournalContent ParseJournal(const Bytes& j, const IndexGeometry& g) {
  JournalContent c;
  size_t at = 1;
  while (at + 2 <= j.size()) {
    const uint16_t kind = dos::GetU16(j.data() + at);
    if (kind == 1000) {
      if (at + 34 > j.size()) break;
      const int key = dos::GetU16(j.data() + at + 2);
      c.headers.insert(key);
      if (dos::GetI32(j.data() + at + 30) != -2) {
        c.chainPages.insert({key, dos::GetI32(j.data() + at + 4)});
      }
      at += 34;
    } else if (kind >= 1 && kind <= 62) {
      if (at + 4 > j.size()) break;
      const int key = dos::GetU16(j.data() + at + 2);
      if (key < 1 || key > g.keys) break;
      const size_t size = kind * (g.keyLength[key] + 9) + 14;
      if (at + size > j.size()) break;
      c.pages.insert({key, dos::GetI32(j.data() + at + size - 8)});
      at += size;
    } else {
      break;
    }
  }
  return c;
}

class WriteAheadCheck {
 public:
  // `before`: the set as the operation finds it (its geometry and the
  // high-water marks, above which pages are new and need no journal).
  void Arm(const FileSet& before, const fs::path& dir) {
    dir_ = dir;
    violations_.clear();
    inRollBack_ = false;
    std::ostringstream ignore;
    g_ = IndexGeometry{};
    Geometry(before, g_, ignore);
    highWater_.assign(g_.keys + 1, 0);
    highWater_[0] = dos::GetI32(before.dat.data() + 8);
    for (int k = 1; k <= g_.keys; ++k)
      highWater_[k] = dos::GetI32(before.ix.data() + g_.slot[k] + 8);
    committed_ = JournalContent{};
    dos::fault::SetWriteObserver([this](const std::string& p, uint32_t offset, uint32_t length) {
      OnWrite(fs::path(p).filename().string(), offset, length);
    });
    dos::fault::SetCommitObserver([this](const std::string& p) {
      if (fs::path(p).filename() == "T.DIA") {
        committed_ = ParseJournal(ReadBytes(dir_ / "T.DIA"), g_);
        if (committed_.pages.empty() && committed_.headers.empty()) inRollBack_ = false;
      }
    });
  }
  const std::vector<std::string>& Violations() const { return violations_; }

 private:
  // A restoring record must be committed; during a roll-back (which starts by
  // writing the placeholder byte) it only has to be in the journal being
  // replayed, since the roll-back writes exactly the journal's images.
  bool Covered(bool page, int key, int32_t number) {
    JournalContent now = committed_;
    if (inRollBack_) now = ParseJournal(ReadBytes(dir_ / "T.DIA"), g_);
    if (!page) return now.headers.count(key) > 0;
    return now.pages.count({key, number}) > 0 || now.chainPages.count({key, number}) > 0;
  }
  void OnWrite(const std::string& name, uint32_t offset, uint32_t length) {
    std::ostringstream what;
    if (name == "T.DIA") {
      if (offset == 0 && length == 1) inRollBack_ = true;
      return;
    }
    if (name == "T.DAT") {
      if (offset < 21) {
        if (!Covered(false, 0, 0)) what << "data header written, no committed header record";
      } else if (!inRollBack_ && offset / kR <= static_cast<uint32_t>(highWater_[0]) &&
                 !Covered(false, 0, 0)) {
        what << "record " << offset / kR << " written before the data header was journaled";
      }
    } else if (name == "T.IX") {
      if (length == 0) what << "index file cut";
      const uint32_t row = offset / g_.rowSize, inRow = offset % g_.rowSize;
      int key = g_.keys;
      for (int k = 1; k <= g_.keys; ++k) {
        if (inRow >= g_.slot[k] && inRow < g_.slot[k] + g_.pageSize[k]) key = k;
      }
      if (row == 0) {
        if (!Covered(false, key, 0)) what << "header of key " << key << " written unjournaled";
      } else if (static_cast<int32_t>(row) <= highWater_[key] && !Covered(true, key, row)) {
        what << "page " << row << " of key " << key << " written unjournaled";
      }
    }
    if (!what.str().empty()) {
      violations_.push_back(what.str() + " (" + name + " @" + std::to_string(offset) + "+" +
                            std::to_string(length) + ")");
    }
  }

  fs::path dir_;
  IndexGeometry g_;
  std::vector<int32_t> highWater_;
  JournalContent committed_;
  bool inRollBack_ = false;
  std::vector<std::string> violations_;
};

// ---- Scenarios -----------------------------------------------------------------

Key K(int v) {
  char s[12];
  snprintf(s, sizeof s, "%04d", v % 10000);
  return MakeKey(s);
}

struct Scenario {
  const char* name;
  std::function<void(IsamFile*)> build;  // on a fresh unjournaled set
  std::function<bool(IsamFile*)> op;
  // The code of the operation undone; 0 for a journal group, which reports
  // the undone code of the operation that met the fault or, at its commit
  // point, the fault's own code.
  uint16_t undone;
  std::function<void(const FileSet& before, const FileSet& after)> checkReference;
};

void AddRecords(IsamFile* f, int n) {
  Bytes b(kR, 0x5A);
  for (int i = 0; i < n; ++i) {
    int32_t r = 0;
    AddRecord(f, r, b.data());
    ASSERT_ISAM_OK();
  }
}

void Insert(IsamFile* f, int v) {
  ASSERT_TRUE(InsertKey(f, 1, v + 1, K(v))) << v << " " << Status().code;
}
void Remove(IsamFile* f, int v) {
  ASSERT_TRUE(RemoveKey(f, 1, v + 1, K(v))) << v << " " << Status().code;
}

int32_t IndexField(const FileSet& s, int at) {
  return dos::GetI32(s.ix.data() + at);
}

// A root leaf of 54 keys with two pages on the chain (a merge and a root
// shrink released them), filled to 62: the next insertion splits the root
// and needs two pages.
void BuildFullLeafOverChain(IsamFile* f) {
  for (int i = 0; i < 124; ++i) Insert(f, i * 10);
  for (int i = 0; i < 70; ++i) Remove(f, i * 10);
  for (int i = 0; i < 8; ++i) Insert(f, 2000 + i);
}

// Root full (62 entries) over full leaves, with three pages crafted onto the
// chain: the next insertion at the end splits a leaf and the root, taking
// three new pages.
void BuildTwoLevelSplitOverChain(IsamFile* f) {
  int v = 0;
  while (true) {
    Insert(f, v);
    ++v;
    // Stop when the root (an inner page) is full and the last leaf too.
    PageBuffer* root = FetchPage(f, f->keys[1].root, 1);
    ASSERT_NE(root, nullptr);
    if (root->image.leftChild != 0 && root->image.count == 62) {
      PageBuffer* last = FetchPage(f, root->image.entries[61].child, 1);
      ASSERT_NE(last, nullptr);
      PageBuffer* left = FetchPage(f, root->image.entries[60].child, 1);
      ASSERT_NE(left, nullptr);
      if (last->image.count == 62 && left->image.count == 62) break;
    }
    ASSERT_LT(v, 9000);
  }
  // Three more rows, chained 3 -> 2 -> 1 above the old high-water.
  KeyState& s = f->keys[1];
  ASSERT_EQ(s.freeCount, 0);
  PageBuffer* pages[3];
  for (PageBuffer*& b : pages) {
    int32_t page = 0;
    b = NewPage(f, 1, page);  // growth: the chain is empty
    ASSERT_NE(b, nullptr);
  }
  for (PageBuffer* b : pages) {
    ReleasePage(b);  // onto the chain
    ASSERT_ISAM_OK();
  }
  ASSERT_EQ(s.freeCount, 3);
}

// One command as a journal group: its steps in order, stopping at the first
// that fails (the group is then rolled back already, or is given up), as the
// host layer runs a command.
bool Group(IsamFile* f, std::initializer_list<std::function<bool()>> steps) {
  BeginJournalGroup(f);
  if (!Status().ok) return false;
  for (const std::function<bool()>& step : steps) {
    if (!step()) {
      AbandonJournalGroup(f);
      return false;
    }
  }
  EndJournalGroup(f);
  return Status().ok;
}

bool Added(IsamFile* f, int32_t expected) {
  Bytes b(kR, 0x77);
  int32_t r = 0;
  AddRecord(f, r, b.data());
  return Status().ok && r == expected;
}

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> v;
  v.push_back({"AddRecordFromGrowth", [](IsamFile* f) { AddRecords(f, 3); },
               [](IsamFile* f) {
                 Bytes b(kR, 0x77);
                 int32_t r = 0;
                 AddRecord(f, r, b.data());
                 return Status().ok;
               },
               code::kAddRecordUndone, nullptr});
  v.push_back({"AddRecordFromChain",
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
               code::kAddRecordUndone, nullptr});
  v.push_back({"FreeRecord",
               [](IsamFile* f) {
                 AddRecords(f, 4);
                 FreeRecord(f, 2);
               },
               [](IsamFile* f) {
                 FreeRecord(f, 3);
                 return Status().ok;
               },
               code::kFreeRecordUndone, nullptr});
  v.push_back({"InsertIntoLeaf",
               [](IsamFile* f) {
                 for (int i = 0; i < 10; ++i) Insert(f, i * 10);
               },
               [](IsamFile* f) { return InsertKey(f, 1, 99, K(55)); }, code::kInsertKeyUndone,
               nullptr});
  v.push_back({"InsertRotating",
               [](IsamFile* f) {
                 for (int i = 0; i <= 62; ++i) Insert(f, i * 10);     // two leaves of 31
                 for (int i = 0; i < 31; ++i) Insert(f, i * 10 + 1);  // the first one full
               },
               [](IsamFile* f) { return InsertKey(f, 1, 99, K(5)); }, code::kInsertKeyUndone,
               [](const FileSet& before, const FileSet& after) {
                 EXPECT_EQ(IndexField(after, 8), IndexField(before, 8));  // no new page
               }});
  v.push_back({"InsertSplittingOverChain", BuildFullLeafOverChain,
               [](IsamFile* f) { return InsertKey(f, 1, 99, K(3000)); }, code::kInsertKeyUndone,
               [](const FileSet& before, const FileSet& after) {
                 // Two pages needed, two on the chain: both taken from it (the
                 // second one's chain repair is a pair of header records).
                 ASSERT_EQ(IndexField(before, 4), 2);
                 EXPECT_EQ(IndexField(after, 4), 0);
                 EXPECT_EQ(IndexField(after, 8), IndexField(before, 8));
               }});
  v.push_back({"InsertSplittingTwoLevelsOverChain", BuildTwoLevelSplitOverChain,
               [](IsamFile* f) { return InsertKey(f, 1, 99, K(9999)); }, code::kInsertKeyUndone,
               [](const FileSet& before, const FileSet& after) {
                 // Three pages needed, three on the chain: all three taken.
                 ASSERT_EQ(IndexField(before, 4), 3);
                 EXPECT_EQ(IndexField(after, 4), 0);
                 EXPECT_EQ(IndexField(after, 8), IndexField(before, 8));
               }});
  v.push_back({"RemoveFromLeaf",
               [](IsamFile* f) {
                 for (int i = 0; i < 10; ++i) Insert(f, i * 10);
               },
               [](IsamFile* f) { return RemoveKey(f, 1, 31, K(30)); }, code::kRemoveKeyUndone,
               nullptr});
  v.push_back({"RemoveMergingAndShrinkingRoot",
               [](IsamFile* f) {
                 for (int i = 0; i <= 62; ++i) Insert(f, i * 10);
               },
               [](IsamFile* f) { return RemoveKey(f, 1, 11, K(100)); }, code::kRemoveKeyUndone,
               [](const FileSet& before, const FileSet& after) {
                 EXPECT_EQ(IndexField(after, 4), IndexField(before, 4) + 2);  // two released
               }});
  v.push_back({"RemoveInnerKeyBorrowing",
               [](IsamFile* f) {
                 for (int i = 0; i <= 62; ++i) Insert(f, i * 10);
                 for (int i = 0; i < 9; ++i) Insert(f, 321 + i * 10);
               },
               [](IsamFile* f) { return RemoveKey(f, 1, 311, K(310)); }, code::kRemoveKeyUndone,
               nullptr});
  // Groups that free pages and take them again, and take several pages of
  // the chain they found: they allocate as unjournaled commands do.
  v.push_back({"GroupMergeThenSplit",
               [](IsamFile* f) {
                 for (int i = 0; i <= 62; ++i) Insert(f, i * 10);
               },
               [](IsamFile* f) {
                 // The merge and the root's shrink free pages 2 and 3; the
                 // split takes them again.
                 return Group(f, {[f] { return RemoveKey(f, 1, 11, K(100)); },
                                  [f] { return InsertKey(f, 1, 99, K(1)); },
                                  [f] { return InsertKey(f, 1, 98, K(2)); }});
               },
               0,
               [](const FileSet& before, const FileSet& after) {
                 EXPECT_EQ(IndexField(after, 8), IndexField(before, 8));
                 EXPECT_EQ(IndexField(after, 4), 0);
               }});
  v.push_back({"GroupTakesChainPagesFreesAndTakesThemAgain", BuildFullLeafOverChain,
               [](IsamFile* f) {
                 // The split takes the chain's two pages (the second with a
                 // repair pair), the merge frees them, the next split takes
                 // them again (no repair).
                 return Group(f, {[f] { return InsertKey(f, 1, 99, K(3000)); },
                                  [f] { return RemoveKey(f, 1, 99, K(3000)); },
                                  [f] { return RemoveKey(f, 1, 701, K(700)); },
                                  [f] { return InsertKey(f, 1, 97, K(3001)); },
                                  [f] { return InsertKey(f, 1, 96, K(3002)); }});
               },
               0,
               [](const FileSet& before, const FileSet& after) {
                 ASSERT_EQ(IndexField(before, 4), 2);
                 EXPECT_EQ(IndexField(after, 4), 0);
                 EXPECT_EQ(IndexField(after, 8), IndexField(before, 8));
               }});
  v.push_back({"GroupSplittingTwoLevelsOverChain", BuildTwoLevelSplitOverChain,
               [](IsamFile* f) {
                 return Group(f, {[f] { return InsertKey(f, 1, 99, K(9999)); },
                                  [f] { return InsertKey(f, 1, 98, K(9998)); }});
               },
               0,
               [](const FileSet& before, const FileSet& after) {
                 ASSERT_EQ(IndexField(before, 4), 3);
                 EXPECT_EQ(IndexField(after, 4), 0);
                 EXPECT_EQ(IndexField(after, 8), IndexField(before, 8));
               }});
  v.push_back({"GroupRecordsFreedAndFromTheChain",
               [](IsamFile* f) {
                 AddRecords(f, 6);
                 FreeRecord(f, 2);
                 FreeRecord(f, 4);
                 FreeRecord(f, 6);
               },
               [](IsamFile* f) {
                 // Record 3 freed and taken again, then the chain 6 -> 4 -> 2
                 // as the group found it, then growth.
                 return Group(f, {[f] {
                                    FreeRecord(f, 3);
                                    return Status().ok;
                                  },
                                  [f] { return Added(f, 3); }, [f] { return Added(f, 6); },
                                  [f] { return Added(f, 4); }, [f] { return Added(f, 2); },
                                  [f] { return Added(f, 7); }});
               },
               0,
               [](const FileSet&, const FileSet& after) {
                 EXPECT_EQ(dos::GetI32(after.dat.data()), -1);
                 EXPECT_EQ(dos::GetI32(after.dat.data() + 8), 7);
               }});
  return v;
}

// ---- The proof -----------------------------------------------------------------

// The structure checker's view of the closed set (keys here carry RecRefs
// without records, so those are not checked).
void ExpectClean() {
  check::Options options;
  options.checkRecRefs = false;
  const check::Report report = check::CheckFileSet("T", options);
  for (const check::Finding& finding : report.findings) {
    ADD_FAILURE() << "checker: " << check::FormatFinding(finding);
  }
}

class JournalProof : public IsamTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  FileSet Files() { return {ReadBytes(P("T.DAT")), ReadBytes(P("T.IX")), ReadBytes(P("T.DIA"))}; }
  void Restore(const FileSet& s, bool withDia) {
    WriteBytes(P("T.DAT"), s.dat);
    WriteBytes(P("T.IX"), s.ix);
    std::error_code ec;
    fs::remove(P("T.DIA"), ec);
    if (withDia) WriteBytes(P("T.DIA"), Bytes{0});
  }
  // A journaled set of the shared fixture is opened shared, as a node of the
  // network opens it, and write locked for its update.
  IsamFile* OpenSet(bool journaled) {
    IsamFile* f = nullptr;
    OpenIsamFile(f, "T", {.journaled = journaled, .shared = journaled && shared_});
    if (f != nullptr && journaled && shared_) WriteLockFile(f);
    return f;
  }
  // No journal left in the DIA file: one byte, or the node-slot area that a
  // shared open builds (its marker at offset 1 reads as an empty journal).
  void ExpectNoJournalLeft() {
    const Bytes dia = ReadBytes(P("T.DIA"));
    if (shared_ && dia.size() > 3) {
      EXPECT_EQ(dos::GetU16(dia.data() + 1), kJournalEndMarker);
    } else {
      EXPECT_EQ(dia, Bytes{0});
    }
  }
  void Close(IsamFile*& f) {
    CloseIsamFile(f);
    EXPECT_ISAM_OK();
  }

  void SetUp() override {
    IsamTest::SetUp();
    if (shared_) {
      // A node of a network (type 2).
      StopEngine();
      ResetEngineForTests();
      SetIsamNode(1);
      StartEngine(2, kMinimalPool);
      ASSERT_ISAM_OK();
    }
    const Scenario& sc = GetParam();
    CreateIsamFile("T", kR, 1, Keys({kL}));
    ASSERT_ISAM_OK();
    IsamFile* f = OpenSet(false);
    ASSERT_ISAM_OK();
    sc.build(f);
    if (HasFatalFailure()) return;
    Close(f);
    base_ = Files();
    base_.dia = Bytes{0};
    baseState_ = State(base_);
    ASSERT_EQ(baseState_.find("BAD"), std::string::npos) << baseState_;
    ASSERT_EQ(baseState_.find("BEYOND"), std::string::npos) << baseState_;

    // The reference run: journaled, undisturbed, with the write-ahead check.
    Restore(base_, true);
    f = OpenSet(true);
    ASSERT_ISAM_OK();
    check_.Arm(base_, dir_);
    const uint64_t w0 = dos::fault::Seen(dos::fault::Kind::kWrite);
    ASSERT_TRUE(sc.op(f)) << "code " << Status().code;
    writes_ = dos::fault::Seen(dos::fault::Kind::kWrite) - w0;
    EXPECT_EQ(ReadBytes(P("T.DIA")), Bytes{0});
    Close(f);
    dos::fault::Reset();
    for (const std::string& v : check_.Violations()) ADD_FAILURE() << "write-ahead: " << v;
    after_ = Files();
    afterState_ = State(after_);
    ASSERT_NE(afterState_, baseState_);
    ASSERT_EQ(afterState_.find("BAD"), std::string::npos) << afterState_;
    if (sc.checkReference) sc.checkReference(base_, after_);
    ASSERT_GE(writes_, 2u);
  }

  // What a power loss takes from the files of the set.
  enum class Loss {
    kUncommitted,       // every byte and size not committed
    kAllButTheJournal,  // what the DIA file held beyond its last commit
  };
  // Power is lost at each write of the update in turn, and once after its
  // end, in a child process; the next open finds the set as it was before
  // the update or as it is after it (both are seen), and a finished update
  // is on disk.
  void LosePowerAtEveryWrite(Loss loss) {
    const Scenario& sc = GetParam();
    int befores = 0, afters = 0;
    for (uint64_t n = 1; n <= writes_ + 1; ++n) {
      SCOPED_TRACE("power lost at write " + std::to_string(n) + " of " + std::to_string(writes_));
      Restore(base_, true);
      int status = InChild([&] {
        IsamFile* f = OpenSet(true);
        if (f == nullptr) _exit(3);
        Bytes committed{0};  // the DIA file as last committed
        if (loss == Loss::kUncommitted) {
          dos::fault::TrackUncommitted(true);
        } else {
          dos::fault::SetCommitObserver([&](const std::string& path) {
            if (fs::path(path).filename() == "T.DIA") committed = ReadBytes(P("T.DIA"));
          });
        }
        PowerGoesAtWrite(
            n, [&] { sc.op(f); },
            [&] {
              if (loss == Loss::kUncommitted) {
                dos::fault::PowerLoss();
              } else {
                WriteBytes(P("T.DIA"), committed);
              }
            });
      });
      ASSERT_EQ(status, n <= writes_ ? 5 : 6);
      // The host's replay of what the disk kept finds what ours finds.
      FileSet kept = Files();
      const testsupport::ReplayReport replay = testsupport::ReplayJournal(kept);
      ASSERT_NE(replay.outcome, testsupport::ReplayOutcome::kUnreadable) << replay.why;
      check_.Arm(base_, dir_);
      IsamFile* f = OpenSet(true);
      ASSERT_ISAM_OK();
      Close(f);
      dos::fault::Reset();
      const std::string state = State(Files());
      EXPECT_EQ(State(kept), state) << "the host's replay and ours differ";
      if (state == baseState_) {
        ++befores;
      } else if (state == afterState_) {
        ++afters;
      } else {
        ADD_FAILURE() << "neither before nor after:\n" << state << "\nbefore:\n" << baseState_;
      }
      ExpectClean();
      if (n == writes_ + 1) {
        EXPECT_EQ(state, afterState_) << "a finished update is on disk";
      }
    }
    EXPECT_GE(befores, 1);
    EXPECT_GE(afters, 1);
  }

  // With `shortWrites` each failing write puts half its bytes into the file
  // (not the last one, the cut of the journal, which writes no bytes): a
  // journal record, or a repair pair, cut short.
  void FailEveryWrite(bool shortWrites = false) {
    const Scenario& sc = GetParam();
    for (uint64_t n = 1; n <= writes_; ++n) {
      SCOPED_TRACE("failing write " + std::to_string(n) + " of " + std::to_string(writes_));
      Restore(base_, true);
      IsamFile* f = OpenSet(true);
      ASSERT_ISAM_OK();
      check_.Arm(base_, dir_);
      dos::fault::FailNth(dos::fault::Kind::kWrite, n, dos::kWriteFault,
                          shortWrites && n < writes_);
      EXPECT_FALSE(sc.op(f));
      EXPECT_FALSE(Status().ok);
      if (sc.undone != 0) {
        EXPECT_ISAM_CODE(sc.undone);
        EXPECT_EQ(ClassifyError(), 3);
      }
      EXPECT_EQ(ReadBytes(P("T.DIA")), Bytes{0});
      EXPECT_EQ(State(Files()), baseState_);
      // The set goes on from the state before: the same update now succeeds
      // and gives the reference result.
      EXPECT_TRUE(sc.op(f)) << "code " << Status().code;
      for (const std::string& v : check_.Violations()) ADD_FAILURE() << "write-ahead: " << v;
      dos::fault::Reset();
      Close(f);
      EXPECT_EQ(State(Files()), afterState_);
      ExpectClean();
    }
  }

  void EndProcessAtEveryWrite() {
    const Scenario& sc = GetParam();
    for (uint64_t n = 1; n <= writes_; ++n) {
      SCOPED_TRACE("ending at write " + std::to_string(n) + " of " + std::to_string(writes_));
      Restore(base_, true);
      int status = InChild([&] {
        IsamFile* f = OpenSet(true);
        if (f == nullptr) _exit(3);
        dos::fault::CrashAtWrite(n, 137);
        sc.op(f);
        _exit(4);  // the update ran to its end
      });
      ASSERT_EQ(status, 137);
      // The next open rolls the journal back; the write-ahead check also watches
      // that roll-back.
      check_.Arm(base_, dir_);
      IsamFile* f = OpenSet(true);
      ASSERT_ISAM_OK();
      Close(f);
      for (const std::string& v : check_.Violations()) ADD_FAILURE() << "write-ahead: " << v;
      dos::fault::Reset();
      ExpectNoJournalLeft();
      EXPECT_EQ(State(Files()), baseState_);
      ExpectClean();
    }
  }

  bool shared_ = false;
  FileSet base_, after_;
  std::string baseState_, afterState_;
  uint64_t writes_ = 0;
  WriteAheadCheck check_;
};

TEST_P(JournalProof, FailedWriteLeavesTheStateBefore) {
  FailEveryWrite();
}

TEST_P(JournalProof, ShortWriteLeavesTheStateBefore) {
  FailEveryWrite(true);
}

TEST_P(JournalProof, ProcessEndingAtAWriteLeavesTheStateBefore) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  EndProcessAtEveryWrite();
}

// The recovery itself meets a failing write: the open fails and keeps the
// journal; the next open completes it, with the same result.
TEST_P(JournalProof, RecoveryThatFailsIsRepeatable) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  const Scenario& sc = GetParam();
  // The process ends at the last write of the update (the cut of its
  // journal): the fullest journal is left behind.
  Restore(base_, true);
  ASSERT_EQ(InChild([&] {
              IsamFile* f = OpenSet(true);
              dos::fault::CrashAtWrite(writes_, 137);
              sc.op(f);
              _exit(4);
            }),
            137);
  const FileSet crashed = Files();
  ASSERT_GT(crashed.dia.size(), 1u);
  for (uint64_t m = 1;; ++m) {
    SCOPED_TRACE("failing write " + std::to_string(m) + " of the recovery");
    WriteBytes(P("T.DAT"), crashed.dat);
    WriteBytes(P("T.IX"), crashed.ix);
    WriteBytes(P("T.DIA"), crashed.dia);
    dos::fault::Reset();
    dos::fault::FailNth(dos::fault::Kind::kWrite, m, dos::kWriteFault);
    IsamFile* f = OpenSet(true);
    const bool failed = !Status().ok;
    dos::fault::Reset();
    if (failed) {
      EXPECT_ISAM_CODE(code::kRollBackFailed);
      const Bytes dia = ReadBytes(P("T.DIA"));
      ASSERT_EQ(dia.size(), crashed.dia.size());
      EXPECT_EQ(Bytes(dia.begin() + 1, dia.end()),
                Bytes(crashed.dia.begin() + 1, crashed.dia.end()));
      f = OpenSet(true);
      ASSERT_ISAM_OK();
    }
    Close(f);
    EXPECT_EQ(State(Files()), baseState_);
    ExpectClean();
    // A second roll-back changes nothing.
    const FileSet once = Files();
    f = OpenSet(true);
    RollBack(f);
    EXPECT_ISAM_OK();
    Close(f);
    EXPECT_EQ(Files().dat, once.dat);
    EXPECT_EQ(Files().ix, once.ix);
    if (!failed) break;
    ASSERT_LT(m, 200u);
  }
}

// A power loss that drops every byte and size not yet committed.
TEST_P(JournalProof, PowerLossLeavesTheStateBeforeOrAfter) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  LosePowerAtEveryWrite(Loss::kUncommitted);
}

// The harshest order a disk may choose at a power loss: every write of the
// data and index files reached the platter, but the DIA file lost whatever
// was not committed. Only the write-ahead rule makes this come back whole.
TEST_P(JournalProof, PowerLossKeepingAllButTheJournalLeavesTheStateBeforeOrAfter) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  LosePowerAtEveryWrite(Loss::kAllButTheJournal);
}

// The same interruptions of an unjournaled set (the update and the close
// that writes it back): the update flag makes the next open refuse it.
TEST_P(JournalProof, UnjournaledSetEndedAtAWriteIsRefused) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  const Scenario& sc = GetParam();
  Restore(base_, false);
  IsamFile* f = OpenSet(false);
  ASSERT_ISAM_OK();
  const uint64_t w0 = dos::fault::Seen(dos::fault::Kind::kWrite);
  ASSERT_TRUE(sc.op(f));
  Close(f);
  const uint64_t writes = dos::fault::Seen(dos::fault::Kind::kWrite) - w0;
  // The same result as journaled: both allocate from the free chains alike.
  ASSERT_NE(State(Files()), baseState_);
  EXPECT_EQ(State(Files()), afterState_);
  int refused = 0;
  for (uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("ending at write " + std::to_string(n) + " of " + std::to_string(writes));
    Restore(base_, false);
    int status = InChild([&] {
      IsamFile* g = OpenSet(false);
      if (g == nullptr) _exit(3);
      dos::fault::CrashAtWrite(n, 137);
      sc.op(g);
      CloseIsamFile(g);
      _exit(4);
    });
    ASSERT_EQ(status, 137);
    IsamFile* g = OpenSet(false);
    if (Status().ok) {
      // Ended before its first write: nothing changed.
      EXPECT_EQ(State(Files()), baseState_);
      Close(g);
    } else {
      EXPECT_ISAM_CODE(code::kIndexUnusable);
      EXPECT_EQ(g, nullptr);
      ++refused;
    }
  }
  EXPECT_GE(refused, static_cast<int>(writes) - 1);
}

// ---- A soak of random updates ---------------------------------------------------

// Random updates of a set with two indexes (key lengths 4 and 30, the second
// with duplicates) grown to three levels, so that pages are also written back
// in the middle of an update when the pool of 8 runs out. Each update meets a
// fault at a random write (or none, when it makes fewer writes), or, every
// few steps, a power loss in a child process. A failed update must leave the
// exact state before it; a finished one must show, in the structure checker's
// own walk, exactly the keys and records of a model.
class JournalSoak : public IsamTest {
 protected:
  struct Model {
    std::set<int> first;                           // index 1: key "%04d" of v, RecRef v + 1
    std::set<std::pair<std::string, int>> second;  // index 2: (key, RecRef)
    std::set<int32_t> records;
  };
  static std::string SecondKey(int v) {
    return std::string(1 + v % 29, static_cast<char>('A' + v % 26)) + std::to_string(v % 7);
  }
  void ExpectModel(const Model& m) {
    check::Options options;
    options.checkRecRefs = false;
    options.collectKeys = true;
    const check::Report report = check::CheckFileSet("T", options);
    for (const check::Finding& finding : report.findings) {
      ADD_FAILURE() << "checker: " << check::FormatFinding(finding);
    }
    ASSERT_EQ(report.keys.size(), 2u);
    check::IndexKeys first, second;
    for (int v : m.first) {
      char s[12];
      snprintf(s, sizeof s, "%04d", v);
      first.push_back({s, v + 1});
    }
    for (const auto& [k, r] : m.second) second.push_back({k, r});
    std::sort(second.begin(), second.end());
    EXPECT_EQ(report.keys[0], first);
    EXPECT_EQ(report.keys[1], second);
    EXPECT_EQ(report.dataHighWater - report.dataFreeFound, static_cast<int32_t>(m.records.size()));
  }
};

TEST_F(JournalSoak, RandomUpdatesMeetingFaultsAndPowerLosses) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  KeyDescriptors d = Keys({kL, 30}, {false, true});
  CreateIsamFile("T", kR, 2, d);
  ASSERT_ISAM_OK();
  IsamFile* f = nullptr;
  OpenIsamFile(f, "T", {});
  ASSERT_ISAM_OK();
  Model m;
  std::mt19937 gen(2024);
  auto rnd = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
  // Three levels in index 1, two in index 2, some records: built unjournaled.
  while (m.first.size() < 5000) {
    int v = static_cast<int>(rnd(10000));
    if (m.first.insert(v).second) {
      ASSERT_TRUE(InsertKey(f, 1, v + 1, K(v)));
    }
  }
  for (int i = 0; i < 400; ++i) {
    int v = static_cast<int>(rnd(100000)), r = static_cast<int>(rnd(60)) + 1;
    if (m.second.insert({SecondKey(v), r}).second) {
      ASSERT_TRUE(InsertKey(f, 2, r, MakeKey(SecondKey(v))));
    }
  }
  for (int i = 0; i < 30; ++i) {
    int32_t r = 0;
    Bytes b(kR, 1);
    AddRecord(f, r, b.data());
    ASSERT_ISAM_OK();
    m.records.insert(r);
  }
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  ExpectModel(m);
  {
    check::Options options;
    options.checkRecRefs = false;
    const check::Report report = check::CheckFileSet("T", options);
    ASSERT_EQ(report.indexes.size(), 2u);
    EXPECT_EQ(report.indexes[0].depth, 3);
    EXPECT_EQ(report.indexes[1].depth, 2);
  }
  OpenIsamFile(f, "T", {.journaled = true});
  ASSERT_ISAM_OK();

  const uint16_t undone[] = {code::kAddRecordUndone, code::kFreeRecordUndone,
                             code::kInsertKeyUndone, code::kRemoveKeyUndone};
  int failed = 0, finished = 0, powerLosses = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const FileSet before{ReadBytes(P("T.DAT")), ReadBytes(P("T.IX")), ReadBytes(P("T.DIA"))};
    const std::string beforeState = State(before);
    // Choose an update and what it does to the model.
    Model next = m;
    std::function<bool()> op;
    const int kind = static_cast<int>(rnd(6));
    if (kind == 0 || (kind == 1 && m.first.size() < 100)) {
      int v = static_cast<int>(rnd(10000));
      if (!next.first.insert(v).second) continue;
      op = [&, v] { return InsertKey(f, 1, v + 1, K(v)); };
    } else if (kind == 1) {
      auto it = m.first.begin();
      std::advance(it, rnd(static_cast<uint32_t>(m.first.size())));
      const int v = *it;
      next.first.erase(v);
      op = [&, v] { return RemoveKey(f, 1, v + 1, K(v)); };
    } else if (kind == 2 || (kind == 3 && m.second.empty())) {
      const std::string k = SecondKey(static_cast<int>(rnd(100000)));
      const int r = static_cast<int>(rnd(60)) + 1;
      if (!next.second.insert({k, r}).second) continue;
      op = [&, k, r] { return InsertKey(f, 2, r, MakeKey(k)); };
    } else if (kind == 3) {
      auto it = m.second.begin();
      std::advance(it, rnd(static_cast<uint32_t>(m.second.size())));
      const auto pair = *it;
      next.second.erase(pair);
      op = [&, pair] { return RemoveKey(f, 2, pair.second, MakeKey(pair.first)); };
    } else if (kind == 4 || m.records.empty()) {
      // The number it gets: the last freed record, else the next one up.
      const int32_t head = dos::GetI32(before.dat.data());
      const int32_t expected = head != -1 ? head : dos::GetI32(before.dat.data() + 8) + 1;
      next.records.insert(expected);
      op = [&, expected] {
        int32_t r = 0;
        Bytes b(kR, 2);
        AddRecord(f, r, b.data());
        return Status().ok && r == expected;
      };
    } else {
      auto it = m.records.begin();
      std::advance(it, rnd(static_cast<uint32_t>(m.records.size())));
      const int32_t r = *it;
      next.records.erase(r);
      op = [&, r] {
        FreeRecord(f, r);
        return Status().ok;
      };
    }
    const uint64_t n = 1 + rnd(8);  // most updates make 4 to 6 writes
    if (step % 8 == 7) {
      // Power lost at write n (or after the update, if it makes fewer).
      ++powerLosses;
      const testsupport::ChildResult lost =
          testsupport::ChildProcess([&] { LosePowerAtWrite(n, [&] { op(); }); }).Join();
      ASSERT_NE(lost.exitCode, -1) << "ended by signal " << lost.signal;
      CloseIsamFile(f);  // a journaled set writes nothing at its close
      ASSERT_ISAM_OK();
      OpenIsamFile(f, "T", {.journaled = true});
      ASSERT_ISAM_OK();
      CloseIsamFile(f);
      if (State({ReadBytes(P("T.DAT")), ReadBytes(P("T.IX")), Bytes{0}}) != beforeState) {
        m = next;  // not the state before: it must be exactly the state after
      }
      ExpectModel(m);
      ASSERT_FALSE(HasFailure());
      OpenIsamFile(f, "T", {.journaled = true});
      ASSERT_ISAM_OK();
      continue;
    }
    dos::fault::Reset();
    WriteAheadCheck check;
    check.Arm(before, dir_);
    dos::fault::FailNth(dos::fault::Kind::kWrite, n, dos::kWriteFault);
    const bool ok = op();
    for (const std::string& v : check.Violations()) ADD_FAILURE() << "write-ahead: " << v;
    const IsamStatus status = Status();
    dos::fault::Reset();
    EXPECT_EQ(ReadBytes(P("T.DIA")), Bytes{0});
    if (ok) {
      ++finished;
      m = next;
    } else {
      ++failed;
      EXPECT_NE(std::find(std::begin(undone), std::end(undone), status.code), std::end(undone))
          << "code " << status.code;
      EXPECT_EQ(State({ReadBytes(P("T.DAT")), ReadBytes(P("T.IX")), Bytes{0}}), beforeState);
    }
    if (step % 50 == 49 || HasFailure()) {
      CloseIsamFile(f);
      ASSERT_ISAM_OK();
      ExpectModel(m);
      ASSERT_FALSE(HasFailure());
      OpenIsamFile(f, "T", {.journaled = true});
      ASSERT_ISAM_OK();
    }
  }
  CloseIsamFile(f);
  ExpectModel(m);
  EXPECT_GT(failed, 50);
  EXPECT_GT(finished, 50);
  EXPECT_GT(powerLosses, 20);
}

INSTANTIATE_TEST_SUITE_P(Updates, JournalProof, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// The same proof on a set shared on a network (type 2), opened shared and
// write locked as a node of the network updates it. A shared journaled set
// commits its journal before the pages and headers it restores as an unshared
// one does, so a power loss leaves it before or after too. (It used to commit
// nothing on a network: its data and index files could reach the disk while
// the journal that undoes them did not.)
class SharedJournalProof : public JournalProof {
 protected:
  SharedJournalProof() { shared_ = true; }
};

TEST_P(SharedJournalProof, FailedWriteLeavesTheStateBefore) {
  FailEveryWrite();
}

TEST_P(SharedJournalProof, ShortWriteLeavesTheStateBefore) {
  FailEveryWrite(true);
}

TEST_P(SharedJournalProof, ProcessEndingAtAWriteLeavesTheStateBefore) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  EndProcessAtEveryWrite();
}

TEST_P(SharedJournalProof, PowerLossLeavesTheStateBeforeOrAfter) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  LosePowerAtEveryWrite(Loss::kUncommitted);
}

TEST_P(SharedJournalProof, PowerLossKeepingAllButTheJournalLeavesTheStateBeforeOrAfter) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  LosePowerAtEveryWrite(Loss::kAllButTheJournal);
}

INSTANTIATE_TEST_SUITE_P(Updates, SharedJournalProof, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isam::testing
