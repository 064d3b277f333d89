// The list and get plumbing of users, files and messages (listing.h).
#include "tools/tandrix/listing.h"

#include <CLI/CLI.hpp>

#include "dos/console.h"
#include "hostdb/retry.h"
#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/progress.h"

namespace tandrix {

namespace {

// Members too long for a table cell: a get's table shows them below.
bool IsLongText(const std::string& name) {
  return name == "Text" || name == "FurtherData";
}

Row Columns(const Row& row, const std::vector<std::string>& names) {
  Row out;
  out.reserve(names.size());
  for (const std::string& name : names)
    for (const Field& f : row)
      if (f.name == name) {
        out.push_back(f);
        break;
      }
  return out;
}

}  // namespace

void AddListOptions(CLI::App& command, ListOptions& options,
                    const std::vector<IndexChoice>& indexes) {
  AddTargetOptions(command, options.target);
  AddOutputOptions(command, options.output);
  std::vector<std::string> names;
  for (const IndexChoice& i : indexes) names.push_back(i.name);
  options.by = names.front();
  command.add_option("--by", options.by, "the index walked, in its key order")
      ->check(CLI::IsMember(names))
      ->default_str(names.front());
  command.add_flag("--snapshot", options.snapshot,
                   "hold the read lock for the whole listing (writers wait meanwhile)");
}

int KeyOf(const std::vector<IndexChoice>& indexes, const std::string& name) {
  for (const IndexChoice& i : indexes)
    if (name == i.name) return i.key;
  return indexes.front().key;
}

void AddGetOptions(CLI::App& command, GetOptions& options) {
  AddTargetOptions(command, options.target);
  AddOutputOptions(command, options.output);
}

const Database& DatabaseOf(const Target& target, DbKind kind) {
  for (const Database& db : target.databases)
    if (db.kind == kind) return db;
  throw Failure(kExitNotFound,
                DescribeTarget(target) + " holds no " + DbKindName(kind) + " database");
}

std::span<const uint8_t> ReadWhole(OpenSet& set, RecordKind kind, RecordBuffer& buffer,
                                   int32_t ref) {
  const bool ok =
      kind == RecordKind::kUser ? buffer.ReadPlain(set, ref) : buffer.ReadChain(set, ref);
  if (!ok)
    throw Failure(kExitFatal, set.database().label + ": record " + std::to_string(ref) +
                                  " cannot be read (" + EngineCodeText() + ")");
  return buffer.bytes();
}

void RunListing(Tool& tool, OpenSet& set, const Listing& listing, Format format) {
  if (listing.walk.snapshot)
    tool.err << "tandrix: " << set.database().label
             << (set.shared() ? ": snapshot: the read lock is held for the whole listing; "
                                "writers on other nodes wait until it ends\n"
                              : ": snapshot: the set is not shared, no lock is taken\n");
  const int32_t total = hostdb::RetryKeyCount(set.file(), listing.walk.key);
  Progress progress(tool.err, listing.label, total > 0 ? static_cast<uint64_t>(total) : 0,
                    "records");
  progress.FlushBeforeDrawing(tool.out);
  // The bar shares the screen with the table only when both go there.
  const bool sameScreen = dos::StandardOutputIsTerminal();
  RecordWriter writer(tool.out, format);
  RecordBuffer buffer;
  WalkIndex(set, listing.walk, [&](int32_t ref, const isam::Key&) {
    const std::span<const uint8_t> record = ReadWhole(set, listing.kind, buffer, ref);
    const Verdict verdict = listing.filter ? listing.filter(record) : Verdict::kWrite;
    if (verdict == Verdict::kStop) return false;
    if (verdict == Verdict::kWrite) {
      if (sameScreen) progress.Hide();
      const Row row = FieldsOf(listing.kind, ref, record);
      writer.Write(format == Format::kTable ? Columns(row, listing.tableColumns) : row);
    }
    progress.Advance();
    return true;
  });
  progress.Finish();
  // The names of the fields are the same for every record of the kind.
  writer.WriteCsvHeader(FieldsOf(listing.kind, 0, {}));
  writer.Finish();
}

void WriteRecord(Tool& tool, const Row& row, Format format) {
  if (format != Format::kTable) {
    RecordWriter writer(tool.out, format);
    writer.Write(row);
    return;
  }
  {
    RecordWriter writer(tool.out, Format::kTable);
    for (const Field& f : row)
      if (!IsLongText(f.name)) writer.Write({{"field", f.name}, {"value", f.value}});
  }
  for (const Field& f : row)
    if (IsLongText(f.name) && std::holds_alternative<std::string>(f.value))
      tool.out << "\n" << f.name << ":\n" << std::get<std::string>(f.value) << "\n";
}

void GetRecord(Tool& tool, OpenSet& set, RecordKind kind, const isam::Key& key,
               const std::string& what, Format format) {
  RecordBuffer buffer;
  Row row;
  const bool found = LookupAndRead(set, 1, key, [&](int32_t ref) {
    row = FieldsOf(kind, ref, ReadWhole(set, kind, buffer, ref));
  });
  if (!found) throw Failure(kExitNotFound, "no " + what + " in " + set.database().label);
  WriteRecord(tool, row, format);
}

}  // namespace tandrix
