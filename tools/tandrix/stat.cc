// tandrix stat HOST|SET: the figures of each database of the host.
//
// For each set: records in use and free, the sizes of its files; per index
// the key length, entries, depth, pages in the tree, pages free and the
// average fill of the tree's pages; the DIA file's state; and who holds its
// locks now (the nodes reading, a writer), with the change bits waiting in
// the readers' slots. Readable text, or with --json one object per database.
//
// How it reads: the files directly, through the structure checker's walk
// (tools/check), opened for reading only, with no lock taken. The engine
// offers no figures of a tree's pages and depth, and it cannot take even a
// read lock without the set's files open for writing; while a stat holds no
// lock the host is never kept from writing. A walk that a write overlapped
// is repeated (settled_read.h); the figures say when none was undisturbed.
// The locks are found by query, never taken (node_slots.h).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "tools/check/check.h"
#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/node_slots.h"
#include "tools/tandrix/output.h"
#include "tools/tandrix/settled_read.h"
#include "tools/tandrix/target.h"
#include "tools/tandrix/tool.h"

namespace tandrix {

namespace {

constexpr int kEntriesPerPage = 62;

struct StatOptions {
  TargetOptions target;
  OutputOptions output;
};

struct SetStat {
  check::Report report;
  SetLocks locks;
  bool settled = true;
};

SetStat StatOf(const Database& db) {
  SetStat s;
  check::Options options;
  options.allowJournal = true;  // a pending journal is a state here, not a finding
  options.checkRecRefs = false;
  options.checkContent = false;
  s.settled = ReadSettled(db.files, [&] {
    s.report = check::CheckFileSet(check::FileSetPaths{db.files.data, db.files.index, db.files.dia},
                                   options);
    s.locks = SetLocks{};
    if (s.report.dia != check::DiaState::kAbsent)
      s.locks =
          QuerySetLocks(db.files.dia, s.report.keyCount, s.report.dia == check::DiaState::kSlots);
  });
  return s;
}

const char* DiaStateName(check::DiaState state) {
  switch (state) {
    case check::DiaState::kAbsent:
      return "none";
    case check::DiaState::kClean:
      return "clean";
    case check::DiaState::kSlots:
      return "node-slot area";
    case check::DiaState::kJournal:
      break;
  }
  return "journal awaiting roll-back";
}

std::optional<uintmax_t> SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// Entries over the room of the tree's pages (62 each), 0..1.
double AverageFill(const check::IndexFigures& i) {
  if (i.treePages <= 0) return 0;
  return static_cast<double>(i.keysFound) / (static_cast<double>(i.treePages) * kEntriesPerPage);
}

int32_t RecordsInUse(const check::Report& r) {
  return r.dataHighWater - r.dataFreeCount;
}

// ---- JSON -------------------------------------------------------------------

using Json = nlohmann::ordered_json;

Json PidJson(int32_t pid) {
  return pid > 0 ? Json(pid) : Json(nullptr);
}

Json FileJson(const std::string& path) {
  const std::optional<uintmax_t> size = SizeOf(path);
  Json f = {{"path", path}};
  f["size"] = size ? Json(*size) : Json(nullptr);
  return f;
}

Json PendingJson(const PendingChanges& p) {
  return {{"changed", p.any}, {"dataHeader", p.dataHeader}, {"indexes", p.indexes}};
}

Json LocksJson(const SetLocks& l) {
  Json j = {{"queried", l.queried}};
  if (!l.queried) return j;
  j["gate"] = {{"held", l.gate.held}, {"pid", PidJson(l.gate.pid)}};
  j["writeLock"] = {{"held", l.writer.held}, {"pid", PidJson(l.writer.pid)}};
  Json nodes = Json::array();
  for (const ActiveNode& n : l.readers) {
    Json node = {{"node", n.node}, {"pid", PidJson(n.pid)}};
    node["pending"] = n.slotsReadable ? PendingJson(n.pending) : Json(nullptr);
    nodes.push_back(node);
  }
  j["activeNodes"] = nodes;
  return j;
}

Json StatJson(const Target& t, const Database& db, const SetStat* s) {
  Json j = {{"database", db.label}, {"kind", DbKindName(db.kind)}};
  if (db.kind == DbKind::kMessages) j["conference"] = db.conference;
  j["base"] = db.baseName;
  j["host"] = t.isHost ? Json(t.hostDirectory) : Json(nullptr);
  j["networkType"] = t.networkType;
  j["databaseMode"] = t.databaseMode;
  j["node"] = t.node;
  j["present"] = db.present;
  if (s == nullptr) return j;
  const check::Report& r = s->report;
  j["files"] = {{"data", FileJson(db.files.data)},
                {"index", FileJson(db.files.index)},
                {"dia", FileJson(db.files.dia)}};
  j["recordLength"] = r.recordLength;
  j["records"] = {
      {"inUse", RecordsInUse(r)}, {"free", r.dataFreeCount}, {"highWater", r.dataHighWater}};
  Json indexes = Json::array();
  for (const check::IndexFigures& i : r.indexes) {
    indexes.push_back({{"key", i.key},
                       {"keyLength", i.keyLength},
                       {"duplicates", i.duplicates},
                       {"entries", i.entryCount},
                       {"depth", i.depth},
                       {"treePages", i.treePages},
                       {"freePages", i.freeCount},
                       {"highWater", i.highWater},
                       {"averageFill", AverageFill(i)}});
  }
  j["indexes"] = indexes;
  Json dia = {{"state", DiaStateName(r.dia)}, {"size", r.diaSize}};
  if (r.dia == check::DiaState::kJournal) dia["journalRecords"] = r.journalRecords;
  j["dia"] = dia;
  j["locks"] = LocksJson(s->locks);
  j["findings"] = r.findings.size();
  j["settled"] = s->settled;
  return j;
}

// ---- Text -------------------------------------------------------------------

std::string SizeText(const std::string& path) {
  const std::optional<uintmax_t> size = SizeOf(path);
  return size ? std::to_string(*size) + " bytes" : "none";
}

std::string PidText(int32_t pid) {
  return pid > 0 ? " (process " + std::to_string(pid) + ")" : "";
}

std::string PendingText(const ActiveNode& n) {
  if (!n.slotsReadable) return "pending: not readable";
  const PendingChanges& p = n.pending;
  if (!p.any && !p.dataHeader && p.indexes.empty()) return "pending: none";
  std::string s = "pending:";
  if (p.any) s += " changed";
  if (p.dataHeader) s += " data-header";
  for (int k : p.indexes) s += " index-" + std::to_string(k);
  return s;
}

void WriteLocksText(std::ostream& out, const check::Report& r, const SetLocks& l) {
  if (r.dia == check::DiaState::kAbsent) {
    out << "  locks: none (no DIA file)\n";
    return;
  }
  if (!l.queried) {
    out << "  locks: not known" << (l.error ? " (DOS error " + std::to_string(l.error) + ")" : "")
        << "\n";
    return;
  }
  out << "  write lock: " << (l.writer.held ? "held" + PidText(l.writer.pid) : "free")
      << "; gate: " << (l.gate.held ? "held" + PidText(l.gate.pid) : "free") << "\n";
  out << "  active nodes:";
  if (l.readers.empty()) out << " none";
  out << "\n";
  for (const ActiveNode& n : l.readers)
    out << "    node " << n.node << PidText(n.pid) << ": reading, " << PendingText(n) << "\n";
}

void WriteStatText(std::ostream& out, const Database& db, const SetStat* s) {
  out << db.label;
  if (db.kind == DbKind::kMessages) out << " (conference " << db.conference << ")";
  if (s == nullptr) {
    out << ": not made yet (no " << db.files.data << ")\n";
    return;
  }
  const check::Report& r = s->report;
  out << ": " << db.files.data << "\n";
  out << "  records: " << RecordsInUse(r) << " in use, " << r.dataFreeCount << " free (high-water "
      << r.dataHighWater << ", record length " << r.recordLength << ")\n";
  out << "  files: data " << SizeText(db.files.data) << ", index " << SizeText(db.files.index)
      << ", DIA " << SizeText(db.files.dia) << "\n";
  if (!r.indexes.empty()) {
    out << "  index  key  dup     entries  depth  tree pages  free pages   fill\n";
    for (const check::IndexFigures& i : r.indexes) {
      char line[128];
      std::snprintf(line, sizeof line, "  %5d  %3d  %3s  %10d  %5d  %10d  %10d  %5.1f%%\n", i.key,
                    i.keyLength, i.duplicates ? "yes" : "no", i.entryCount, i.depth, i.treePages,
                    i.freeCount, AverageFill(i) * 100.0);
      out << line;
    }
  }
  out << "  DIA: " << DiaStateName(r.dia);
  if (r.dia == check::DiaState::kJournal)
    out << " (" << r.journalRecords << " journal records; the next opener rolls it back)";
  out << "\n";
  WriteLocksText(out, r, s->locks);
  if (!r.ok())
    out << "  structure: " << r.findings.size()
        << " findings while reading the figures; run tandrix check\n";
  if (!s->settled) out << "  note: the set was being written while it was read; figures may mix\n";
}

void RunStat(Tool& tool, const StatOptions& options) {
  const Target target = ResolveTarget(options.target);
  const bool json = options.output.format() == Format::kJson;
  if (!json) tool.out << DescribeTarget(target) << "\n";
  for (const Database& db : target.databases) {
    std::unique_ptr<SetStat> s;
    if (db.present) s = std::make_unique<SetStat>(StatOf(db));
    if (json) {
      WriteJsonLine(tool.out, StatJson(target, db, s.get()));
    } else {
      tool.out << "\n";
      WriteStatText(tool.out, db, s.get());
    }
  }
  tool.exitCode = kExitDone;
}

}  // namespace

void AddStatCommand(CLI::App& app, Tool& tool) {
  auto options = std::make_shared<StatOptions>();
  CLI::App* stat = app.add_subcommand(
      "stat",
      "figures of each database: records, file sizes, indexes (entries, depth, pages, fill), "
      "the DIA state and the nodes holding locks now; read-only, takes no lock");
  AddTargetOptions(*stat, options->target);
  AddJsonOption(*stat, options->output);
  stat->callback([&tool, options] { RunStat(tool, *options); });
}

}  // namespace tandrix
