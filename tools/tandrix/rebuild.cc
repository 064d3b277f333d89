// tandrix rebuild HOST|SET: every index of each set written anew from its
// data records, a repair after index damage. Per set, in this order:
//   1. the layout: the key lengths and duplicates of the host database the
//      set is (ALLUSERS, ALLFILES, a message base; a message base's key 4
//      by the index header when it reads), checked against the data file's
//      record length and key count, so a file set of another kind is
//      refused before anything is touched;
//   2. the set opened for the rebuild (isam/isam.h) and the write lock taken
//      with the write lock's own steps, retried as the utilities retry: the
//      host and the other nodes meet an ordinary lock conflict and retry;
//   3. the old index file copied, whole and committed, to
//      NAME.IX.bak-YYYYMMDD-HHMMSS beside it (a name already there is never
//      written over: -2, -3, ... follow);
//   4. a pending journal rolled back, so the records are those before the
//      interrupted update;
//   5. the records read (the data file's free chain says which are in use)
//      and their keys built by the host database layer; a record that
//      cannot be keyed (a key text longer than its field, a chain that does
//      not read, a unique key another record has already) is reported, one
//      line each, and left out of the indexes it cannot go into, never
//      deleted;
//   6. the set marked as under rebuild, the index file rewritten in place
//      (other nodes keep it open: a file renamed over it would leave them on
//      the old one), the headers written, the mark taken off and every other
//      node told to re-read every header and drop its cached pages;
//   7. the integrity check (tools/check) of the result, still under the write
//      lock, its lines printed:
//      the structure of the data file, of every tree written and of the DIA
//      file, and every entry's RecRef a record in use; with --full-check also
//      the indexes against the keys the records give, as 'check' does (the
//      keys were just built from those records by the host database layer,
//      so this compares that layer with the checker's own key builders, and
//      takes longer than the rebuild itself on big sets).
// Exit code: 0 every set rebuilt and clean with every record keyed; 1 a
// record left out or a finding of the check; 2 usage; 99 an engine failure
// (the set stays marked when it came after step 6 began: run rebuild again).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dos/bytes.h"
#include "dos/clock.h"
#include "dos/files.h"
#include "hostdb/file_db.h"
#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "isam/isam.h"
#include "tools/check/check.h"
#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/progress.h"
#include "tools/tandrix/target.h"
#include "tools/tandrix/tool.h"

namespace tandrix {

namespace {

constexpr int kLockRetries = 50;  // as the utilities' retries of a lock conflict
constexpr uint32_t kCopyPiece = 1u << 20;
constexpr uint32_t kRecordsPerRead = 4096;

// A text field a key is built from: its offset and capacity.
struct KeyText {
  uint32_t offset;
  uint8_t capacity;
  const char* name;
};
constexpr KeyText kUserKeyTexts[] = {
    {4, 25, "UserName"}, {124, 10, "SecurityLevel"}, {310, 25, "SecondName"}};
constexpr KeyText kFileKeyTexts[] = {{8, 12, "FileName"},    {48, 25, "FileUserName"},
                                     {145, 10, "Keyword 1"}, {156, 10, "Keyword 2"},
                                     {167, 10, "Keyword 3"}, {178, 10, "Keyword 4"},
                                     {189, 10, "Keyword 5"}, {200, 10, "Keyword 6"}};
constexpr KeyText kMessageKeyTexts[] = {
    {6, 36, "FromName"}, {54, 36, "ToName"}, {102, 72, "Subject"}};

struct Layout {
  uint16_t keyCount = 0;
  isam::KeyDescriptors keys{};
  hostdb::Key4Form key4Form = hostdb::Key4Form::kSubject;
};

// A file of the set read directly through the dos layer (the backup copy,
// the scan of the records), closed at the end of its scope.
struct RawFile {
  dos::Handle handle = dos::kNoHandle;
  ~RawFile() {
    if (handle != dos::kNoHandle) dos::CloseFile(handle);
  }
  bool Open(const std::string& path) {
    return dos::OpenFileReadOnly(path, dos::Sharing::kDenyNone, handle) == dos::kOk;
  }
  // `count` bytes at `offset`; false when fewer are there.
  bool ReadAt(uint32_t offset, void* buffer, uint32_t count) {
    uint32_t pos = 0, done = 0;
    return dos::SeekFile(handle, offset, dos::Whence::kStart, pos) == dos::kOk &&
           dos::ReadFile(handle, buffer, count, done) == dos::kOk && done == count;
  }
};

std::string EngineError(const char* what) {
  return std::string(what) + " (engine code " + std::to_string(isam::Status().code) + ")";
}

bool LockConflict() {
  return !isam::Status().ok && isam::ClassifyError() == 2;
}

// The layout of the host database `db` is, checked against its data file.
Layout LayoutFor(const Database& db, const Target& target) {
  RawFile data;
  uint8_t h[21];
  if (!data.Open(db.files.data) || !data.ReadAt(0, h, sizeof h))
    throw Failure(kExitNotFound,
                  db.label + ": the data file's header cannot be read: " + db.files.data);
  const int32_t recordLength = dos::GetI32(h + 12);
  const int keyCount = h[16];
  Layout layout;
  bool fits = false;
  switch (db.kind) {
    case DbKind::kUsers:
      layout.keyCount = hostdb::kUserKeyCount;
      layout.keys = hostdb::kUserKeyDescriptors;
      fits = target.isHost
                 ? hostdb::UserRecordLength(target.conferenceSlots) ==
                       static_cast<uint32_t>(recordLength)
                 : recordLength >= 870 && recordLength <= 4870 && (recordLength - 870) % 4 == 0;
      break;
    case DbKind::kFiles:
      layout.keyCount = hostdb::kFileKeyCount;
      layout.keys = hostdb::kFileKeyDescriptors;
      fits = recordLength == 297;
      break;
    case DbKind::kMessages: {
      layout.keyCount = hostdb::kMessageKeyCount;
      layout.keys = hostdb::kMessageKeyDescriptors;
      fits = recordLength == hostdb::kMessageRecordLength;
      // Key 4 is by subject (21) or by user number (4): the index header
      // says which when it reads, else the host's form for a new base.
      RawFile index;
      uint8_t ph[4];
      const uint32_t key4At = isam::PageSizeFor(2) + 2 * isam::PageSizeFor(21);
      if (index.Open(db.files.index) && index.ReadAt(key4At + 12, ph, 4) &&
          dos::GetI32(ph) == static_cast<int32_t>(isam::PageSizeFor(4)))
        layout.keys[3].keyLength = 4;
      layout.key4Form = hostdb::Key4FormFor(layout.keys[3].keyLength);
      break;
    }
    case DbKind::kOther:
      throw Failure(kExitNotFound, db.label +
                                       ": not a host database: rebuild knows the keys of ALLUSERS, "
                                       "ALLFILES and the message bases only");
  }
  if (!fits || keyCount != layout.keyCount)
    throw Failure(kExitNotFound, db.label + ": record length " + std::to_string(recordLength) +
                                     " and " + std::to_string(keyCount) +
                                     " keys are not the layout of " + DbKindName(db.kind) +
                                     "; nothing changed");
  return layout;
}

// "ALLUSERS.IX.bak-20261222-174933", made new: never an existing name.
std::string BackupIndex(const std::string& index) {
  RawFile from;
  if (!from.Open(index)) return "";
  const dos::DosDate d = dos::GetDate();
  const uint32_t s = dos::GetSecondsOfDay();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, ".bak-%04u%02u%02u-%02u%02u%02u", d.year, d.month, d.day,
                s / 3600, s / 60 % 60, s % 60);
  std::string name = index + stamp;
  dos::Handle to = dos::kNoHandle;
  for (int n = 2; dos::CreateNewFile(name, to) != dos::kOk; ++n) {
    if (n > 99) throw Failure(kExitFatal, "no backup name free beside " + index);
    name = index + stamp + "-" + std::to_string(n);
  }
  std::vector<uint8_t> piece(kCopyPiece);
  bool ok = true;
  for (;;) {
    uint32_t got = 0, put = 0;
    if (dos::ReadFile(from.handle, piece.data(), kCopyPiece, got) != dos::kOk) ok = false;
    if (!ok || got == 0) break;
    if (dos::WriteFile(to, piece.data(), got, put) != dos::kOk || put != got) ok = false;
    if (!ok) break;
  }
  ok = ok && dos::CommitFileData(to) == dos::kOk;
  ok = dos::CloseFile(to) == dos::kOk && ok;
  if (!ok) throw Failure(kExitFatal, "the backup " + name + " could not be written whole");
  return name;
}

// The keys of one record kind, and the records that cannot be keyed.
struct Collected {
  std::vector<std::vector<isam::RebuildEntry>> entries;  // [key - 1]
  std::vector<std::string> left;                         // one line per record left out
};

void Add(Collected& c, int key, int32_t ref, const isam::Key& k) {
  c.entries[static_cast<size_t>(key - 1)].push_back({ref, k});
}

// The first key text of `texts` whose length byte is over its capacity.
const KeyText* DamagedText(const uint8_t* rec, uint32_t length, std::span<const KeyText> texts) {
  for (const KeyText& t : texts)
    if (t.offset < length && rec[t.offset] > t.capacity) return &t;
  return nullptr;
}

std::string TextDamage(int32_t r, const uint8_t* rec, const KeyText& t) {
  return "record " + std::to_string(r) + ": " + t.name + " has length " +
         std::to_string(rec[t.offset]) + " in a field of " + std::to_string(t.capacity) +
         "; not keyed";
}

struct DataFigures {
  int32_t recordLength = 0;
  int32_t highWater = 0;
  std::vector<uint8_t> free;  // [r] = 1 when r is on the free chain
};

// The data header and the free chain, read after the roll-back. A chain that
// leaves 1..high-water or runs in a circle tells no more which records are in
// use: the rebuild stops there (nothing written yet).
DataFigures ReadDataFigures(RawFile& data, const std::string& label) {
  uint8_t h[21];
  if (!data.ReadAt(0, h, sizeof h)) throw Failure(kExitFatal, label + ": data header unreadable");
  DataFigures d;
  d.recordLength = dos::GetI32(h + 12);
  d.highWater = dos::GetI32(h + 8);
  d.free.assign(static_cast<size_t>(std::max(d.highWater, 0)) + 1, 0);
  int32_t r = dos::GetI32(h + 0);
  for (int32_t n = 0; r != -1; ++n) {
    uint8_t link[4];
    if (r < 1 || r > d.highWater || d.free[static_cast<size_t>(r)] || n > d.highWater ||
        !data.ReadAt(static_cast<uint32_t>(r) * static_cast<uint32_t>(d.recordLength), link, 4))
      throw Failure(kExitFatal, label + ": the data file's free chain is damaged at record " +
                                    std::to_string(r) +
                                    "; which records are in use is not known: nothing changed");
    d.free[static_cast<size_t>(r)] = 1;
    r = dos::GetI32(link);
  }
  return d;
}

// Calls `each`(r, bytes) for every record in use, read in large pieces.
template <typename Each>
void ForEachRecord(RawFile& data, const DataFigures& d, Progress& progress, Each each) {
  const uint32_t R = static_cast<uint32_t>(d.recordLength);
  std::vector<uint8_t> piece(static_cast<size_t>(R) * kRecordsPerRead);
  for (int32_t first = 1; first <= d.highWater; first += static_cast<int32_t>(kRecordsPerRead)) {
    const int32_t count =
        std::min<int32_t>(static_cast<int32_t>(kRecordsPerRead), d.highWater - first + 1);
    uint32_t got = 0, pos = 0;
    dos::SeekFile(data.handle, static_cast<int64_t>(first) * R, dos::Whence::kStart, pos);
    dos::ReadFile(data.handle, piece.data(), static_cast<uint32_t>(count) * R, got);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t r = first + i;
      if (d.free[static_cast<size_t>(r)]) continue;
      if (static_cast<uint32_t>(i + 1) * R > got) {
        each(r, nullptr);  // beyond the end of the file
        continue;
      }
      each(r, piece.data() + static_cast<size_t>(i) * R);
    }
    progress.Advance(static_cast<uint64_t>(count));
  }
}

void CollectUsers(RawFile& data, const DataFigures& d, Progress& progress, Collected& c) {
  hostdb::UserRecord rec;
  const size_t length = std::min<size_t>(static_cast<size_t>(d.recordLength), rec.bytes.size());
  ForEachRecord(data, d, progress, [&](int32_t r, const uint8_t* bytes) {
    if (bytes == nullptr) {
      c.left.push_back("record " + std::to_string(r) + ": beyond the end of the data file");
      return;
    }
    if (const KeyText* t = DamagedText(bytes, static_cast<uint32_t>(length), kUserKeyTexts)) {
      c.left.push_back(TextDamage(r, bytes, *t));
      return;
    }
    std::memcpy(rec.bytes.data(), bytes, length);
    for (int k = 1; k <= hostdb::kUserKeyCount; ++k) {
      const isam::Key key = hostdb::BuildUserKey(k, rec);
      if (k == 4 && key.length == 0) continue;
      Add(c, k, r, key);
    }
  });
}

// File entries and messages are chains: the first block of each is a record
// in use that no block links to and that is not marked as a continuation
// (byte 0 is 1 there, 0 in a first block); record 1 of a message base is its
// status record. Each chain is read whole through the engine, which checks
// its blocks.
void CollectChains(isam::IsamFile* set, DbKind kind, const Layout& layout, RawFile& data,
                   const DataFigures& d, Progress& progress, Collected& c) {
  const uint32_t R = static_cast<uint32_t>(d.recordLength);
  std::vector<uint8_t> linked(d.free.size(), 0), marked(d.free.size(), 0);
  ForEachRecord(data, d, progress, [&](int32_t r, const uint8_t* bytes) {
    if (bytes == nullptr) return;
    marked[static_cast<size_t>(r)] = bytes[0] == 1;
    const int32_t next = dos::GetI32(bytes + R - 4);
    if (next >= 1 && next <= d.highWater) linked[static_cast<size_t>(next)] = 1;
  });
  std::vector<uint8_t> chain(isam::kChainedReadMax);
  hostdb::FileRecord file;
  hostdb::MessageHeader header;
  const uint32_t fixed =
      kind == DbKind::kFiles ? hostdb::kFileFixedLength : hostdb::kMessageHeaderSize;
  for (int32_t r = 1; r <= d.highWater; ++r) {
    const size_t i = static_cast<size_t>(r);
    if (d.free[i] || linked[i] || marked[i]) continue;
    if (kind == DbKind::kMessages && r == hostdb::kMessageStatusRecord) continue;
    uint16_t length = 0;
    isam::ReadChainedMax(set, r, chain.data(), length);
    if (!isam::Status().ok || length < fixed) {
      c.left.push_back("record " + std::to_string(r) + ": its chain does not read (" +
                       (isam::Status().ok ? std::to_string(length) + " bytes"
                                          : "engine code " + std::to_string(isam::Status().code)) +
                       "); not keyed");
      continue;
    }
    if (kind == DbKind::kFiles) {
      if (const KeyText* t = DamagedText(chain.data(), fixed, kFileKeyTexts)) {
        c.left.push_back(TextDamage(r, chain.data(), *t));
        continue;
      }
      std::memcpy(file.bytes.data(), chain.data(), std::min<size_t>(length, file.bytes.size()));
      for (int k = 1; k <= 5; ++k) {
        const isam::Key key = hostdb::FileKey(file, k);
        if (k == 5 && key.length == 0) continue;
        Add(c, k, r, key);
      }
      const hostdb::KeywordKeys words = hostdb::KeywordKeySet(file);
      for (int j = 0; j < words.count; ++j) Add(c, 6, r, words.keys[static_cast<size_t>(j)]);
    } else {
      if (const KeyText* t = DamagedText(chain.data(), fixed, kMessageKeyTexts)) {
        c.left.push_back(TextDamage(r, chain.data(), *t));
        continue;
      }
      std::memcpy(header.bytes.data(), chain.data(), header.bytes.size());
      for (int k = 1; k <= hostdb::kMessageKeyCount; ++k) {
        const isam::Key key = hostdb::MessageKey(header, k, layout.key4Form);
        if (key.length == 0) continue;
        Add(c, k, r, key);
      }
    }
  }
}

// The engine's index order (isam::CompareKeys) for the sort, with the
// RecRef last in every index: in a unique index the lowest RecRef of a key
// comes first and keeps it.
int Order(const isam::RebuildEntry& a, const isam::RebuildEntry& b) {
  const int c =
      std::memcmp(a.key.bytes.data(), b.key.bytes.data(), std::min(a.key.length, b.key.length));
  if (c != 0) return c;
  if (a.key.length != b.key.length) return a.key.length < b.key.length ? -1 : 1;
  return a.ref < b.ref ? -1 : (a.ref > b.ref ? 1 : 0);
}

bool SameKey(const isam::RebuildEntry& a, const isam::RebuildEntry& b) {
  return a.key.length == b.key.length &&
         std::memcmp(a.key.bytes.data(), b.key.bytes.data(), a.key.length) == 0;
}

// Sorts one index's entries; in a unique index a key a record with a lower
// number has already is left out and reported.
void SortIndex(std::vector<isam::RebuildEntry>& e, int key, bool duplicates,
               std::vector<std::string>& left) {
  std::sort(e.begin(), e.end(), [](const isam::RebuildEntry& a, const isam::RebuildEntry& b) {
    return Order(a, b) < 0;
  });
  size_t out = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    if (out > 0 && SameKey(e[out - 1], e[i]) && (!duplicates || e[out - 1].ref == e[i].ref)) {
      left.push_back("record " + std::to_string(e[i].ref) + ": its key " + std::to_string(key) +
                     " is record " + std::to_string(e[out - 1].ref) + "'s too; left out of index " +
                     std::to_string(key));
      continue;
    }
    e[out++] = e[i];
  }
  e.resize(out);
}

// Holds the set open for the rebuild; closes it (releasing the lock) at the
// end of its scope, however the rebuild ends.
struct OpenSet {
  isam::IsamFile* f = nullptr;
  ~OpenSet() {
    if (f == nullptr) return;
    isam::UnlockFile(f);
    isam::CloseIsamFile(f);
  }
};

struct SetOutcome {
  bool clean = false;
};

SetOutcome RebuildSet(Tool& tool, const Target& target, const Database& db, bool fullCheck) {
  const std::string& label = db.label;
  const Layout layout = LayoutFor(db, target);
  isam::OpenOptions options;
  options.shared = target.networkType != 0;
  options.journaled = target.databaseMode == 2;
  // The open makes a missing index file: there is then nothing to keep.
  const bool indexFound = dos::FileExists(db.files.index);
  OpenSet set;
  isam::OpenIsamFileForRebuild(set.f, db.baseName, options, layout.keyCount, layout.keys);
  if (!isam::Status().ok) throw Failure(kExitFatal, label + ": " + EngineError("cannot be opened"));
  for (int retry = 0;; ++retry) {
    isam::LockForRebuild(set.f);
    if (!LockConflict()) break;
    if (retry == 0)
      tool.err << label << ": waiting for the write lock (another program holds it)\n";
    if (retry >= kLockRetries)
      throw Failure(kExitFatal, label + ": " + EngineError("the write lock could not be had"));
    dos::Delay(500 + dos::RandomBelow(500));
  }
  if (!isam::Status().ok) throw Failure(kExitFatal, label + ": " + EngineError("cannot be locked"));

  const std::string backup = indexFound ? BackupIndex(db.files.index) : "";
  tool.out << label << ": old index file kept as "
           << (backup.empty() ? "(none: no index file)" : backup) << "\n";
  if (isam::RebuildMarkFound(set.f))
    tool.out << label << ": an earlier rebuild did not finish; starting over\n";
  isam::RollBackForRebuild(set.f);
  if (!isam::Status().ok)
    throw Failure(kExitFatal,
                  label + ": " + EngineError("the pending journal cannot be rolled back"));

  RawFile data;
  if (!data.Open(db.files.data)) throw Failure(kExitFatal, label + ": data file unreadable");
  const DataFigures figures = ReadDataFigures(data, label);
  Collected c;
  c.entries.resize(layout.keyCount);
  for (auto& e : c.entries) e.reserve(static_cast<size_t>(figures.highWater));
  {
    Progress progress(tool.err, "rebuild " + label, static_cast<uint64_t>(figures.highWater),
                      "records");
    if (db.kind == DbKind::kUsers)
      CollectUsers(data, figures, progress, c);
    else
      CollectChains(set.f, db.kind, layout, data, figures, progress, c);
  }
  for (int k = 1; k <= layout.keyCount; ++k)
    SortIndex(c.entries[static_cast<size_t>(k - 1)], k,
              layout.keys[static_cast<size_t>(k - 1)].duplicates, c.left);
  for (const std::string& line : c.left) tool.out << label << ": " << line << "\n";

  isam::BeginIndexRebuild(set.f);
  for (int k = 1; k <= layout.keyCount && isam::Status().ok; ++k) {
    const auto& e = c.entries[static_cast<size_t>(k - 1)];
    isam::WriteRebuiltIndex(set.f, k, e.data(), static_cast<int32_t>(e.size()));
  }
  if (isam::Status().ok) isam::EndIndexRebuild(set.f);
  if (!isam::Status().ok)
    throw Failure(kExitFatal, label + ": " + EngineError("the indexes could not be written") +
                                  "; the set stays marked as damaged: run rebuild again");
  tool.out << label << ": rebuilt " << layout.keyCount << " indexes:";
  for (const auto& e : c.entries) tool.out << " " << e.size();
  tool.out << " entries; " << c.left.size() << " left out\n";

  // Checked while the write lock is still held: what is read is what the
  // rebuild wrote, with no writer of another node half-way through a change.
  check::Options checkOptions;
  checkOptions.checkContent = fullCheck;
  const check::Report report = check::CheckFileSet(
      check::FileSetPaths{db.files.data, db.files.index, db.files.dia}, checkOptions);
  isam::UnlockFile(set.f);
  isam::CloseIsamFile(set.f);
  set.f = nullptr;
  if (!isam::Status().ok) throw Failure(kExitFatal, label + ": " + EngineError("close failed"));
  for (const std::string& line : check::ReportLines(report))
    tool.out << label << ": " << line << "\n";
  tool.out.flush();
  return SetOutcome{report.ok() && c.left.empty()};
}

struct RebuildOptions {
  TargetOptions target;
  bool fullCheck = false;
};

void RunRebuild(Tool& tool, const RebuildOptions& options) {
  const Target target = ResolveTarget(options.target);
  isam::SetIsamNode(target.node);
  isam::StartEngine(target.networkType, isam::kMinimalPool);
  if (!isam::Status().ok) throw Failure(kExitFatal, EngineError("the engine does not start"));
  isam::SetIsamNode(target.node);
  struct Stop {
    ~Stop() {
      isam::FreeChainBuffer();
      isam::StopEngine();
    }
  } stop;
  if (!isam::AllocChainBuffer(isam::kChainBufferSize))
    throw Failure(kExitFatal, "no memory for the chain buffer");
  bool clean = true;
  for (const Database& db : target.databases) {
    if (!db.present) {
      tool.out << db.label << ": not made yet (no " << db.files.data << ")\n";
      continue;
    }
    clean = RebuildSet(tool, target, db, options.fullCheck).clean && clean;
  }
  tool.exitCode = clean ? kExitDone : kExitFindings;
}

}  // namespace

void AddRebuildCommand(CLI::App& app, Tool& tool) {
  auto options = std::make_shared<RebuildOptions>();
  CLI::App* rebuild = app.add_subcommand(
      "rebuild",
      "rebuild every index of each set from its records (the old index file kept as "
      "NAME.IX.bak-YYYYMMDD-HHMMSS); takes the write lock; exit 0 clean, 1 records left out "
      "or findings");
  AddTargetOptions(*rebuild, options->target);
  rebuild->add_flag("--full-check", options->fullCheck,
                    "the check afterwards also compares every index with the keys the records "
                    "give (as 'check' does; slower on big sets)");
  rebuild->callback([&tool, options] { RunRebuild(tool, *options); });
}

}  // namespace tandrix
