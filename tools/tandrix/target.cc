// Resolving HOST|SET (target.h): the host files read through the frame's
// quiet readers, the base names built by the host database layer, and the
// file names resolved by the dos layer, as the utilities find them.
#include "tools/tandrix/target.h"

#include <CLI/CLI.hpp>
#include <string_view>

#include "dos/files.h"
#include "dos/names.h"
#include "frame/host_files.h"
#include "frame/host_records.h"
#include "frame/run_state.h"  // HostFile
#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "isam/isam.h"
#include "tools/tandrix/exit_codes.h"

namespace tandrix {

namespace {

// The node of a single SET when neither --node nor the environment names one; a host takes its
// default from its configuration instead.
constexpr uint8_t kSetDefaultNode = 1;

bool EndsWithSeparator(std::string_view s) {
  // A colon counts too, so "C:" is already a complete prefix and gets no slash, which would turn
  // it into the drive's root.
  return !s.empty() && (s.back() == '/' || s.back() == '\\' || s.back() == ':');
}

// The separator a path is written with: "\" for one written with backslashes
// only, else "/".
char SeparatorOf(std::string_view s) {
  return s.find('\\') != std::string_view::npos && s.find('/') == std::string_view::npos ? '\\'
                                                                                         : '/';
}

// HOST as a host directory: as given when it ends with a separator (or is
// empty, the current directory), with a separator added when MAKEWILD.DAT
// lies in it; nullopt when it is no host directory (then it is a SET).
std::optional<std::string> HostDirectoryOf(const std::string& arg) {
  // No look for MAKEWILD.DAT here: a name ending in a separator is never tried as a SET, and a
  // missing file is reported by ResolveHost.
  if (arg.empty() || EndsWithSeparator(arg)) return arg;
  const std::string withSeparator = arg + SeparatorOf(arg);
  if (dos::FileExists(withSeparator + "MAKEWILD.DAT")) return withSeparator;
  return std::nullopt;
}

// The Linux path of a DOS name: the file's, or where it would be.
std::string LinuxPathOf(std::string_view dosName, bool& exists) {
  std::string path;
  // Only this lookup decides `exists`. When it fails, the name is translated without needing the
  // file, and if that fails too the DOS name itself is kept, so callers and messages have a path
  // to show.
  exists = dos::ResolveName(dosName, dos::NameUse::kExisting, path) == dos::kOk;
  if (!exists && dos::TranslateName(dosName, path) != dos::kOk) path = std::string(dosName);
  return path;
}

// Fills the files of `db` from its base name, as the engine names them.
void ResolveFiles(Database& db) {
  // Needs `baseName` and `label` filled in beforehand, the label for the failure message.
  isam::FileNames names;
  if (!isam::BuildFileNames(db.baseName, names))
    throw Failure(kExitNotFound, db.label + ": the name " + db.baseName +
                                     " is too long for the engine's file names");
  bool exists = false;
  // The data file alone decides `present`; what is found out about the index and DIA files goes
  // into a scratch flag and is dropped.
  db.files.data = LinuxPathOf(names.data.data(), db.present);
  db.files.index = LinuxPathOf(names.index.data(), exists);
  db.files.dia = LinuxPathOf(names.dia.data(), exists);
}

// The last component of a base name, upper-cased as DOS names fold.
std::string LastComponent(std::string_view name) {
  // The directory goes first, so a dot in it is not taken for an extension: "d.x/msg001.dat"
  // becomes "msg001.dat", then "msg001", then "MSG001".
  const size_t slash = name.find_last_of("/\\:");
  std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (const size_t dot = last.rfind('.'); dot != std::string::npos) last.resize(dot);
  for (char& c : last) c = static_cast<char>(dos::FoldNameByte(static_cast<unsigned char>(c)));
  return last;
}

// The kind a SET's name gives: ALLUSERS, ALLFILES, MSG and three or more
// digits (the conference), else another set.
void KindFromName(Database& db) {
  // Folded to upper case and without extension, so the comparisons below need only one spelling. A
  // name that matches none of them leaves the kind at kOther.
  const std::string last = LastComponent(db.baseName);
  if (last == hostdb::kUserDbName) {
    db.kind = DbKind::kUsers;
  } else if (last == hostdb::kFileDbName) {
    // Eight characters leave at most five digits, so stoi cannot overflow. The value can still
    // exceed 16 bits: MSG001 gives conference 1, while MSG70000 fails the 0xFFFF test and stays
    // kOther.
    db.kind = DbKind::kFiles;
  } else if (last.size() >= 6 && last.size() <= 8 && last.compare(0, 3, "MSG") == 0 &&
             last.find_first_not_of("0123456789", 3) == std::string::npos) {
    const int n = std::stoi(last.substr(3));
    if (n <= 0xFFFF) {
      db.kind = DbKind::kMessages;
      db.conference = static_cast<uint16_t>(n);
    }
  }
}

// A host file opened quietly and closed when it goes.
struct OpenHostFile {
  // Held by reference, so the HostFile must be declared before its guard and outlive it.
  frame::HostFile& file;
  ~OpenHostFile() { frame::CloseHostFileQuietly(file); }
};

std::string ErrorText(int e) {
  return "DOS error " + std::to_string(e);
}

Target ResolveHost(const TargetOptions& options, const std::string& directory) {
  // Refused before any file is opened, rather than silently overruled by the host's own values.
  if (options.network || options.mode)
    throw Failure(kExitUsage,
                  "--network and --mode are for a single SET; a host's come from its MAKEWILD.DAT");
  Target t;
  t.isHost = true;
  t.hostDirectory = directory;

  frame::HostFile makeWild{"MAKEWILD.DAT", frame::HostConfig::kSize, dos::kNoHandle, {}};
  frame::HostConfig config;
  {
    // The guard exists before the open, so the close also runs when the open fails and throws. The
    // inner block ends its life once `config` is filled, since nothing later reads this file.
    OpenHostFile open{makeWild};
    if (int e = frame::OpenHostFileQuietly(makeWild, directory, config.bytes, true))
      throw Failure(kExitNotFound, "no host at " + options.target + ": " + makeWild.path +
                                       " cannot be read (" + ErrorText(e) + ")");
  }
  t.networkType = frame::NetworkType(config);
  t.databaseMode = frame::DatabaseMode(config);
  t.conferenceSlots = frame::ConferenceSlots(config);
  // User records grow with the conference slots; a count for which no record length exists ends
  // the command here, before any database is listed.
  if (!hostdb::UserRecordLength(t.conferenceSlots))
    throw Failure(kExitNotFound, makeWild.path + ": ConferenceSlots " +
                                     std::to_string(t.conferenceSlots) + " is above " +
                                     std::to_string(hostdb::kMaxConferenceSlots) +
                                     "; user records this long are not supported");
  // The narrowing loses nothing for a parsed option, which AddTargetOptions limits to 0..250.
  t.node = options.node ? static_cast<uint8_t>(*options.node)
                        : frame::NodeNumberFromEnvironment(frame::DefaultNode(config));

  Database users;
  users.label = std::string(hostdb::kUserDbName);
  users.kind = DbKind::kUsers;
  users.baseName = hostdb::UserDbBaseName(frame::UserDbDirectory(config));
  Database fileDb;
  fileDb.label = std::string(hostdb::kFileDbName);
  fileDb.kind = DbKind::kFiles;
  fileDb.baseName = hostdb::FileDbBaseName(frame::FileDbDirectory(config));
  t.databases = {users, fileDb};

  frame::HostFile confDesc{"CONFDESC.DAT", frame::ConferenceRecord::kSize, dos::kNoHandle, {}};
  frame::ConferenceRecord conference;
  // This guard lasts to the end of the function, because the loop below still reads records
  // through the handle; it also closes the file when one of those reads throws.
  OpenHostFile open{confDesc};
  // A failure here means there is no usable host and gives kExitNotFound; the count and the record
  // reads below pass their DOS error to ExitCodeForIoError instead.
  if (int e = frame::OpenHostFileQuietly(confDesc, directory, conference.bytes, true))
    throw Failure(kExitNotFound, "no conference list: " + confDesc.path + " cannot be read (" +
                                     ErrorText(e) + ")");
  uint32_t count = 0;
  if (int e = frame::CountHostRecords(confDesc, count))
    throw Failure(ExitCodeForIoError(e), confDesc.path + ": " + ErrorText(e));
  // The record number is the conference number, starting at 0. It must fit the 16-bit `conference`
  // field, so records past 65535 are left out.
  for (uint32_t n = 0; n < count && n <= 0xFFFF; ++n) {
    // Each read overwrites the same buffer, so the base name has to be built from it before the
    // next round.
    if (int e = frame::ReadHostRecord(confDesc, n, conference.bytes))
      throw Failure(ExitCodeForIoError(e),
                    confDesc.path + " record " + std::to_string(n) + ": " + ErrorText(e));
    Database db;
    db.kind = DbKind::kMessages;
    db.conference = static_cast<uint16_t>(n);
    db.baseName = hostdb::MessageBaseName(frame::MessagePath(conference), db.conference);
    db.label = LastComponent(db.baseName);
    t.databases.push_back(db);
  }
  // Runs once the list is complete; one base name too long for the engine fails the whole host,
  // not just its own database.
  for (Database& db : t.databases) ResolveFiles(db);
  return t;
}

// With no host files to read, `conferenceSlots` stays 0 and `isHost` false, which is why
// RecordLengthFits works out the slot count for a SET from the length.
Target ResolveSet(const TargetOptions& options) {
  Target t;
  t.networkType = static_cast<uint8_t>(options.network.value_or(0));
  t.databaseMode = static_cast<uint8_t>(options.mode.value_or(0));
  t.node = options.node ? static_cast<uint8_t>(*options.node)
                        : frame::NodeNumberFromEnvironment(kSetDefaultNode);
  Database db;
  db.label = options.target;
  db.baseName = options.target;
  // Works on `baseName` and may set the conference; the label stays as the user typed it.
  KindFromName(db);
  ResolveFiles(db);
  // The argument has failed both as a host and as a SET by now, so the message names both files
  // that were looked for.
  if (!db.present && !options.allowMissingSet)
    throw Failure(kExitNotFound, "no host or set at " + options.target + ": neither " +
                                     options.target + SeparatorOf(options.target) +
                                     "MAKEWILD.DAT nor the data file " + db.files.data +
                                     " is there");
  t.databases.push_back(db);
  return t;
}

}  // namespace

hostdb::DbKind HostKindOf(DbKind kind) {
  switch (kind) {
    case DbKind::kUsers:
      return hostdb::DbKind::kUsers;
    case DbKind::kFiles:
      return hostdb::DbKind::kFiles;
    // kOther lands here as well, so a caller that may hold such a set must test for it first.
    default:
      return hostdb::DbKind::kMessages;
  }
}

const char* DbKindName(DbKind kind) {
  switch (kind) {
    case DbKind::kUsers:
      return "users";
    case DbKind::kFiles:
      return "files";
    case DbKind::kMessages:
      return "messages";
    case DbKind::kOther:
      break;
  }
  return "other";
}

// CLI11 keeps references to these fields and fills them while parsing, so `options` must live
// until the command's callback has run.
void AddTargetOptions(CLI::App& command, TargetOptions& options) {
  command
      .add_option("HOST|SET", options.target,
                  "host directory (DOS or Linux path) or one file set's base name")
      ->required();
  command.add_option("--node", options.node, "node number (lock slot) instead of WCNODEID")
      ->check(CLI::Range(0, 250));
  command.add_option("--network", options.network, "network type of a single SET (default 0)")
      ->check(CLI::Range(0, 2));
  command.add_option("--mode", options.mode, "database mode of a single SET (2: journaled)")
      ->check(CLI::Range(0, 255));
}

Target ResolveTarget(const TargetOptions& options) {
  // Tests whether a directory was returned, not whether it is empty: an empty string is a valid
  // result and means the current directory.
  if (std::optional<std::string> directory = HostDirectoryOf(options.target))
    return ResolveHost(options, *directory);
  return ResolveSet(options);
}

bool RecordLengthFits(const Target& target, DbKind kind, int32_t length) {
  switch (kind) {
    case DbKind::kUsers: {
      // The host's slot count is known, so only the one length it gives is accepted.
      if (target.isHost)
        return hostdb::UserRecordLength(target.conferenceSlots) == static_cast<uint32_t>(length);
      // Signed arithmetic, so a length below the base does not wrap to a huge count. With a base
      // of 870 and 4 per slot, 1270 gives 100 slots.
      const int32_t slots = (length - static_cast<int32_t>(hostdb::kUserRecordBaseLength)) /
                            static_cast<int32_t>(hostdb::kConferenceEntryWidth);
      // The division drops a remainder, so the length is computed back and compared: 1272 also
      // gives 100 slots, but those make 1270, and it is refused. Likewise 868 rounds to 0 slots
      // and fails against 870. The range test comes first because the cast to 16 bits would wrap.
      return slots >= 0 && slots <= hostdb::kMaxConferenceSlots &&
             hostdb::UserRecordLength(static_cast<uint16_t>(slots)) ==
                 static_cast<uint32_t>(length);
    }
    case DbKind::kFiles:
      return length == hostdb::kFileRecordLength;
    case DbKind::kMessages:
      return length == hostdb::kMessageRecordLength;
    case DbKind::kOther:
      break;
  }
  return false;
}

std::string DescribeTarget(const Target& t) {
  // A SET's target must hold its database, as ResolveSet leaves it; front() on an empty list is
  // undefined.
  std::string s = t.isHost ? "host " + t.hostDirectory : "set " + t.databases.front().label;
  return s + " (network type " + std::to_string(t.networkType) + ", database mode " +
         std::to_string(t.databaseMode) + ", node " + std::to_string(t.node) + ")";
}

}  // namespace tandrix
