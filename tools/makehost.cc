// makehost: makes a host directory of configuration files for tests, demos and
// trials: MAKEWILD.DAT, NODEINFO.DAT, CONFDESC.DAT, SECLEVEL.DAT, FILEAREA.DAT.
//
// The byte layout is written here from the offsets of the host's formats, on
// purpose apart from the frame's record code, so that a test which reads a
// file made here checks the frame against something it did not write itself.
//
// Every byte that the utilities do not interpret carries a recognisable,
// never-zero pattern: byte i of a record (i counted from the record's start)
// is 0xA5 ^ (i & 0xFF), or 0xFF where that would be 0 (i & 0xFF == 0xA5). A
// program that clobbers a byte it should keep is then easy to catch. Text
// fields are counted strings: the length byte, the text, then zeros up to the
// field's capacity (the field spans 1 + capacity bytes). Numbers are
// little-endian.
//
//   File          Record  Records                      Fields written
//   MAKEWILD.DAT  5379    record 0 only                FileDbDirectory @95 (cap 67),
//                                                      UserDbDirectory @163 (cap 67),
//                                                      NodeInfoDirectory @231 (cap 67),
//                                                      AttachmentDirectory @299 (cap 80),
//                                                      NetworkType u8 @380,
//                                                      DatabaseMode u8 @381,
//                                                      DefaultNode u8 @794,
//                                                      ConferenceSlots u16 @803
//   NODEINFO.DAT  238     0 .. max(nodes, DefaultNode) NodeLevel @0 (cap 10),
//                                                      NodeUserName @15 (cap 25)
//   CONFDESC.DAT  600     0 .. highest conference      MessagePath @519 (cap 70),
//                                                      ConferenceNumber u16 @590,
//                                                      MaxMessages u16 @598
//   SECLEVEL.DAT  592     one per --level, in order    LevelName @0 (cap 10),
//                                                      FileAreaBits 32 bytes @156,
//                                                      LevelClass u8 @568
//   FILEAREA.DAT  303     record k-1 = area k          AreaName @31 (cap 40)
//
// Every file has at least record 0, so the utilities' start-up check of
// record 0 passes; a test that wants a missing or empty file removes or
// truncates it afterwards.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dos/errors.h"
#include "dos/names.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitBadCommandLine = 2;
constexpr int kExitIoError = 1;

// ---- Record sizes and field offsets -------------------------------------

constexpr size_t kHostConfigSize = 5379;
constexpr size_t kFileDbDirectory = 95;
constexpr size_t kUserDbDirectory = 163;
constexpr size_t kNodeInfoDirectory = 231;
constexpr size_t kDirectoryCap = 67;
constexpr size_t kAttachmentDirectory = 299;
constexpr size_t kAttachmentCap = 80;  // up to NetworkType at 380
constexpr size_t kNetworkType = 380;
constexpr size_t kDatabaseMode = 381;
constexpr size_t kDefaultNode = 794;
constexpr size_t kConferenceSlots = 803;

constexpr size_t kNodeRecordSize = 238;
constexpr size_t kNodeLevel = 0;
constexpr size_t kNodeLevelCap = 10;
constexpr size_t kNodeUserName = 15;
constexpr size_t kNodeUserNameCap = 25;

constexpr size_t kConferenceRecordSize = 600;
constexpr size_t kMessagePath = 519;
constexpr size_t kMessagePathCap = 70;
constexpr size_t kConferenceNumber = 590;
constexpr size_t kMaxMessages = 598;

constexpr size_t kSecurityLevelSize = 592;
constexpr size_t kLevelName = 0;
constexpr size_t kLevelNameCap = 10;
constexpr size_t kFileAreaBits = 156;
constexpr size_t kFileAreaBitsWidth = 32;
constexpr size_t kLevelClass = 568;

constexpr size_t kFileAreaSize = 303;
constexpr size_t kAreaName = 31;
constexpr size_t kAreaNameCap = 40;

static_assert(kAttachmentDirectory + 1 + kAttachmentCap <= kNetworkType);
static_assert(kNodeInfoDirectory + 1 + kDirectoryCap <= kAttachmentDirectory);
static_assert(kConferenceSlots + 2 <= kHostConfigSize);
static_assert(kNodeUserName + 1 + kNodeUserNameCap <= kNodeRecordSize);
static_assert(kMessagePath + 1 + kMessagePathCap <= kConferenceNumber);
static_assert(kMaxMessages + 2 <= kConferenceRecordSize);
static_assert(kFileAreaBits + kFileAreaBitsWidth <= kLevelClass);
static_assert(kLevelClass + 1 <= kSecurityLevelSize);
static_assert(kAreaName + 1 + kAreaNameCap <= kFileAreaSize);

using Record = std::vector<uint8_t>;

uint8_t PatternByte(size_t offset) {
  uint8_t b = static_cast<uint8_t>(0xA5 ^ (offset & 0xFF));
  return b == 0 ? 0xFF : b;
}

Record PatternRecord(size_t size) {
  Record r(size);
  for (size_t i = 0; i < size; ++i) r[i] = PatternByte(i);
  return r;
}

void PutU8(Record& r, size_t at, unsigned v) {
  r[at] = static_cast<uint8_t>(v);
}

void PutU16(Record& r, size_t at, unsigned v) {
  r[at] = static_cast<uint8_t>(v & 0xFF);
  r[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// Length byte, text, zeros to the end of the field. The caller has checked
// that the text fits.
void PutCounted(Record& r, size_t at, size_t cap, std::string_view text) {
  r[at] = static_cast<uint8_t>(text.size());
  for (size_t i = 0; i < cap; ++i)
    r[at + 1 + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}

// ---- Options ------------------------------------------------------------

struct NodeOption {
  std::string level;
  std::string userName;
};

struct LevelOption {
  std::string name;
  unsigned levelClass = 0;
  std::vector<unsigned> areas;
};

struct ConfOption {
  std::string messagePath;  // empty: the host directory
  unsigned maxMessages = 0;
};

struct Options {
  std::string dir;
  unsigned network = 0;
  unsigned mode = 0;
  unsigned defaultNode = 1;
  unsigned slots = 0;
  std::map<unsigned, NodeOption> nodes;
  std::vector<LevelOption> levels;
  std::vector<std::string> areas;
  std::map<unsigned, ConfOption> confs;
  std::optional<std::string> userDb, fileDb, nodeInfo, attach;
};

const char kUsage[] =
    "usage: makehost DIR [options]\n"
    "Makes the host configuration files MAKEWILD.DAT, NODEINFO.DAT, CONFDESC.DAT,\n"
    "SECLEVEL.DAT and FILEAREA.DAT for a test host in DIR (created if missing).\n"
    "Options:\n"
    "  --network N             NetworkType, 0..255 (default 0)\n"
    "  --mode M                DatabaseMode, 0..255 (default 0; 2 = journaled)\n"
    "  --default-node N        DefaultNode, 0..255 (default 1)\n"
    "  --slots N               ConferenceSlots, 0..65535 (default 0)\n"
    "  --node NUMBER:LEVEL:USERNAME\n"
    "                          NODEINFO.DAT record NUMBER (0..255); LEVEL up to 10,\n"
    "                          USERNAME up to 25 characters; repeatable, the last\n"
    "                          one for a number counts. Records up to the highest\n"
    "                          node (or DefaultNode) exist; the others are empty.\n"
    "  --level NAME:CLASS:AREALIST\n"
    "                          one SECLEVEL.DAT record, in the order given; NAME up\n"
    "                          to 10 characters, CLASS 0..255 (LevelClass),\n"
    "                          AREALIST the bits of FileAreaBits to set, e.g.\n"
    "                          1,3,200 (0..255, may be empty; bit n is bit n%8 of\n"
    "                          byte n/8). TANDRIX1's command N finds file area a\n"
    "                          at bit (a+8)%256: area 1 is bit 9, area 248 bit 0.\n"
    "  --area NAME             one FILEAREA.DAT record (the k-th is area k), NAME\n"
    "                          up to 40 characters\n"
    "  --conf NUMBER:MSGPATH:MAXMSG\n"
    "                          CONFDESC.DAT record NUMBER (0..65535); MSGPATH up to\n"
    "                          70 characters (empty: DIR/), MAXMSG 0..65535\n"
    "  --userdb PATH           UserDbDirectory   (default DIR/, up to 67 characters)\n"
    "  --filedb PATH           FileDbDirectory   (default DIR/, up to 67 characters)\n"
    "  --nodeinfo PATH         NodeInfoDirectory (default DIR/, up to 67 characters);\n"
    "                          NODEINFO.DAT is written there\n"
    "  --attach PATH           AttachmentDirectory (default DIR/, up to 80 characters)\n"
    "  --describe FILE         read further options from FILE, one per line as\n"
    "                          'key value' with the option's name without '--'\n"
    "                          (e.g. 'network 2', 'node 1:GOLD:JOHN SMITH');\n"
    "                          blank lines and lines starting with '#' are skipped\n"
    "Directory paths are prefixes: a missing trailing separator is added. A path\n"
    "in DOS form (drive letter or '\\') is stored as given; where makehost must\n"
    "write or create there it finds it as the utilities do: the drive through\n"
    "DOS_DRIVE_<letter>, each existing directory in any case.\n"
    "Unlisted bytes of every record are the pattern 0xA5 ^ (offset & 0xFF) (0xFF\n"
    "where that is 0); text fields are zero after their text. Every file has at\n"
    "least record 0.\n"
    "Exit codes: 0 made, 1 I/O error, 2 bad command line.\n";

// Reports a bad command line and ends with usage.
[[noreturn]] void BadCommandLine(const std::string& why) {
  std::fprintf(stderr, "makehost: %s\n%s", why.c_str(), kUsage);
  std::exit(kExitBadCommandLine);
}

[[noreturn]] void IoFailure(const std::string& what) {
  std::fprintf(stderr, "makehost: %s\n", what.c_str());
  std::exit(kExitIoError);
}

// Whole decimal number within [0, max]; anything else is a bad command line.
unsigned ParseNumber(std::string_view text, unsigned max, const std::string& what) {
  if (text.empty() || text.size() > 10)
    BadCommandLine("bad number for " + what + ": '" + std::string(text) + "'");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      BadCommandLine("bad number for " + what + ": '" + std::string(text) + "'");
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max)
    BadCommandLine(what + " out of range (0.." + std::to_string(max) + "): " + std::string(text));
  return static_cast<unsigned>(v);
}

void CheckText(std::string_view text, size_t cap, const std::string& what) {
  if (text.size() > cap)
    BadCommandLine(what + " longer than " + std::to_string(cap) + " characters: '" +
                   std::string(text) + "'");
}

// Adds the separator a prefix needs: "\" for a DOS-form path, "/" otherwise.
std::string AsPrefix(std::string path) {
  if (path.empty()) return path;
  char last = path.back();
  if (last == '/' || last == '\\' || (path.size() == 2 && path[1] == ':')) return path;
  bool dosForm = path.find('\\') != std::string::npos && path.find('/') == std::string::npos;
  path += dosForm ? '\\' : '/';
  return path;
}

void ParseNode(std::string_view v, Options& o) {
  size_t c1 = v.find(':');
  size_t c2 = c1 == std::string_view::npos ? c1 : v.find(':', c1 + 1);
  if (c2 == std::string_view::npos)
    BadCommandLine("--node wants NUMBER:LEVEL:USERNAME, got '" + std::string(v) + "'");
  unsigned n = ParseNumber(v.substr(0, c1), 255, "node number");
  NodeOption s{std::string(v.substr(c1 + 1, c2 - c1 - 1)), std::string(v.substr(c2 + 1))};
  CheckText(s.level, kNodeLevelCap, "node level");
  CheckText(s.userName, kNodeUserNameCap, "node user name");
  o.nodes[n] = s;
}

void ParseLevel(std::string_view v, Options& o) {
  size_t c1 = v.find(':');
  size_t c2 = c1 == std::string_view::npos ? c1 : v.find(':', c1 + 1);
  if (c2 == std::string_view::npos)
    BadCommandLine("--level wants NAME:CLASS:AREALIST, got '" + std::string(v) + "'");
  LevelOption s;
  s.name = std::string(v.substr(0, c1));
  CheckText(s.name, kLevelNameCap, "level name");
  s.levelClass = ParseNumber(v.substr(c1 + 1, c2 - c1 - 1), 255, "level class");
  std::string_view list = v.substr(c2 + 1);
  while (!list.empty()) {
    size_t comma = list.find(',');
    s.areas.push_back(ParseNumber(list.substr(0, comma), 255, "file area in AREALIST"));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
    if (list.empty()) BadCommandLine("AREALIST ends with a comma: '" + std::string(v) + "'");
  }
  o.levels.push_back(s);
}

// NUMBER:MSGPATH:MAXMSG; the path lies between the first and the last colon,
// so a DOS path with a drive letter ("C:\BBS\MSG\") needs no quoting.
void ParseConf(std::string_view v, Options& o) {
  size_t c1 = v.find(':');
  size_t c2 = v.rfind(':');
  if (c1 == std::string_view::npos || c2 == c1)
    BadCommandLine("--conf wants NUMBER:MSGPATH:MAXMSG, got '" + std::string(v) + "'");
  unsigned n = ParseNumber(v.substr(0, c1), 65535, "conference number");
  ConfOption s;
  s.messagePath = AsPrefix(std::string(v.substr(c1 + 1, c2 - c1 - 1)));
  CheckText(s.messagePath, kMessagePathCap, "message path");
  s.maxMessages = ParseNumber(v.substr(c2 + 1), 65535, "MAXMSG");
  o.confs[n] = s;
}

void ReadDescribeFile(const std::string& file, Options& o, int depth);

// One option by name (without "--"), from the command line or a describe file.
void ApplyOption(const std::string& key, const std::string& value, Options& o, int depth) {
  if (key == "network")
    o.network = ParseNumber(value, 255, "--network");
  else if (key == "mode")
    o.mode = ParseNumber(value, 255, "--mode");
  else if (key == "default-node")
    o.defaultNode = ParseNumber(value, 255, "--default-node");
  else if (key == "slots")
    o.slots = ParseNumber(value, 65535, "--slots");
  else if (key == "node")
    ParseNode(value, o);
  else if (key == "level")
    ParseLevel(value, o);
  else if (key == "area") {
    CheckText(value, kAreaNameCap, "area name");
    o.areas.push_back(value);
  } else if (key == "conf")
    ParseConf(value, o);
  else if (key == "userdb")
    o.userDb = value;
  else if (key == "filedb")
    o.fileDb = value;
  else if (key == "nodeinfo")
    o.nodeInfo = value;
  else if (key == "attach")
    o.attach = value;
  else if (key == "describe")
    ReadDescribeFile(value, o, depth + 1);
  else
    BadCommandLine("unknown option --" + key);
}

void ReadDescribeFile(const std::string& file, Options& o, int depth) {
  if (depth > 8) BadCommandLine("describe files nest too deeply at " + file);
  std::ifstream in(file, std::ios::binary);
  if (!in) BadCommandLine("cannot read describe file " + file + ": " + std::strerror(errno));
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t sp = line.find_first_of(" \t", start);
    if (sp == std::string::npos)
      BadCommandLine(file + ":" + std::to_string(lineNo) + ": wants 'key value', got '" + line +
                     "'");
    std::string key = line.substr(start, sp - start);
    if (key.rfind("--", 0) == 0) key.erase(0, 2);
    size_t vs = line.find_first_not_of(" \t", sp);
    ApplyOption(key, line.substr(vs), o, depth);
  }
  if (in.bad()) IoFailure("error reading describe file " + file);
}

Options ParseCommandLine(int argc, char** argv) {
  Options o;
  bool haveDir = false;
  std::vector<std::pair<std::string, std::string>> opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) BadCommandLine("option " + a + " wants a value");
      opts.emplace_back(a.substr(2), argv[++i]);
    } else if (!haveDir) {
      o.dir = a;
      haveDir = true;
    } else {
      BadCommandLine("more than one host directory: '" + o.dir + "' and '" + a + "'");
    }
  }
  if (!haveDir || o.dir.empty()) BadCommandLine("no host directory given");
  for (auto& [k, v] : opts) ApplyOption(k, v, o, 0);
  return o;
}

// ---- Paths --------------------------------------------------------------

bool IsDosForm(const std::string& p) {
  return p.find('\\') != std::string::npos ||
         (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])));
}

// The Linux directory for a stored prefix. A DOS-form path is found as the
// utilities find it, through the same name resolution (dos/names): the drive
// through the drive table (DOS_DRIVE_<letter>), then each directory that
// exists matched without regard to case, so that C:\USERS\ names an existing
// users/ rather than a second directory beside it. Directories that do not
// exist yet follow as written, to be created. A Linux path is taken as it is.
struct Directory {
  std::string path;        // Linux path; empty when the drive is not mapped
  bool ambiguous = false;  // a missing directory matches entries in another case
  std::string blocked;     // that directory, as written
};

Directory LinuxDirectory(const std::string& prefix) {
  if (!IsDosForm(prefix)) {
    Directory d;
    d.path = prefix.empty() ? "." : prefix;
    return d;
  }
  std::string head;  // drive and root separator
  std::string rest = prefix;
  if (rest.size() >= 2 && rest[1] == ':') {
    head = rest.substr(0, 2);
    rest.erase(0, 2);
  }
  if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) head += '\\';
  std::vector<std::string> parts;
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find_first_of("\\/", start);
    if (end == std::string::npos) end = rest.size();
    if (end > start) parts.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  // The longest leading part of the path that exists, as the utilities
  // resolve it.
  for (size_t found = parts.size() + 1; found-- > 0;) {
    std::string name = head;
    for (size_t i = 0; i < found; ++i) name += parts[i] + "\\";
    if (name.empty()) name = ".";
    std::string base;
    if (dos::ResolveName(name, dos::NameUse::kExisting, base) != dos::kOk) continue;
    Directory d;
    d.path = base;
    if (found == parts.size()) return d;
    // The first missing directory must be missing in every case too: one
    // that matches in another case and still was not found is ambiguous (or
    // not a directory), and a new one beside it would be a third.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base, ec)) {
      if (dos::NamesMatch(e.path().filename().string(), parts[found])) {
        d.ambiguous = true;
        d.blocked = parts[found];
      }
    }
    for (size_t i = found; i < parts.size(); ++i) d.path = (fs::path(d.path) / parts[i]).string();
    return d;
  }
  return {};  // the drive is not mapped
}

bool LiesInside(const fs::path& p, const fs::path& dir) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec).lexically_normal();
  fs::path d = fs::absolute(dir, ec).lexically_normal();
  auto [di, ai] = std::mismatch(d.begin(), d.end(), a.begin(), a.end());
  // A trailing separator leaves an empty last element in the directory.
  return di == d.end() || (std::next(di) == d.end() && di->empty());
}

// Creates a database directory when it lies inside the host directory.
void MaybeCreate(const std::string& prefix, const std::string& hostDir) {
  const Directory d = LinuxDirectory(prefix);
  if (d.path.empty() || !LiesInside(d.path, hostDir)) return;
  if (d.ambiguous)
    IoFailure("cannot create directory " + d.path + " for " + prefix + ": " + d.blocked +
              " exists in another case (ambiguous or not a directory)");
  std::error_code ec;
  fs::create_directories(d.path, ec);
  if (ec) IoFailure("cannot create directory " + d.path + ": " + ec.message());
}

void WriteRecords(const std::string& path, const std::vector<Record>& records) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) IoFailure("cannot create " + path + ": " + std::strerror(errno));
  for (const Record& r : records)
    out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
  out.close();
  if (!out) IoFailure("error writing " + path);
}

// ---- Records ------------------------------------------------------------

Record MakeHostConfig(const Options& o, const std::string& fileDb, const std::string& userDb,
                      const std::string& nodeInfo, const std::string& attach) {
  Record r = PatternRecord(kHostConfigSize);
  PutCounted(r, kFileDbDirectory, kDirectoryCap, fileDb);
  PutCounted(r, kUserDbDirectory, kDirectoryCap, userDb);
  PutCounted(r, kNodeInfoDirectory, kDirectoryCap, nodeInfo);
  PutCounted(r, kAttachmentDirectory, kAttachmentCap, attach);
  PutU8(r, kNetworkType, o.network);
  PutU8(r, kDatabaseMode, o.mode);
  PutU8(r, kDefaultNode, o.defaultNode);
  PutU16(r, kConferenceSlots, o.slots);
  return r;
}

std::vector<Record> MakeNodes(const Options& o) {
  unsigned last = o.defaultNode;
  if (!o.nodes.empty()) last = std::max(last, o.nodes.rbegin()->first);
  std::vector<Record> out;
  for (unsigned n = 0; n <= last; ++n) {
    Record r = PatternRecord(kNodeRecordSize);
    auto it = o.nodes.find(n);
    PutCounted(r, kNodeLevel, kNodeLevelCap, it == o.nodes.end() ? "" : it->second.level);
    PutCounted(r, kNodeUserName, kNodeUserNameCap, it == o.nodes.end() ? "" : it->second.userName);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Record> MakeConferences(const Options& o, const std::string& hostPrefix) {
  unsigned last = o.confs.empty() ? 0 : o.confs.rbegin()->first;
  std::vector<Record> out;
  for (unsigned n = 0; n <= last; ++n) {
    Record r = PatternRecord(kConferenceRecordSize);
    auto it = o.confs.find(n);
    std::string path =
        it == o.confs.end() || it->second.messagePath.empty() ? hostPrefix : it->second.messagePath;
    PutCounted(r, kMessagePath, kMessagePathCap, path);
    PutU16(r, kConferenceNumber, n);
    PutU16(r, kMaxMessages, it == o.confs.end() ? 0 : it->second.maxMessages);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Record> MakeLevels(const Options& o) {
  std::vector<LevelOption> levels = o.levels;
  if (levels.empty()) levels.push_back({});
  std::vector<Record> out;
  for (const LevelOption& s : levels) {
    Record r = PatternRecord(kSecurityLevelSize);
    PutCounted(r, kLevelName, kLevelNameCap, s.name);
    std::fill(r.begin() + kFileAreaBits, r.begin() + kFileAreaBits + kFileAreaBitsWidth, 0);
    for (unsigned a : s.areas) r[kFileAreaBits + a / 8] |= static_cast<uint8_t>(1u << (a % 8));
    PutU8(r, kLevelClass, s.levelClass);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Record> MakeAreas(const Options& o) {
  std::vector<std::string> areas = o.areas;
  if (areas.empty()) areas.push_back("");
  std::vector<Record> out;
  for (const std::string& name : areas) {
    Record r = PatternRecord(kFileAreaSize);
    PutCounted(r, kAreaName, kAreaNameCap, name);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseCommandLine(argc, argv);
  const std::string hostPrefix = AsPrefix(o.dir);
  auto prefixOr = [&](const std::optional<std::string>& given, size_t cap, const char* what) {
    std::string p = given ? AsPrefix(*given) : hostPrefix;
    if (p.empty()) p = hostPrefix;
    CheckText(p, cap, what);
    return p;
  };
  const std::string fileDb = prefixOr(o.fileDb, kDirectoryCap, "FileDbDirectory");
  const std::string userDb = prefixOr(o.userDb, kDirectoryCap, "UserDbDirectory");
  const std::string nodeInfo = prefixOr(o.nodeInfo, kDirectoryCap, "NodeInfoDirectory");
  const std::string attach = prefixOr(o.attach, kAttachmentCap, "AttachmentDirectory");
  unsigned lastConf = o.confs.empty() ? 0 : o.confs.rbegin()->first;
  size_t givenPaths = 0;
  for (const auto& entry : o.confs) givenPaths += entry.second.messagePath.empty() ? 0 : 1;
  if (givenPaths < lastConf + 1) CheckText(hostPrefix, kMessagePathCap, "MessagePath (DIR/)");

  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (ec) IoFailure("cannot create host directory " + o.dir + ": " + ec.message());
  for (const std::string* p : {&fileDb, &userDb, &nodeInfo, &attach}) MaybeCreate(*p, o.dir);
  for (const auto& [n, c] : o.confs)
    if (!c.messagePath.empty()) MaybeCreate(c.messagePath, o.dir);

  const Directory nodeInfoDir = LinuxDirectory(nodeInfo);
  if (nodeInfoDir.path.empty())
    IoFailure("NodeInfoDirectory " + nodeInfo + " names a drive without DOS_DRIVE_ mapping");
  if (nodeInfoDir.ambiguous)
    IoFailure("cannot write NODEINFO.DAT: in NodeInfoDirectory " + nodeInfo + ", " +
              nodeInfoDir.blocked + " exists in another case (ambiguous or not a directory)");
  // In a directory given in DOS form, a NODEINFO.DAT there in another case
  // is the one the utilities read: it is written over, not joined by a second.
  std::string nodeInfoFile = (fs::path(nodeInfoDir.path) / "NODEINFO.DAT").string();
  if (IsDosForm(nodeInfo)) {
    std::string existing;
    if (dos::ResolveName(nodeInfoFile, dos::NameUse::kCreate, existing) == dos::kOk)
      nodeInfoFile = existing;
  }

  WriteRecords(hostPrefix + "MAKEWILD.DAT", {MakeHostConfig(o, fileDb, userDb, nodeInfo, attach)});
  WriteRecords(nodeInfoFile, MakeNodes(o));
  WriteRecords(hostPrefix + "CONFDESC.DAT", MakeConferences(o, hostPrefix));
  WriteRecords(hostPrefix + "SECLEVEL.DAT", MakeLevels(o));
  WriteRecords(hostPrefix + "FILEAREA.DAT", MakeAreas(o));
  return 0;
}
