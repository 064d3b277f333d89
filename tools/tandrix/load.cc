// tandrix load HOST|SET [--replace] < dump.jsonl: a dump (dump_format.h)
// read back into the databases it names, byte for byte.
//
// In two passes, so that bad input changes nothing:
//   1. every line is read and checked (dump_format.h), each set is matched
//      to the target's database of the same name (a SET takes a dump of one
//      set, of its kind) and its layout to that database's (or, for one not
//      made yet, to the layout it would be made with), and a database that
//      holds records is refused unless --replace; the stored bytes go to a
//      spool file, memory stays flat;
//   2. each set is opened (made first when missing, as the utilities make
//      it) and emptied with --replace (each record's keys removed and its
//      blocks freed through the host database layer, in batches of at most
//      kEmptyBlocks blocks, each one change as the utilities make one);
//      then it is loaded from the spool.
//
// A set that holds no record is loaded under the mark of an index rebuild
// (isam/isam.h, isam/rebuild.cc), with the write lock held from start to
// end (taken with the write lock's own steps and retried as tandrix rebuild
// takes it: the host and the nodes meet an ordinary lock conflict and
// retry): the set marked (refused by every open, unusable to a node that has
// it open), every record added with AddRecord (record numbers handed out
// afresh by the set; the chain links name the new numbers, every other byte
// of every block is as dumped; a message base's status record written as
// dumped), then every index written bottom-up from the sorted keys the
// records give (held in memory meanwhile, 36 bytes a key, as tandrix
// rebuild holds them), the data-file header written and the mark taken off. So a
// set never looks whole with part of the dump in it: a load that ends early,
// however it ends (a kill, a failing disk, two records of the dump with the
// same unique key), leaves it marked; tandrix rebuild keys the records it
// holds, and the load is redone with --replace.
//
// A set found holding records when the lock is had (records that no index
// names; or another program added some since the set was emptied) is
// loaded in batches instead, as the utilities change a set: each batch one
// change (hostdb::ChangeScope: the write lock, breaks held, one journal
// group on a journaled set) of at most kBatchRecords records, fewer where
// records are taken from the free chain (a group keeps at most
// isam::kGroupFullImages records that existed before it), its keys inserted
// at its end; the lock released between batches. A kill there leaves, on a
// journaled set, the batches before whole; on an unjournaled one the batch
// under way half made (the set marked so).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dos/bytes.h"
#include "dos/files.h"
#include "dos/process.h"
#include "hostdb/change.h"
#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/retry.h"
#include "hostdb/user_record.h"
#include "isam/isam.h"
#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/progress.h"
#include "tools/tandrix/record_reader.h"
#include "tools/tandrix/set_access.h"
#include "tools/tandrix/target.h"
#include "tools/tandrix/tool.h"

namespace tandrix {

namespace {

constexpr int kBatchRecords = 1000;
constexpr int kEmptyBlocks = 200;  // below isam::kGroupLinkImages

struct LoadOptions {
  TargetOptions target;
  bool replace = false;
};

// The spool of pass 1: per set 'S' and its database's index, then per record
// 'R', its block count (u16) and its blocks, then 'E'.
class Spool {
 public:
  Spool() : file_(std::tmpfile()), buffer_(kBuffer) {
    if (!file_) throw Failure(kExitFatal, "no temporary file for the checked dump");
    // Large pieces: the spool carries every stored byte twice.
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  }
  ~Spool() { std::fclose(file_); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void PutByte(uint8_t b) { Write(&b, 1); }
  void PutU32(uint32_t v) {
    uint8_t b[4];
    dos::PutU32(b, v);
    Write(b, 4);
  }
  void PutRecord(const StoredRecord& r) {
    PutByte('R');
    PutU32(static_cast<uint32_t>(r.blocks.size()));
    for (const Block& b : r.blocks) Write(b.data(), b.size());
  }
  void Rewind() {
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
      throw Failure(kExitFatal, "the temporary file of the checked dump cannot be read back");
  }
  uint8_t GetByte() {
    uint8_t b = 0;
    Read(&b, 1);
    return b;
  }
  uint32_t GetU32() {
    uint8_t b[4];
    Read(b, 4);
    return dos::GetU32(b);
  }
  void GetRecord(StoredRecord& r, size_t blockLength) {
    r.blocks.resize(GetU32());
    for (Block& b : r.blocks) {
      b.resize(blockLength);
      Read(b.data(), b.size());
    }
  }

 private:
  void Write(const void* p, size_t n) {
    if (std::fwrite(p, 1, n, file_) != n)
      throw Failure(kExitFatal,
                    "the temporary file of the checked dump cannot be written "
                    "(disk full?); nothing was loaded");
  }
  void Read(void* p, size_t n) {
    if (std::fread(p, 1, n, file_) != n)
      throw Failure(kExitFatal, "the temporary file of the checked dump cannot be read back");
  }
  static constexpr size_t kBuffer = 1 << 20;
  std::FILE* file_;
  std::vector<char> buffer_;  // the file's, until it is closed
};

// The lines of standard input, read in large pieces (one line at a time
// through the stream would cost more than the checks).
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in), buffer_(kChunk) {}
  // The next line without its line end; `terminated` false for a last line
  // without one. False at the end of the input.
  bool Next(std::string_view& line, bool& terminated) {
    for (;;) {
      const char* begin = buffer_.data() + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      if (nl) {
        const size_t n = static_cast<const char*>(nl) - begin;
        line = std::string_view(begin, n);
        terminated = true;
        start_ += n + 1;
        return true;
      }
      if (eof_) {
        if (start_ == end_) return false;
        line = std::string_view(begin, end_ - start_);
        terminated = false;
        start_ = end_;
        return true;
      }
      // Move the partial line to the front, grow for a long one, read more.
      std::memmove(buffer_.data(), begin, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      const size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, in_);
      end_ += got;
      if (got == 0) {
        if (std::ferror(in_))
          throw Failure(kExitFatal, "the dump cannot be read from standard input");
        eof_ = true;
      }
    }
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  std::FILE* in_;
  std::vector<char> buffer_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

struct PlannedSet {
  size_t database = 0;  // index into Target::databases
  SetLayout layout;
  std::vector<uint8_t> status;
  uint64_t records = 0;
};

// The database of the target that set `name` of the dump goes to.
size_t DatabaseFor(const Target& target, const DumpReader::Header& h, bool& taken) {
  if (!target.isHost) {
    if (taken)
      throw Failure(kExitFindings, "the dump holds more than one set (" + h.set +
                                       " is another); load a host's dump into the host");
    const Database& db = target.databases.front();
    if (db.kind != h.kind)
      throw Failure(kExitFindings, "the dump's set " + h.set + " is a " + DbKindName(h.kind) +
                                       " database, " + db.label + " a " + DbKindName(db.kind) +
                                       " one");
    taken = true;
    return 0;
  }
  for (size_t i = 0; i < target.databases.size(); ++i)
    if (target.databases[i].label == h.set && target.databases[i].kind == h.kind) return i;
  throw Failure(kExitFindings, "the dump's set " + h.set + " (" + DbKindName(h.kind) +
                                   ") is no database of this host");
}

// The layout a database not made yet would be made with.
SetLayout MakingLayout(const Target& target, const Database& db, const SetLayout& dumped) {
  SetLayout l;
  switch (db.kind) {
    case DbKind::kUsers:
      // A host makes it for its conference slots; a single SET as dumped.
      l.recordLength = target.isHost
                           ? static_cast<int32_t>(*hostdb::UserRecordLength(target.conferenceSlots))
                           : dumped.recordLength;
      for (int k = 0; k < hostdb::kUserKeyCount; ++k)
        l.keyLengths.push_back(hostdb::kUserKeyDescriptors[k].keyLength);
      break;
    case DbKind::kFiles:
      l.recordLength = hostdb::kFileRecordLength;
      for (int k = 0; k < hostdb::kFileKeyCount; ++k)
        l.keyLengths.push_back(hostdb::kFileKeyDescriptors[k].keyLength);
      break;
    default:
      l.recordLength = hostdb::kMessageRecordLength;
      for (int k = 0; k < hostdb::kMessageKeyCount; ++k)
        l.keyLengths.push_back(hostdb::kMessageKeyDescriptors[k].keyLength);
      break;
  }
  return l;
}

// Records in use by the data-file header (high-water less the free count),
// read as it is on disk; -1 when it cannot be read. The header's fields:
// free head at 0, free count at 4, high-water at 8 (4 bytes each).
constexpr int kDataFreeCountAt = 4;
constexpr int kDataHighWaterAt = 8;
int64_t RecordsInUse(const Database& db) {
  dos::Handle h = dos::kNoHandle;
  if (dos::OpenFileReadOnly(db.files.data, dos::Sharing::kDenyNone, h) != dos::kOk) return -1;
  uint8_t header[12];
  uint32_t got = 0;
  const bool read =
      dos::ReadFile(h, header, sizeof header, got) == dos::kOk && got == sizeof header;
  dos::CloseFile(h);
  if (!read) return -1;
  return static_cast<int64_t>(dos::GetI32(header + kDataHighWaterAt)) -
         dos::GetI32(header + kDataFreeCountAt);
}

// Pass 1 for one header: the target database, its layout against the
// dump's, and its records (refused unless --replace).
PlannedSet PlanSet(const Target& target, const DumpReader::Header& h, bool replace, bool& taken) {
  PlannedSet plan;
  plan.database = DatabaseFor(target, h, taken);
  const Database& db = target.databases[plan.database];
  plan.layout = h.layout;
  plan.status = h.status;
  SetLayout there;
  if (db.present) {
    isam::IsamFile* f = OpenExisting(db);
    there = LayoutOf(f);
    const int32_t held = hostdb::RetryKeyCount(f, 1);
    CloseDatabaseOf(db);
    if (held > 0 && !replace)
      throw Failure(kExitFindings, db.label + " holds " + std::to_string(held) +
                                       " records; load into an empty set, or give --replace to "
                                       "delete them first");
    // Records that no entry of index 1 names (a damaged or emptied index)
    // are records all the same: a load beside them without --replace would
    // leave two of each.
    const int64_t blocks = RecordsInUse(db);
    const int64_t statusBlocks = h.status.empty() ? 0 : 1;
    if (held <= 0 && blocks > statusBlocks && !replace)
      throw Failure(kExitFindings,
                    db.label + " holds " + std::to_string(blocks - statusBlocks) +
                        " blocks of records that its index does not name; run tandrix rebuild, "
                        "then load with --replace");
  } else {
    there = MakingLayout(target, db, h.layout);
  }
  if (there != h.layout)
    throw Failure(kExitFindings, "the dump's set " + h.set + " has " + DescribeLayout(h.layout) +
                                     ", " + db.label + " " + DescribeLayout(there) +
                                     ": a dump of another layout");
  return plan;
}

// Pass 1: the whole input checked into the spool; the sets it holds.
std::vector<PlannedSet> CheckDump(std::FILE* in, const Target& target, bool replace, Spool& spool) {
  DumpReader reader;
  std::vector<PlannedSet> plans;
  bool taken = false;
  LineReader lines(in);
  std::string_view line;
  bool terminated = true;
  while (lines.Next(line, terminated)) {
    const DumpReader::Got got = reader.Feed(line, terminated);
    switch (got) {
      case DumpReader::Got::kError:
        throw Failure(kExitFindings, "the dump is refused, nothing was loaded: " + reader.Error());
      case DumpReader::Got::kHeader:
        plans.push_back(PlanSet(target, reader.CurrentHeader(), replace, taken));
        spool.PutByte('S');
        break;
      case DumpReader::Got::kRecord:
        spool.PutRecord(reader.CurrentRecord());
        ++plans.back().records;
        break;
      case DumpReader::Got::kEnd:
        spool.PutByte('E');
        break;
    }
  }
  if (!reader.Finish())
    throw Failure(kExitFindings, "the dump is refused, nothing was loaded: " + reader.Error());
  return plans;
}

// Deletes every record of the set with its keys, in batches.
void EmptySet(isam::IsamFile* f, const Database& db) {
  const hostdb::DbKind kind = HostKindOf(db.kind);
  StoredRecord record;
  std::string why;
  for (;;) {
    hostdb::ChangeScope change(kind);
    if (hostdb::RetryKeyCount(f, 1) == 0) return;
    change.Begin("Unable to begin deleting the records of " + db.label);
    int freed = 0;
    while (freed < kEmptyBlocks) {
      isam::Key key;
      int32_t ref = 0;
      isam::ResetKeyPosition(f, 1);
      if (!isam::NextKeyEntry(f, 1, ref, key)) {
        if (isam::Status().code == isam::code::kEndOfIndex) break;
        change.Fail("Unable to walk the records of " + db.label);
      }
      if (!ReadStored(f, db.kind, ref, record, why))
        change.Fail(0, db.label + " record " + std::to_string(ref) + ": " + why +
                           "; repair the set before --replace");
      if (freed > 0 && freed + static_cast<int>(record.blocks.size()) > kEmptyBlocks) break;
      RemoveKeysOf(f, db.kind, record, ref);
      if (db.kind == DbKind::kUsers)
        isam::FreeRecord(f, ref);
      else
        isam::FreeChain(f, ref);
      if (!isam::Status().ok) change.Fail("Unable to delete a record of " + db.label);
      freed += static_cast<int>(record.blocks.size());
    }
    change.Commit("Unable to delete the records of " + db.label);
  }
}

// The key descriptors of the set the plan loads (a message base's key 4 as
// the dump and the set have it).
isam::KeyDescriptors KeysOf(const Database& db, const SetLayout& layout) {
  isam::KeyDescriptors keys = db.kind == DbKind::kUsers   ? hostdb::kUserKeyDescriptors
                              : db.kind == DbKind::kFiles ? hostdb::kFileKeyDescriptors
                                                          : hostdb::kMessageKeyDescriptors;
  for (size_t k = 0; k < layout.keyLengths.size(); ++k)
    keys[k].keyLength = static_cast<uint8_t>(layout.keyLengths[k]);
  return keys;
}

// A set opened for the rebuild steps; released and closed at the end of its
// scope however the load ends (a set still marked stays marked).
struct MarkedSet {
  isam::IsamFile* f = nullptr;
  ~MarkedSet() { Close(); }
  void Close() {
    if (f == nullptr) return;
    isam::UnlockFile(f);
    isam::CloseIsamFile(f);
    f = nullptr;
  }
};

// Pass 2 for a set that holds no record: under the write lock for the whole
// load, the set is marked as under rebuild (isam/isam.h: an open refuses it,
// a node that has it open cannot lock it), the records are added, and then
// every index is written bottom-up from the sorted keys, and the mark taken
// off. So a load that ends early, however it ends, leaves a marked set that
// nobody uses until tandrix rebuild has keyed the records it holds; and a
// set only ever looks whole with every record of the dump in it. False,
// nothing changed, when the set holds records by the time the lock is had
// (another program added some since it was emptied): it is loaded in
// batches then.
bool LoadUnderMark(Tool& tool, const Target& target, const PlannedSet& plan, Spool& spool) {
  const Database& db = target.databases[plan.database];
  const std::string& label = db.label;
  const SetLayout& layout = plan.layout;
  const int keyCount = static_cast<int>(layout.keyLengths.size());
  isam::OpenOptions options;
  options.shared = target.networkType != 0;
  options.journaled = false;  // the mark, not a journal, covers the load
  MarkedSet set;
  isam::OpenIsamFileForRebuild(set.f, db.baseName, options, static_cast<uint16_t>(keyCount),
                               KeysOf(db, layout));
  if (!isam::Status().ok)
    throw Failure(kExitFatal, label + ": cannot be opened (" + EngineCodeText() + ")");
  LockForRebuildRetried(set.f, label, tool.err);
  // The set was opened as the utilities open it a moment ago (a pending
  // journal rolled back, a marked set refused); one left since is not
  // loaded over.
  if (isam::RebuildMarkFound(set.f))
    throw Failure(kExitFatal, label + ": marked as damaged meanwhile; run tandrix rebuild");
  isam::RollBackForRebuild(set.f);
  if (!isam::Status().ok)
    throw Failure(kExitFatal,
                  label + ": the pending journal cannot be rolled back (" + EngineCodeText() + ")");
  const int64_t expected = plan.status.empty() ? 0 : 1;  // a message base's status record
  if (RecordsInUse(db) != expected) return false;

  auto fail = [&](const std::string& what) {
    throw Failure(kExitFatal, label + ": " + what + " (" + EngineCodeText() +
                                  "); the set stays marked as damaged: tandrix rebuild keys the "
                                  "records it holds, then load again with --replace");
  };
  dos::HoldBreaksToEnd();  // the load begins: from here it finishes
  isam::BeginIndexRebuild(set.f);
  if (!isam::Status().ok) fail("cannot be marked for the load");
  if (!plan.status.empty()) {
    isam::WriteRecord(set.f, hostdb::kMessageStatusRecord, plan.status.data(), false);
    if (!isam::Status().ok) fail("the status record cannot be written");
  }
  std::vector<std::vector<isam::RebuildEntry>> entries(static_cast<size_t>(keyCount));
  for (auto& e : entries) e.reserve(plan.records);
  {
    Progress progress(tool.err, "load " + label, plan.records, "records");
    StoredRecord record;
    std::vector<KeyEntry> keys;
    const size_t length = static_cast<size_t>(layout.recordLength);
    const int32_t highWater = isam::RecordHighWater(set.f);
    int reused = 0;
    uint64_t n = 0;
    for (;; ++n) {
      if (spool.GetByte() == 'E') break;
      spool.GetRecord(record, length);
      const int32_t ref = AddStored(set.f, db.kind, record, reused, highWater);
      CollectKeys(set.f, db.kind, record, ref, keys);
      for (const KeyEntry& k : keys)
        entries[static_cast<size_t>(k.index - 1)].push_back(isam::RebuildEntry{k.ref, k.key});
      keys.clear();
      if (n % 1024 == 1023) progress.Advance(1024);
    }
    progress.Advance(n % 1024);
  }
  for (int k = 1; k <= keyCount; ++k) {
    std::vector<isam::RebuildEntry>& e = entries[static_cast<size_t>(k - 1)];
    std::sort(e.begin(), e.end(), [](const isam::RebuildEntry& a, const isam::RebuildEntry& b) {
      return isam::CompareKeys(a.key, a.ref, b.key, b.ref, true) < 0;
    });
    isam::WriteRebuiltIndex(set.f, k, e.data(), static_cast<int32_t>(e.size()));
    if (!isam::Status().ok)
      fail(isam::Status().code == isam::code::kKeyExists
               ? "two records of the dump give the same key #" + std::to_string(k)
               : "index " + std::to_string(k) + " cannot be written");
    std::vector<isam::RebuildEntry>().swap(e);
  }
  isam::EndIndexRebuild(set.f);
  if (!isam::Status().ok) fail("the load cannot be finished");
  isam::UnlockFile(set.f);
  isam::CloseIsamFile(set.f);
  set.f = nullptr;
  if (!isam::Status().ok)
    throw Failure(kExitFatal, label + ": loaded, but the close failed (" + EngineCodeText() + ")");
  return true;
}

// Pass 2 for one set: made when missing, emptied with --replace, then its
// records from the spool, under the mark when it holds none, else in
// batches.
// True when it was loaded under the mark.
bool LoadSet(Tool& tool, const Target& target, const PlannedSet& plan, bool replace, Spool& spool) {
  const Database& db = target.databases[plan.database];
  const hostdb::DbKind kind = HostKindOf(db.kind);
  isam::IsamFile* f = OpenOrMake(db, plan.layout.recordLength);
  if (replace) EmptySet(f, db);
  CloseDatabaseOf(db);
  if (LoadUnderMark(tool, target, plan, spool)) return true;
  f = OpenExisting(db);
  Progress progress(tool.err, "load " + db.label, plan.records, "records");
  StoredRecord record;
  std::vector<KeyEntry> keys;  // the batch's, inserted at its end
  const size_t length = static_cast<size_t>(plan.layout.recordLength);
  bool statusDone = plan.status.empty();
  bool pending = false;  // `record` is held over for the next batch
  bool ended = false;
  while (!ended) {
    hostdb::ChangeScope change(kind);
    change.Begin("Unable to begin loading " + db.label);
    const int32_t highWater = isam::RecordHighWater(f);
    int reused = 0;
    int records = 0;
    if (!statusDone) {
      isam::WriteRecord(f, hostdb::kMessageStatusRecord, plan.status.data(), false);
      if (!isam::Status().ok) change.Fail("Error writing message status record");
      statusDone = true;
      ++reused;
    }
    while (records < kBatchRecords) {
      if (!pending) {
        if (spool.GetByte() == 'E') {
          ended = true;
          break;
        }
        spool.GetRecord(record, length);
      }
      // A record taken from the free chain needs a place in the group: the
      // batch ends before one that might not find it. Once the data file
      // has grown, the chain is used up (it is used first) for the batch.
      const bool mayReuse = isam::RecordHighWater(f) == highWater;
      pending = mayReuse && records > 0 &&
                reused + static_cast<int>(record.blocks.size()) > isam::kGroupFullImages;
      if (pending) break;
      const int32_t ref = AddStored(f, db.kind, record, reused, highWater);
      CollectKeys(f, db.kind, record, ref, keys);
      ++records;
    }
    InsertKeys(f, db.kind, keys);
    change.Commit("Unable to load " + db.label);
    progress.Advance(static_cast<uint64_t>(records));
  }
  CloseDatabaseOf(db);
  return false;
}

void RunLoad(Tool& tool, std::FILE* in, const LoadOptions& options) {
  TargetOptions targetOptions = options.target;
  targetOptions.allowMissingSet = true;
  const Target target = ResolveTarget(targetOptions);
  for (const Database& db : target.databases)
    if (db.kind == DbKind::kOther)
      throw Failure(kExitUsage, db.label + ": not a host database (ALLUSERS, ALLFILES, MSGnnn)");
  DatabaseSession session(target);
  Spool spool;
  const std::vector<PlannedSet> plans = CheckDump(in, target, options.replace, spool);
  spool.Rewind();
  uint64_t records = 0;
  for (const PlannedSet& plan : plans) {
    if (spool.GetByte() != 'S') throw Failure(kExitFatal, "the temporary file is damaged");
    const bool underMark = LoadSet(tool, target, plan, options.replace, spool);
    records += plan.records;
    tool.err << "tandrix: " << target.databases[plan.database].label << ": " << plan.records
             << " records loaded"
             << (underMark ? "" : " in batches (the set held records that no index names)") << "\n";
  }
  (void)records;
  tool.exitCode = kExitDone;
}

}  // namespace

void AddLoadCommand(CLI::App& app, Tool& tool) {
  auto options = std::make_shared<LoadOptions>();
  CLI::App* load = app.add_subcommand(
      "load",
      "reads a dump (tandrix dump) from standard input into the databases it names, byte for "
      "byte; refuses bad input, another layout and a set holding records (unless --replace) "
      "before anything is changed");
  AddTargetOptions(*load, options->target);
  load->add_flag("--replace", options->replace,
                 "delete the records a set holds (with their keys) before loading");
  load->callback([&tool, options] { RunLoad(tool, stdin, *options); });
}

}  // namespace tandrix
