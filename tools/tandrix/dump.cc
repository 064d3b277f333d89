// tandrix dump HOST|SET: every database of the host (or the one set) as JSON
// Lines on standard output, in the dump format (dump_format.h): per set a
// header line (kind, layout, a message base's status record), one line per
// record in the order of key 1 (users by name, file entries by name,
// messages by number) with its stored bytes and decoded fields, and an end
// line with the count.
//
// How it reads: the set is opened as the utilities open it, and on a shared
// set the read lock is held for short stretches only (kStretchRecords
// records or kStretchMs, whichever ends first) and released between them,
// so the host and the nodes are never kept from writing for longer than a
// utility keeps them. Each record is read whole, with its chain, under one
// lock: a line never holds a record that a writer had half written. Lines go
// out only after the lock is released (a slow reader of the output never
// holds the lock). The walk continues after the last key read, so a record
// that another node adds, deletes or renames during the dump may be in it or
// not; with --snapshot the read lock is held for the whole set instead.
//
// Exit code: 0 every record dumped; 1 a record that could not be read whole
// (named on standard error, left out) or nothing there.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "dos/clock.h"
#include "hostdb/message_record.h"
#include "hostdb/retry.h"
#include "isam/isam.h"
#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/progress.h"
#include "tools/tandrix/record_fields.h"
#include "tools/tandrix/set_access.h"
#include "tools/tandrix/target.h"
#include "tools/tandrix/tool.h"

namespace tandrix {

namespace {

constexpr int kStretchRecords = 256;
constexpr uint32_t kStretchMs = 20;

struct DumpOptions {
  TargetOptions target;
  bool snapshot = false;
};

std::string EngineText() {
  return "engine code " + std::to_string(isam::Status().code);
}

// The read lock of a shared set (retried on a conflict as the utilities'
// reads are); nothing on a set of a single machine.
void ReadLock(isam::IsamFile* f, const Database& db) {
  if (!isam::IsShared(f)) return;
  hostdb::RetryOn(f, [&] { isam::ReadLockFile(f); });
  if (!isam::Status().ok)
    throw Failure(kExitFatal, db.label + ": the read lock cannot be taken (" + EngineText() + ")");
}

void Unlock(isam::IsamFile* f) {
  if (isam::IsShared(f)) hostdb::RetryOn(f, [&] { isam::UnlockFile(f); });
}

// Dumps one database; false when a record could not be read whole.
bool DumpSet(Tool& tool, const Database& db, bool snapshot) {
  isam::IsamFile* f = OpenExisting(db);
  const SetLayout layout = LayoutOf(f);
  if (!LayoutFitsKind(db.kind, layout))
    throw Failure(kExitFindings, db.label + ": " + DescribeLayout(layout) +
                                     " is not the layout of a " + DbKindName(db.kind) +
                                     " database; nothing dumped");
  const std::string setJson = JsonString(db.label);
  bool whole = true;
  uint64_t records = 0;
  std::string lines;
  StoredRecord record;
  std::vector<uint8_t> joined;
  std::string why;

  ReadLock(f, db);
  std::vector<uint8_t> status;
  if (db.kind == DbKind::kMessages) {
    status.resize(static_cast<size_t>(layout.recordLength));
    isam::ReadRecord(f, hostdb::kMessageStatusRecord, status.data(), true);
    if (!isam::Status().ok)
      throw Failure(kExitFatal,
                    db.label + ": the status record cannot be read (" + EngineText() + ")");
  }
  Progress progress(tool.err, "dump " + db.label, static_cast<uint64_t>(isam::KeyCount(f, 1)),
                    "records");
  lines = HeaderLine(db.label, db.kind, layout, status);
  isam::Key key;
  int32_t ref = 0;
  isam::ResetKeyPosition(f, 1);
  bool more = true;
  while (more) {
    const uint64_t before = records;
    const uint32_t start = dos::GetTicksMs();
    for (int n = 0; n < kStretchRecords && (snapshot || dos::GetTicksMs() - start < kStretchMs);
         ++n) {
      if (!isam::NextKeyEntry(f, 1, ref, key)) {
        if (isam::Status().code != isam::code::kEndOfIndex)
          throw Failure(kExitFatal, db.label + ": index 1 cannot be walked (" + EngineText() + ")");
        more = false;
        break;
      }
      if (!ReadStored(f, db.kind, ref, record, why)) {
        progress.Hide();
        tool.err << "tandrix: " << db.label << ": record " << ref << " left out: " << why << "\n";
        whole = false;
        continue;
      }
      JoinPieces(db.kind, record, joined);
      AppendRecordLine(lines, setJson, ref, record, DumpFieldsJson(db.kind, joined));
      ++records;
    }
    if (!snapshot || !more) Unlock(f);
    tool.out << lines;
    if (!tool.out)
      throw Failure(kExitFatal, db.label +
                                    ": standard output cannot be written (disk full?); "
                                    "the dump is incomplete");
    lines.clear();
    progress.Advance(records - before);
    if (more && !snapshot) ReadLock(f, db);
  }
  tool.out << EndLine(db.label, records);
  tool.out.flush();
  CloseDatabaseOf(db);
  return whole;
}

void RunDump(Tool& tool, const DumpOptions& options) {
  const Target target = ResolveTarget(options.target);
  DatabaseSession session(target);
  bool whole = true;
  for (const Database& db : target.databases) {
    if (!db.present) {
      tool.err << "tandrix: " << db.label << ": not made yet (no " << db.files.data
               << "); nothing dumped\n";
      continue;
    }
    if (db.kind == DbKind::kOther)
      throw Failure(kExitUsage, db.label + ": not a host database (ALLUSERS, ALLFILES, MSGnnn)");
    whole = DumpSet(tool, db, options.snapshot) && whole;
  }
  tool.exitCode = whole ? kExitDone : kExitFindings;
}

}  // namespace

void AddDumpCommand(CLI::App& app, Tool& tool) {
  auto options = std::make_shared<DumpOptions>();
  CLI::App* dump = app.add_subcommand(
      "dump",
      "every database of HOST (or the one SET) as JSON Lines: stored bytes (base64) and "
      "decoded fields per record; tandrix load reads it back");
  AddTargetOptions(*dump, options->target);
  dump->add_flag("--snapshot", options->snapshot,
                 "hold the read lock for each whole set (others wait) instead of short stretches");
  dump->callback([&tool, options] { RunDump(tool, *options); });
}

}  // namespace tandrix
