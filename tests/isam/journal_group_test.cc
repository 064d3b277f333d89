// Journal groups: several operations of one command undone as one.
//
// A set of three indexes over 80 records (two-level trees, a record free
// chain) takes commands made of several operations inside one group: an add
// (AddRecord from the free chain + three InsertKey), an update (RemoveKey,
// WriteRecord of the existing record, InsertKey), a delete (three RemoveKey +
// FreeRecord), deletes followed by adds in the same group (which take the
// records just freed again), and two adds from the chain. Each
// command, and each write it makes in turn:
//   - the write fails: the command stops, and the files hold exactly the
//     state before the group;
//   - the process ends at that write (fork + CrashAtWrite): the next open
//     finds the state before or after, never between;
//   - the machine loses power at that write: before or after.
// "State" is read from the files by the structure checker (every index's
// keys and RecRefs), the raw headers, the data free chain and the bytes of
// every record an index names. The group's record images are also checked
// against a host-like replay that stops at the end marker, which must still
// restore every index and header, and against a damaged extension.
#include "isam/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam/keycode.h"
#include "tests/isam/test_util.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"

namespace isam::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kR = 64;
constexpr int kKeyLength = 6;
constexpr int kKeys = 3;

// Record of tag t: three 6-byte key texts, then the tag repeated.
Bytes Record(int tag, int version = 0) {
  Bytes b(kR, 0);
  char text[16];
  snprintf(text, sizeof text, "A%05d", (tag + version * 500) % 100000);
  std::copy_n(text, 6, b.begin());
  snprintf(text, sizeof text, "B%05d", tag);
  std::copy_n(text, 6, b.begin() + 6);
  snprintf(text, sizeof text, "C%05d", tag);
  std::copy_n(text, 6, b.begin() + 12);
  for (int i = 18; i < kR; ++i) b[i] = static_cast<uint8_t>(tag * 7 + version + i);
  return b;
}

Key KeyOf(const Bytes& record, int k) {
  return MakeKey(std::string(reinterpret_cast<const char*>(record.data()) + (k - 1) * 6, 6));
}

// ---- The state, read from the files ----------------------------------------

std::string IndexState(const std::string& dir) {
  std::ostringstream out;
  const Bytes dat = ReadBytes(dir + "/G.DAT");
  const Bytes ix = ReadBytes(dir + "/G.IX");
  out << "data header:";
  for (int i = 0; i < 21 && i < static_cast<int>(dat.size()); ++i) out << int(dat[i]) << ",";
  const uint32_t slot = 62 * kKeyLength + 564;
  for (int k = 0; k < kKeys; ++k) {
    out << "\nindex header " << k + 1 << ":";
    for (uint32_t i = 0; i < 26 && k * slot + i < ix.size(); ++i)
      out << int(ix[k * slot + i]) << ",";
  }
  // The data free chain, link by link.
  out << "\nfree chain:";
  int32_t r = dos::GetI32(dat.data());
  for (int n = 0; r != -1 && n < 1000; ++n) {
    out << r << " ";
    if (static_cast<uint64_t>(r) * kR + 4 > dat.size()) break;
    r = dos::GetI32(dat.data() + static_cast<uint64_t>(r) * kR);
  }
  check::Options options;
  options.collectKeys = true;
  const check::Report report = check::CheckFileSet(dir + "/G", options);
  for (const check::Finding& f : report.findings) out << "\nFINDING " << check::FormatFinding(f);
  for (size_t k = 0; k < report.keys.size(); ++k) {
    out << "\nkeys " << k + 1 << ":";
    for (const auto& [key, ref] : report.keys[k]) out << key << "=" << ref << " ";
  }
  return out.str();
}

// IndexState plus the bytes of every record index 1 names.
std::string FullState(const std::string& dir) {
  std::ostringstream out;
  out << IndexState(dir);
  const Bytes dat = ReadBytes(dir + "/G.DAT");
  check::Options options;
  options.collectKeys = true;
  const check::Report report = check::CheckFileSet(dir + "/G", options);
  if (!report.keys.empty()) {
    for (const auto& entry : report.keys[0]) {
      const uint64_t at = static_cast<uint64_t>(entry.second) * kR;
      out << "\nrecord " << entry.second << ":";
      for (uint64_t i = at; i < at + kR && i < dat.size(); ++i) out << int(dat[i]) << ",";
    }
  }
  return out.str();
}

// ---- Commands ----------------------------------------------------------------

// Stops at the first failure, giving the group up as the host layer does.
struct Runner {
  IsamFile* f;
  bool ok = true;
  void Step(const std::function<void()>& op) {
    if (!ok) return;
    op();
    if (!Status().ok) {
      ok = false;
      AbandonJournalGroup(f);
    }
  }
};

int32_t RefOf(IsamFile* f, int tag) {
  int32_t ref = 0;
  LookupKey(f, 1, ref, KeyOf(Record(tag), 1));
  return Status().ok ? ref : 0;
}

void AddCommand(Runner& run, int tag) {
  const Bytes b = Record(tag);
  int32_t ref = 0;
  run.Step([&] { AddRecord(run.f, ref, b.data()); });
  for (int k = 1; k <= kKeys; ++k) run.Step([&] { InsertKey(run.f, k, ref, KeyOf(b, k)); });
}

void DeleteCommand(Runner& run, int tag, int32_t ref) {
  const Bytes b = Record(tag);
  for (int k = 1; k <= kKeys; ++k) run.Step([&] { RemoveKey(run.f, k, ref, KeyOf(b, k)); });
  run.Step([&] { FreeRecord(run.f, ref); });
}

struct Command {
  const char* name;
  std::function<void(Runner&, int32_t ref)> body;  // ref: the record of tag 5
};

std::vector<Command> Commands() {
  return {
      {"AddFromTheChain", [](Runner& run, int32_t) { AddCommand(run, 900); }},
      {"UpdateWithNewKey",
       [](Runner& run, int32_t ref) {
         const Bytes old = Record(5), now = Record(5, 1);
         run.Step([&] { RemoveKey(run.f, 1, ref, KeyOf(old, 1)); });
         run.Step([&] { WriteRecord(run.f, ref, now.data(), false); });
         run.Step([&] { InsertKey(run.f, 1, ref, KeyOf(now, 1)); });
       }},
      {"Delete", [](Runner& run, int32_t ref) { DeleteCommand(run, 5, ref); }},
      {"DeleteThenAdd",
       [](Runner& run, int32_t ref) {
         DeleteCommand(run, 5, ref);
         AddCommand(run, 901);
         AddCommand(run, 902);
       }},
      // Two records of the chain as the group finds it: the second one's
      // chain repair is a pair of header records.
      {"AddTwoFromTheChain",
       [](Runner& run, int32_t) {
         AddCommand(run, 903);
         AddCommand(run, 904);
       }},
      // The two records freed are taken again (their bytes from before the
      // group kept whole), then one of the chain.
      {"DeleteTwoThenAddThree",
       [](Runner& run, int32_t ref) {
         const int32_t ref6 = RefOf(run.f, 6);
         DeleteCommand(run, 5, ref);
         DeleteCommand(run, 6, ref6);
         AddCommand(run, 905);
         AddCommand(run, 906);
         AddCommand(run, 907);
       }},
  };
}

class JournalGroupTest : public IsamTest {
 protected:
  void SetUp() override {
    IsamTest::SetUp();
    IsamFile* f = CreateAndOpen("G", kR, {kKeyLength, kKeyLength, kKeyLength});
    for (int tag = 1; tag <= 80; ++tag) {
      const Bytes b = Record(tag);
      int32_t ref = 0;
      AddRecord(f, ref, b.data());
      ASSERT_ISAM_OK();
      for (int k = 1; k <= kKeys; ++k) ASSERT_TRUE(InsertKey(f, k, ref, KeyOf(b, k)));
    }
    for (int tag = 40; tag < 50; ++tag) {  // a record free chain, pages freed
      const Bytes b = Record(tag);
      const int32_t ref = RefOf(f, tag);
      for (int k = 1; k <= kKeys; ++k) ASSERT_TRUE(RemoveKey(f, k, ref, KeyOf(b, k)));
      FreeRecord(f, ref);
      ASSERT_ISAM_OK();
    }
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    baseDat_ = ReadBytes(P("G.DAT"));
    baseIx_ = ReadBytes(P("G.IX"));
    before_ = FullState(dir_.string());
    ASSERT_EQ(before_.find("FINDING"), std::string::npos) << before_;
  }

  void Restore() {
    WriteBytes(P("G.DAT"), baseDat_);
    WriteBytes(P("G.IX"), baseIx_);
    WriteBytes(P("G.DIA"), emptyDia_);
  }
  // The shared fixture opens the set shared, as a node of a network, and
  // write locks it for the command.
  IsamFile* Open() {
    IsamFile* f = nullptr;
    OpenIsamFile(f, "G", {.journaled = true, .shared = shared_});
    if (f != nullptr && shared_) WriteLockFile(f);
    return f;
  }
  // The DIA file holds no journal: as between updates, or, shared, the
  // node-slot area (its marker at offset 1 reads as an empty journal).
  void ExpectNoJournalLeft() {
    const Bytes dia = ReadBytes(P("G.DIA"));
    if (shared_ && dia.size() > 3) {
      EXPECT_EQ(dos::GetU16(dia.data() + 1), kJournalEndMarker);
    } else {
      EXPECT_EQ(dia, emptyDia_);
    }
  }
  // Runs the command as one group; true when every step and the end succeeded.
  bool Run(IsamFile* f, const Command& c) {
    Runner run{f};
    const int32_t ref = RefOf(f, 5);
    EXPECT_NE(ref, 0);
    run.Step([&] { BeginJournalGroup(f); });
    c.body(run, ref);
    run.Step([&] { EndJournalGroup(f); });
    return run.ok;
  }
  // The state after the command, run undisturbed; `writes` it made.
  std::string After(const Command& c, uint64_t& writes) {
    Restore();
    IsamFile* f = Open();
    EXPECT_ISAM_OK();
    const uint64_t w0 = dos::fault::Seen(dos::fault::Kind::kWrite);
    EXPECT_TRUE(Run(f, c)) << Status().code;
    writes = dos::fault::Seen(dos::fault::Kind::kWrite) - w0;
    if (shared_) {
      EXPECT_EQ(ReadBytes(P("G.DIA")), Bytes{0}) << "the journal is cut back at the end";
    } else {
      EXPECT_EQ(ReadBytes(P("G.DIA")), emptyDia_) << "the journal is cut back at the end";
    }
    CloseIsamFile(f);
    EXPECT_ISAM_OK();
    dos::fault::Reset();
    return FullState(dir_.string());
  }
  // Runs the command in a child process that ends (exit code 137) at its
  // Nth write; how the child ended (InChild).
  int EndAtWrite(const Command& c, uint64_t n) {
    return InChild([&] {
      IsamFile* f = Open();
      if (f == nullptr) _exit(3);
      dos::fault::CrashAtWrite(n, 137);
      Run(f, c);
      _exit(4);
    });
  }
  // Opens (rolling back what is pending) and closes; the state found.
  std::string Reopened() {
    IsamFile* f = Open();
    EXPECT_ISAM_OK();
    if (f != nullptr) CloseIsamFile(f);
    EXPECT_ISAM_OK();
    ExpectNoJournalLeft();
    return FullState(dir_.string());
  }

  // Each command, the Nth of its writes failing, for every N: the state
  // before the group.
  void FailEveryWrite() {
    for (const Command& c : Commands()) {
      SCOPED_TRACE(c.name);
      uint64_t writes = 0;
      const std::string after = After(c, writes);
      ASSERT_NE(after, before_);
      ASSERT_EQ(after.find("FINDING"), std::string::npos) << after;
      for (uint64_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes));
        Restore();
        IsamFile* f = Open();
        ASSERT_ISAM_OK();
        // Every other fault is a short write; not the last write, the cut of
        // the journal (0 bytes), which the seam would skip and report done.
        dos::fault::FailNth(dos::fault::Kind::kWrite, n, dos::kWriteFault,
                            n % 2 == 0 && n < writes);
        EXPECT_FALSE(Run(f, c)) << "a write of the group failed, yet it reported success";
        EXPECT_FALSE(JournalGroupOpen(f));
        dos::fault::Reset();
        CloseIsamFile(f);
        EXPECT_EQ(Reopened(), before_);
      }
    }
  }

  // Each command, the process ending at its Nth write, for every N: the next
  // open finds the state before or after.
  void EndProcessAtEveryWrite() {
    for (const Command& c : Commands()) {
      SCOPED_TRACE(c.name);
      uint64_t writes = 0;
      const std::string after = After(c, writes);
      for (uint64_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE("ending at write " + std::to_string(n) + " of " + std::to_string(writes));
        Restore();
        const int status = EndAtWrite(c, n);
        ASSERT_EQ(status, 137);
        const std::string state = Reopened();
        EXPECT_TRUE(state == before_ || state == after) << "neither before nor after:\n" << state;
      }
    }
  }

  // Each command, the machine losing power at its Nth write (every write
  // not yet committed forgotten), for every N: before or after.
  void LosePowerAtEveryWrite() {
    for (const Command& c : Commands()) {
      SCOPED_TRACE(c.name);
      uint64_t writes = 0;
      const std::string after = After(c, writes);
      int befores = 0;
      for (uint64_t n = 1; n <= writes + 1; ++n) {
        SCOPED_TRACE("power lost at write " + std::to_string(n) + " of " + std::to_string(writes));
        Restore();
        const int status = InChild([&] {
          IsamFile* f = Open();
          if (f == nullptr) _exit(3);
          LosePowerAtWrite(n, [&] { Run(f, c); });
        });
        ASSERT_EQ(status, n <= writes ? 5 : 6);
        const std::string state = Reopened();
        if (state == before_) ++befores;
        EXPECT_TRUE(state == before_ || state == after) << "neither before nor after:\n" << state;
        if (n == writes + 1) {
          EXPECT_EQ(state, after) << "a finished group is on disk";
        }
      }
      EXPECT_GE(befores, 1);
    }
  }

  bool shared_ = false;
  Bytes baseDat_, baseIx_;
  Bytes emptyDia_{0};  // the DIA file between updates
  std::string before_;
};

TEST_F(JournalGroupTest, FailedWriteAnywhereLeavesTheStateBeforeTheGroup) {
  FailEveryWrite();
}

TEST_F(JournalGroupTest, ProcessEndingAtAnyWriteLeavesBeforeOrAfter) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  EndProcessAtEveryWrite();
}

TEST_F(JournalGroupTest, PowerLossAtAnyWriteLeavesBeforeOrAfter) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  LosePowerAtEveryWrite();
}

// The record's new bytes reach the data file at the group's commit point,
// after the journal's commit; the commit of the data file fails there, and
// the roll-back puts the record's bytes from before the group back.
TEST_F(JournalGroupTest, RolledBackUpdateRestoresTheRecordBytes) {
  IsamFile* f = Open();
  ASSERT_ISAM_OK();
  const int32_t ref = RefOf(f, 5);
  const Bytes old = Record(5), now = Record(5, 1);
  BeginJournalGroup(f);
  ASSERT_TRUE(RemoveKey(f, 1, ref, KeyOf(old, 1)));
  WriteRecord(f, ref, now.data(), false);
  ASSERT_ISAM_OK();
  EXPECT_GT(SizeOf(P("G.DIA")), 1u);
  ASSERT_TRUE(InsertKey(f, 1, ref, KeyOf(now, 1)));
  bool recordWritten = false;
  dos::fault::SetWriteObserver([&](const std::string& path, uint32_t offset, uint32_t) {
    if (fs::path(path).filename() == "G.DAT" && offset == static_cast<uint32_t>(ref) * kR)
      recordWritten = true;
  });
  // Commits at the end: the journal, the index file, the data file.
  dos::fault::FailNth(dos::fault::Kind::kCommit, 3, dos::kWriteFault);
  EndJournalGroup(f);
  EXPECT_FALSE(Status().ok);
  EXPECT_TRUE(recordWritten);
  EXPECT_FALSE(JournalGroupOpen(f));
  dos::fault::Reset();
  Bytes read(kR);
  ReadRecord(f, ref, read.data(), false);
  ASSERT_ISAM_OK();
  EXPECT_EQ(read, old);
  CloseIsamFile(f);
  EXPECT_EQ(FullState(dir_.string()), before_);
}

TEST_F(JournalGroupTest, AbandonedGroupPutsAFreedRecordsFirstBytesBack) {
  IsamFile* f = Open();
  ASSERT_ISAM_OK();
  const int32_t ref = RefOf(f, 5);
  BeginJournalGroup(f);
  Runner run{f};
  DeleteCommand(run, 5, ref);
  ASSERT_TRUE(run.ok);
  // The link is held back until the group's commit point; the group itself
  // reads it.
  EXPECT_EQ(PeekI32(P("G.DAT"), static_cast<uint64_t>(ref) * kR), dos::GetI32(Record(5).data()));
  Bytes read(kR);
  ReadRecord(f, ref, read.data(), false);
  ASSERT_ISAM_OK();
  EXPECT_NE(dos::GetI32(read.data()), dos::GetI32(Record(5).data()));
  AbandonJournalGroup(f);
  ASSERT_ISAM_OK();
  EXPECT_EQ(ReadBytes(P("G.DIA")), Bytes{0});
  CloseIsamFile(f);
  EXPECT_EQ(FullState(dir_.string()), before_);
}

// A process that ended inside an update group's commit point, every change
// written and the journal not yet cut, leaves [records][2000][EXT].
class LeftGroupTest : public JournalGroupTest {
 protected:
  void LeaveUpdateGroup() {
    Restore();
    const int status = InChild([&] {
      IsamFile* f = Open();
      if (f == nullptr) _exit(3);
      const int32_t ref = RefOf(f, 5);
      const Bytes old = Record(5), now = Record(5, 1);
      BeginJournalGroup(f);
      if (!RemoveKey(f, 1, ref, KeyOf(old, 1))) _exit(4);
      WriteRecord(f, ref, now.data(), false);
      if (!Status().ok) _exit(5);
      if (!InsertKey(f, 1, ref, KeyOf(now, 1))) _exit(6);
      // Ends at the cut of the journal (a write of 0 bytes to the DIA file).
      dos::fault::SetWriteObserver([](const std::string& path, uint32_t, uint32_t length) {
        if (fs::path(path).filename() == "G.DIA" && length == 0) _exit(0);
      });
      EndJournalGroup(f);
      _exit(7);
    });
    ASSERT_EQ(status, 0);
    dia_ = ReadBytes(P("G.DIA"));
    ASSERT_GT(dia_.size(), 40u);
    ASSERT_NE(dos::GetU16(dia_.data() + 1), kJournalEndMarker) << "a group starts with a record";
  }
  // Offset of the end marker, walking the records as a host does.
  size_t Marker() const {
    size_t at = 1;
    while (at + 2 <= dia_.size()) {
      const uint16_t kind = dos::GetU16(dia_.data() + at);
      if (kind == kJournalEndMarker) return at;
      at += kind == kJournalHeaderKind ? 34 : kind * (kKeyLength + 9) + 14;
    }
    return 0;
  }
  // IndexState of the set before the group, from a copy of its files.
  std::string BeforeIndexes() {
    const fs::path b = dir_ / "before";
    fs::create_directories(b);
    WriteBytes(b / "G.DAT", baseDat_);
    WriteBytes(b / "G.IX", baseIx_);
    WriteBytes(b / "G.DIA", Bytes{0});
    return IndexState(b.string());
  }
  Bytes dia_;
};

TEST_F(LeftGroupTest, HostReplayStoppingAtTheMarkerRestoresIndexesAndHeaders) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  LeaveUpdateGroup();
  const size_t marker = Marker();
  ASSERT_NE(marker, 0u);
  ASSERT_EQ(dos::GetU32(dia_.data() + marker + 2), 0x31584A47u) << "the extension's tag";
  // The host's replay, written here from the journal format alone.
  Bytes dat = ReadBytes(P("G.DAT")), ix = ReadBytes(P("G.IX"));
  const uint32_t slot = 62 * kKeyLength + 564, row = slot * kKeys;
  for (size_t at = 1; at < marker;) {
    const uint16_t kind = dos::GetU16(dia_.data() + at);
    const int key = dos::GetU16(dia_.data() + at + 2);
    if (kind == kJournalHeaderKind) {
      const uint8_t* image = dia_.data() + at + 4;
      const int32_t x = dos::GetI32(dia_.data() + at + 30);
      const int32_t head = dos::GetI32(image);
      if (key == 0) {
        if (x != -2) dos::PutI32(dat.data() + static_cast<size_t>(head) * kR, x);
        std::copy_n(image, 20, dat.begin());
        dat[20] = 0;
      } else {
        const size_t base = (key - 1) * slot;
        if (x != -2) dos::PutI32(ix.data() + static_cast<size_t>(head) * row + base, x);
        std::copy_n(image, 26, ix.begin() + base);
      }
      at += 34;
    } else {
      const size_t entries = kind * (kKeyLength + 9);
      const int32_t page = dos::GetI32(dia_.data() + at + 6 + entries);
      const int32_t left = dos::GetI32(dia_.data() + at + 10 + entries);
      uint8_t* p = ix.data() + static_cast<size_t>(page) * row + (key - 1) * slot;
      dos::PutU16(p, kind);
      dos::PutI32(p + 2, left);
      std::copy_n(dia_.data() + at + 6, entries, p + 6);
      at += entries + 14;
    }
  }
  const fs::path host = dir_ / "host";
  fs::create_directories(host);
  WriteBytes(host / "G.DAT", dat);
  WriteBytes(host / "G.IX", ix);
  WriteBytes(host / "G.DIA", Bytes{0});
  // Indexes and headers as before (the host leaves record contents as
  // they are).
  EXPECT_EQ(IndexState(host.string()), BeforeIndexes());
  // Our roll-back also puts the record back.
  EXPECT_EQ(Reopened(), before_);
}

// Decision: a damaged extension (here its CRC) is ignored; the roll-back
// restores what the host's replay restores (indexes, headers, free chains),
// succeeds, and leaves the record it could not restore as it is.
TEST_F(LeftGroupTest, DamagedExtensionRestoresWhatTheHostRestores) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  LeaveUpdateGroup();
  Bytes damaged = dia_;
  damaged.back() ^= 0x5A;
  WriteBytes(P("G.DIA"), damaged);
  const std::string state = Reopened();
  EXPECT_EQ(IndexState(dir_.string()), BeforeIndexes());
  EXPECT_NE(state, before_) << "the record keeps its new bytes";
}

TEST_F(JournalGroupTest, JournalGrowsInTheGroupAndIsOneByteAfterIt) {
  IsamFile* f = Open();
  ASSERT_ISAM_OK();
  BeginJournalGroup(f);
  BeginJournalGroup(f);  // nested: the outer End is the commit point
  Runner run{f};
  AddCommand(run, 900);
  ASSERT_TRUE(run.ok);
  const uint64_t grown = SizeOf(P("G.DIA"));
  EXPECT_GT(grown, 34u * 3);
  EndJournalGroup(f);
  ASSERT_ISAM_OK();
  EXPECT_TRUE(JournalGroupOpen(f));
  EXPECT_EQ(SizeOf(P("G.DIA")), grown);
  EndJournalGroup(f);
  ASSERT_ISAM_OK();
  EXPECT_FALSE(JournalGroupOpen(f));
  EXPECT_EQ(ReadBytes(P("G.DIA")), Bytes{0});
  CloseIsamFile(f);
}

TEST_F(JournalGroupTest, GroupBeyondTheExtensionFailsWhole) {
  IsamFile* f = Open();
  ASSERT_ISAM_OK();
  BeginJournalGroup(f);
  int written = 0;
  for (int tag = 1; tag <= kGroupFullImages + 1 && Status().ok; ++tag) {
    const Bytes now = Record(tag, 3);
    WriteRecord(f, RefOf(f, tag), now.data(), false);
    if (Status().ok) ++written;
  }
  EXPECT_EQ(written, kGroupFullImages);
  EXPECT_ISAM_CODE(code::kJournalGroupFull);
  EXPECT_EQ(ClassifyError(), 4);
  EXPECT_FALSE(JournalGroupOpen(f));
  CloseIsamFile(f);
  EXPECT_EQ(FullState(dir_.string()), before_);
}

TEST_F(JournalGroupTest, UnjournaledSetHasNoGroup) {
  IsamFile* f = nullptr;
  OpenIsamFile(f, "G", {});
  ASSERT_ISAM_OK();
  BeginJournalGroup(f);
  ASSERT_ISAM_OK();
  EXPECT_FALSE(JournalGroupOpen(f));
  EndJournalGroup(f);
  ASSERT_ISAM_OK();
  CloseIsamFile(f);
}

// A file not written since its last commit is not committed again: the
// group's record write commits the data file, and the group's end, which
// writes nothing more to it, does not commit it a second time.
TEST_F(JournalGroupTest, DataFileWrittenOnceIsCommittedOnce) {
  IsamFile* f = Open();
  ASSERT_ISAM_OK();
  const int32_t ref = RefOf(f, 5);
  Bytes now = Record(5);  // its keys unchanged: only the record is written
  now[40] ^= 0xFF;
  std::map<std::string, int> commits;
  dos::fault::SetCommitObserver(
      [&](const std::string& path) { ++commits[fs::path(path).filename().string()]; });
  BeginJournalGroup(f);
  WriteRecord(f, ref, now.data(), false);
  EndJournalGroup(f);
  ASSERT_ISAM_OK();
  dos::fault::Reset();
  EXPECT_EQ(commits["G.DAT"], 1);
  EXPECT_EQ(commits["G.IX"], 0) << "the index was not written";
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
}

// Figures: writes and commits of the add command, one operation at a time
// and as one group (printed for the record).
TEST_F(JournalGroupTest, FiguresOfAnAdd) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  for (bool grouped : {false, true}) {
    Restore();
    IsamFile* f = Open();
    ASSERT_ISAM_OK();
    dos::ResetCounters();
    Runner run{f};
    if (grouped) run.Step([&] { BeginJournalGroup(f); });
    AddCommand(run, 900);
    if (grouped) run.Step([&] { EndJournalGroup(f); });
    ASSERT_TRUE(run.ok);
    std::cout << "[ figures ] add (record + 3 keys) " << (grouped ? "as one group" : "ungrouped")
              << ": " << dos::Counters().writes << " writes, " << dos::Counters().commits
              << " commits\n";
    CloseIsamFile(f);
  }
}

// The commands on a set shared on a network (type 2), opened shared and write
// locked by node 1: the group's journal is committed before its pages,
// headers and records reach their files, so a power loss at any write
// leaves the state before or after, as on an unshared set.
class SharedJournalGroupTest : public JournalGroupTest {
 protected:
  SharedJournalGroupTest() { shared_ = true; }
  void SetUp() override {
    JournalGroupTest::SetUp();
    if (HasFatalFailure()) return;
    StopEngine();
    ResetEngineForTests();
    SetIsamNode(1);
    StartEngine(2, kMinimalPool);
    ASSERT_ISAM_OK();
  }
};

TEST_F(SharedJournalGroupTest, FailedWriteAnywhereLeavesTheStateBeforeTheGroup) {
  FailEveryWrite();
}

TEST_F(SharedJournalGroupTest, ProcessEndingAtAnyWriteLeavesBeforeOrAfter) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  EndProcessAtEveryWrite();
}

TEST_F(SharedJournalGroupTest, PowerLossAtAnyWriteLeavesBeforeOrAfter) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  LosePowerAtEveryWrite();
}

// ---- A journal behind a node-slot area ------------------------------------------
//
// The set's DIA file holds the node-slot area of the nodes that share it
// (network type 2: 254 bytes for three keys), with a ChangeSet node 2 has not
// taken in yet. A program of the network opens the set unshared and
// journaled: the area stays as it is and the journal goes behind it. Every
// command, with any of its writes failing or the process ending at any of
// them, leaves the area byte for byte as it was after the roll-back; and a
// node that opens the set shared afterwards (rolling back what a process
// left) still finds its pending ChangeSet. It used to cut the file to one
// byte at the open, erasing the ChangeSets.
class JournalBehindAreaTest : public JournalGroupTest {
 protected:
  void SetUp() override {
    JournalGroupTest::SetUp();
    if (HasFatalFailure()) return;
    StartAsNode(1);
    emptyDia_.assign(3 + 251, 0xFF);
    emptyDia_[0] = 0;
    dos::PutU16(emptyDia_.data() + 1, kJournalEndMarker);
    emptyDia_[3 + 0] = 0x00;
    emptyDia_[3 + 1] = 0x00;
    emptyDia_[3 + 2] = kPending;
  }
  void StartAsNode(uint16_t node) {
    if (GetEngine().started) StopEngine();
    ResetEngineForTests();
    SetIsamNode(node);
    StartEngine(2, kMinimalPool);
    ASSERT_ISAM_OK();
  }
  static constexpr uint8_t kPending = 0x15;  // data-file header, index 2, changed
};

TEST_F(JournalBehindAreaTest, OpenLeavesTheAreaAsItIs) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  Restore();
  IsamFile* f = Open();
  ASSERT_ISAM_OK();
  EXPECT_EQ(ReadBytes(P("G.DIA")), emptyDia_);
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  EXPECT_EQ(ReadBytes(P("G.DIA")), emptyDia_);
}

TEST_F(JournalBehindAreaTest, FailedWriteAnywhereLeavesTheAreaAndTheStateBefore) {
  FailEveryWrite();
}

TEST_F(JournalBehindAreaTest, ProcessEndingAtAnyWriteLeavesTheAreaAndBeforeOrAfter) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  EndProcessAtEveryWrite();
}

// Single operations (no group) journal behind the area as well.
TEST_F(JournalBehindAreaTest, SingleOperationEndingAtAnyWrite) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  const Bytes b = Record(950);
  auto insert = [&](IsamFile* f) { return InsertKey(f, 2, 7, KeyOf(b, 2)); };
  Restore();
  IsamFile* f = Open();
  ASSERT_ISAM_OK();
  const uint64_t w0 = dos::fault::Seen(dos::fault::Kind::kWrite);
  ASSERT_TRUE(insert(f));
  const uint64_t writes = dos::fault::Seen(dos::fault::Kind::kWrite) - w0;
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  dos::fault::Reset();
  EXPECT_EQ(ReadBytes(P("G.DIA")), emptyDia_);
  const std::string after = FullState(dir_.string());
  ASSERT_GT(writes, 2u);
  for (uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("ending at write " + std::to_string(n) + " of " + std::to_string(writes));
    Restore();
    const int status = InChild([&] {
      IsamFile* g = Open();
      if (g == nullptr) _exit(3);
      dos::fault::CrashAtWrite(n, 137);
      insert(g);
      _exit(4);
    });
    ASSERT_EQ(status, 137);
    const std::string state = Reopened();
    EXPECT_TRUE(state == before_ || state == after) << "neither before nor after:\n" << state;
  }
}

TEST_F(JournalBehindAreaTest, SharedNodeFindsItsPendingChangesAfterTheRollBack) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  const std::vector<Command> commands = Commands();
  const Command& c = commands.front();
  uint64_t writes = 0;
  const std::string after = After(c, writes);
  int rolledBack = 0;
  for (uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("ending at write " + std::to_string(n) + " of " + std::to_string(writes));
    Restore();
    StartAsNode(1);
    const int status = EndAtWrite(c, n);
    ASSERT_EQ(status, 137);
    if (SizeOf(P("G.DIA")) > emptyDia_.size()) ++rolledBack;
    // Node 2 opens the set shared: the journal behind the area is rolled
    // back, and the area is not rebuilt over its pending ChangeSet.
    StartAsNode(2);
    IsamFile* f = nullptr;
    OpenIsamFile(f, "G", {.journaled = true, .shared = true});
    ASSERT_ISAM_OK();
    EXPECT_EQ(ReadBytes(P("G.DIA")), emptyDia_);
    ReadLockFile(f);  // takes in its ChangeSet: its slot is cleared
    ASSERT_ISAM_OK();
    Bytes seen = emptyDia_;
    seen[3 + 2] = 0;
    EXPECT_EQ(ReadBytes(P("G.DIA")), seen);
    UnlockFile(f);
    CloseIsamFile(f);
    ASSERT_ISAM_OK();
    const std::string state = FullState(dir_.string());
    EXPECT_TRUE(state == before_ || state == after) << "neither before nor after:\n" << state;
  }
  EXPECT_GT(rolledBack, 0) << "no run left a journal behind the area";
}

}  // namespace
}  // namespace isam::testing
