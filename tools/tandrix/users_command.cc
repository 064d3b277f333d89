// tandrix users list HOST|SET and tandrix users get HOST|SET NAME: the user
// records of ALLUSERS (fields.h), read as the utilities read them
// (record_reader.h). list walks one of the four user indexes in key order:
// name (key 1, the last word of the name first), level (key 2, the security
// level, then the name), date (key 3, IndexDate) or second (key 4, the
// second name; users without one are not in it). get finds the user by name
// as the user utility does (key 1) and ends with exit code 1 when there is
// none.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "hostdb/user_record.h"
#include "text/text.h"
#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/listing.h"

namespace tandrix {

namespace {

const std::vector<IndexChoice> kUserIndexes = {
    {"name", 1}, {"level", 2}, {"date", 3}, {"second", 4}};

void ListUsers(Tool& tool, const ListOptions& options) {
  const Target target = ResolveTarget(options.target);
  OpenSet set(target, DatabaseOf(target, DbKind::kUsers));
  Listing listing{RecordKind::kUser,
                  "users list",
                  {"ref", "UserName", "SecurityLevel", "SecondName", "IndexDate", "Text03"},
                  {},
                  nullptr};
  listing.walk.key = KeyOf(kUserIndexes, options.by);
  listing.walk.snapshot = options.snapshot;
  RunListing(tool, set, listing, options.output.format());
}

void GetUser(Tool& tool, const GetOptions& options, const std::string& name) {
  const Target target = ResolveTarget(options.target);
  OpenSet set(target, DatabaseOf(target, DbKind::kUsers));
  // As the user utility reads its name file: upper case, trailing blanks
  // dropped, the first 25 characters.
  const std::string upper =
      text::TrimTrailing(text::UpcaseText(name)).substr(0, hostdb::kNameKeyCharacters);
  GetRecord(tool, set, RecordKind::kUser, hostdb::UserNameKey(hostdb::NameKeyOrder(upper)),
            "user " + upper, options.output.format());
}

}  // namespace

void AddUsersCommand(CLI::App& app, Tool& tool) {
  CLI::App* users = app.add_subcommand("users", "the user records of ALLUSERS");
  users->require_subcommand(1);

  auto list = std::make_shared<ListOptions>();
  CLI::App* listCommand = users->add_subcommand(
      "list", "every user in the key order of an index (name, level, date, second name)");
  AddListOptions(*listCommand, *list, kUserIndexes);
  listCommand->callback([&tool, list] { ListUsers(tool, *list); });

  auto get = std::make_shared<GetOptions>();
  auto name = std::make_shared<std::string>();
  CLI::App* getCommand =
      users->add_subcommand("get", "one user by name; exit 1 when there is none");
  AddGetOptions(*getCommand, *get);
  getCommand->add_option("NAME", *name, "the user's name, as the user utility takes it")
      ->required();
  getCommand->callback([&tool, get, name] { GetUser(tool, *get, *name); });
}

}  // namespace tandrix
