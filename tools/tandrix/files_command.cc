// tandrix files list HOST|SET [--area N] and tandrix files get HOST|SET NAME:
// the file entries of ALLFILES with their further data (fields.h), read as
// the utilities read them (record_reader.h). list walks one of the six file
// indexes in key order: name (key 1), area (key 2, area then name), date
// (key 3, area then Date1 and Time1), flag (key 4, FileFlags bit 0x0008
// then name), uploader (key 5, FileUserName; entries without one are not in
// it) or keyword (key 6: an entry once for each keyword it has). --area N
// keeps the entries of area N; the area and date walks start at the area
// and end after it. get finds the entry by name as the file utility does
// (key 1) and ends with exit code 1 when there is none.
#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>

#include "hostdb/file_record.h"
#include "isam/keycode.h"
#include "text/text.h"
#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/listing.h"

namespace tandrix {

namespace {

const std::vector<IndexChoice> kFileIndexes = {{"name", 1}, {"area", 2},     {"date", 3},
                                               {"flag", 4}, {"uploader", 5}, {"keyword", 6}};

struct FileListOptions {
  ListOptions list;
  std::optional<int> area;
};

uint16_t AreaOf(std::span<const uint8_t> record) {
  return record.size() < hostdb::kAreaNumber.offset + 2
             ? 0
             : static_cast<uint16_t>(text::GetNumber(record, hostdb::kAreaNumber));
}

void ListFiles(Tool& tool, const FileListOptions& options) {
  const Target target = ResolveTarget(options.list.target);
  OpenSet set(target, DatabaseOf(target, DbKind::kFiles));
  Listing listing{
      RecordKind::kFile,
      "files list",
      {"ref", "FileName", "AreaNumber", "Date1", "FileUserName", "ExtraLength", "FileDescription"},
      {},
      nullptr};
  listing.walk.key = KeyOf(kFileIndexes, options.list.by);
  listing.walk.snapshot = options.list.snapshot;
  if (options.area) {
    const uint16_t area = static_cast<uint16_t>(*options.area);
    // Keys 2 and 3 begin with the area: the walk covers just its entries.
    const bool byArea = listing.walk.key == 2 || listing.walk.key == 3;
    if (byArea) listing.walk.from = isam::EncodeWordKey(area);
    listing.filter = [area, byArea](std::span<const uint8_t> record) {
      if (AreaOf(record) == area) return Verdict::kWrite;
      return byArea && AreaOf(record) > area ? Verdict::kStop : Verdict::kSkip;
    };
  }
  RunListing(tool, set, listing, options.list.output.format());
}

void GetFile(Tool& tool, const GetOptions& options, const std::string& name) {
  const Target target = ResolveTarget(options.target);
  OpenSet set(target, DatabaseOf(target, DbKind::kFiles));
  // As the file utility's export takes its name: trimmed, upper case.
  const std::string upper = text::UpcaseText(text::TrimBlanks(name));
  GetRecord(tool, set, RecordKind::kFile, hostdb::FileNameKey(upper), "file entry " + upper,
            options.output.format());
}

}  // namespace

void AddFilesCommand(CLI::App& app, Tool& tool) {
  CLI::App* files = app.add_subcommand("files", "the file entries of ALLFILES");
  files->require_subcommand(1);

  auto list = std::make_shared<FileListOptions>();
  CLI::App* listCommand = files->add_subcommand(
      "list",
      "every file entry in the key order of an index (name, area, date, flag, uploader, keyword)");
  AddListOptions(*listCommand, list->list, kFileIndexes);
  listCommand->add_option("--area", list->area, "only the entries of this file area")
      ->check(CLI::Range(0, 65535));
  listCommand->callback([&tool, list] { ListFiles(tool, *list); });

  auto get = std::make_shared<GetOptions>();
  auto name = std::make_shared<std::string>();
  CLI::App* getCommand =
      files->add_subcommand("get", "one file entry by name; exit 1 when there is none");
  AddGetOptions(*getCommand, *get);
  getCommand->add_option("NAME", *name, "the file's name (the first 12 characters count)")
      ->required();
  getCommand->callback([&tool, get, name] { GetFile(tool, *get, *name); });
}

}  // namespace tandrix
