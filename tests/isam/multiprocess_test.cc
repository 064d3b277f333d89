// Many processes on one shared set, and a writer that dies in the middle of
// an update.
//
// Writers (forked nodes, network type 2) add records and insert and remove
// keys under the write lock while readers walk the indexes under read locks
// and under the temporary read lock of each call. Afterwards every key a
// writer left is present exactly once and nothing else, the structure
// checker (which reads the files itself) passes, and no reader ever saw an
// index out of order or an entry count that disagreed with its walk.
// TANDRIX_SOAK=1 runs the same with more writers and operations.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dos/bytes.h"
#include "dos/clock.h"
#include "isam/isam.h"
#include "isam/keycode.h"
#include "tests/isam/lock_test_util.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"

namespace isam::testing {
namespace {

constexpr int32_t kR = 48;
constexpr int kNameLength = 8;

bool Soak() {
  const char* v = std::getenv("TANDRIX_SOAK");
  return v != nullptr && std::string(v) == "1";
}

std::string NameOf(int node, int seq) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "N%02d%05d", node, seq);
  return std::string(buf, kNameLength);
}

std::string KeyText(const Key& k) {
  return std::string(reinterpret_cast<const char*>(k.bytes.data()), k.length);
}

// One writer node: `rounds` write locks, each adding 1..3 records with a key
// in both indexes and now and then removing one of its own. The names it
// leaves are written to W<node>.TXT.
int RunWriter(uint16_t node, int rounds, bool journaled) {
  if (!StartNode(node)) return 10;
  IsamFile* f = nullptr;
  if (!Retry([&] { OpenIsamFile(f, "SET", {.journaled = journaled, .shared = true}); })) return 11;
  std::mt19937 rng(node * 7919u);
  std::vector<std::pair<std::string, int32_t>> mine;
  int seq = 0;
  for (int round = 0; round < rounds; ++round) {
    if (!Retry([&] { WriteLockFile(f); })) return 12;
    const int adds = 1 + static_cast<int>(rng() % 3);
    for (int a = 0; a < adds; ++a) {
      const std::string name = NameOf(node, seq++);
      uint8_t rec[kR] = {};
      std::memcpy(rec, name.data(), kNameLength);
      int32_t r = 0;
      AddRecord(f, r, rec);
      if (!Status().ok) return 13;
      if (!InsertKey(f, 1, r, MakeKey(name))) return 14;
      if (!InsertKey(f, 2, r, EncodeWordKey(node))) return 15;
      mine.emplace_back(name, r);
    }
    if (mine.size() > 4 && rng() % 3 == 0) {
      const size_t j = rng() % mine.size();
      const auto [name, r] = mine[j];
      if (!RemoveKey(f, 1, r, MakeKey(name))) return 16;
      if (!RemoveKey(f, 2, r, EncodeWordKey(node))) return 17;
      FreeRecord(f, r);
      if (!Status().ok) return 18;
      mine.erase(mine.begin() + static_cast<long>(j));
    }
    UnlockFile(f);
    if (!Status().ok) return 19;
    dos::Delay(dos::RandomBelow(3));
  }
  CloseIsamFile(f);
  if (!Status().ok) return 20;
  std::string names;
  for (const auto& [name, r] : mine) names += name + "\n";
  return testsupport::WriteText("W" + std::to_string(node) + ".TXT", names) ? 0 : 21;
}

struct ReaderFigures {
  long lockedWalks = 0;
  long temporaryWalks = 0;
  long entries = 0;
  long records = 0;
  long recordRepeats = 0;  // record reads repeated after another reader's record lock
};

// Walks index 1 under the lock the caller arranged; false at the first entry
// out of order or a record whose name is not its key. With `eachCall` every
// step is its own call with its own temporary read lock.
bool WalkNames(IsamFile* f, bool eachCall, long& count, ReaderFigures& figures) {
  count = 0;
  Key k;
  int32_t r = 0;
  std::string last;
  if (eachCall ? !Retry([&] { ResetKeyPosition(f, 1); }) : !ResetKeyPosition(f, 1)) return false;
  for (;;) {
    if (eachCall) {
      Retry([&] { NextKeyEntry(f, 1, r, k); });
    } else {
      NextKeyEntry(f, 1, r, k);
    }
    if (!Status().ok) return Status().code == code::kEndOfIndex;
    const std::string name = KeyText(k);
    if (count > 0 && !(last < name)) return false;
    last = name;
    ++count;
    ++figures.entries;
    if (!eachCall && count % 7 == 0) {
      uint8_t rec[kR];
      // Another reader may be reading the same record: its lock around that
      // read (exclusive, as every region lock) refuses this one with 10397,
      // a conflict the caller repeats, as the host layer's RetryReadRecord
      // does.
      int attempts = 0;
      const bool read = Retry([&] {
        ++attempts;
        ReadRecord(f, r, rec, false);
      });
      if (!read || std::memcmp(rec, name.data(), kNameLength) != 0) return false;
      ++figures.records;
      figures.recordRepeats += attempts - 1;
    }
  }
}

// Index 2 (node numbers, duplicates): pairs strictly ascending.
bool WalkNodes(IsamFile* f, long& count) {
  count = 0;
  Key k;
  int32_t r = 0;
  std::string lastKey;
  int32_t lastRef = 0;
  if (!ResetKeyPosition(f, 2)) return false;
  for (;;) {
    if (!NextKeyEntry(f, 2, r, k)) return Status().code == code::kEndOfIndex;
    const std::string key = KeyText(k);
    if (count > 0 && !(lastKey < key || (lastKey == key && lastRef < r))) return false;
    lastKey = key;
    lastRef = r;
    ++count;
  }
}

// One reader node, until STOP exists. Exit 0 when everything it saw was in
// order and agreed with the entry counts; its figures go to R<node>.TXT.
int RunReader(uint16_t node, bool journaled) {
  if (!StartNode(node)) return 30;
  IsamFile* f = nullptr;
  if (!Retry([&] { OpenIsamFile(f, "SET", {.journaled = journaled, .shared = true}); })) return 31;
  ReaderFigures figures;
  for (int round = 0; access("STOP", F_OK) != 0; ++round) {
    if (round % 2 == 0) {
      if (!Retry([&] { ReadLockFile(f); })) return 32;
      const int32_t c1 = KeyCount(f, 1);
      const int32_t c2 = KeyCount(f, 2);
      long n1 = 0, n2 = 0;
      if (!WalkNames(f, false, n1, figures)) return 33;
      if (!WalkNodes(f, n2)) return 34;
      if (n1 != c1 || n2 != c2 || c1 != c2) return 35;
      UnlockFile(f);
      if (!Status().ok) return 36;
      ++figures.lockedWalks;
    } else {
      long n = 0;
      if (!WalkNames(f, true, n, figures)) return 37;
      ++figures.temporaryWalks;
    }
    dos::Delay(2);
  }
  CloseIsamFile(f);
  if (!Status().ok) return 38;
  const std::string line = std::to_string(figures.lockedWalks) + " " +
                           std::to_string(figures.temporaryWalks) + " " +
                           std::to_string(figures.entries) + " " + std::to_string(figures.records) +
                           " " + std::to_string(figures.recordRepeats) + "\n";
  return testsupport::WriteText("R" + std::to_string(node) + ".TXT", line) ? 0 : 39;
}

class ManyProcesses : public SharedSetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ManyProcesses, WritersAndReadersOnOneSet) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  const bool journaled = GetParam();
  const int writers = Soak() ? 8 : 4;
  const int readers = Soak() ? 3 : 2;
  const int rounds = Soak() ? 400 : 60;
  KeyDescriptors keys{};
  keys[0] = {kNameLength, false};
  keys[1] = {2, true};
  ASSERT_TRUE(StartNode(1));
  CreateIsamFile("SET", kR, 2, keys);
  IsamFile* f = nullptr;
  OpenIsamFile(f, "SET", {.journaled = journaled, .shared = true});  // builds the node-slot area
  ASSERT_ISAM_OK();
  CloseIsamFile(f);
  ASSERT_ISAM_OK();

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Node>> readerNodes, writerNodes;
  for (int i = 0; i < readers; ++i) {
    const uint16_t node = static_cast<uint16_t>(200 + i);
    readerNodes.push_back(
        std::make_unique<Node>([node, journaled](Node&) { return RunReader(node, journaled); }));
  }
  for (int i = 0; i < writers; ++i) {
    const uint16_t node = static_cast<uint16_t>(2 + i);
    writerNodes.push_back(std::make_unique<Node>(
        [node, rounds, journaled](Node&) { return RunWriter(node, rounds, journaled); }));
  }
  for (int i = 0; i < writers; ++i) EXPECT_EQ(writerNodes[i]->Join(), 0) << "writer " << 2 + i;
  WriteBytes(P("STOP"), {1});
  for (int i = 0; i < readers; ++i) EXPECT_EQ(readerNodes[i]->Join(), 0) << "reader " << 200 + i;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();

  std::multiset<std::string> expected;
  for (int i = 0; i < writers; ++i) {
    std::istringstream in(ReadText(P("W" + std::to_string(2 + i) + ".TXT")));
    for (std::string line; std::getline(in, line);) expected.insert(line);
  }
  long lockedWalks = 0, temporaryWalks = 0, entries = 0, recordRepeats = 0;
  for (int i = 0; i < readers; ++i) {
    std::istringstream in(ReadText(P("R" + std::to_string(200 + i) + ".TXT")));
    long a = 0, b = 0, c = 0, d = 0, e = 0;
    in >> a >> b >> c >> d >> e;
    lockedWalks += a;
    temporaryWalks += b;
    entries += c;
    recordRepeats += e;
  }
  EXPECT_GT(lockedWalks, 0);
  EXPECT_GT(temporaryWalks, 0);

  // What this node reads through the engine...
  OpenIsamFile(f, "SET", {.journaled = journaled, .shared = true});
  ASSERT_ISAM_OK();
  ReadLockFile(f);
  ASSERT_ISAM_OK();
  std::multiset<std::string> found;
  std::map<int32_t, std::string> byRecord;
  Key k;
  int32_t r = 0;
  ResetKeyPosition(f, 1);
  while (NextKeyEntry(f, 1, r, k)) {
    found.insert(KeyText(k));
    byRecord[r] = KeyText(k);
    uint8_t rec[kR];
    ReadRecord(f, r, rec, false);
    ASSERT_ISAM_OK();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), kNameLength), KeyText(k));
  }
  EXPECT_ISAM_CODE(code::kEndOfIndex);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()).size(), found.size())
      << "every key exactly once";
  ResetKeyPosition(f, 2);
  long nodeEntries = 0;
  while (NextKeyEntry(f, 2, r, k)) {
    ++nodeEntries;
    ASSERT_EQ(byRecord.count(r), 1u) << r;
    const int node = std::stoi(byRecord[r].substr(1, 2));
    EXPECT_EQ((k.bytes[0] << 8) | k.bytes[1], node) << byRecord[r];
  }
  EXPECT_EQ(nodeEntries, static_cast<long>(expected.size()));
  UnlockFile(f);
  CloseIsamFile(f);
  ASSERT_ISAM_OK();

  // ... and what the structure checker reads from the files itself.
  check::Options options;
  options.collectKeys = true;
  check::Report report = check::CheckFileSet(P("SET").string(), options);
  EXPECT_TRUE(report.ok()) << report.Summary();
  ASSERT_EQ(report.keys.size(), 2u);
  std::multiset<std::string> checked;
  for (const auto& [bytes, ref] : report.keys[0]) checked.insert(bytes);
  EXPECT_EQ(checked, expected);
  EXPECT_EQ(report.dia, check::DiaState::kSlots);

  std::printf(
      "[ figures  ] %s: %d writers x %d write locks, %d readers; %zu keys left, "
      "%ld locked walks, %ld walks under temporary locks, %ld entries read, %ld record "
      "reads repeated; %lld ms\n",
      journaled ? "journaled" : "unjournaled", writers, rounds, readers, expected.size(),
      lockedWalks, temporaryWalks, entries, recordRepeats, static_cast<long long>(ms));
}

INSTANTIATE_TEST_SUITE_P(Sets, ManyProcesses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Journaled" : "Unjournaled";
                         });

// ---- A writer that dies while it holds the write lock ----------------------------

class KilledWriter : public SharedSetTest {};

TEST_F(KilledWriter, NextNodeRollsTheUpdateBack) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  enum class Death { kSigkill, kSeamCrash };
  enum class Next { kLock, kOpen };
  struct Case {
    Death death;
    Next next;
    int write;  // the write of the interrupted InsertKey at which the writer dies
  };
  std::vector<Case> cases;
  for (Death d : {Death::kSigkill, Death::kSeamCrash})
    for (Next n : {Next::kLock, Next::kOpen})
      for (int w : {1, 2, 3, 4, 5}) cases.push_back({d, n, w});

  ASSERT_TRUE(StartNode(1));
  KeyDescriptors keys{};
  keys[0] = {kNameLength, false};
  int index = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.death == Death::kSigkill ? "SIGKILL" : "seam crash") +
                             (c.next == Next::kLock ? ", next lock" : ", next open") + ", write " +
                             std::to_string(c.write);
    const std::string name = "C" + std::to_string(index++);
    CreateIsamFile(name, kR, 1, keys);
    IsamFile* f = nullptr;
    OpenIsamFile(f, name, {.journaled = true, .shared = true});
    ASSERT_ISAM_OK() << what;
    WriteLockFile(f);
    for (int i = 0; i < 70; ++i) {  // two levels: the insertion touches a leaf and the header
      uint8_t rec[kR] = {};
      int32_t r = 0;
      AddRecord(f, r, rec);
      InsertKey(f, 1, r, MakeKey(NameOf(1, i * 2)));
      ASSERT_ISAM_OK() << what;
    }
    UnlockFile(f);
    ReadLockFile(f);  // pages cached: the repair must drop them
    EXPECT_EQ(KeyCount(f, 1), 70);
    UnlockFile(f);
    ASSERT_ISAM_OK() << what;
    if (c.next == Next::kOpen) {
      CloseIsamFile(f);
      ASSERT_ISAM_OK() << what;
    }

    Node writer([&](Node&) {
      if (!StartNode(3)) return 1;
      IsamFile* g = nullptr;
      OpenIsamFile(g, name, {.journaled = true, .shared = true});
      WriteLockFile(g);
      if (!Status().ok) return 2;
      uint8_t rec[kR] = {};
      int32_t r = 0;
      AddRecord(g, r, rec);  // completes: its record stays in use
      if (!Status().ok) return 3;
      if (c.death == Death::kSeamCrash) {
        dos::fault::CrashAtWrite(static_cast<uint64_t>(c.write));
      } else {
        static int writes;
        static int at;
        writes = 0;
        at = c.write;
        dos::fault::SetWriteObserver([](const std::string&, uint32_t, uint32_t) {
#ifdef _WIN32
          (void)++writes;
          (void)at;
#else
          if (++writes == at) kill(getpid(), SIGKILL);
#endif
        });
      }
      InsertKey(g, 1, r, MakeKey(NameOf(1, 51)));
      return 4;  // not reached: the update was to be interrupted
    });
    ASSERT_EQ(writer.Join(), 137) << what;
    const std::vector<uint8_t> dia = ReadBytes(P(name + ".DIA"));
    EXPECT_FALSE(dia.size() == 254 && dos::GetU16(dia.data() + 1) == 2000)
        << what << ": the writer left its journal, not an area";

    const auto start = std::chrono::steady_clock::now();
    if (c.next == Next::kLock) {
      ReadLockFile(f);
    } else {
      OpenIsamFile(f, name, {.journaled = true, .shared = true});
      ASSERT_ISAM_OK() << what;
      ReadLockFile(f);
    }
    ASSERT_ISAM_OK() << what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
        << what << ": the dead writer's locks went with it";
    EXPECT_EQ(KeyCount(f, 1), 70) << what;
    EXPECT_EQ(f->keys[0].highWater, 71) << what << ": the finished AddRecord stays";
    int32_t r = 0;
    LookupKey(f, 1, r, MakeKey(NameOf(1, 51)));
    EXPECT_ISAM_CODE(code::kKeyNotFound) << what;
    LookupKey(f, 1, r, MakeKey(NameOf(1, 50)));
    EXPECT_ISAM_OK() << what;
    UnlockFile(f);
    CloseIsamFile(f);
    ASSERT_ISAM_OK() << what;
    check::Report report = check::CheckFileSet(P(name).string(), check::Options{});
    EXPECT_TRUE(report.ok()) << what << "\n" << report.Summary();
    EXPECT_EQ(report.dia, check::DiaState::kSlots) << what;
  }
  std::printf("[ figures  ] %zu writers killed while write locked, each rolled back\n",
              cases.size());
}

// ---- A repair of a dead writer's journal that is itself cut short -----------------
//
// A writer dies in the middle of an InsertKey with its journal in the DIA
// file. Another node finds the journal and repairs the set: at its open, at a
// read lock, at the temporary read lock of a call, or at a write lock. That
// repair in turn ends at its Nth write (the process ends, or the write fails),
// for every N until it completes. Whatever it left, a node that opens the set
// afterwards rolls back what is still pending and finds the set as it was
// before the dead writer's InsertKey. A repair that ended between the cut of
// the journal and the build of the node-slot area used to leave the own
// node slot's zeros in the DIA file, which read as a journal of kind 0: no
// later roll-back could replay it, and the set could not be opened again.

class InterruptedRepair : public SharedSetTest {
 protected:
  enum class Way { kOpen, kReadLock, kCall, kWriteLock };
  enum class Ending { kProcessEnds, kWriteFails };

  // Set `name` with 70 keys over 70 records (two levels), closed.
  void MakeSet(const std::string& name) {
    ASSERT_TRUE(StartNode(1));
    KeyDescriptors keys{};
    keys[0] = {kNameLength, false};
    CreateIsamFile(name, kR, 1, keys);
    IsamFile* f = nullptr;
    OpenIsamFile(f, name, {.journaled = true, .shared = true});
    ASSERT_ISAM_OK();
    WriteLockFile(f);
    for (int i = 0; i < 70; ++i) {
      uint8_t rec[kR] = {};
      int32_t r = 0;
      AddRecord(f, r, rec);
      InsertKey(f, 1, r, MakeKey(NameOf(1, i * 2)));
      ASSERT_ISAM_OK();
    }
    UnlockFile(f);
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    StopEngine();
  }
};

TEST_F(InterruptedRepair, NextNodeRollsBackWhatTheRepairLeft) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  struct Case {
    Way way;
    const char* name;
  };
  const Case ways[] = {{Way::kOpen, "open"},
                       {Way::kReadLock, "read lock"},
                       {Way::kCall, "a call's temporary read lock"},
                       {Way::kWriteLock, "write lock"}};
  int index = 0;
  int interrupted = 0;
  for (const Case& way : ways) {
    for (Ending ending : {Ending::kProcessEnds, Ending::kWriteFails}) {
      bool completed = false;
      for (int n = 1; !completed; ++n) {
        const std::string what =
            std::string("repair at ") + way.name +
            (ending == Ending::kProcessEnds ? ", ending at its write " : ", failing its write ") +
            std::to_string(n);
        SCOPED_TRACE(what);
        ASSERT_LT(n, 50) << "the repair never completed";
        const std::string name = "R" + std::to_string(index++);
        MakeSet(name);
        if (HasFatalFailure()) return;
        // The repairing node opens the set before the writer dies (except
        // when its open is the repair), so the repair happens at its lock.
        Node repairer([&](Node& self) {
          if (!StartNode(2)) return 1;
          IsamFile* g = nullptr;
          if (way.way != Way::kOpen) {
            OpenIsamFile(g, name, {.journaled = true, .shared = true});
            if (!Status().ok) return 2;
          }
          self.Tell('o');
          if (self.Hear() != 'g') return 3;
          if (ending == Ending::kProcessEnds) {
            dos::fault::CrashAtWrite(static_cast<uint64_t>(n));
          } else {
            dos::fault::FailNth(dos::fault::Kind::kWrite, static_cast<uint64_t>(n),
                                dos::kWriteFault);
          }
          switch (way.way) {
            case Way::kOpen:
              OpenIsamFile(g, name, {.journaled = true, .shared = true});
              break;
            case Way::kReadLock:
              ReadLockFile(g);
              break;
            case Way::kCall:
              KeyCount(g, 1);
              break;
            case Way::kWriteLock:
              WriteLockFile(g);
              break;
          }
          return Status().ok ? 0 : 4;
        });
        ASSERT_EQ(repairer.Await(), 'o');
        Node writer([&](Node&) {
          if (!StartNode(3)) return 1;
          IsamFile* g = nullptr;
          OpenIsamFile(g, name, {.journaled = true, .shared = true});
          WriteLockFile(g);
          if (!Status().ok) return 2;
          uint8_t rec[kR] = {};
          int32_t r = 0;
          AddRecord(g, r, rec);
          if (!Status().ok) return 3;
          dos::fault::CrashAtWrite(3);  // the InsertKey's journal records are written
          InsertKey(g, 1, r, MakeKey(NameOf(1, 51)));
          return 4;
        });
        ASSERT_EQ(writer.Join(), 137);
        ASSERT_GT(SizeOf(P(name + ".DIA")), 1u);
        repairer.Send('g');
        const int rc = repairer.Join();
        ASSERT_TRUE(rc == 0 || rc == 4 || rc == 137) << rc;
        completed = rc == 0;
        if (!completed) ++interrupted;

        ASSERT_TRUE(StartNode(1));
        IsamFile* f = nullptr;
        OpenIsamFile(f, name, {.journaled = true, .shared = true});
        ASSERT_ISAM_OK() << "the DIA file left: " << SizeOf(P(name + ".DIA")) << " bytes";
        ReadLockFile(f);
        ASSERT_ISAM_OK();
        EXPECT_EQ(KeyCount(f, 1), 70);
        int32_t r = 0;
        LookupKey(f, 1, r, MakeKey(NameOf(1, 51)));
        EXPECT_ISAM_CODE(code::kKeyNotFound);
        UnlockFile(f);
        CloseIsamFile(f);
        ASSERT_ISAM_OK();
        StopEngine();
        const check::Report report = check::CheckFileSet(P(name).string(), check::Options{});
        EXPECT_TRUE(report.ok()) << report.Summary();
      }
    }
  }
  std::printf("[ figures  ] %d repairs cut short, each finished by the next node\n", interrupted);
}

// ---- A node that opened the set before the dead writer grew it ---------------------
//
// Node 2 opens the set; a writer then adds records (with their keys: the
// data file and the index grow beyond what node 2 has read; or without: only
// the data file grows) and, still under its write lock, dies at each write of
// an update of the last record it added, made in one journal group. Node 2's
// next read lock rolls the update back: the index and the record's bytes are
// as they were before it. The roll-back used to check the journal against
// node 2's old figures: it refused pages beyond the rows node 2 knew (10180),
// and it skipped the image of a record beyond node 2's old high-water,
// leaving the record as the update wrote it.

class StaleNode : public SharedSetTest {};

TEST_F(StaleNode, RollsBackTheJournalOfAWriterThatGrewTheSet) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  constexpr int kBase = 70;    // records 1..70 with keys, before node 2 opens
  constexpr int kAdded = 150;  // records 71..220, added by the writer
  constexpr int32_t kLast = kBase + kAdded;
  auto recordOf = [](int i, uint8_t fill) {
    std::vector<uint8_t> b(kR, fill);
    std::memcpy(b.data(), NameOf(3, i).data(), kNameLength);
    return b;
  };
  struct Case {
    const char* what;
    bool keyed;  // the writer's adds insert their keys
  };
  for (const Case& c : {Case{"index grown", true}, Case{"data file grown", false}}) {
    SCOPED_TRACE(c.what);
    // The writer's work; with `endAt` it dies at that write of the update.
    auto write = [&](uint64_t endAt) {
      if (!StartNode(3)) return 1;
      IsamFile* g = nullptr;
      OpenIsamFile(g, "S", {.journaled = true, .shared = true});
      WriteLockFile(g);
      if (!Status().ok) return 2;
      int32_t r = 0;
      for (int i = kBase; i < kLast; ++i) {
        const std::vector<uint8_t> b = recordOf(i, 0x11);
        BeginJournalGroup(g);
        AddRecord(g, r, b.data());
        if (c.keyed) InsertKey(g, 1, r, MakeKey(NameOf(3, i)));
        EndJournalGroup(g);
        if (!Status().ok) return 3;
      }
      if (endAt == 0) {
        UnlockFile(g);
        CloseIsamFile(g);
        return Status().ok ? 0 : 4;
      }
      dos::fault::CrashAtWrite(endAt);
      const std::vector<uint8_t> now = recordOf(999, 0x22);
      BeginJournalGroup(g);
      if (c.keyed) RemoveKey(g, 1, r, MakeKey(NameOf(3, kLast - 1)));
      InsertKey(g, 1, r, MakeKey(NameOf(3, 999)));  // into a page node 2 knows, unless keyed
      WriteRecord(g, r, now.data(), false);
      EndJournalGroup(g);
      return 5;  // the update finished: the write lies beyond it
    };

    ASSERT_TRUE(StartNode(1));
    CreateIsamFile("S", kR, 1, Keys({kNameLength}));
    IsamFile* f = nullptr;
    OpenIsamFile(f, "S", {.journaled = true, .shared = true});
    ASSERT_ISAM_OK();
    WriteLockFile(f);
    for (int i = 0; i < kBase; ++i) {
      const std::vector<uint8_t> b = recordOf(i, 0x11);
      int32_t r = 0;
      AddRecord(f, r, b.data());
      InsertKey(f, 1, r, MakeKey(NameOf(3, i)));
      ASSERT_ISAM_OK();
    }
    UnlockFile(f);
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    StopEngine();
    const std::vector<uint8_t> dat0 = ReadBytes(P("S.DAT")), ix0 = ReadBytes(P("S.IX"));
    {
      Node reference([&](Node&) { return write(0); });  // the adds alone
      ASSERT_EQ(reference.Join(), 0);
    }
    const std::vector<uint8_t> datRef = ReadBytes(P("S.DAT")), ixRef = ReadBytes(P("S.IX"));
    const auto head = [](const std::vector<uint8_t>& b, size_t n) {
      return std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
    };
    int rolledBack = 0;
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE("the writer dies at write " + std::to_string(n) + " of the update");
      ASSERT_LT(n, 200u);
      WriteBytes(P("S.DAT"), dat0);
      WriteBytes(P("S.IX"), ix0);
      WriteBytes(P("S.DIA"), {0});
      ASSERT_TRUE(StartNode(2));
      OpenIsamFile(f, "S", {.journaled = true, .shared = true});
      ASSERT_ISAM_OK();
      Node writer([&](Node&) { return write(n); });
      const int rc = writer.Join();
      ASSERT_TRUE(rc == 137 || rc == 5) << rc;
      if (rc == 5) {
        CloseIsamFile(f);
        ASSERT_ISAM_OK();
        StopEngine();
        break;
      }
      if (SizeOf(P("S.DIA")) > 1 && SizeOf(P("S.DIA")) != SlotFileSizeFor(1)) ++rolledBack;
      ReadLockFile(f);
      ASSERT_ISAM_OK();
      EXPECT_EQ(KeyCount(f, 1), c.keyed ? kLast : kBase);
      std::vector<uint8_t> rec(kR);
      ReadRecord(f, kLast, rec.data(), false);
      EXPECT_ISAM_OK();
      EXPECT_EQ(rec, recordOf(kLast - 1, 0x11)) << "the record's bytes before the update";
      UnlockFile(f);
      CloseIsamFile(f);
      ASSERT_ISAM_OK();
      StopEngine();
      // The headers as the adds left them, and a sound set.
      EXPECT_EQ(head(ReadBytes(P("S.DAT")), 21), head(datRef, 21));
      EXPECT_EQ(head(ReadBytes(P("S.IX")), 26), head(ixRef, 26));
      const check::Report report = check::CheckFileSet(P("S").string(), check::Options{});
      EXPECT_TRUE(report.ok()) << report.Summary();
    }
    EXPECT_GT(rolledBack, 0) << "no death left a journal to roll back";
    for (const char* ext : {".DAT", ".IX", ".DIA"}) fs::remove(P(std::string("S") + ext));
  }
}

}  // namespace
}  // namespace isam::testing
