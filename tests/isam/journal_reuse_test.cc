// Free pages and records reused inside a journaled command as outside it.
//
// A journaled operation, and a journal group (one command of the host layer),
// allocate as an unjournaled update does: the head of the free chain, else
// growth, including pages and records freed earlier in the same command. So
// a set after any sequence of journaled commands is the file, byte for byte,
// that the same commands make unjournaled. Checked here:
//   - the command of the issue: 63 keys, then in one group a delete (a merge
//     and a root shrink leave the chain 3 -> 2) and two inserts (a split):
//     high-water 3 and no page free afterwards, grouped, one operation at a
//     time and unjournaled alike (it used to end at 5 and 2 grouped, and 4
//     and 1 one operation at a time);
//   - a group that takes again more freed records of the longest kind than
//     its extension can keep the bytes of fails whole (kJournalGroupFull);
//   - a model of random commands (adds, key updates and deletes of records,
//     runs of keys inserted into and removed from a second index kept near
//     the point where its tree grows a level and shrinks again: merges, root
//     shrinks, splits at one and two levels), each run as a group on a
//     journaled set and the same on an unjournaled one: after every command
//     both data files and both index files are equal byte for byte.
// That every such command rolls back exactly (a failing, short or last
// write, the process ending, power lost, our roll-back and the host's) is
// proved by the scenarios of tests/isam/journal_proof_test.cc and the
// commands of tests/isam/journal_group_test.cc.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam/keycode.h"
#include "isam/pages.h"
#include "tests/isam/test_util.h"
#include "tests/support/index_state.h"
#include "tools/check/check.h"

namespace isam::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kR = 32;

Key K(int v, int width) {
  char s[16];
  snprintf(s, sizeof s, "%0*d", width, v);
  return MakeKey(s);
}

// ---- The command of the issue ----------------------------------------------

enum class Mode { kGroup, kOperations, kUnjournaled };

class ReuseTest : public IsamTest {};

TEST_F(ReuseTest, CommandOverAMergeAndASplitTakesThePagesItFreed) {
  for (Mode mode : {Mode::kGroup, Mode::kOperations, Mode::kUnjournaled}) {
    const std::string name = "S" + std::to_string(static_cast<int>(mode));
    SCOPED_TRACE(name);
    IsamFile* f = CreateAndOpen(name, kR, {4});
    for (int i = 0; i <= 62; ++i) ASSERT_TRUE(InsertKey(f, 1, i + 1, K(i * 10, 4)));
    ASSERT_EQ(f->keys[1].highWater, 3);  // a root over two leaves of 31
    CloseIsamFile(f);
    OpenIsamFile(f, name, {.journaled = mode != Mode::kUnjournaled});
    ASSERT_ISAM_OK();
    if (mode == Mode::kGroup) BeginJournalGroup(f);
    ASSERT_TRUE(RemoveKey(f, 1, 11, K(100, 4)));
    EXPECT_EQ(f->keys[1].freeCount, 2);  // the right leaf and the old root
    EXPECT_EQ(f->keys[1].freeHead, 3);
    ASSERT_TRUE(InsertKey(f, 1, 99, K(1, 4)));  // the one leaf splits
    ASSERT_TRUE(InsertKey(f, 1, 98, K(2, 4)));
    if (mode == Mode::kGroup) EndJournalGroup(f);
    ASSERT_ISAM_OK();
    EXPECT_EQ(f->keys[1].highWater, 3);
    EXPECT_EQ(f->keys[1].freeCount, 0);
    EXPECT_EQ(f->keys[1].freeHead, -1);
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    const Bytes ix = ReadBytes(P(name + ".IX"));
    EXPECT_EQ(dos::GetI32(ix.data() + 8), 3) << "high-water on disk";
    EXPECT_EQ(dos::GetI32(ix.data() + 4), 0) << "free count on disk";
    EXPECT_EQ(ix.size(), 4u * (62 * 4 + 564)) << "header row and three page rows";
  }
  // The group writes its pages once, at its end, as the unjournaled set
  // does at its close: the same bytes. One operation at a time writes them
  // after each operation, so the bytes of a slot beyond its page's entries
  // (which nothing reads) may differ; headers, pages and chains do not.
  EXPECT_EQ(ReadBytes(P("S0.IX")), ReadBytes(P("S2.IX")));
  const auto state = [&](const std::string& name) {
    return testsupport::State({ReadBytes(P(name + ".DAT")), ReadBytes(P(name + ".IX")), {}});
  };
  EXPECT_EQ(state("S1"), state("S2"));
}

// A group that frees records of the longest kind and takes them again keeps
// each one's bytes from before the group whole in its extension, up to
// kGroupReuseBytes: one more fails with kJournalGroupFull, and the group is
// rolled back to the state before it, records and all.
TEST_F(ReuseTest, GroupTakingAgainMoreFreedRecordsThanItCanKeepFailsWhole) {
  constexpr int32_t kLong = static_cast<int32_t>(kGroupImageMax);
  constexpr int kCount = static_cast<int>(kGroupReuseBytes / kGroupImageMax) + 1;
  IsamFile* f = CreateAndOpen("L", kLong, {4});
  for (int i = 1; i <= kCount; ++i) {
    const Bytes b(kLong, static_cast<uint8_t>(i));
    int32_t r = 0;
    AddRecord(f, r, b.data());
    ASSERT_ISAM_OK();
  }
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  const Bytes dat = ReadBytes(P("L.DAT"));
  OpenIsamFile(f, "L", {.journaled = true});
  ASSERT_ISAM_OK();
  BeginJournalGroup(f);
  for (int r = 1; r <= kCount; ++r) {
    FreeRecord(f, r);
    ASSERT_ISAM_OK();
  }
  int taken = 0;
  for (int i = 0; i < kCount && Status().ok; ++i) {
    const Bytes b(kLong, 0xEE);
    int32_t r = 0;
    AddRecord(f, r, b.data());
    if (Status().ok) {
      ++taken;
      EXPECT_EQ(r, kCount - i) << "the last freed first";
    }
  }
  EXPECT_EQ(taken, kCount - 1);
  EXPECT_ISAM_CODE(code::kJournalGroupFull);
  EXPECT_FALSE(JournalGroupOpen(f));
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  EXPECT_EQ(ReadBytes(P("L.DAT")), dat);
  EXPECT_EQ(ReadBytes(P("L.DIA")), Bytes{0});
}

// ---- The model -----------------------------------------------------------------

// Index 1 (key length 4) holds one key per record; index 2 (key length 6)
// holds keys of its own (RecRef v + 1, no record), thousands of them.
constexpr int kRecordKey = 1;
constexpr int kRunKey = 2;
constexpr int kRunSpace = 20000;  // values of index 2's keys

Bytes RecordOf(int tag) {
  Bytes b(kR, static_cast<uint8_t>(tag * 13 + 1));
  dos::PutI32(b.data() + 4, tag);
  return b;
}

// One step of a command.
struct Step {
  enum Kind { kAdd, kDelete, kUpdate, kInsertRun, kRemoveRun } kind;
  int tag = 0;              // kAdd, kDelete, kUpdate: the record's tag
  int newTag = 0;           // kUpdate
  std::vector<int> values;  // the runs: index 2's keys
};

// What a set holds: each record's RecRef by tag, and index 2's keys.
struct Contents {
  std::map<int, int32_t> records;
  std::set<int> runKeys;
};

// Runs one step on F; false (with the engine's code in the trace) on failure.
bool RunStep(IsamFile* f, const Step& s, Contents& c) {
  switch (s.kind) {
    case Step::kAdd: {
      const Bytes b = RecordOf(s.tag);
      int32_t r = 0;
      AddRecord(f, r, b.data());
      if (!Status().ok || !InsertKey(f, kRecordKey, r, K(s.tag, 4))) return false;
      c.records[s.tag] = r;
      return true;
    }
    case Step::kDelete: {
      const int32_t r = c.records.at(s.tag);
      if (!RemoveKey(f, kRecordKey, r, K(s.tag, 4))) return false;
      FreeRecord(f, r);
      c.records.erase(s.tag);
      return Status().ok;
    }
    case Step::kUpdate: {
      const int32_t r = c.records.at(s.tag);
      const Bytes b = RecordOf(s.newTag);
      if (!RemoveKey(f, kRecordKey, r, K(s.tag, 4))) return false;
      WriteRecord(f, r, b.data(), false);
      if (!Status().ok || !InsertKey(f, kRecordKey, r, K(s.newTag, 4))) return false;
      c.records.erase(s.tag);
      c.records[s.newTag] = r;
      return true;
    }
    case Step::kInsertRun:
      for (int v : s.values) {
        if (!InsertKey(f, kRunKey, v + 1, K(v, 6))) return false;
        c.runKeys.insert(v);
      }
      return true;
    case Step::kRemoveRun:
      for (int v : s.values) {
        if (!RemoveKey(f, kRunKey, v + 1, K(v, 6))) return false;
        c.runKeys.erase(v);
      }
      return true;
  }
  return false;
}

// Levels of index k's tree, read through the engine.
int Depth(IsamFile* f, int k) {
  int depth = 0;
  for (int32_t page = f->keys[k].root; page != 0; ++depth) {
    PageBuffer* b = FetchPage(f, page, k);
    if (b == nullptr) return -1;
    page = b->image.leftChild;
  }
  return depth;
}

// Shapes the commands went through, counted on the unjournaled set.
struct Shapes {
  int rootSplits[3] = {};   // by index: the tree grew a level
  int rootShrinks[3] = {};  // the tree lost a level
  int reused = 0;           // commands that took again a page or record they freed
};

class ReuseModelTest : public IsamTest {
 protected:
  void Open(IsamFile*& j, IsamFile*& u) {
    OpenIsamFile(j, "J", {.journaled = true});
    ASSERT_ISAM_OK();
    OpenIsamFile(u, "U", {});
    ASSERT_ISAM_OK();
  }
  void Close(IsamFile*& j, IsamFile*& u) {
    CloseIsamFile(j);
    ASSERT_ISAM_OK();
    CloseIsamFile(u);
    ASSERT_ISAM_OK();
  }

  // A set with 62 records (index 1 a root leaf on the edge of a split) and
  // index 2 grown by random keys until its tree has just grown to three
  // levels, copied to J and U.
  void Build(std::mt19937& gen, Contents& c) {
    KeyDescriptors d = Keys({4, 6});
    CreateIsamFile("U", kR, 2, d);
    ASSERT_ISAM_OK();
    IsamFile* f = nullptr;
    OpenIsamFile(f, "U", {});
    ASSERT_ISAM_OK();
    for (int tag = 0; tag < 62; ++tag) ASSERT_TRUE(RunStep(f, Step{Step::kAdd, tag, 0, {}}, c));
    while (Depth(f, kRunKey) < 3) {
      const int v = static_cast<int>(gen() % kRunSpace);
      if (c.runKeys.count(v) == 0) {
        ASSERT_TRUE(RunStep(f, Step{Step::kInsertRun, 0, 0, {v}}, c));
      }
    }
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    WriteBytes(P("J.DAT"), ReadBytes(P("U.DAT")));
    WriteBytes(P("J.IX"), ReadBytes(P("U.IX")));
  }

  // A command of 1 to 4 steps against `c` (the contents before it), the
  // records kept near 62 and index 2 near its size at the start.
  std::vector<Step> Command(std::mt19937& gen, const Contents& c, int& nextTag, size_t runTarget) {
    auto rnd = [&](int n) { return static_cast<int>(gen() % static_cast<uint32_t>(n)); };
    Contents now = c;
    std::vector<Step> steps;
    const int n = 1 + rnd(4);
    for (int i = 0; i < n; ++i) {
      Step s{};
      const int kind = rnd(10);
      if (kind < 6) {
        const int count = static_cast<int>(now.records.size());
        const bool add = count < 40 || (count < 90 && rnd(100) < 50 + (62 - count) * 4);
        if (add || count == 0) {
          s = Step{Step::kAdd, nextTag++, 0, {}};
        } else {
          auto it = now.records.begin();
          std::advance(it, rnd(count));
          s = kind < 5 ? Step{Step::kDelete, it->first, 0, {}}
                       : Step{Step::kUpdate, it->first, nextTag++, {}};
        }
        if (s.kind != Step::kAdd) now.records.erase(s.tag);
        if (s.kind != Step::kDelete) now.records[s.kind == Step::kAdd ? s.tag : s.newTag] = 0;
      } else {
        // A run of neighbouring keys: new ones into a stretch of the key
        // space (splits there), or the ones a stretch holds (merges).
        const bool grow = now.runKeys.size() < runTarget ? rnd(100) < 65 : rnd(100) < 35;
        const int from = rnd(kRunSpace);
        const int width = grow ? 10 + rnd(60) : 60 + rnd(400);
        for (int v = from; v < std::min(kRunSpace, from + width); ++v) {
          if ((now.runKeys.count(v) == 0) == grow) s.values.push_back(v);
        }
        s.kind = grow ? Step::kInsertRun : Step::kRemoveRun;
        for (int v : s.values) {
          if (grow) {
            now.runKeys.insert(v);
          } else {
            now.runKeys.erase(v);
          }
        }
      }
      steps.push_back(s);
    }
    return steps;
  }
};

TEST_F(ReuseModelTest, JournaledCommandsMakeTheFilesUnjournaledOnesMake) {
  const bool soak = std::getenv("TANDRIX_SOAK") != nullptr;
  const int seeds = soak ? 200 : 12;
  const int commands = 40;
  Shapes shapes;
  int checked = 0;
  for (int seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const char* file : {"J.DAT", "J.IX", "J.DIA", "U.DAT", "U.IX", "U.DIA"})
      std::remove(P(file).string().c_str());
    std::mt19937 gen(static_cast<uint32_t>(seed));
    Contents c;
    Build(gen, c);
    if (HasFatalFailure()) return;
    const size_t runTarget = c.runKeys.size();
    int nextTag = 1000;
    IsamFile *j = nullptr, *u = nullptr;
    Open(j, u);
    for (int n = 0; n < commands; ++n) {
      SCOPED_TRACE("command " + std::to_string(n));
      const std::vector<Step> steps = Command(gen, c, nextTag, runTarget);
      // The journaled set, the command as one group.
      Contents cj = c;
      BeginJournalGroup(j);
      ASSERT_ISAM_OK();
      for (const Step& s : steps) ASSERT_TRUE(RunStep(j, s, cj)) << "code " << Status().code;
      EndJournalGroup(j);
      ASSERT_ISAM_OK();
      // The unjournaled set, step by step, watching its chains.
      Contents cu = c;
      int depth[3] = {0, Depth(u, 1), Depth(u, 2)};
      bool freed = false, reused = false;
      for (const Step& s : steps) {
        const int32_t free[3] = {u->keys[0].freeCount, u->keys[1].freeCount, u->keys[2].freeCount};
        ASSERT_TRUE(RunStep(u, s, cu)) << "code " << Status().code;
        for (int k = 0; k < 3; ++k) {
          if (u->keys[k].freeCount < free[k] && freed) reused = true;
          if (u->keys[k].freeCount > free[k]) freed = true;
        }
      }
      shapes.reused += reused ? 1 : 0;
      for (int k = 1; k <= 2; ++k) {
        const int now = Depth(u, k);
        if (now > depth[k]) ++shapes.rootSplits[k];
        if (now < depth[k]) ++shapes.rootShrinks[k];
      }
      ASSERT_EQ(cj.records, cu.records) << "the same RecRefs";
      c = cu;
      // Both sets on disk as they stand: closed (the unjournaled one writes
      // its pages and headers and clears its update flag) and opened again,
      // which also leaves every buffer of the pool free for the next command.
      Close(j, u);
      ASSERT_EQ(ReadBytes(P("J.IX")), ReadBytes(P("U.IX")));
      ASSERT_EQ(ReadBytes(P("J.DAT")), ReadBytes(P("U.DAT")));
      EXPECT_EQ(ReadBytes(P("J.DIA")), Bytes{0});
      ++checked;
      Open(j, u);
    }
    Close(j, u);
    check::Options options;
    options.checkRecRefs = false;
    const check::Report report = check::CheckFileSet("J", options);
    for (const check::Finding& finding : report.findings)
      ADD_FAILURE() << "checker: " << check::FormatFinding(finding);
  }
  std::printf(
      "[ figures ] %d commands: index 1 grew a level %d and lost one %d times, index 2 %d and "
      "%d times; %d commands took again what they freed\n",
      checked, shapes.rootSplits[1], shapes.rootShrinks[1], shapes.rootSplits[2],
      shapes.rootShrinks[2], shapes.reused);
  EXPECT_GT(shapes.rootSplits[1], 0);
  EXPECT_GT(shapes.rootShrinks[1], 0);
  EXPECT_GT(shapes.rootSplits[2], 0) << "no split at two levels";
  EXPECT_GT(shapes.rootShrinks[2], 0);
  EXPECT_GT(shapes.reused, 0);
}

}  // namespace
}  // namespace isam::testing
