// The update journal: the record bytes appended for pages and headers, what a
// journaled AddRecord / FreeRecord / InsertKey / RemoveKey writes into it, the
// replay of crafted journals (empty, marker first, damaged, valid), roll-back
// after a failure, faults during the roll-back itself, and the free chain
// after rolling back an insertion that took pages from it.
//
// Journals are built here byte by byte from the record layouts, not with the
// engine's encoder, so the tests pin the format itself.
#include "isam/journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam/keycode.h"
#include "isam/pages.h"
#include "isam/pool.h"
#include "tests/isam/test_util.h"

namespace isam::testing {
namespace {

constexpr int32_t kR = 32;
constexpr int kL = 4;                      // key length of the test index
constexpr uint32_t kPage = 62 * kL + 564;  // its page size and the row size

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, int32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}

struct IndexHeaderFields {
  int32_t freeHead = -1, freeCount = 0, highWater = 0, pageSize = kPage, root = 0;
  uint8_t duplicates = 0;
  int32_t entries = 0;
};

Bytes IndexHeaderImage(const IndexHeaderFields& h) {
  Bytes b;
  Put32(b, h.freeHead);
  Put32(b, h.freeCount);
  Put32(b, h.highWater);
  Put32(b, h.pageSize);
  Put32(b, h.root);
  b.push_back(h.duplicates);
  b.push_back(0);
  Put32(b, h.entries);
  return b;
}

Bytes DataHeaderImage(int32_t freeHead, int32_t freeCount, int32_t highWater, int32_t keys) {
  Bytes b;
  Put32(b, freeHead);
  Put32(b, freeCount);
  Put32(b, highWater);
  Put32(b, kR);
  Put32(b, keys);
  b.resize(26, 0);  // update flag and 5 bytes not interpreted
  return b;
}

Bytes HeaderRecord(uint16_t key, const Bytes& image, int32_t x) {
  Bytes b;
  Put16(b, 1000);
  Put16(b, key);
  b.insert(b.end(), image.begin(), image.end());
  Put32(b, x);
  return b;
}

struct Entry {
  int32_t ref;
  int32_t child;
  std::string key;
};

// The stored entries of a page of key length kL.
Bytes StoredEntries(const std::vector<Entry>& entries) {
  Bytes b;
  for (const Entry& e : entries) {
    Put32(b, e.ref);
    Put32(b, e.child);
    b.push_back(static_cast<uint8_t>(e.key.size()));
    for (int i = 0; i < kL; ++i) b.push_back(i < static_cast<int>(e.key.size()) ? e.key[i] : 0);
  }
  return b;
}

Bytes PageRecord(uint16_t key, int32_t page, int32_t leftChild, const std::vector<Entry>& entries,
                 int countOverride = -1) {
  Bytes b;
  Put16(b, static_cast<uint16_t>(countOverride >= 0 ? countOverride : entries.size()));
  Put16(b, key);
  Put16(b, static_cast<uint16_t>(static_cast<uint32_t>(leftChild) >> 16));
  Bytes e = StoredEntries(entries);
  b.insert(b.end(), e.begin(), e.end());
  Put32(b, page);
  Put32(b, leftChild);
  return b;
}

Bytes Journal(std::initializer_list<Bytes> records) {
  Bytes b{0};
  for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

Bytes Slice(const Bytes& b, size_t at, size_t n) {
  if (at + n > b.size()) return {};
  return Bytes(b.begin() + at, b.begin() + at + n);
}

Key K(const std::string& s) {
  return MakeKey(s);
}

// A journal record as read back from the DIA file: kind, key number and,
// for a page, its page number; for a header, its chain repair.
struct ParsedRecord {
  uint16_t kind;
  uint16_t key;
  int32_t page;  // page records
  int32_t x;     // header records
  Bytes image;   // header records
};

// Splits a journal of an index of key length kL into its records.
std::vector<ParsedRecord> ParseJournal(const Bytes& j) {
  std::vector<ParsedRecord> out;
  size_t at = 1;
  while (at + 2 <= j.size()) {
    uint16_t kind = dos::GetU16(j.data() + at);
    if (kind == 1000) {
      if (at + 34 > j.size()) break;
      out.push_back({kind, dos::GetU16(j.data() + at + 2), 0, dos::GetI32(j.data() + at + 30),
                     Bytes(j.begin() + at + 4, j.begin() + at + 30)});
      at += 34;
    } else if (kind >= 1 && kind <= 62) {
      size_t size = kind * (kL + 9) + 14;
      if (at + size > j.size()) break;
      out.push_back(
          {kind, dos::GetU16(j.data() + at + 2), dos::GetI32(j.data() + at + size - 8), 0, {}});
      at += size;
    } else {
      break;
    }
  }
  return out;
}

class JournalTest : public IsamTest {
 protected:
  IsamFile* Open(bool journaled = true) { return CreateAndOpen("T", kR, {kL}, journaled); }
  IsamFile* Reopen(bool journaled = true) {
    IsamFile* f = nullptr;
    OpenIsamFile(f, "T", {.journaled = journaled});
    EXPECT_ISAM_OK();
    return f;
  }
  Bytes Dia() { return ReadBytes(P("T.DIA")); }
  Bytes Dat() { return ReadBytes(P("T.DAT")); }
  Bytes Ix() { return ReadBytes(P("T.IX")); }
  int32_t Add(IsamFile* f, uint8_t fill) {
    int32_t r = 0;
    Bytes b(kR, fill);
    AddRecord(f, r, b.data());
    EXPECT_ISAM_OK();
    return r;
  }
  // Records every committed state of the DIA file (the journal as it stood
  // when it was made safe on disk).
  void CaptureJournalCommits() {
    commits_.clear();
    dos::fault::SetCommitObserver([this](const std::string& path) {
      if (fs::path(path).filename() == "T.DIA") commits_.push_back(ReadBytes(P("T.DIA")));
    });
  }
  // The fullest journal committed during the operation.
  Bytes FullestJournal() const {
    Bytes best;
    for (const Bytes& b : commits_) {
      if (b.size() > best.size()) best = b;
    }
    return best;
  }
  void InsertKeys(IsamFile* f, int from, int to) {
    for (int i = from; i < to; ++i) {
      char s[12];
      snprintf(s, sizeof s, "%04d", i);
      ASSERT_TRUE(InsertKey(f, 1, i + 1, K(s))) << i << " code " << Status().code;
    }
  }
  std::vector<Bytes> commits_;
};

TEST_F(JournalTest, HeaderImagesOfBothKindsOfHeader) {
  IsamFile* f = Open();
  for (int i = 0; i < 2; ++i) Add(f, 1);
  FreeRecord(f, 1);
  ASSERT_ISAM_OK();
  HeaderImage data = TakeHeaderImage(f, 0);
  EXPECT_EQ(Bytes(data.begin(), data.end()), DataHeaderImage(1, 1, 2, 1));
  HeaderImage index = TakeHeaderImage(f, 1);
  EXPECT_EQ(Bytes(index.begin(), index.end()), IndexHeaderImage({}));
}

TEST_F(JournalTest, RecordBytesAsAppended) {
  IsamFile* f = Open();
  ASSERT_EQ(SizeOf(P("T.DIA")), 1u);
  JournalHeader(f, 1, TakeHeaderImage(f, 1), 7);
  ASSERT_ISAM_OK();
  int32_t page = 0;
  PageBuffer* b = NewPage(f, 1, page);
  ASSERT_NE(b, nullptr);
  b->image.count = 2;
  b->image.leftChild = 0x00050003;
  b->image.entries[0] = PageEntry{11, 21, K("AB")};
  b->image.entries[1] = PageEntry{12, 22, K("ABCD")};
  JournalPage(b);
  ASSERT_ISAM_OK();
  EXPECT_TRUE(b->journaled);
  const Bytes expected =
      Journal({HeaderRecord(1, IndexHeaderImage({}), 7),
               PageRecord(1, page, 0x00050003, {{11, 21, "AB"}, {12, 22, "ABCD"}})});
  EXPECT_EQ(Dia(), expected);
  ClearJournal(f);
  ASSERT_ISAM_OK();
  EXPECT_EQ(Dia(), Bytes{0});
  DropFilePages(f);
}

TEST_F(JournalTest, AddAndFreeJournalOneDataHeaderRecord) {
  IsamFile* f = Open();
  CaptureJournalCommits();
  EXPECT_EQ(Add(f, 1), 1);  // from growth
  EXPECT_EQ(FullestJournal(), Journal({HeaderRecord(0, DataHeaderImage(-1, 0, 0, 1), -2)}));
  EXPECT_EQ(Dia(), Bytes{0});
  Add(f, 2);
  Add(f, 3);
  commits_.clear();
  FreeRecord(f, 1);
  ASSERT_ISAM_OK();
  EXPECT_EQ(FullestJournal(), Journal({HeaderRecord(0, DataHeaderImage(-1, 0, 3, 1), -2)}));
  FreeRecord(f, 3);
  ASSERT_ISAM_OK();
  commits_.clear();
  EXPECT_EQ(Add(f, 4), 3);  // from the chain 3 -> 1: X is the new free head 1
  EXPECT_EQ(FullestJournal(), Journal({HeaderRecord(0, DataHeaderImage(3, 2, 3, 1), 1)}));
  EXPECT_EQ(Dia(), Bytes{0});
}

// AddRecord takes record 3 from the chain 3 -> 1 and fails at the header
// write: the roll-back puts the header back and gives record 3 its link.
TEST_F(JournalTest, RolledBackAddFromTheChainRestoresHeadAndLink) {
  IsamFile* f = Open();
  for (int i = 1; i <= 3; ++i) Add(f, static_cast<uint8_t>(i));
  FreeRecord(f, 1);
  FreeRecord(f, 3);
  ASSERT_ISAM_OK();
  const Bytes before = Dat();
  // Writes: journal record, record 3, data header.
  dos::fault::FailNth(dos::fault::Kind::kWrite, 3, dos::kWriteFault);
  int32_t r = 0;
  Bytes b(kR, 0x99);
  AddRecord(f, r, b.data());
  EXPECT_ISAM_CODE(code::kAddRecordUndone);
  EXPECT_EQ(ClassifyError(), 3);
  EXPECT_EQ(r, 0);
  const Bytes after = Dat();
  EXPECT_EQ(Slice(after, 0, 21), Slice(before, 0, 21));
  EXPECT_EQ(dos::GetI32(after.data() + 3 * kR), 1);                  // record 3 links to 1 again
  EXPECT_EQ(Slice(after, 3 * kR + 4, kR - 4), Bytes(kR - 4, 0x99));  // contents stay new
  EXPECT_EQ(Dia(), Bytes{0});
  EXPECT_EQ(f->keys[0].freeHead, 3);
  EXPECT_EQ(f->keys[0].freeCount, 2);
  EXPECT_EQ(Add(f, 5), 3);
  EXPECT_EQ(Add(f, 6), 1);
  EXPECT_EQ(Add(f, 7), 4);
}

// A failed update whose roll-back fails too (10180) leaves its journal; the
// next update appends nothing behind it but retries that roll-back, reports
// itself undone, and the one after it runs normally.
TEST_F(JournalTest, UpdateAfterAFailedRollBackRetriesIt) {
  IsamFile* f = Open();
  for (int i = 1; i <= 3; ++i) Add(f, static_cast<uint8_t>(i));
  const Bytes before = Dat();
  // Writes: journal record, record 4, then the roll-back's placeholder byte.
  dos::fault::FailNth(dos::fault::Kind::kWrite, 2, dos::kWriteFault);
  dos::fault::FailNth(dos::fault::Kind::kWrite, 3, dos::kWriteFault);
  int32_t r = 0;
  Bytes b(kR, 0x44);
  AddRecord(f, r, b.data());
  EXPECT_ISAM_CODE(code::kRollBackFailed);
  const Bytes journal = Dia();
  ASSERT_EQ(journal.size(), 35u);
  dos::fault::Reset();
  FreeRecord(f, 2);
  EXPECT_ISAM_CODE(code::kFreeRecordUndone);
  EXPECT_EQ(Slice(Dat(), 0, 21), Slice(before, 0, 21));
  EXPECT_EQ(Dia(), Bytes{0});
  EXPECT_EQ(f->keys[0].highWater, 3);
  EXPECT_EQ(Add(f, 5), 4);
}

TEST_F(JournalTest, EmptyAndMarkerJournalsReplayNothing) {
  IsamFile* f = Open();
  Add(f, 1);
  InsertKeys(f, 0, 3);
  for (const Bytes& journal : {Bytes{0}, Bytes{0, 0xD0, 0x07, 0x55, 0x66, 0x77}}) {
    WriteBytes(P("T.DIA"), journal);
    const Bytes dat = Dat(), ix = Ix();
    dos::fault::Reset();
    std::vector<std::string> commits;
    dos::fault::SetCommitObserver(
        [&](const std::string& path) { commits.push_back(fs::path(path).filename().string()); });
    RollBack(f);
    ASSERT_ISAM_OK();
    EXPECT_EQ(Dat(), dat);
    EXPECT_EQ(Ix(), ix);
    EXPECT_EQ(Dia(), Bytes{0});
    // Nothing replayed: the data and index files, not written since their
    // last commits, are not committed again; the cut journal is.
    EXPECT_EQ(commits, std::vector<std::string>{"T.DIA"});
    dos::fault::SetCommitObserver(nullptr);
  }
}

TEST_F(JournalTest, ReadOnlySetRefusesRollBack) {
  IsamFile* w = Open();
  CloseIsamFile(w);
  IsamFile* f = nullptr;
  OpenIsamFile(f, "T", {.readOnly = true});
  ASSERT_ISAM_OK();
  RollBack(f);
  EXPECT_ISAM_CODE(code::kRollBackReadOnly);
}

// A damaged journal is refused before anything is written, even when a
// valid record precedes the damage, and stays as it was.
TEST_F(JournalTest, DamagedJournalsAreRefusedAndKept) {
  IsamFile* f = Open();
  InsertKeys(f, 0, 3);  // page 1 is the root leaf; high-water 1
  const Bytes validHeader = HeaderRecord(1, IndexHeaderImage({-1, 0, 1, kPage, 1, 0, 2}), -2);
  const Bytes validPage = PageRecord(1, 1, 0, {{1, 0, "0000"}, {2, 0, "0001"}});
  struct Case {
    const char* what;
    Bytes journal;
  };
  Bytes oversizeKey = PageRecord(1, 1, 0, {{1, 0, "0000"}});
  oversizeKey[6 + 8] = kL + 1;  // key length byte above the key length
  const Case cases[] = {
      {"kind 0", Journal({Bytes{0, 0, 1, 2, 3}})},
      {"kind 63", Journal({validHeader, Bytes{63, 0, 1, 0}})},
      {"kind 1001", Journal({validPage, Bytes{0xE9, 0x03, 1, 0}})},
      {"page of key 0", Journal({PageRecord(0, 1, 0, {{1, 0, "0000"}})})},
      {"page of key 2", Journal({PageRecord(2, 1, 0, {{1, 0, "0000"}})})},
      {"page number 0", Journal({PageRecord(1, 0, 0, {{1, 0, "0000"}})})},
      {"page beyond the rows", Journal({validHeader, PageRecord(1, 9, 0, {{1, 0, "0000"}})})},
      {"key length byte", Journal({oversizeKey})},
      {"header of key 2", Journal({HeaderRecord(2, IndexHeaderImage({}), -2)})},
      {"header page size", Journal({HeaderRecord(1, IndexHeaderImage({-1, 0, 1, 700, 1}), -2)})},
      {"header root above high-water",
       Journal({HeaderRecord(1, IndexHeaderImage({-1, 0, 1, kPage, 5}), -2)})},
      {"header free head above high-water",
       Journal({HeaderRecord(1, IndexHeaderImage({4, 1, 1, kPage, 1}), -2)})},
      {"repair without a chain", Journal({HeaderRecord(1, IndexHeaderImage({-1, 0, 1, kPage, 1}), 1)})},
      {"repair link out of range",
       Journal({HeaderRecord(1, IndexHeaderImage({1, 1, 1, kPage, 0}), 5)})},
      {"data header record length",
       Journal({HeaderRecord(0, [] { Bytes b = DataHeaderImage(-1, 0, 0, 1); b[12] = 40; return b; }(), -2)})},
      {"data header key count", Journal({HeaderRecord(0, DataHeaderImage(-1, 0, 0, 3), -2)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(P("T.DIA"), c.journal);
    const Bytes dat = Dat(), ix = Ix();
    RollBack(f);
    EXPECT_ISAM_CODE(code::kRollBackFailed);
    EXPECT_EQ(Dia(), c.journal);
    EXPECT_EQ(Dat(), dat);
    EXPECT_EQ(Ix(), ix);
  }
  // The same at open: the open fails with the roll-back's code and keeps it.
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  WriteBytes(P("T.DIA"), Journal({validHeader, Bytes{63, 0}}));
  IsamFile* g = nullptr;
  OpenIsamFile(g, "T", {.journaled = true});
  EXPECT_ISAM_CODE(code::kRollBackFailed);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(Dia(), Journal({validHeader, Bytes{63, 0}}));
}

// A crafted journal left by a crashed writer: the open replays it. Faults
// during that replay fail the open and keep the journal; the next open
// replays it whole, and the result is the same as an undisturbed replay.
TEST_F(JournalTest, ReplayAtOpenSurvivesFaultsAndIsRepeatable) {
  IsamFile* f = Open();
  InsertKeys(f, 0, 5);  // root leaf page 1 with 5 entries
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  // The journal says: before the update the index had 2 entries in page 1.
  const Bytes journal = Journal({HeaderRecord(1, IndexHeaderImage({-1, 0, 1, kPage, 1, 0, 2}), -2),
                                 PageRecord(1, 1, 0, {{1, 0, "0000"}, {2, 0, "0001"}}),
                                 HeaderRecord(0, DataHeaderImage(-1, 0, 0, 1), -2)});
  const Bytes dat0 = Dat(), ix0 = Ix();
  WriteBytes(P("T.DIA"), journal);
  f = Reopen();
  ASSERT_NE(f, nullptr);
  const Bytes datRef = Dat(), ixRef = Ix();
  EXPECT_EQ(Dia(), Bytes{0});
  EXPECT_EQ(Slice(ixRef, 0, 26), IndexHeaderImage({-1, 0, 1, kPage, 1, 0, 2}));
  Bytes stored{2, 0, 0, 0, 0, 0};
  const Bytes storedEntries = StoredEntries({{1, 0, "0000"}, {2, 0, "0001"}});
  stored.insert(stored.end(), storedEntries.begin(), storedEntries.end());
  EXPECT_EQ(Slice(ixRef, kPage, stored.size()), stored);
  EXPECT_EQ(Slice(datRef, 0, 21), Slice(DataHeaderImage(-1, 0, 0, 1), 0, 21));
  EXPECT_EQ(f->keys[1].entryCount, 2);
  int32_t r = 0;
  EXPECT_TRUE(LookupKey(f, 1, r, K("0001")));
  EXPECT_FALSE(LookupKey(f, 1, r, K("0003")));
  CloseIsamFile(f);
  ASSERT_ISAM_OK();
  EXPECT_EQ(Dat(), datRef);
  EXPECT_EQ(Ix(), ixRef);

  // Every write of the replay in turn fails.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    WriteBytes(P("T.DAT"), dat0);
    WriteBytes(P("T.IX"), ix0);
    WriteBytes(P("T.DIA"), journal);
    dos::fault::Reset();
    dos::fault::FailNth(dos::fault::Kind::kWrite, n, dos::kWriteFault);
    IsamFile* g = nullptr;
    OpenIsamFile(g, "T", {.journaled = true});
    const bool failed = !Status().ok;
    dos::fault::Reset();
    if (failed) {
      EXPECT_ISAM_CODE(code::kRollBackFailed);
      EXPECT_EQ(g, nullptr);
      EXPECT_EQ(Slice(Dia(), 1, journal.size() - 1), Slice(journal, 1, journal.size() - 1));
      OpenIsamFile(g, "T", {.journaled = true});
      ASSERT_ISAM_OK();
    }
    EXPECT_EQ(Dia(), Bytes{0});
    CloseIsamFile(g);
    ASSERT_ISAM_OK();
    EXPECT_EQ(Dat(), datRef);
    EXPECT_EQ(Ix(), ixRef);
    if (!failed) break;  // the fault lay beyond the replay's writes
  }
  // A second roll-back of the repaired set changes nothing.
  f = Reopen();
  RollBack(f);
  ASSERT_ISAM_OK();
  CloseIsamFile(f);
  EXPECT_EQ(Dat(), datRef);
  EXPECT_EQ(Ix(), ixRef);
}

// The I/O of a journaled update with its pages in the pool: each journal
// record one write, the record or page one write, the header one write, the
// cut of the journal one write; commits of the journal (write-ahead), of the
// changed file, and of the cut journal. No reads, no seeks.
TEST_F(JournalTest, JournaledUpdatesCostFixedIo) {
  IsamFile* f = Open();
  InsertKeys(f, 0, 100);
  for (int i = 0; i < 5; ++i) Add(f, 1);
  struct Case {
    const char* what;
    std::function<bool()> op;
    uint64_t writes, commits;
  };
  int32_t r = 0;
  Bytes b(kR, 2);
  const Case cases[] = {
      {"AddRecord",
       [&] {
         AddRecord(f, r, b.data());
         return Status().ok;
       },
       4, 3},
      {"FreeRecord",
       [&] {
         FreeRecord(f, 3);
         return Status().ok;
       },
       4, 3},
      {"InsertKey into a leaf", [&] { return InsertKey(f, 1, 7, K("005a")); }, 5, 3},
      {"RemoveKey from a leaf", [&] { return RemoveKey(f, 1, 7, K("005a")); }, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dos::ResetCounters();
    ASSERT_TRUE(c.op()) << Status().code;
    const dos::CallCounters& n = dos::Counters();
    EXPECT_EQ(n.writes, c.writes);
    EXPECT_EQ(n.commits, c.commits);
    EXPECT_EQ(n.reads, 0u);
    EXPECT_EQ(n.seeks, 0u);
    EXPECT_EQ(n.sizes, 0u);
  }
}

// ---- Journals of key operations -------------------------------------------

TEST_F(JournalTest, SimpleInsertionJournalsTheLeafAndTheHeader) {
  IsamFile* f = Open();
  InsertKeys(f, 0, 10);  // one root leaf
  CaptureJournalCommits();
  ASSERT_TRUE(InsertKey(f, 1, 99, K("0050")));
  const auto records = ParseJournal(FullestJournal());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, 10);  // the leaf's count before the insertion
  EXPECT_EQ(records[0].key, 1);
  EXPECT_EQ(records[0].page, f->keys[1].root);
  EXPECT_EQ(records[1].kind, 1000);
  EXPECT_EQ(records[1].key, 1);
  EXPECT_EQ(records[1].x, -2);
  EXPECT_EQ(Dia(), Bytes{0});
}

// A refused insertion (the key exists) journals the header and changes
// nothing; its journal is cut all the same, so no stale records stay behind
// the next, perhaps shorter, journal.
TEST_F(JournalTest, RefusedInsertionLeavesAnEmptyJournal) {
  IsamFile* f = Open();
  InsertKeys(f, 0, 10);
  const Bytes ix = Ix();
  EXPECT_FALSE(InsertKey(f, 1, 5, K("0003")));
  EXPECT_ISAM_CODE(code::kKeyExists);
  EXPECT_EQ(Dia(), Bytes{0});
  EXPECT_EQ(Ix(), ix);
  EXPECT_FALSE(RemoveKey(f, 1, 5, K("0033")));
  EXPECT_ISAM_CODE(code::kEntryToRemoveNotFound);
  EXPECT_EQ(Dia(), Bytes{0});
}

TEST_F(JournalTest, DeletionJournalsTheHeaderFirst) {
  IsamFile* f = Open();
  InsertKeys(f, 0, 200);  // several levels of pages
  CaptureJournalCommits();
  ASSERT_TRUE(RemoveKey(f, 1, 101, K("0100")));
  const auto records = ParseJournal(FullestJournal());
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].kind, 1000);
  EXPECT_EQ(records[0].x, -2);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_NE(records[i].kind, 1000);
  EXPECT_EQ(Dia(), Bytes{0});
}

// Over a long run of insertions and deletions (splits, rotations, borrows,
// merges, root changes), no journal ever holds a page twice, and the header
// is journaled once with the operation's start image, except that each page
// after the first that an insertion takes from the free chain adds a repair
// pair: a header record with that page as its free head and its link as X,
// then the start image again with X = -2.
TEST_F(JournalTest, EachPageAndHeaderJournaledAtMostOncePerOperation) {
  IsamFile* f = Open();
  CaptureJournalCommits();
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  std::set<int> present;
  size_t journals = 0;
  int pairs = 0;
  for (int step = 0; step < 1500; ++step) {
    int v = static_cast<int>((next() >> 8) % 600);
    char s[12];
    snprintf(s, sizeof s, "%04d", v);
    commits_.clear();
    if (present.count(v)) {
      ASSERT_TRUE(RemoveKey(f, 1, v + 1, K(s))) << Status().code;
      present.erase(v);
    } else {
      ASSERT_TRUE(InsertKey(f, 1, v + 1, K(s))) << Status().code;
      present.insert(v);
    }
    const auto records = ParseJournal(FullestJournal());
    std::set<int32_t> pages;
    const ParsedRecord* start = nullptr;
    int starts = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const ParsedRecord& r = records[i];
      if (r.kind != 1000) {
        EXPECT_TRUE(pages.insert(r.page).second) << "page " << r.page << " twice, step " << step;
        continue;
      }
      if (start == nullptr) start = &r;
      if (r.image == start->image) {
        ++starts;
        continue;
      }
      ++pairs;
      EXPECT_NE(r.x, -2) << "step " << step;
      ASSERT_LT(i + 1, records.size()) << "step " << step;
      EXPECT_EQ(records[i + 1].kind, 1000) << "step " << step;
      EXPECT_EQ(records[i + 1].image, start->image) << "step " << step;
      EXPECT_EQ(records[i + 1].x, -2) << "step " << step;
      EXPECT_TRUE(pages.insert(dos::GetI32(r.image.data())).second)
          << "page " << dos::GetI32(r.image.data()) << " repaired twice, step " << step;
      ++i;
    }
    EXPECT_EQ(starts, 1) << "step " << step;
    journals += records.size();
  }
  EXPECT_GT(journals, 3000u);
  EXPECT_GT(pairs, 0);
  EXPECT_EQ(f->keys[1].entryCount, static_cast<int32_t>(present.size()));
}

// The pages of key 1's free chain, walked from the header on disk.
std::vector<int32_t> FreeChain(const Bytes& ix, int limit = 100000) {
  std::vector<int32_t> chain;
  int32_t p = dos::GetI32(ix.data());
  while (p != -1 && static_cast<int>(chain.size()) < limit) {
    chain.push_back(p);
    if (static_cast<size_t>(p) * kPage + 4 > ix.size() || p < 1) break;
    p = dos::GetI32(ix.data() + static_cast<size_t>(p) * kPage);
  }
  return chain;
}

// An insertion that takes its new page from the free chain, rolled back
// (a fault at each of its writes in turn): that page is again the free head,
// with the link it had, and the whole chain and the header are as before.
TEST_F(JournalTest, RolledBackInsertionPutsItsChainPageBack) {
  IsamFile* f = Open();
  InsertKeys(f, 0, 124);  // a root over two leaves
  // Removing keys merges the leaves and shrinks the root: both released pages
  // go onto the chain.
  for (int i = 0; i < 70; ++i) {
    char s[12];
    snprintf(s, sizeof s, "%04d", i);
    ASSERT_TRUE(RemoveKey(f, 1, i + 1, K(s)));
  }
  // Find the insertion that splits a page and takes the chain's head.
  char key[12] = {};
  int v = 1000;
  for (;; ++v) {
    ASSERT_LT(v, 1200);
    const KeyState before = f->keys[1];
    snprintf(key, sizeof key, "%04d", v);
    CloseIsamFile(f);
    const Bytes dat = Dat(), ix = Ix();
    f = Reopen();
    dos::fault::Reset();
    ASSERT_TRUE(InsertKey(f, 1, v + 1, K(key)));
    const uint64_t writes = dos::fault::Seen(dos::fault::Kind::kWrite);
    if (f->keys[1].freeHead == before.freeHead) {
      continue;  // no page from the chain: keep it and try the next key
    }
    const std::vector<int32_t> chain = FreeChain(ix);
    ASSERT_GE(chain.size(), 1u);
    ASSERT_EQ(static_cast<int32_t>(chain.size()), dos::GetI32(ix.data() + 4));
    const int32_t head = chain[0];
    const int32_t link = dos::GetI32(ix.data() + static_cast<size_t>(head) * kPage);
    for (uint64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE(n);
      CloseIsamFile(f);
      WriteBytes(P("T.DAT"), dat);
      WriteBytes(P("T.IX"), ix);
      WriteBytes(P("T.DIA"), Bytes{0});
      f = Reopen();
      dos::fault::Reset();
      dos::fault::FailNth(dos::fault::Kind::kWrite, n, dos::kWriteFault);
      EXPECT_FALSE(InsertKey(f, 1, v + 1, K(key)));
      EXPECT_ISAM_CODE(code::kInsertKeyUndone);
      dos::fault::Reset();
      const Bytes after = Ix();
      EXPECT_EQ(Slice(after, 0, 26), Slice(ix, 0, 26));
      EXPECT_EQ(FreeChain(after), chain);
      EXPECT_EQ(dos::GetI32(after.data() + static_cast<size_t>(head) * kPage), link);
      EXPECT_EQ(f->keys[1].freeHead, head);
      EXPECT_EQ(Dia(), Bytes{0});
    }
    // And the insertion still works afterwards, taking the same pages: the
    // split of the root leaf needs two, and both come from the chain.
    ASSERT_TRUE(InsertKey(f, 1, v + 1, K(key)));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(link, chain[1]);
    EXPECT_EQ(f->keys[1].freeHead, -1);
    EXPECT_EQ(f->keys[1].highWater, before.highWater);
    break;
  }
}

}  // namespace
}  // namespace isam::testing
