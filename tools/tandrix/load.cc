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
//      it), emptied with --replace, and loaded from the spool in batches.
//
// Each batch is one change as the utilities make one (hostdb::ChangeScope:
// the write lock, breaks held, one journal group on a journaled set) of at
// most kBatchRecords records, fewer where records are taken from the free
// chain (a group keeps at most isam::kGroupFullImages records that existed
// before it). The write lock is released between batches, so the host and
// the nodes are kept waiting for one batch at most. A batch adds each
// record's blocks with AddRecord (record numbers are handed out afresh by
// the set; the chain links name the new numbers, every other byte of every
// block is as dumped) and then inserts every key the record gives. A
// message base's status record is written as dumped in the first batch.
// Emptying with --replace removes each record's keys and frees its blocks
// the same way, in batches of at most kEmptyBlocks blocks.
//
// A kill in the middle: on a journaled set (DatabaseMode 2) every batch is
// there whole or not at all, and the set is clean, holding the records of
// the batches before; on an unjournaled set the batch under way is left
// half made (the set is marked so and refused until it is repaired). Either
// way the load is redone with --replace.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dos/bytes.h"
#include "hostdb/change.h"
#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/retry.h"
#include "hostdb/user_record.h"
#include "isam/isam.h"
#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/progress.h"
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

// Pass 2 for one set: its records from the spool, in batches.
void LoadSet(Tool& tool, const Target& target, const PlannedSet& plan, bool replace, Spool& spool) {
  const Database& db = target.databases[plan.database];
  const hostdb::DbKind kind = HostKindOf(db.kind);
  isam::IsamFile* f = OpenOrMake(db, plan.layout.recordLength);
  if (replace) EmptySet(f, db);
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
    LoadSet(tool, target, plan, options.replace, spool);
    records += plan.records;
    tool.err << "tandrix: " << target.databases[plan.database].label << ": " << plan.records
             << " records loaded\n";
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
