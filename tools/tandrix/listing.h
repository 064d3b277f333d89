// What users, files and messages list and get share: the options, the walk
// of an index with each record decoded (fields.h) and written as the output
// format says (output.h), and the one record of a get.
//
// The formats: --json and --csv carry every field; the table of a list (the
// default, for a terminal) shows a few columns per kind, and the table of a
// get shows each field on a line of its own, a long text (a message's text,
// a file entry's further data) in full below.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "tools/tandrix/fields.h"
#include "tools/tandrix/output.h"
#include "tools/tandrix/record_reader.h"
#include "tools/tandrix/target.h"
#include "tools/tandrix/tool.h"

namespace CLI {
class App;
}

namespace tandrix {

// An index of a list's --by: its name and key number.
struct IndexChoice {
  const char* name;
  int key;
};

struct ListOptions {
  TargetOptions target;
  OutputOptions output;
  std::string by;
  bool snapshot = false;
};
// The target, --json/--csv, --by (one of `indexes`, the first the default)
// and --snapshot.
void AddListOptions(CLI::App& command, ListOptions& options,
                    const std::vector<IndexChoice>& indexes);
int KeyOf(const std::vector<IndexChoice>& indexes, const std::string& name);

struct GetOptions {
  TargetOptions target;
  OutputOptions output;
};
void AddGetOptions(CLI::App& command, GetOptions& options);

// The database of `kind` among the target's; throws Failure (1) when the
// target has none.
const Database& DatabaseOf(const Target& target, DbKind kind);

// What a record is to the walk: written, left out, or the end of it.
enum class Verdict { kWrite, kSkip, kStop };

struct Listing {
  RecordKind kind;
  std::string label;                      // "users list": the progress bar's
  std::vector<std::string> tableColumns;  // the table's columns
  WalkOptions walk;
  // Decides on each record as read (its bytes); nullptr: every record.
  std::function<Verdict(std::span<const uint8_t> record)> filter;
};

// Walks the listing's index and writes each record it keeps.
void RunListing(Tool& tool, OpenSet& set, const Listing& listing, Format format);

// Reads record `ref` of the set whole, as its kind is stored; throws
// Failure (99) when it cannot be read.
std::span<const uint8_t> ReadWhole(OpenSet& set, RecordKind kind, RecordBuffer& buffer,
                                   int32_t ref);

// Writes the one record of a get.
void WriteRecord(Tool& tool, const Row& row, Format format);

// A get: the record of the entry with exactly `key` in index 1, read whole
// under one hold of the read lock and written; throws Failure (1) "no
// `what` in SET" when there is none.
void GetRecord(Tool& tool, OpenSet& set, RecordKind kind, const isam::Key& key,
               const std::string& what, Format format);

}  // namespace tandrix
