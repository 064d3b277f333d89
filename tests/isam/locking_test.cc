// Multi-user locking: network types and node numbers, the node-slot area's
// geometry, what a lock costs, how a change reaches the other nodes, the
// repair of an invalid area, lock conflicts with other processes (forked
// nodes and a python3 script holding classic fcntl locks), and the edge cases
// of the lock operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dos/bytes.h"
#include "dos/clock.h"
#include "dos/counters.h"
#include "dos/process.h"
#include "isam/isam.h"
#include "isam/keycode.h"
#include "isam/locking.h"
#include "tests/isam/lock_test_util.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"

namespace isam::testing {
namespace {

constexpr int32_t kR = 64;

KeyDescriptors FourByteKeys(int n) {
  KeyDescriptors d{};
  for (int i = 0; i < n; ++i) d[i].keyLength = 4;
  return d;
}

class LockTest : public SharedSetTest {
 protected:
  // Creates SET with four 4-byte keys and opens it shared.
  IsamFile* CreateShared(bool journaled = false) {
    CreateIsamFile("SET", kR, 4, FourByteKeys(4));
    EXPECT_ISAM_OK();
    return OpenShared(journaled);
  }
  IsamFile* OpenShared(bool journaled = false) {
    IsamFile* f = nullptr;
    OpenIsamFile(f, "SET", {.journaled = journaled, .shared = true});
    EXPECT_ISAM_OK();
    return f;
  }
  // Under the write lock: `count` records, record i keyed "Kiii" in every
  // index.
  void AddKeyed(IsamFile* f, int from, int count) {
    WriteLockFile(f);
    ASSERT_ISAM_OK();
    for (int i = from; i < from + count; ++i) {
      uint8_t rec[kR] = {};
      std::snprintf(reinterpret_cast<char*>(rec), sizeof rec, "K%03d", i);
      int32_t r = 0;
      AddRecord(f, r, rec);
      ASSERT_ISAM_OK();
      for (int k = 1; k <= 4; ++k) {
        InsertKey(f, k, r, MakeKey(std::string_view(reinterpret_cast<char*>(rec), 4)));
        ASSERT_ISAM_OK();
      }
    }
    UnlockFile(f);
    ASSERT_ISAM_OK();
  }
  int BuffersOf(const IsamFile* f, int key) {
    int n = 0;
    for (const PageBuffer& b : GetEngine().pool.buffers)
      if (b.owner == f && b.key == key) ++n;
    return n;
  }
  std::vector<uint8_t> Dia() { return ReadBytes(P("SET.DIA")); }
};

// ---- Network types ------------------------------------------------------------

TEST_F(LockTest, NetworkTypesTakeTheirNodeNumbers) {
  struct Case {
    const char* what;
    uint8_t type;
    uint16_t node;
    bool starts;
    uint16_t nodeAfter;
    uint16_t limit;
  } cases[] = {
      {"type 0 is node 0 whatever was set", 0, 5, true, 0, 0},
      {"type 2, node 1", 2, 1, true, 1, 250},
      {"type 2, node 250", 2, 250, true, 250, 250},
      {"type 2, node 0", 2, 0, false, 0, 0},
      {"type 2, node 251", 2, 251, false, 0, 0},
      {"type 1, connection number 7", 1, 7, true, 7, 250},
      {"type 1, connection number 0", 1, 0, false, 0, 0},
      {"type 1, connection number 251", 1, 251, false, 0, 0},
      {"type 3", 3, 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    ResetEngineForTests();
    SetIsamNode(c.node);
    int32_t buffers = StartEngine(c.type, kMinimalPool);
    if (c.starts) {
      EXPECT_ISAM_OK() << c.what;
      EXPECT_EQ(buffers, 8) << c.what;
      EXPECT_EQ(GetEngine().node, c.nodeAfter) << c.what;
      EXPECT_EQ(GetEngine().nodeLimit, c.limit) << c.what;
      StopEngine();
      EXPECT_ISAM_OK() << c.what;
    } else {
      EXPECT_ISAM_CODE(code::kBadNetworkType) << c.what;
      EXPECT_EQ(buffers, 0) << c.what;
      EXPECT_FALSE(GetEngine().started) << c.what;
      EXPECT_TRUE(GetEngine().pool.buffers.empty()) << c.what;
    }
  }
}

// Type 1 runs on the same byte-range locks as type 2 here: a program that
// holds the gate keeps its read lock out.
TEST_F(LockTest, TypeOneUsesByteRangeLocks) {
  TANDRIX_SKIP_ON_WINDOWS("the other lock holder is python3's fcntl lock");
  ASSERT_TRUE(StartNode(4, 1));
  IsamFile* f = CreateShared();
  EXPECT_EQ(SizeOf(P("SET.DIA")), 254u);
  ReadLockFile(f);
  EXPECT_ISAM_OK();
  UnlockFile(f);
  ForeignLock gate(P("SET.DIA").string(), 0, 1);
  ASSERT_TRUE(gate.Held());
  ReadLockFile(f);
  EXPECT_ISAM_CODE(code::kReadLockBusy);
}

// ---- Node-slot area ---------------------------------------------------------

TEST_F(LockTest, SlotAreaGeometry) {
  ASSERT_TRUE(StartNode(7));
  struct Case {
    int keys;
    uint32_t slotSize;
    uint64_t diaSize;
  } cases[] = {{1, 1, 254}, {4, 1, 254}, {6, 1, 254}, {7, 2, 505}, {10, 2, 505}};
  for (const Case& c : cases) {
    const std::string name = "S" + std::to_string(c.keys);
    CreateIsamFile(name, kR, static_cast<uint16_t>(c.keys), FourByteKeys(c.keys));
    ASSERT_ISAM_OK();
    IsamFile* f = nullptr;
    OpenIsamFile(f, name, {.shared = true});
    ASSERT_ISAM_OK() << c.keys;
    const std::vector<uint8_t> dia = ReadBytes(P(name + ".DIA"));
    ASSERT_EQ(dia.size(), c.diaSize) << c.keys;
    EXPECT_EQ(dos::GetU16(dia.data() + 1), 2000) << c.keys;
    for (uint32_t node = 1; node <= 250; ++node) {
      for (uint32_t i = 0; i < c.slotSize; ++i) {
        const uint8_t b = dia[3 + node * c.slotSize + i];
        ASSERT_EQ(b, node == 7 ? 0x00 : 0xFF) << c.keys << " keys, node " << node;
      }
    }
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    EXPECT_EQ(SizeOf(P(name + ".DIA")), c.diaSize) << "the area stays after close";
  }
  // Four keys: node 7's slot is byte 10.
  EXPECT_EQ(ReadBytes(P("S4.DIA"))[10], 0x00);
}

// Regression: slot 0, which belongs to no node on a network, was set to all
// ones when the area was built and ORed into at every publish. An area built
// from nothing holds 0 there, and a publish leaves the byte as it was.
TEST_F(LockTest, SlotZeroIsNoNodesSlot) {
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  std::vector<uint8_t> dia = Dia();
  ASSERT_EQ(dia.size(), 254u);
  EXPECT_EQ(dia[3], 0x00) << "slot 0 of a new area";
  EXPECT_EQ(dia[3 + 2], 0xFF);
  PokeBytes(P("SET.DIA"), 3, {0x40});      // slot 0
  PokeBytes(P("SET.DIA"), 3 + 2, {0x00});  // node 2 has seen everything
  AddKeyed(f, 0, 1);                       // publishes bits 0..5
  dia = Dia();
  ASSERT_EQ(dia.size(), 254u);
  EXPECT_EQ(dos::GetU16(dia.data() + 1), 2000);
  EXPECT_EQ(dia[3], 0x40) << "slot 0 as it was";
  EXPECT_EQ(dia[3 + 1], 0x00) << "the writer's own slot";
  EXPECT_EQ(dia[3 + 2], 0x3F) << "node 2's slot";
  EXPECT_EQ(dia[3 + 250] & 0x3F, 0x3F);
  CloseIsamFile(f);
  EXPECT_ISAM_OK();
}

// Two programs open a set whose DIA file does not exist yet: both find it
// missing, one makes it and builds its node-slot area. The other's make must
// not truncate that file: the first program locks through it and reads its
// area back when it publishes. Here the open is told "not found" for a DIA
// file that another program has just made (with a pending change for node 3).
TEST_F(LockTest, ADiaFileMadeByAnotherOpenIsNeverTruncated) {
  ASSERT_TRUE(StartNode(7));
  IsamFile* f = CreateShared();
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  std::vector<uint8_t> made = Dia();
  ASSERT_EQ(made.size(), 254u);
  made[3 + 3] = 0x05;  // node 3's slot
  WriteBytes(P("SET.DIA"), made);

  dos::fault::FailNth(dos::fault::Kind::kOpen, 1, dos::kFileNotFound);
  f = OpenShared();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Dia(), made) << "the DIA file another program made was remade";
  CloseIsamFile(f);
  EXPECT_ISAM_OK();
}

// ---- Cost of a lock -----------------------------------------------------------

TEST_F(LockTest, ReadLockCostsTwoSmallReadsWhenNothingChanged) {
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  AddKeyed(f, 0, 3);
  ReadLockFile(f);  // takes in this node's own publication
  UnlockFile(f);

  struct Expect {
    const char* what;
    std::function<void()> run;
    uint64_t locks, unlocks, reads;
  } steps[] = {
      {"ReadLockFile", [&] { ReadLockFile(f); }, 2, 1, 2},
      {"UnlockFile of a read lock", [&] { UnlockFile(f); }, 0, 1, 0},
      {"KeyCount under a temporary read lock", [&] { EXPECT_EQ(KeyCount(f, 1), 3); }, 2, 2, 2},
  };
  for (const Expect& s : steps) {
    dos::ResetCounters();
    s.run();
    EXPECT_ISAM_OK() << s.what;
    const dos::CallCounters& c = dos::Counters();
    EXPECT_EQ(c.locks, s.locks) << s.what;
    EXPECT_EQ(c.unlocks, s.unlocks) << s.what;
    EXPECT_EQ(c.reads, s.reads) << s.what;
    EXPECT_EQ(c.writes, 0u) << s.what;
    EXPECT_EQ(c.seeks + c.sizes + c.commits + c.opens + c.closes + c.waits + c.exists, 0u)
        << s.what;
  }
}

// ---- Change propagation -------------------------------------------------------

TEST_F(LockTest, ChangeReachesEveryOtherNode) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  AddKeyed(f, 0, 10);
  // Node 1 caches one page of every index and stands at a valid position.
  ReadLockFile(f);
  ASSERT_ISAM_OK();
  for (int k = 1; k <= 4; ++k) {
    int32_t r = 0;
    Key key;
    EXPECT_TRUE(ResetKeyPosition(f, k));
    EXPECT_TRUE(NextKeyEntry(f, k, r, key));
    EXPECT_EQ(BuffersOf(f, k), 1) << k;
  }
  UnlockFile(f);
  ASSERT_EQ(Dia()[4], 0x00) << "node 1 has seen everything";

  Node node3([](Node&) {
    if (!StartNode(3)) return 1;
    IsamFile* g = nullptr;
    Retry([&] { OpenIsamFile(g, "SET", {.shared = true}); });
    if (!Status().ok) return 2;
    WriteLockFile(g);
    uint8_t rec[kR] = {'N', 'E', 'W', '!'};
    int32_t r = 0;
    AddRecord(g, r, rec);
    if (!Status().ok) return 3;
    InsertKey(g, 2, r, MakeKey("NEW!"));
    if (!Status().ok) return 4;
    UnlockFile(g);
    if (!Status().ok) return 5;
    CloseIsamFile(g);
    return Status().ok ? 0 : 6;
  });
  ASSERT_EQ(node3.Join(), 0);

  const std::vector<uint8_t> dia = Dia();
  ASSERT_EQ(dia.size(), 254u);
  EXPECT_EQ(dia[3 + 1], 0x25) << "bits 0, 2 and 5 in node 1's slot";
  EXPECT_EQ(dia[3 + 3], 0x00) << "the writer's own slot";
  for (int node = 1; node <= 250; ++node) {
    if (node == 3) continue;
    EXPECT_EQ(dia[3 + node] & 0x25, 0x25) << node;
  }

  dos::ResetCounters();
  ReadLockFile(f);
  ASSERT_ISAM_OK();
  const dos::CallCounters& c = dos::Counters();
  EXPECT_EQ(c.reads, 4u) << "3 bytes, the slot, the data-file header, index 2's header";
  EXPECT_EQ(c.writes, 1u) << "the own slot cleared";
  EXPECT_EQ(c.locks, 2u);
  EXPECT_EQ(c.unlocks, 1u);
  EXPECT_EQ(BuffersOf(f, 2), 0) << "index 2's pages dropped";
  EXPECT_FALSE(f->keys[2].positionValid);
  for (int k : {1, 3, 4}) {
    EXPECT_EQ(BuffersOf(f, k), 1) << k;
    EXPECT_TRUE(f->keys[k].positionValid) << k;
  }
  EXPECT_EQ(f->keys[0].highWater, 11);
  EXPECT_EQ(KeyCount(f, 2), 11);
  EXPECT_EQ(KeyCount(f, 1), 10);
  int32_t r = 0;
  EXPECT_TRUE(LookupKey(f, 2, r, MakeKey("NEW!")));
  EXPECT_EQ(r, 11);
  EXPECT_EQ(Dia()[4], 0x00);
  UnlockFile(f);
  ASSERT_ISAM_OK();
}

// A DIA file without a valid area at ReadLockFile: roll-back (an empty
// journal changes nothing), every header re-read, the area rebuilt, and the
// read lock held.
TEST_F(LockTest, InvalidAreaIsRebuiltAtReadLock) {
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  AddKeyed(f, 0, 5);
  ReadLockFile(f);
  int32_t r = 0;
  Key key;
  EXPECT_TRUE(NextKeyEntry(f, 1, r, key));
  UnlockFile(f);
  fs::resize_file(P("SET.DIA"), 1);  // what a journaled writer leaves while it writes

  dos::ResetCounters();
  ReadLockFile(f);
  ASSERT_ISAM_OK();
  EXPECT_TRUE(HasReadLock(f));
  EXPECT_GE(dos::Counters().reads, 6u) << "every header re-read";
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(BuffersOf(f, k), 0) << k;
  std::vector<uint8_t> dia = Dia();
  ASSERT_EQ(dia.size(), 254u);
  EXPECT_EQ(dos::GetU16(dia.data() + 1), 2000);
  EXPECT_EQ(dia[4], 0x00);
  for (int node = 2; node <= 250; ++node) ASSERT_EQ(dia[3 + node], 0xFF) << node;
  EXPECT_EQ(KeyCount(f, 3), 5);
  UnlockFile(f);
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  check::Report report = check::CheckFileSet(P("SET").string(), check::Options{});
  EXPECT_TRUE(report.ok()) << report.Summary();
}

// A damaged area (a marker that no journal starts with) cannot be told from a
// damaged journal: the lock is refused with 10180, the DIA file is left as
// it is, and no region stays locked.
TEST_F(LockTest, DamagedAreaRefusesTheLockAndKeepsTheFile) {
  TANDRIX_SKIP_ON_WINDOWS("the other lock holder is python3's fcntl lock");
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  AddKeyed(f, 0, 2);
  PokeU16(P("SET.DIA"), 1, 0x1234);
  const std::vector<uint8_t> before = Dia();
  ReadLockFile(f);
  EXPECT_ISAM_CODE(code::kRollBackFailed);
  EXPECT_FALSE(HasReadLock(f));
  EXPECT_EQ(Dia(), before);
  ForeignLock gate(P("SET.DIA").string(), 0, 1);
  EXPECT_TRUE(gate.Held()) << "the gate was released";
  gate.Release();
  ForeignLock area(P("SET.DIA").string(), 3, 251);
  EXPECT_TRUE(area.Held()) << "the slot area was released";
}

// ---- Conflicts ------------------------------------------------------------------

// Nodes 1 and 2 read; node 3's write lock gets the gate but not the slot area
// in its 41 attempts, releases the gate and reports 10330.
TEST_F(LockTest, ReadersKeepTheWriterOut) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  ASSERT_TRUE(StartNode(3));
  IsamFile* f = CreateShared();
  auto reader = [](uint16_t node) {
    return [node](Node& self) {
      if (!StartNode(node)) return 1;
      IsamFile* g = nullptr;
      Retry([&] { OpenIsamFile(g, "SET", {.shared = true}); });
      ReadLockFile(g);
      if (!Status().ok) return 2;
      self.Tell('r');
      if (self.Hear() != 'u') return 3;
      UnlockFile(g);
      if (!Status().ok) return 4;
      self.Tell('u');
      CloseIsamFile(g);
      return Status().ok ? 0 : 5;
    };
  };
  Node node1(reader(1));
  Node node2(reader(2));
  ASSERT_EQ(node1.Await(), 'r');
  ASSERT_EQ(node2.Await(), 'r');

  const auto start = std::chrono::steady_clock::now();
  WriteLockFile(f);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_ISAM_CODE(code::kWriteLockBusy);
  EXPECT_EQ(ClassifyError(), 2);
  EXPECT_FALSE(HasWriteLock(f));
  EXPECT_GE(ms, 41 * 50 - 50) << "41 attempts with a pause after each";
  // The gate was given back: this node can still read beside them.
  ReadLockFile(f);
  EXPECT_ISAM_OK();
  UnlockFile(f);

  node1.Send('u');
  node2.Send('u');
  EXPECT_EQ(node1.Await(), 'u');
  EXPECT_EQ(node2.Await(), 'u');
  WriteLockFile(f);
  EXPECT_ISAM_OK();
  EXPECT_TRUE(HasWriteLock(f));
  UnlockFile(f);
  EXPECT_EQ(node1.Join(), 0);
  EXPECT_EQ(node2.Join(), 0);
}

// The two holders of the gate: another node writing, and python3 holding
// the byte with fcntl.lockf. Either way this node's locks, reads and opens
// are refused with the codes a caller retries on.
TEST_F(LockTest, GateHolderKeepsEveryoneOut) {
  TANDRIX_SKIP_ON_WINDOWS("the other lock holder is python3's fcntl lock");
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  AddKeyed(f, 0, 2);

  auto refused = [&](const char* holder) {
    ReadLockFile(f);
    EXPECT_ISAM_CODE(code::kReadLockBusy) << holder;
    EXPECT_FALSE(HasReadLock(f)) << holder;
    EXPECT_EQ(KeyCount(f, 1), 0) << holder;
    EXPECT_ISAM_CODE(code::kTempLockBusy) << holder;
    uint8_t rec[kR];
    ReadRecord(f, 1, rec, false);
    EXPECT_ISAM_CODE(code::kTempLockBusy) << holder;
    WriteLockFile(f);
    EXPECT_ISAM_CODE(code::kWriteLockBusy) << holder;
    IsamFile* g = nullptr;
    OpenIsamFile(g, "SET", {.shared = true});
    EXPECT_ISAM_CODE(code::kOpenGateBusy) << holder;
    EXPECT_EQ(g, nullptr) << holder;
    EXPECT_EQ(ClassifyError(), 2) << holder;
  };

  {
    Node writer([](Node& self) {
      if (!StartNode(3)) return 1;
      IsamFile* g = nullptr;
      Retry([&] { OpenIsamFile(g, "SET", {.shared = true}); });
      WriteLockFile(g);
      if (!Status().ok) return 2;
      self.Tell('w');
      self.Hear();
      UnlockFile(g);
      CloseIsamFile(g);
      return Status().ok ? 0 : 3;
    });
    ASSERT_EQ(writer.Await(), 'w');
    refused("node 3 writing");
    writer.Send('x');
    EXPECT_EQ(writer.Join(), 0);
  }
  {
    ForeignLock gate(P("SET.DIA").string(), 0, 1);
    ASSERT_TRUE(gate.Held());
    refused("python3 with fcntl.lockf");
  }
  ReadLockFile(f);
  EXPECT_ISAM_OK() << "after both let go";
  UnlockFile(f);

  // And the other way round: while this node writes, python3 cannot have the gate.
  WriteLockFile(f);
  ASSERT_ISAM_OK();
  ForeignLock blocked(P("SET.DIA").string(), 0, 1);
  EXPECT_FALSE(blocked.Held());
  UnlockFile(f);
}

// ---- Waiting in the lock steps ------------------------------------------------

// A region of SET.DIA held by another open of the file in this process
// (open-file-description locks of two opens conflict as two programs' do),
// until Release.
class DiaHolder {
 public:
  DiaHolder(const std::string& path, uint32_t offset, uint32_t length)
      : offset_(offset), length_(length) {
    held_ = dos::OpenFile(path, dos::Access::kReadWrite, dos::Sharing::kDenyNone, h_) == dos::kOk &&
            dos::LockRegion(h_, offset_, length_) == dos::kOk;
  }
  ~DiaHolder() {
    Release();
    if (h_ != dos::kNoHandle) dos::CloseFile(h_);
  }
  bool Held() const { return held_; }
  void Release() {
    if (held_) dos::UnlockRegion(h_, offset_, length_);
    held_ = false;
  }
  // Takes the region again if it is free.
  void Hold() {
    if (!held_) held_ = dos::LockRegion(h_, offset_, length_) == dos::kOk;
  }

 private:
  dos::Handle h_ = dos::kNoHandle;
  uint32_t offset_, length_;
  bool held_ = false;
};

// Each lock step that meets a conflict keeps trying for its window (the
// gate with retries, of a write lock and of an open: 2 waits of 50 ms; the
// slot area: 41; the gate and the own slot of a read lock: 1), polling
// with short pauses (1 ms, then 2 ms). Timed on the test clock, which
// only the engine's waits move: a region held past the window is refused
// after exactly the window, with the step's code and the set's locks as
// before the call; one let go after h ms is taken well within 2h + 1 ms of
// the call, where a single pause of 50 ms once made it wait 50 ms at least.
TEST_F(LockTest, LockStepsPollWithinTheirWindows) {
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  const uint32_t d = f->lock->slotSize;
  const uint32_t ownSlot = 3 + 1 * d, otherSlot = 3 + 2 * d;
  enum class Before { kUnlocked, kReadLocked };
  const struct Case {
    const char* what;
    uint32_t offset, length;  // the region another open holds
    Before before;
    std::function<void()> op;
    uint16_t code;  // when the region stays held
    uint32_t windowMs;
  } cases[] = {
      {"write lock, gate held", 0, 1, Before::kUnlocked, [&] { WriteLockFile(f); },
       code::kWriteLockBusy, 2 * 50},
      {"write lock, another node reading", otherSlot, d, Before::kUnlocked,
       [&] { WriteLockFile(f); }, code::kWriteLockBusy, 41 * 50},
      {"upgrade, another node reading", otherSlot, d, Before::kReadLocked,
       [&] { WriteLockFile(f); }, code::kWriteLockBusy, 41 * 50},
      {"read lock, gate held", 0, 1, Before::kUnlocked, [&] { ReadLockFile(f); },
       code::kReadLockBusy, 50},
      {"read lock, own slot held", ownSlot, d, Before::kUnlocked, [&] { ReadLockFile(f); },
       code::kReadLockBusy, 50},
      {"temporary lock, gate held", 0, 1, Before::kUnlocked, [&] { KeyCount(f, 1); },
       code::kTempLockBusy, 50},
      {"second open, gate held", 0, 1, Before::kUnlocked,
       [&] {
         IsamFile* g = nullptr;
         OpenIsamFile(g, "SET", {.shared = true});
         if (g != nullptr) CloseIsamFile(g);
       },
       code::kOpenGateBusy, 2 * 50},
  };
  auto arrange = [&](const Case& c) {
    if (c.before == Before::kReadLocked) ReadLockFile(f);
    ASSERT_ISAM_OK();
  };
  auto expectAsArranged = [&](const Case& c) {
    EXPECT_FALSE(HasWriteLock(f));
    EXPECT_EQ(HasReadLock(f), c.before == Before::kReadLocked);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Held past the whole window.
    {
      arrange(c);
      DiaHolder holder(P("SET.DIA").string(), c.offset, c.length);
      ASSERT_TRUE(holder.Held());
      dos::fault::UseTestClock(true);
      const uint32_t start = dos::GetTicksMs();
      c.op();
      const uint32_t waited = dos::GetTicksMs() - start;
      dos::fault::UseTestClock(false);
      EXPECT_ISAM_CODE(c.code);
      EXPECT_EQ(ClassifyError(), 2);
      EXPECT_EQ(waited, c.windowMs);
      expectAsArranged(c);
      UnlockFile(f);
      ASSERT_ISAM_OK();
    }
    // Let go of after h ms.
    for (uint32_t h : {1u, 5u, 30u}) {
      SCOPED_TRACE("held for " + std::to_string(h) + " ms");
      arrange(c);
      DiaHolder holder(P("SET.DIA").string(), c.offset, c.length);
      ASSERT_TRUE(holder.Held());
      dos::fault::UseTestClock(true);
      const uint32_t start = dos::GetTicksMs();
      dos::fault::SetClockObserver([&](uint32_t now) {
        if (now - start >= h) holder.Release();
      });
      c.op();
      const uint32_t waited = dos::GetTicksMs() - start;
      dos::fault::SetClockObserver(nullptr);
      dos::fault::UseTestClock(false);
      EXPECT_ISAM_OK();
      EXPECT_FALSE(holder.Held());
      EXPECT_GE(waited, h);
      EXPECT_LE(waited, 2 * h + 1);
      UnlockFile(f);
      ASSERT_ISAM_OK();
    }
  }
  CloseIsamFile(f);
  EXPECT_ISAM_OK();
}

// Writers one after another: the gate is held for 5 ms at a time with a gap
// of 1 ms between two holders. Each step that takes the gate gets it in one
// of the first gaps, well inside its window; pauses that grew to the retry
// delay met a holder at every attempt and failed the call.
TEST_F(LockTest, AGatePassedFromHolderToHolderIsHadInAGap) {
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  const struct Case {
    const char* what;
    std::function<void()> op;
  } cases[] = {
      {"write lock", [&] { WriteLockFile(f); }},
      {"read lock", [&] { ReadLockFile(f); }},
      {"temporary lock", [&] { KeyCount(f, 1); }},
      {"second open",
       [&] {
         IsamFile* g = nullptr;
         OpenIsamFile(g, "SET", {.shared = true});
         if (g != nullptr) CloseIsamFile(g);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiaHolder holder(P("SET.DIA").string(), 0, 1);
    ASSERT_TRUE(holder.Held());
    dos::fault::UseTestClock(true);
    const uint32_t start = dos::GetTicksMs();
    dos::fault::SetClockObserver([&](uint32_t now) {
      if ((now - start) % 6 == 5) {
        holder.Release();
      } else {
        holder.Hold();
      }
    });
    c.op();
    const uint32_t waited = dos::GetTicksMs() - start;
    dos::fault::SetClockObserver(nullptr);
    dos::fault::UseTestClock(false);
    EXPECT_ISAM_OK();
    EXPECT_LE(waited, 12u);
    holder.Release();
    UnlockFile(f);
    ASSERT_ISAM_OK();
  }
  CloseIsamFile(f);
  EXPECT_ISAM_OK();
}

// The same with another program and the real clock: a node that reads for a
// few milliseconds at a time is waited for inside the write lock's own
// attempts, never failing the call (so no caller's retry pause). The bound
// is generous, far inside the slot area's window of 2050 ms; the figures
// show the wait after the reader let go.
TEST_F(LockTest, ABriefReaderIsWaitedForWithinTheWriteLock) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  constexpr int kRounds = 10;
  Node reader([](Node& self) {
    if (!StartNode(2)) return 1;
    IsamFile* g = nullptr;
    Retry([&] { OpenIsamFile(g, "SET", {.shared = true}); });
    for (int round = 0; round < kRounds; ++round) {
      if (!Retry([&] { ReadLockFile(g); })) return 2;
      self.Tell('r');
      dos::Delay(5);
      UnlockFile(g);
      if (!Status().ok) return 3;
      if (self.Hear() != 'n') return 4;
    }
    CloseIsamFile(g);
    return Status().ok ? 0 : 5;
  });
  std::vector<long long> waits;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(reader.Await(), 'r');
    const auto start = std::chrono::steady_clock::now();
    WriteLockFile(f);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    ASSERT_ISAM_OK() << "round " << round;
    EXPECT_LT(ms, 1500) << "round " << round;
    waits.push_back(ms);
    UnlockFile(f);
    ASSERT_ISAM_OK();
    reader.Send('n');
  }
  EXPECT_EQ(reader.Join(), 0);
  std::sort(waits.begin(), waits.end());
  std::printf("[ figures  ] write lock beside a 5 ms reader: median %lld ms, worst %lld ms\n",
              waits[waits.size() / 2], waits.back());
  CloseIsamFile(f);
  EXPECT_ISAM_OK();
}

TEST_F(LockTest, ChangesNeedTheWriteLock) {
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  AddKeyed(f, 0, 1);
  const uint64_t size = SizeOf(P("SET.DAT"));
  uint8_t rec[kR] = {};
  for (bool readLocked : {true, false}) {
    if (readLocked) ReadLockFile(f);
    int32_t r = -5;
    AddRecord(f, r, rec);
    EXPECT_ISAM_CODE(code::kNotWriteLocked) << readLocked;
    EXPECT_EQ(r, -5);
    InsertKey(f, 1, 1, MakeKey("ZZZZ"));
    EXPECT_ISAM_CODE(code::kNotWriteLocked);
    RemoveKey(f, 1, 1, MakeKey("K000"));
    EXPECT_ISAM_CODE(code::kNotWriteLocked);
    FreeRecord(f, 1);
    EXPECT_ISAM_CODE(code::kNotWriteLocked);
    WriteRecord(f, 1, rec, false);
    EXPECT_ISAM_CODE(code::kNotWriteLocked);
    UnlockFile(f);
  }
  EXPECT_EQ(SizeOf(P("SET.DAT")), size);
  EXPECT_EQ(f->keys[0].highWater, 1);
  EXPECT_EQ(KeyCount(f, 1), 1);
}

// A record whose lock python3 holds: ReadRecordNoWait gives 10205 with all
// but the first four bytes; ReadRecord reports a lock conflict.
TEST_F(LockTest, LockedRecordIsReadAroundItsLock) {
  TANDRIX_SKIP_ON_WINDOWS("the other lock holder is python3's fcntl lock");
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  uint8_t rec[kR];
  for (int i = 0; i < kR; ++i) rec[i] = static_cast<uint8_t>(i + 1);
  WriteLockFile(f);
  int32_t r = 0;
  AddRecord(f, r, rec);
  AddRecord(f, r, rec);
  UnlockFile(f);
  ASSERT_ISAM_OK();
  ASSERT_EQ(r, 2);
  {
    ForeignLock held(P("SET.DAT").string(), 2 * kR, 4);
    ASSERT_TRUE(held.Held());
    uint8_t buf[kR];
    std::memset(buf, 0xAA, sizeof buf);
    ReadRecordNoWait(f, 2, buf);
    EXPECT_ISAM_CODE(code::kRecordLockedNoWait);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], 0xAA) << i;
    EXPECT_EQ(std::memcmp(buf + 4, rec + 4, kR - 4), 0);
    ReadRecord(f, 2, buf, false);
    EXPECT_ISAM_CODE(code::kSharedDosError);
    EXPECT_EQ(ClassifyError(), 2);
    ReadRecord(f, 1, buf, false);
    EXPECT_ISAM_OK() << "record 1 is not locked";
    EXPECT_FALSE(IsRecordLocked(f, 2)) << "not in this program's own set";
  }
  uint8_t buf[kR] = {};
  ReadRecordNoWait(f, 2, buf);
  EXPECT_ISAM_OK();
  EXPECT_EQ(std::memcmp(buf, rec, kR), 0);
}

// ---- Edge cases ------------------------------------------------------------------

TEST_F(LockTest, LockOperationsWithoutEffect) {
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  dos::ResetCounters();
  UnlockFile(f);
  EXPECT_ISAM_OK() << "nothing held";
  EXPECT_EQ(dos::Counters().locks + dos::Counters().unlocks, 0u);

  WriteLockFile(f);
  ASSERT_ISAM_OK();
  dos::ResetCounters();
  WriteLockFile(f);
  EXPECT_ISAM_OK() << "second write lock";
  EXPECT_EQ(dos::Counters().locks + dos::Counters().unlocks + dos::Counters().reads, 0u);
  EXPECT_TRUE(HasWriteLock(f));

  // Downgrade and upgrade.
  ReadLockFile(f);
  EXPECT_ISAM_OK();
  EXPECT_TRUE(HasReadLock(f));
  EXPECT_FALSE(HasWriteLock(f));
  ReadLockFile(f);
  EXPECT_ISAM_OK() << "second read lock";
  WriteLockFile(f);
  EXPECT_ISAM_OK();
  EXPECT_TRUE(HasWriteLock(f));
  EXPECT_FALSE(HasReadLock(f));
  UnlockFile(f);
  EXPECT_ISAM_OK();
  EXPECT_FALSE(HasWriteLock(f));
  EXPECT_TRUE(IsShared(f));

  // An unshared set and a shared one opened without locking: the lock
  // operations succeed and do nothing.
  CreateIsamFile("PLAIN", kR, 1, FourByteKeys(1));
  IsamFile* plain = nullptr;
  OpenIsamFile(plain, "PLAIN", {});
  IsamFile* loose = nullptr;
  OpenIsamFile(loose, "PLAIN", {.noLocking = true, .shared = true});
  ASSERT_ISAM_OK();
  EXPECT_FALSE(fs::exists(P("PLAIN.DIA")));
  struct Case {
    const char* what;
    IsamFile* set;
    bool shared;
  } cases[] = {{"unshared", plain, false}, {"no locking", loose, true}};
  for (const Case& c : cases) {
    dos::ResetCounters();
    ReadLockFile(c.set);
    EXPECT_ISAM_OK() << c.what;
    EXPECT_FALSE(HasReadLock(c.set)) << c.what;
    WriteLockFile(c.set);
    EXPECT_ISAM_OK() << c.what;
    EXPECT_FALSE(HasWriteLock(c.set)) << c.what;
    UnlockFile(c.set);
    EXPECT_ISAM_OK() << c.what;
    EXPECT_EQ(IsShared(c.set), c.shared) << c.what;
    EXPECT_EQ(dos::Counters().locks + dos::Counters().unlocks, 0u) << c.what;
  }
  IsShared(nullptr);
  EXPECT_ISAM_CODE(code::kBadHandle);
}

// Closing releases the write lock: another node gets it at once.
TEST_F(LockTest, CloseReleasesTheWriteLock) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  WriteLockFile(f);
  ASSERT_ISAM_OK();
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  Node other([](Node&) {
    if (!StartNode(2)) return 1;
    IsamFile* g = nullptr;
    Retry([&] { OpenIsamFile(g, "SET", {.shared = true}); });
    if (!Status().ok) return 2;
    const auto start = std::chrono::steady_clock::now();
    WriteLockFile(g);
    if (!Status().ok) return 3;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(40)) return 4;
    UnlockFile(g);
    CloseIsamFile(g);
    return Status().ok ? 0 : 5;
  });
  EXPECT_EQ(other.Join(), 0);
}

// Network type 0 with a shared set: node 0, a one-slot area, every lock
// granted without a system call.
TEST_F(LockTest, SingleUserSharedSet) {
  ASSERT_TRUE(StartNode(9, 0));
  IsamFile* f = CreateShared(true);
  EXPECT_EQ(SizeOf(P("SET.DIA")), 4u);
  AddKeyed(f, 0, 3);
  EXPECT_EQ(dos::GetU16(Dia().data() + 1), 2000);
  dos::ResetCounters();
  EXPECT_EQ(KeyCount(f, 4), 3);
  EXPECT_EQ(dos::Counters().locks + dos::Counters().unlocks, 0u);
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  check::Options options;
  options.nodeLimit = 0;
  check::Report report = check::CheckFileSet(P("SET").string(), options);
  EXPECT_TRUE(report.ok()) << report.Summary();
}

// A break signal that arrives in the middle of an operation is held until the
// operation ends: the record is written whole, then the run ends through the
// exit chain, whose engine hook publishes and closes the set.
TEST_F(LockTest, BreakWaitsForTheEndOfTheOperation) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  ASSERT_TRUE(StartNode(1));
  IsamFile* f = CreateShared();
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  Node writer([](Node&) {
    dos::InstallBreakHandling();
    if (!StartNode(2)) return 1;
    InstallExitHook();
    IsamFile* g = nullptr;
    Retry([&] { OpenIsamFile(g, "SET", {.shared = true}); });
    WriteLockFile(g);
    if (!Status().ok) return 2;
    static bool raised;
    raised = false;
    dos::fault::SetWriteObserver([](const std::string&, uint32_t, uint32_t) {
      if (!raised) {
        raised = true;
        raise(SIGINT);  // at the update flag, before the record is written
      }
    });
    uint8_t rec[kR] = {'W', 'H', 'O', 'L', 'E'};
    int32_t r = 0;
    AddRecord(g, r, rec);
    return 3;  // not reached: the break ends the run when AddRecord ends
  });
  ASSERT_EQ(writer.Join(), dos::kBreakExitCode);
  EXPECT_EQ(SizeOf(P("SET.DAT")), 2u * kR) << "the record was written whole";
  f = OpenShared();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->keys[0].highWater, 1);
  uint8_t rec[kR] = {};
  ReadRecord(f, 1, rec, false);
  EXPECT_ISAM_OK();
  EXPECT_EQ(std::memcmp(rec, "WHOLE", 5), 0);
  CloseIsamFile(f);
  check::Report report = check::CheckFileSet(P("SET").string(), check::Options{});
  EXPECT_TRUE(report.ok()) << report.Summary();
}

}  // namespace
}  // namespace isam::testing

// ---- Chained records on a shared set ------------------------------------------

namespace isam::testing {
namespace {

// A chain read under the write lock takes no read lock of its own (no gate,
// no own slot: only the record lock around each block's read); without any
// lock it takes a read lock for the read and drops it afterwards.
TEST_F(LockTest, ChainReadTakesNoReadLockUnderTheWriteLock) {
  ASSERT_TRUE(StartNode(1));
  CreateIsamFile("CHAIN", 512, 1, FourByteKeys(1));
  ASSERT_ISAM_OK();
  IsamFile* f = nullptr;
  OpenIsamFile(f, "CHAIN", {.shared = true});
  ASSERT_ISAM_OK();
  ASSERT_TRUE(AllocChainBuffer(512));
  std::vector<uint8_t> data(1247);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  WriteLockFile(f);
  ASSERT_ISAM_OK();
  int32_t first = 0;
  AddChained(f, data.data(), static_cast<uint16_t>(data.size()), first);
  ASSERT_ISAM_OK();
  constexpr uint64_t kBlocks = 3;  // 506 + 505 + 236 bytes

  std::vector<uint8_t> out(2000);
  uint16_t length = static_cast<uint16_t>(out.size());
  dos::ResetCounters();
  ReadChained(f, first, out.data(), length);
  ASSERT_ISAM_OK();
  EXPECT_EQ(length, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_EQ(dos::Counters().locks, kBlocks);  // the record locks only
  EXPECT_EQ(dos::Counters().reads, kBlocks);  // the blocks only, no DIA read
  EXPECT_TRUE(HasWriteLock(f));

  UnlockFile(f);
  ASSERT_ISAM_OK();
  length = static_cast<uint16_t>(out.size());
  dos::ResetCounters();
  ReadChained(f, first, out.data(), length);
  ASSERT_ISAM_OK();
  EXPECT_EQ(length, data.size());
  EXPECT_GT(dos::Counters().locks, kBlocks);  // gate and own slot besides
  EXPECT_FALSE(HasReadLock(f));               // taken for the read and dropped
  CloseIsamFile(f);
  FreeChainBuffer();
}

}  // namespace
}  // namespace isam::testing
