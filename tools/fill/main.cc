// fillhost: fills the databases of a host made by makehost with generated
// users, file entries and messages, for tests and the benchmark: a database
// of a million users in seconds, the same bytes for the same seed.
//
// Everything is stored through the engine, on sets opened and made by the
// host database layer, with the records and keys the utilities store:
// hostdb's key functions build every key, hostdb::PostMessage posts every
// message; no byte of a set is written behind the engine (see "The fill"
// below for how the users and file entries go in fast). What else makes it
// fast is what a single program that owns the host may do: the engine runs
// single-user, every set is opened once, unshared and unjournaled, and its
// write lock is taken once for the whole fill, so the headers are written
// and the update flag cleared once, when the set is closed. The host's
// NetworkType and DatabaseMode are therefore not used: a set made here is
// the same set of files in every mode (a journaled or shared open later adds
// its DIA file). So no other program may use the host while it runs.
//
// Only new databases are filled: a set that holds an entry already is
// refused, so a fill never mixes with records of another origin.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/files.h"
#include "hostdb/database.h"
#include "hostdb/file_db.h"
#include "hostdb/message_base.h"
#include "hostdb/users.h"
#include "isam/isam.h"
#include "text/fields.h"
#include "tools/fill/generate.h"
#include "tools/whole_number.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitBadCommandLine = 2;

// ---- The host files, at the offsets of the host's formats ---------------------
//
//   File          Record  Fields read
//   MAKEWILD.DAT  5379    FileDbDirectory @95 (text 67), UserDbDirectory @163
//                         (text 67), AttachmentDirectory @299 (text 80),
//                         DefaultNode u8 @794, ConferenceSlots u16 @803
//   CONFDESC.DAT  600     MessagePath @519 (text 70), ConferenceNumber u16
//                         @590, MaxMessages u16 @598
//   SECLEVEL.DAT  592     LevelName @0 (text 10)
//   FILEAREA.DAT  303     (the number of records: the file areas)

constexpr uint32_t kHostConfigSize = 5379;
constexpr text::Field kFileDbDirectory{95, 68, text::FieldKind::kText};
constexpr text::Field kUserDbDirectory{163, 68, text::FieldKind::kText};
constexpr text::Field kAttachmentDirectory{299, 81, text::FieldKind::kText};
constexpr text::Field kDefaultNode{794, 1, text::FieldKind::kU8};
constexpr text::Field kConferenceSlots{803, 2, text::FieldKind::kU16};

constexpr uint32_t kConferenceSize = 600;
constexpr text::Field kMessagePath{519, 71, text::FieldKind::kText};
constexpr text::Field kConferenceNumber{590, 2, text::FieldKind::kU16};
constexpr text::Field kMaxMessages{598, 2, text::FieldKind::kU16};

constexpr uint32_t kSecurityLevelSize = 592;
constexpr text::Field kLevelName{0, 11, text::FieldKind::kText};

constexpr uint32_t kFileAreaSize = 303;

const char kUsage[] =
    "usage: fillhost DIR [--users N] [--files N] [--messages N] [--conference C]\n"
    "                [--seed S] [--show N] [--quiet]\n"
    "Fills the databases of the host in DIR (made by makehost) with generated\n"
    "records, through the host database layer, in one process:\n"
    "  --users N        N users in ALLUSERS (0..4000000, default 0)\n"
    "  --files N        N file entries in ALLFILES, some with further data over\n"
    "                   several blocks (0..16777216, default 0)\n"
    "  --messages N     N messages in conference C's message base (0..65535,\n"
    "                   default 0); its MaxMessages applies as to a post\n"
    "  --conference C   the conference of the messages (default 0)\n"
    "  --seed S         seed of the records (0..2^64-1, default 1): the same seed\n"
    "                   on the same new host gives the same bytes\n"
    "  --show N         afterwards print the first N user names ('user NAME')\n"
    "                   and file names ('file NAME') of the seed\n"
    "  --quiet          no line per database filled\n"
    "Uploaders, senders and recipients are users of the same fill (generated\n"
    "names when --users is 0). Names spread over the whole key space.\n"
    "Only new (empty) databases are filled: one that holds entries is refused\n"
    "before any record is stored. No other program may use the host meanwhile\n"
    "(the sets are opened single-user, unshared and unjournaled, whatever the\n"
    "host's modes; the programs use them in any mode afterwards).\n"
    "Exit codes: 0 filled, 1 a host file or database could not be used (with a\n"
    "message), 2 bad command line, 99 the engine failed (its error screen).\n";

struct Options {
  std::string dir;  // with a trailing separator
  uint32_t users = 0;
  uint32_t files = 0;
  uint32_t messages = 0;
  uint16_t conference = 0;
  uint64_t seed = 1;
  uint32_t show = 0;
  bool quiet = false;
};

[[noreturn]] void BadCommandLine(const std::string& why) {
  std::fprintf(stderr, "fillhost: %s\n%s", why.c_str(), kUsage);
  std::exit(kExitBadCommandLine);
}

[[noreturn]] void Failure(const std::string& why) {
  std::fprintf(stderr, "fillhost: %s\n", why.c_str());
  std::exit(kExitFailure);
}

// A whole decimal number within [0, max]; anything else is a bad command line.
uint64_t ParseNumber(std::string_view text, uint64_t max, const std::string& what) {
  uint64_t v = 0;
  std::string why;
  if (!tools::ReadWholeNumber(text, max, what, v, why)) BadCommandLine(why);
  return v;
}

Options ParseCommandLine(int argc, char** argv) {
  Options o;
  bool haveDir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (a == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) BadCommandLine("option " + a + " wants a value");
      const std::string v = argv[++i];
      if (a == "--users") {
        o.users = static_cast<uint32_t>(ParseNumber(v, fill::kMaxUsers, a));
      } else if (a == "--files") {
        o.files = static_cast<uint32_t>(ParseNumber(v, fill::kMaxFiles, a));
      } else if (a == "--messages") {
        o.messages = static_cast<uint32_t>(ParseNumber(v, fill::kMaxMessages, a));
      } else if (a == "--conference") {
        o.conference = static_cast<uint16_t>(ParseNumber(v, 65535, a));
      } else if (a == "--seed") {
        o.seed = ParseNumber(v, UINT64_MAX, a);
      } else if (a == "--show") {
        o.show = static_cast<uint32_t>(ParseNumber(v, fill::kMaxFiles, a));
      } else {
        BadCommandLine("unknown option " + a);
      }
    } else if (!haveDir) {
      o.dir = a;
      haveDir = true;
    } else {
      BadCommandLine("more than one host directory: '" + o.dir + "' and '" + a + "'");
    }
  }
  if (!haveDir || o.dir.empty()) BadCommandLine("no host directory given");
  if (o.dir.back() != '/' && o.dir.back() != '\\') o.dir += '/';
  return o;
}

// ---- Reading the host files -------------------------------------------------------

// The records of a host file: `count` records of `size` bytes from record
// `first` (all of them from `first` when count is 0); nullopt when the file
// cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadRecords(const std::string& name, uint32_t size,
                                                uint32_t first, uint32_t count) {
  dos::Handle h = dos::kNoHandle;
  if (dos::OpenFile(name, dos::Access::kRead, dos::Sharing::kDenyNone, h) != dos::kOk)
    return std::nullopt;
  uint32_t fileSize = 0;
  uint32_t at = 0;
  std::vector<uint8_t> bytes;
  bool ok = dos::FileSize(h, fileSize) == dos::kOk;
  if (ok) {
    const uint64_t start = static_cast<uint64_t>(first) * size;
    const uint64_t available = fileSize > start ? (fileSize - start) / size : 0;
    const uint64_t n = count == 0 ? available : std::min<uint64_t>(count, available);
    bytes.resize(static_cast<size_t>(n * size));
    ok = start <= UINT32_MAX &&
         dos::SeekFile(h, static_cast<int64_t>(start), dos::Whence::kStart, at) == dos::kOk;
    uint32_t done = 0;
    ok = ok &&
         dos::ReadFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()), done) == dos::kOk &&
         done == bytes.size();
  }
  dos::CloseFile(h);
  if (!ok) return std::nullopt;
  return bytes;
}

std::span<const uint8_t> RecordAt(const std::vector<uint8_t>& bytes, uint32_t size, size_t k) {
  return std::span<const uint8_t>(bytes).subspan(k * size, size);
}

struct Host {
  std::string userDbDirectory;
  std::string fileDbDirectory;
  std::string attachmentDirectory;
  uint8_t defaultNode = 0;
  uint16_t conferenceSlots = 0;
  std::vector<std::string> levels;
  uint16_t areaCount = 1;
};

Host ReadHost(const Options& o) {
  Host host;
  const std::string makewild = o.dir + "MAKEWILD.DAT";
  const auto config = ReadRecords(makewild, kHostConfigSize, 0, 1);
  if (!config || config->empty()) Failure("cannot read " + makewild);
  host.userDbDirectory = text::GetText(*config, kUserDbDirectory);
  host.fileDbDirectory = text::GetText(*config, kFileDbDirectory);
  host.attachmentDirectory = text::GetText(*config, kAttachmentDirectory);
  host.defaultNode = static_cast<uint8_t>(text::GetNumber(*config, kDefaultNode));
  host.conferenceSlots = static_cast<uint16_t>(text::GetNumber(*config, kConferenceSlots));
  if (!hostdb::UserRecordLength(host.conferenceSlots))
    Failure("ConferenceSlots " + std::to_string(host.conferenceSlots) + " of " + makewild +
            " is above 1000");

  const std::string seclevel = o.dir + "SECLEVEL.DAT";
  const auto levels = ReadRecords(seclevel, kSecurityLevelSize, 0, 0);
  if (!levels || levels->empty()) Failure("cannot read " + seclevel);
  for (size_t k = 0; k < levels->size() / kSecurityLevelSize; ++k) {
    std::string name = text::GetText(RecordAt(*levels, kSecurityLevelSize, k), kLevelName);
    if (std::find(host.levels.begin(), host.levels.end(), name) == host.levels.end())
      host.levels.push_back(std::move(name));
  }

  const std::string filearea = o.dir + "FILEAREA.DAT";
  const auto areas = ReadRecords(filearea, kFileAreaSize, 0, 0);
  if (!areas || areas->empty()) Failure("cannot read " + filearea);
  host.areaCount = static_cast<uint16_t>(std::min<size_t>(areas->size() / kFileAreaSize, 65535));
  return host;
}

struct Conference {
  std::string messagePath;
  uint16_t number = 0;
  uint16_t maxMessages = 0;
};

Conference ReadConference(const Options& o) {
  const std::string confdesc = o.dir + "CONFDESC.DAT";
  const auto record = ReadRecords(confdesc, kConferenceSize, o.conference, 1);
  if (!record) Failure("cannot read " + confdesc);
  if (record->empty())
    Failure("conference " + std::to_string(o.conference) + " is not in " + confdesc);
  return {text::GetText(*record, kMessagePath),
          static_cast<uint16_t>(text::GetNumber(*record, kConferenceNumber)),
          static_cast<uint16_t>(text::GetNumber(*record, kMaxMessages))};
}

// ---- The fill ------------------------------------------------------------------------
//
// ALLUSERS and ALLFILES are filled in two steps on the one open set: every
// record is stored (isam::AddRecord, isam::AddChained), in number order, so
// record i is user or file entry i; then each index gets its keys (built by
// hostdb's key functions, as AddUser and AddFileRecord build them) inserted
// in about key order with isam::InsertKey (kInsertionRun). So nearly every
// key lands on pages the previous keys used, which the pool holds: a million
// users take seconds where a million random insertions take most of a
// minute, and the indexes are the engine's own trees all the same. The check
// of each unique index is the engine's: a name given twice fails its
// InsertKey.
//
// Messages are posted one by one with hostdb::PostMessage, which numbers
// them, keeps the status record and applies MaxMessages, as a post does.

// One entry of an index, to be inserted in key order.
struct Entry {
  isam::Key key;
  int32_t ref = 0;
};

// hostdb's start of the engine and the databases, with the settings this
// fill uses: single-user and unjournaled (see the top of the file).
void StartEngine(const Host& host) {
  hostdb::DatabaseSettings s;
  s.userDbDirectory = host.userDbDirectory;
  s.fileDbDirectory = host.fileDbDirectory;
  s.conferenceSlots = host.conferenceSlots;
  s.nodeNumber = host.defaultNode;
  hostdb::StartDatabases(s);
  hostdb::InstallDatabaseExitHook();
}

// Refuses a set that holds entries already.
void RequireEmpty(hostdb::DbKind kind, const std::string& what) {
  const int32_t held = isam::KeyCount(hostdb::DatabaseHandle(kind), 1);
  if (!isam::Status().ok) hostdb::FatalError(hostdb::LastEngineCode(), "Unable to count " + what);
  if (held > 0) {
    hostdb::CloseAllDatabases();
    Failure(what + " holds " + std::to_string(held) +
            " entries already: fillhost fills new databases only");
  }
}

// The keys of an index go in in key order, but each run of this many
// consecutive keys in a random order of its own: a run lands on the dozen
// leaves at the growing end of the tree, and the pages split as they do under
// random insertions, so the tree is filled as a host's tree is (about 79 %,
// where a million random insertions give 77 % and keys in strict order would
// fill every page).
constexpr size_t kInsertionRun = 512;

// Inserts the entries of index `key` in the order above.
void InsertInKeyOrder(isam::IsamFile* f, int key, std::vector<Entry>& entries, uint64_t seed,
                      const std::string& what) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return isam::CompareKeys(a.key, a.ref, b.key, b.ref, true) < 0;
  });
  // Each run of consecutive keys in a random order of its own.
  for (size_t run = 0; run < entries.size(); run += kInsertionRun) {
    const size_t end = std::min(entries.size(), run + kInsertionRun);
    for (size_t j = end - 1; j > run; --j)
      std::swap(entries[j], entries[run + fill::OrderRandom(seed, key, j) % (j - run + 1)]);
  }
  for (const Entry& e : entries) {
    isam::InsertKey(f, key, e.ref, e.key);
    if (!isam::Status().ok)
      hostdb::FatalError(hostdb::LastEngineCode(),
                         "Unable to add " + what + " key #" + std::to_string(key));
  }
}

class Timer {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void Report(const Options& o, const std::string& what, uint32_t count, const Timer& t) {
  if (!o.quiet) std::printf("%s: %u filled in %.2f s\n", what.c_str(), count, t.Seconds());
}

void FillUsers(const Options& o, const fill::Population& p) {
  const Timer t;
  hostdb::LockDatabase(hostdb::DbKind::kUsers);
  isam::IsamFile* f = hostdb::DatabaseHandle(hostdb::DbKind::kUsers);
  std::vector<int32_t> refs(o.users);
  for (uint32_t i = 0; i < o.users; ++i) {
    const hostdb::UserRecord u = fill::MakeUser(p, i);
    isam::AddRecord(f, refs[i], u.bytes.data());
    if (!isam::Status().ok)
      hostdb::FatalError(hostdb::LastEngineCode(), "Unable to add user record");
  }
  std::vector<Entry> entries;
  for (int key = 1; key <= hostdb::kUserKeyCount; ++key) {
    entries.clear();
    for (uint32_t i = 0; i < o.users; ++i) {
      const isam::Key k = hostdb::BuildUserKey(key, fill::MakeUser(p, i));
      if (k.length != 0) entries.push_back({k, refs[i]});
    }
    InsertInKeyOrder(f, key, entries, o.seed, "user");
  }
  hostdb::UnlockDatabase(hostdb::DbKind::kUsers);
  hostdb::CloseDatabase(hostdb::DbKind::kUsers);
  Report(o, "ALLUSERS", o.users, t);
}

void FillFiles(const Options& o, const fill::Population& p) {
  const Timer t;
  hostdb::LockDatabase(hostdb::DbKind::kFiles);
  isam::IsamFile* f = hostdb::DatabaseHandle(hostdb::DbKind::kFiles);
  std::vector<int32_t> refs(o.files);
  for (uint32_t i = 0; i < o.files; ++i) {
    const hostdb::FileRecord r = fill::MakeFile(p, i);
    uint32_t length = 0;
    if (!hostdb::FileStoredLength(r, length)) Failure("file entry too long (a generator fault)");
    isam::AddChained(f, r.bytes.data(), static_cast<uint16_t>(length), refs[i]);
    if (!isam::Status().ok)
      hostdb::FatalError(hostdb::LastEngineCode(), "Unable to add file record");
  }
  std::vector<Entry> entries;
  for (int key = 1; key <= hostdb::kFileKeyCount; ++key) {
    entries.clear();
    for (uint32_t i = 0; i < o.files; ++i) {
      const hostdb::FileRecord r = fill::MakeFile(p, i);
      if (key < hostdb::kFileKeyCount) {
        const isam::Key k = hostdb::FileKey(r, key);
        if (k.length != 0) entries.push_back({k, refs[i]});
        continue;
      }
      // Key 6 holds each distinct keyword of the entry once.
      const hostdb::KeywordKeys words = hostdb::KeywordKeySet(r);
      for (int w = 0; w < words.count; ++w) entries.push_back({words.keys[w], refs[i]});
    }
    InsertInKeyOrder(f, key, entries, o.seed, "file");
  }
  hostdb::UnlockDatabase(hostdb::DbKind::kFiles);
  hostdb::CloseDatabase(hostdb::DbKind::kFiles);
  Report(o, "ALLFILES", o.files, t);
}

void FillMessages(const Options& o, const fill::Population& p, const Conference& c) {
  const Timer t;
  const std::string name = hostdb::MessageBaseName(c.messagePath, o.conference);
  hostdb::LockDatabase(hostdb::DbKind::kMessages);
  for (uint32_t i = 0; i < o.messages; ++i) {
    hostdb::MessageBuffer m = fill::MakeMessage(p, i);
    if (hostdb::PostMessage(m, c.maxMessages, c.number) != hostdb::PostOutcome::kPosted) {
      hostdb::CloseAllDatabases();
      Failure("message " + std::to_string(i) + " could not be posted to " + name);
    }
  }
  hostdb::UnlockDatabase(hostdb::DbKind::kMessages);
  hostdb::CloseDatabase(hostdb::DbKind::kMessages);
  Report(o, name, o.messages, t);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseCommandLine(argc, argv);
  const Host host = ReadHost(o);
  fill::Population p;
  p.seed = o.seed;
  p.levels = host.levels;
  p.areaCount = host.areaCount;
  p.users = o.users;

  // Every host file is read before the first database is touched.
  const std::optional<Conference> conference =
      o.messages > 0 ? std::optional(ReadConference(o)) : std::nullopt;

  // Every database to fill is opened (made when missing) and found empty
  // before the first record is stored.
  StartEngine(host);
  if (o.users > 0) {
    hostdb::OpenUserDatabase();
    RequireEmpty(hostdb::DbKind::kUsers, "ALLUSERS");
  }
  if (o.files > 0) {
    hostdb::OpenFileDatabase();
    RequireEmpty(hostdb::DbKind::kFiles, "ALLFILES");
  }
  if (conference) {
    hostdb::OpenMessageBase(conference->messagePath, o.conference, host.attachmentDirectory);
    RequireEmpty(hostdb::DbKind::kMessages,
                 hostdb::MessageBaseName(conference->messagePath, o.conference));
  }
  if (o.users > 0) FillUsers(o, p);
  if (o.files > 0) FillFiles(o, p);
  if (conference) FillMessages(o, p, *conference);
  hostdb::StopDatabases();

  for (uint32_t i = 0; i < o.show && i < fill::kMaxUsers; ++i)
    std::printf("user %s\n", fill::UserNameOf(o.seed, i).c_str());
  for (uint32_t i = 0; i < o.show && i < fill::kMaxFiles; ++i)
    std::printf("file %s\n", fill::FileNameOf(o.seed, i).c_str());
  return 0;
}
