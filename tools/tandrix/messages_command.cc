// tandrix messages list HOST|SET CONF [--from N] [--to N] and tandrix
// messages get HOST|SET CONF NUMBER: the messages of a conference's message
// base with their texts (fields.h), read as the utilities read them
// (record_reader.h). CONF is the conference (its record of CONFDESC.DAT
// names the base); with a SET, the set is the base and CONF must be the
// conference its name carries. list walks one of the six message indexes in
// key order: number (key 1), from (key 2, sender then number), recipient
// (key 3), subject or touser (key 4: by subject in a base made by this
// system, by the recipient's user number in a base whose key 4 is 4 bytes
// long), mail (key 5: messages with flag 0x0002 and without 0x0004, by
// recipient) or flagged (key 6: messages with flag 0x0200, by number).
// --from and --to keep the numbers in that range; the number walk starts at
// --from and ends after --to. The status record is no message and is never
// listed. get reads the message of that number as the message utility's
// export does (key 1) and ends with exit code 1 when there is none.
#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>

#include "hostdb/message_record.h"
#include "isam/keycode.h"
#include "text/fields.h"
#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/listing.h"

namespace tandrix {

namespace {

const std::vector<IndexChoice> kMessageIndexes = {{"number", 1},  {"from", 2},   {"recipient", 3},
                                                  {"subject", 4}, {"touser", 4}, {"mail", 5},
                                                  {"flagged", 6}};

struct MessageListOptions {
  ListOptions list;
  int conference = 0;
  std::optional<int> from;
  std::optional<int> to;
};

struct MessageGetOptions {
  GetOptions get;
  int conference = 0;
  int number = 0;
};

// The message base of conference `conference` in the target. A SET named
// as the user or file database is none (as users and files refuse a set of
// another kind); one of another name is taken as a base.
Database BaseOf(const Target& target, int conference) {
  if (!target.isHost) {
    Database db = target.databases.front();
    if (db.kind == DbKind::kUsers || db.kind == DbKind::kFiles)
      throw Failure(kExitNotFound, DescribeTarget(target) + " holds no messages database");
    if (db.kind == DbKind::kMessages && db.conference != conference)
      throw Failure(kExitUsage, db.label + " is the base of conference " +
                                    std::to_string(db.conference) + ", not of " +
                                    std::to_string(conference));
    db.kind = DbKind::kMessages;
    return db;
  }
  for (const Database& db : target.databases)
    if (db.kind == DbKind::kMessages && db.conference == conference) return db;
  throw Failure(kExitNotFound, "no conference " + std::to_string(conference) + " in " +
                                   target.hostDirectory + "CONFDESC.DAT");
}

uint16_t NumberOf(std::span<const uint8_t> record) {
  return record.size() < hostdb::kNumber.offset + 2
             ? 0
             : static_cast<uint16_t>(text::GetNumber(record, hostdb::kNumber));
}

void ListMessages(Tool& tool, const MessageListOptions& options) {
  const Target target = ResolveTarget(options.list.target);
  OpenSet set(target, BaseOf(target, options.conference));
  Listing listing{RecordKind::kMessage,
                  "messages list",
                  {"ref", "Number", "FromName", "ToName", "Subject", "PostedDate", "TextLength"},
                  {},
                  nullptr};
  listing.walk.key = KeyOf(kMessageIndexes, options.list.by);
  listing.walk.snapshot = options.list.snapshot;
  if (listing.walk.key == 4) {
    const hostdb::Key4Form form =
        hostdb::Key4FormFor(static_cast<uint8_t>(isam::IndexKeyLength(set.file(), 4)));
    const bool byUser = options.list.by == "touser";
    if (byUser != (form == hostdb::Key4Form::kUserNumber))
      throw Failure(kExitUsage, set.database().label + ": key 4 of this base is by " +
                                    (byUser ? "subject: use --by subject"
                                            : "the recipient's user number: use --by touser"));
  }
  const uint16_t low = static_cast<uint16_t>(options.from.value_or(0));
  const uint16_t high = static_cast<uint16_t>(options.to.value_or(0xFFFF));
  const bool byNumber = listing.walk.key == 1;
  if (byNumber && low > 0) listing.walk.from = isam::EncodeWordKey(low);
  if (options.from || options.to)
    listing.filter = [low, high, byNumber](std::span<const uint8_t> record) {
      const uint16_t n = NumberOf(record);
      if (n >= low && n <= high) return Verdict::kWrite;
      return byNumber && n > high ? Verdict::kStop : Verdict::kSkip;
    };
  RunListing(tool, set, listing, options.list.output.format());
}

void GetMessage(Tool& tool, const MessageGetOptions& options) {
  const Target target = ResolveTarget(options.get.target);
  OpenSet set(target, BaseOf(target, options.conference));
  GetRecord(tool, set, RecordKind::kMessage,
            isam::EncodeWordKey(static_cast<uint16_t>(options.number)),
            "message " + std::to_string(options.number), options.get.output.format());
}

void AddConference(CLI::App& command, int& conference) {
  command.add_option("CONF", conference, "the conference (its record of CONFDESC.DAT)")
      ->required()
      ->check(CLI::Range(0, 65535));
}

}  // namespace

void AddMessagesCommand(CLI::App& app, Tool& tool) {
  CLI::App* messages = app.add_subcommand("messages", "the messages of a conference's base");
  messages->require_subcommand(1);

  auto list = std::make_shared<MessageListOptions>();
  CLI::App* listCommand = messages->add_subcommand(
      "list",
      "every message in the key order of an index (number, from, recipient, subject, mail, ...)");
  AddListOptions(*listCommand, list->list, kMessageIndexes);
  AddConference(*listCommand, list->conference);
  listCommand->add_option("--from", list->from, "only numbers from N on")
      ->check(CLI::Range(0, 65535));
  listCommand->add_option("--to", list->to, "only numbers up to N")->check(CLI::Range(0, 65535));
  listCommand->callback([&tool, list] { ListMessages(tool, *list); });

  auto get = std::make_shared<MessageGetOptions>();
  CLI::App* getCommand =
      messages->add_subcommand("get", "one message by number; exit 1 when there is none");
  AddGetOptions(*getCommand, get->get);
  AddConference(*getCommand, get->conference);
  getCommand->add_option("NUMBER", get->number, "the message number")
      ->required()
      ->check(CLI::Range(1, 65535));
  getCommand->callback([&tool, get] { GetMessage(tool, *get); });
}

}  // namespace tandrix
