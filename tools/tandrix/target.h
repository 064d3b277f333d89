// What a command works on: HOST or SET resolved into the list of databases,
// with the network type, database mode and node number they are used with.
//
// HOST is a host directory as the utilities take it: a prefix put in front
// of MAKEWILD.DAT and CONFDESC.DAT (a DOS or Linux path; DOS_DRIVE_x maps a
// drive letter, names are found without regard to case). A directory given
// without its trailing separator is taken when MAKEWILD.DAT is in it. The
// databases are those the utilities open: ALLUSERS in UserDbDirectory,
// ALLFILES in FileDbDirectory, and each conference's message base,
// MessagePath + MSGnnn for every record n of CONFDESC.DAT. NetworkType,
// DatabaseMode and ConferenceSlots come from MAKEWILD.DAT, the node number
// from WCNODEID (not set: DefaultNode), as for the utilities; --node N
// picks another lock slot.
//
// SET is one file set's base name (an extension is replaced, as the engine
// does): it is taken when it is no host directory. Its kind comes from its
// name (ALLUSERS, ALLFILES, MSGnnn); network type and database mode are
// --network and --mode (default 0), the node WCNODEID (not set: 1) or
// --node.
//
// Nothing is created or written: the host files are read through
// descriptors opened for reading only, and only names are resolved here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostdb/state.h"

namespace CLI {
class App;
}

namespace tandrix {

enum class DbKind { kUsers, kFiles, kMessages, kOther };
// "users", "files", "messages", "other".
const char* DbKindName(DbKind kind);
// The host layer's database of a kind (kOther reads as a message base:
// callers pass only the three kinds).
hostdb::DbKind HostKindOf(DbKind kind);

// The three files of a set as Linux paths: where each file is, or, for one
// that is not there, where it would be.
struct SetFiles {
  std::string data;   // .DAT
  std::string index;  // .IX
  std::string dia;    // .DIA
};

struct Database {
  std::string label;  // "ALLUSERS", "ALLFILES", "MSG001", or SET as given
  DbKind kind = DbKind::kOther;
  uint16_t conference = 0;  // kMessages: the conference (CONFDESC.DAT record)
  std::string baseName;     // the name the engine is given (a DOS name)
  SetFiles files;
  bool present = false;  // the data file is there
};

struct Target {
  bool isHost = false;
  std::string hostDirectory;  // HOST with its separator; empty for a SET
  uint8_t networkType = 0;
  uint8_t databaseMode = 0;  // 2: journaled
  uint16_t conferenceSlots = 0;
  uint8_t node = 0;
  std::vector<Database> databases;  // users, files, conferences in order
};

// The target argument and options every command that works on HOST|SET
// takes; AddTargetOptions puts them on the command.
struct TargetOptions {
  std::string target;
  std::optional<int> node;     // --node N
  std::optional<int> network;  // --network N (a SET only)
  std::optional<int> mode;     // --mode M (a SET only)
  // A SET whose data file is missing is taken (present false) instead of
  // refused: for a command that makes it.
  bool allowMissingSet = false;
};
void AddTargetOptions(CLI::App& command, TargetOptions& options);

// Resolves the target. Throws Failure: exit code 1 when there is no such
// host or set (MAKEWILD.DAT or CONFDESC.DAT missing or its record 0
// unreadable, a SET without its data file), 2 for options that do not fit
// (--network with a HOST), the DOS error number for a later read that fails.
Target ResolveTarget(const TargetOptions& options);

// True when `length` is a data record length that a database of `kind` has:
// a user database 870 bytes and 4 for each conference slot (for a HOST its
// ConferenceSlots exactly, for a single SET any count up to 1000), ALLFILES
// 297, a message base 512. Another kind has none.
bool RecordLengthFits(const Target& target, DbKind kind, int32_t length);

// "HOST (network type 2, database mode 2, node 3)" and the like.
std::string DescribeTarget(const Target& target);

}  // namespace tandrix
