// Tests of the host fixture tool makehost, run as a separate process. The
// checks read the files back byte by byte at the host formats' offsets, with
// their own field map, so a layout slip in the tool shows up here rather than
// as a puzzling failure in the utilities' process tests.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/platform.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// SetUp checks that this path exists, so a target that was not built shows up as one plain message
// instead of as odd exit codes.
const std::string kMakehost =
    std::string(TANDRIX_BIN_DIR) + "/tools/makehost" + testsupport::kExeSuffix;

using testsupport::EnvChanges;
using testsupport::ReadBytes;
using testsupport::RunResult;
using testsupport::WriteText;

// Runs makehost with the given arguments (no shell) and environment changes;
// its standard output and error come back together in `out`.
RunResult RunMakehost(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  // Merging the two streams lets a test search one string for a message without caring which
  // stream it was written to.
  return testsupport::RunProgram(kMakehost, args, "", env, testsupport::Output::kMerged);
}

// Low byte first: 0x34 followed by 0x12 gives 0x34 | 0x1200 = 0x1234, or 4660. at() throws when
// the file is too short, so a truncated file ends the test.
unsigned U16At(const Bytes& b, size_t at) {
  return b.at(at) | (b.at(at + 1) << 8);
}

// The counted string at `at` with capacity `cap`, after checking that its
// length fits the capacity.
std::string CountedAt(const Bytes& b, size_t at, size_t cap) {
  // The byte at `at` is the length and the text follows it, so a field of capacity 10 takes 11
  // bytes. EXPECT_LE does not stop the test, hence the clamp below, which keeps the copy inside
  // the field when the length is too large. The file must hold the whole field.
  size_t len = b.at(at);
  EXPECT_LE(len, cap) << "counted string at " << at;
  return std::string(b.begin() + at + 1, b.begin() + at + 1 + std::min(len, cap));
}

// The filler depends on the offset within the record, so it starts afresh with each record and
// shifted data does not match. Offset 11 gives 0xA5 ^ 0x0B = 0xAE; an offset whose low byte is
// 0xA5 would give 0 and takes 0xFF instead.
uint8_t Pattern(size_t offsetInRecord) {
  uint8_t v = static_cast<uint8_t>(0xA5 ^ (offsetInRecord & 0xFF));
  return v == 0 ? 0xFF : v;
}

// The bytes a record's fields take: [offset, offset + width).
struct Extent {
  // For a counted string the width includes the length byte, so it is one more than the capacity
  // passed to CountedAt.
  size_t offset, width;
};

struct FileLayout {
  const char* name;
  size_t recordSize;
  std::vector<Extent> fields;
};

// These offsets are kept apart from the tool's own on purpose. In MAKEWILD.DAT the first four
// fields adjoin: 95 + 68 = 163, then 231, 299, and 299 + 81 = 380, where the one-byte fields
// begin. A field the tool newly fills must be added here, or the pattern test counts its bytes as
// mismatches.
const std::vector<FileLayout> kLayouts = {
    {"MAKEWILD.DAT",
     5379,
     {{95, 68}, {163, 68}, {231, 68}, {299, 81}, {380, 1}, {381, 1}, {794, 1}, {803, 2}}},
    {"NODEINFO.DAT", 238, {{0, 11}, {15, 26}}},
    {"CONFDESC.DAT", 600, {{519, 71}, {590, 2}, {598, 2}}},
    {"SECLEVEL.DAT", 592, {{0, 11}, {156, 32}, {568, 1}}},
    {"FILEAREA.DAT", 303, {{31, 41}}},
};

// Gives each test its own temporary directory and the path of a host directory inside it. The
// fixture does not create that host directory: the tool has to, and the test of bad command lines
// relies on its absence.
class MakehostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the test framework skip the test body.
    ASSERT_TRUE(fs::exists(kMakehost)) << kMakehost << " is not built (target makehost)";
    host_ = (root_ / "host").string();
  }

  // Makes the host directory and expects success.
  void Make(std::vector<std::string> opts) {
    // The host directory goes first, before the options; `opts` is a copy, so the caller's list
    // stays as it was. The ASSERT below returns from Make alone: after a failed run the calling
    // test still goes on to its own checks.
    opts.insert(opts.begin(), host_);
    RunResult r = RunMakehost(opts);
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  // Reads the file anew at each call, so it shows the result of the latest run. NODEINFO.DAT is
  // found here only if --nodeinfo did not send it elsewhere.
  Bytes File(const std::string& name) { return ReadBytes(fs::path(host_) / name); }
  std::string Prefix() { return host_ + "/"; }

  // Must stay declared before root_, whose initializer calls tmp_.Path(); members are initialized
  // in the order of their declaration.
  testsupport::TempDir tmp_{"mht"};
  fs::path root_ = tmp_.Path();
  std::string host_;
};

TEST_F(MakehostTest, FilesHaveWholeRecordsAndDefaults) {
  Make({});
  EXPECT_EQ(File("MAKEWILD.DAT").size(), 5379u);
  EXPECT_EQ(File("NODEINFO.DAT").size(), 2 * 238u);  // records 0 and DefaultNode 1
  EXPECT_EQ(File("CONFDESC.DAT").size(), 600u);
  EXPECT_EQ(File("SECLEVEL.DAT").size(), 592u);
  EXPECT_EQ(File("FILEAREA.DAT").size(), 303u);

  Bytes h = File("MAKEWILD.DAT");
  EXPECT_EQ(h[380], 0);          // NetworkType
  EXPECT_EQ(h[381], 0);          // DatabaseMode
  EXPECT_EQ(h[794], 1);          // DefaultNode
  EXPECT_EQ(U16At(h, 803), 0u);  // ConferenceSlots
  // (in the platform's own separators: the Windows side may store '\\')
  const auto native = [](const std::string& p) { return fs::path(p).make_preferred().string(); };
  // Without options these three prefixes name the host directory itself, ending in a separator. On
  // POSIX make_preferred changes nothing, so there the comparison is exact.
  for (size_t at : {95u, 163u, 231u})
    EXPECT_EQ(native(CountedAt(h, at, 67)), native(Prefix())) << at;
  EXPECT_EQ(native(CountedAt(h, 299, 80)), native(Prefix()));
  EXPECT_EQ(native(CountedAt(File("CONFDESC.DAT"), 519, 70)), native(Prefix()));
}

// Nodes and conferences are found by number, so their files run from record 0 to the highest
// number named: nodes max(7, 5) + 1 = 8 records, conferences 3 + 1 = 4. Levels and areas are
// stored in the order given, one record per option.
TEST_F(MakehostTest, RecordCountsFollowTheOptions) {
  Make({"--default-node", "7", "--node", "5:A:B", "--conf", "3::0", "--level", "A:1:", "--level",
        "B:2:", "--area", "X", "--area", "Y", "--area", "Z"});
  EXPECT_EQ(File("NODEINFO.DAT").size(), 8 * 238u);
  EXPECT_EQ(File("CONFDESC.DAT").size(), 4 * 600u);
  EXPECT_EQ(File("SECLEVEL.DAT").size(), 2 * 592u);
  EXPECT_EQ(File("FILEAREA.DAT").size(), 3 * 303u);

  Make({"--default-node", "2", "--node", "9:A:B"});
  EXPECT_EQ(File("NODEINFO.DAT").size(), 10 * 238u);  // a fresh run replaces the files
}

TEST_F(MakehostTest, HostConfigFieldsSitAtTheirOffsets) {
  std::string files = host_ + "/files";
  std::string attach = host_ + "/att";
  // The directories are given with and without a final separator: files + "/" must not gain a
  // second one, while the others gain one in the style of their own path. 250 checks that the
  // default node is kept as an unsigned byte.
  Make({"--network", "2", "--mode", "2", "--default-node", "250", "--slots", "4660", "--userdb",
        "C:\\USERS", "--filedb", files + "/", "--nodeinfo", host_ + "/nodes", "--attach", attach});
  Bytes h = File("MAKEWILD.DAT");
  EXPECT_EQ(h[380], 2);
  EXPECT_EQ(h[381], 2);
  EXPECT_EQ(h[794], 250);
  EXPECT_EQ(h[803], 0x34);  // 4660 = 0x1234, low byte first
  EXPECT_EQ(h[804], 0x12);
  EXPECT_EQ(CountedAt(h, 95, 67), files + "/");
  EXPECT_EQ(CountedAt(h, 163, 67), "C:\\USERS\\");  // a DOS path gets a backslash
  EXPECT_EQ(CountedAt(h, 231, 67), host_ + "/nodes/");
  EXPECT_EQ(CountedAt(h, 299, 80), attach + "/");
  // Directories inside the host directory are made.
  EXPECT_TRUE(fs::is_regular_file(host_ + "/nodes/NODEINFO.DAT"));
  EXPECT_TRUE(fs::is_directory(files));
  EXPECT_TRUE(fs::is_directory(attach));
}

TEST_F(MakehostTest, NodeRecordNIsNodeN) {
  // Node 3 is named twice and the later option wins. Nodes 0 and 2 are not named but still need
  // records with empty texts, since a node's record is found by multiplying: node 3 starts at 3 *
  // 238 = 714, its user name at 729.
  Make({"--node", "1:GOLD:JOHN SMITH", "--node", "3:NEWUSER:A:B", "--node",
        "3:TWIT:LAST ONE COUNTS"});
  Bytes n = File("NODEINFO.DAT");
  ASSERT_EQ(n.size(), 4 * 238u);
  struct Want {
    size_t node;
    std::string level, user;
  };
  for (const Want& w : std::vector<Want>{
           {0, "", ""}, {1, "GOLD", "JOHN SMITH"}, {2, "", ""}, {3, "TWIT", "LAST ONE COUNTS"}}) {
    EXPECT_EQ(CountedAt(n, w.node * 238 + 0, 10), w.level) << "node " << w.node;
    EXPECT_EQ(CountedAt(n, w.node * 238 + 15, 25), w.user) << "node " << w.node;
  }
}

TEST_F(MakehostTest, UserNameMayHoldColonsAndFullCapacities) {
  // Only the first two colons separate parts; the rest belongs to the user name. Both texts fill
  // their fields exactly: 10 characters of level, and 22 + 3 = 25 of name.
  Make({"--node", "1:ABCDEFGHIJ:" + std::string(22, 'N') + ":ZZ"});
  Bytes n = File("NODEINFO.DAT");
  EXPECT_EQ(CountedAt(n, 238, 10), "ABCDEFGHIJ");
  EXPECT_EQ(CountedAt(n, 238 + 15, 25), std::string(22, 'N') + ":ZZ");
}

TEST_F(MakehostTest, ConferenceRecordNIsConferenceN) {
  std::string msgs = host_ + "/msgs";
  // The numbers come out of order to show that the position follows the number, not the option. An
  // empty path, as in "0::7", stands for the host directory, and 65535 is the largest value two
  // bytes hold.
  Make({"--conf", "2:C:\\BBS\\MSG:100", "--conf", "4:" + msgs + ":65535", "--conf", "0::7"});
  Bytes c = File("CONFDESC.DAT");
  ASSERT_EQ(c.size(), 5 * 600u);
  struct Want {
    size_t conf;
    std::string path;
    unsigned max;
  };
  for (const Want& w : std::vector<Want>{{0, Prefix(), 7},
                                         {1, Prefix(), 0},
                                         {2, "C:\\BBS\\MSG\\", 100},
                                         {3, Prefix(), 0},
                                         {4, msgs + "/", 65535}}) {
    // (in the platform's own separators: the Windows side may store '\\')
    EXPECT_EQ(fs::path(CountedAt(c, w.conf * 600 + 519, 70)).make_preferred().string(),
              fs::path(w.path).make_preferred().string())
        << "conf " << w.conf;
    // Records 1 and 3, which no option names, must carry their own number too, not zero.
    EXPECT_EQ(U16At(c, w.conf * 600 + 590), w.conf) << "ConferenceNumber of " << w.conf;
    EXPECT_EQ(U16At(c, w.conf * 600 + 598), w.max) << "MaxMessages of " << w.conf;
  }
  EXPECT_TRUE(fs::is_directory(msgs));
}

TEST_F(MakehostTest, LevelsCarryNameClassAndAreaBits) {
  Make({"--level", "GOLD:1:1,3,200", "--level", "EDGE:255:0,7,8,255", "--level", "NONE:0:"});
  Bytes s = File("SECLEVEL.DAT");
  ASSERT_EQ(s.size(), 3 * 592u);
  struct Want {
    std::string name;
    unsigned levelClass;
    std::map<size_t, uint8_t> bits;  // byte index in FileAreaBits -> value; others 0
  };
  // Area n is bit n % 8 of byte n / 8, lowest bit first. Areas 1 and 3 give 0x02 | 0x08 = 0x0A in
  // byte 0, and 200 is bit 0 of byte 25. EDGE takes both ends of the range: 0 and 7 give 0x81, and
  // 255 is the top bit of byte 31.
  std::vector<Want> wants = {{"GOLD", 1, {{0, 0x0A}, {25, 0x01}}},
                             {"EDGE", 255, {{0, 0x81}, {1, 0x01}, {31, 0x80}}},
                             {"NONE", 0, {}}};
  for (size_t r = 0; r < wants.size(); ++r) {
    size_t base = r * 592;
    EXPECT_EQ(CountedAt(s, base + 0, 10), wants[r].name);
    EXPECT_EQ(s[base + 568], wants[r].levelClass);
    // All 32 bytes are compared, so a bit set for an area that was not listed fails as well.
    for (size_t i = 0; i < 32; ++i) {
      auto it = wants[r].bits.find(i);
      EXPECT_EQ(s[base + 156 + i], it == wants[r].bits.end() ? 0 : it->second)
          << wants[r].name << " FileAreaBits byte " << i;
    }
  }
}

TEST_F(MakehostTest, AreaKIsRecordKMinusOne) {
  // Areas count from 1 in the order of the options, so area 2 is record 1 and its name starts at
  // 303 + 31 = 334. The second name fills its 40 characters.
  Make({"--area", "Uploads", "--area", std::string(40, 'W')});
  Bytes a = File("FILEAREA.DAT");
  ASSERT_EQ(a.size(), 2 * 303u);
  EXPECT_EQ(CountedAt(a, 31, 40), "Uploads");
  EXPECT_EQ(CountedAt(a, 303 + 31, 40), std::string(40, 'W'));
}

// Every byte outside the listed fields is the non-zero pattern, and text
// fields are zero after their text.
TEST_F(MakehostTest, OpaqueBytesCarryTheNonZeroPattern) {
  // The options give NODEINFO.DAT three records and CONFDESC.DAT two, so the check also covers the
  // pattern starting again at each record.
  Make({"--network", "1", "--node", "1:GOLD:JOHN SMITH", "--node", "2::", "--level", "GOLD:1:1,2",
        "--area", "Uploads", "--conf", "1::50", "--slots", "1000"});
  for (const FileLayout& f : kLayouts) {
    Bytes b = File(f.name);
    ASSERT_EQ(b.size() % f.recordSize, 0u) << f.name;
    ASSERT_GT(b.size(), 0u) << f.name;
    // One record's map serves the whole file through the offset modulo the record size. Byte 250
    // of NODEINFO.DAT is offset 12 of record 1, between the two text fields, so it must hold 0xA5
    // ^ 0x0C = 0xA9.
    std::vector<bool> inField(f.recordSize, false);
    for (const Extent& e : f.fields)
      for (size_t i = e.offset; i < e.offset + e.width; ++i) inField[i] = true;
    size_t mismatches = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      size_t off = i % f.recordSize;
      if (inField[off]) continue;
      // Mismatches are counted and reported once per file, as a shifted layout could otherwise
      // print thousands of failures.
      if (b[i] != Pattern(off) || b[i] == 0) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u) << f.name;
  }
  // Text tails: NodeUserName of node 1 is 10 characters in a 25-character field.
  Bytes n = File("NODEINFO.DAT");
  // Starts after record 0, the field's offset, its length byte and the 10 characters, at 264, and
  // ends before 279: 15 bytes. CountedAt stops at the length and would not notice leftovers here.
  for (size_t i = 238 + 15 + 1 + 10; i < 238 + 15 + 26; ++i) EXPECT_EQ(n[i], 0) << i;
  // The one offset where 0xA5 ^ offset would be zero.
  EXPECT_EQ(File("MAKEWILD.DAT")[0xA5 + 0x500], 0xFF);
}

TEST_F(MakehostTest, DescribeFileGivesTheSameFilesAsTheCommandLine) {
  // Must stay a flat list of option and value pairs, because the loop that writes the describe
  // file steps through it by two.
  std::vector<std::string> opts = {"--network",      "2",
                                   "--mode",         "2",
                                   "--default-node", "3",
                                   "--slots",        "12",
                                   "--node",         "1:GOLD:JOHN SMITH",
                                   "--node",         "2:NEW:MARY JONES",
                                   "--level",        "GOLD:1:1,3,200",
                                   "--area",         "Main Files",
                                   "--conf",         "1::20",
                                   "--userdb",       host_ + "/u",
                                   "--attach",       "C:\\ATT"};
  Make(opts);
  std::map<std::string, Bytes> viaCommandLine;
  for (const FileLayout& f : kLayouts) viaCommandLine[f.name] = File(f.name);

  fs::path describe = root_ / "host.txt";
  std::string lines = "# sample host\n\n";
  // "--network", "2" becomes "  network 2" with a CR LF end. The indentation, the line ends and
  // the comment and blank line above must not matter, and a value with spaces such as "1:GOLD:JOHN
  // SMITH" must arrive whole.
  for (size_t i = 0; i < opts.size(); i += 2)
    lines += "  " + opts[i].substr(2) + " " + opts[i + 1] + "\r\n";
  WriteText(describe, lines);
  // Removes the first run's files, so that they cannot pass for output of the second. The
  // directory's name stays the same because the stored prefixes contain it.
  fs::remove_all(host_);
  Make({"--describe", describe.string()});
  for (const FileLayout& f : kLayouts) EXPECT_EQ(File(f.name), viaCommandLine[f.name]) << f.name;
}

TEST_F(MakehostTest, NodeInfoGoesToItsDirectoryThroughTheDriveTable) {
  TANDRIX_SKIP_ON_WINDOWS("drive letters are Windows' own; the drive table is the POSIX side's");
  fs::path drive = root_ / "drivec";
  // Made beforehand because it lies outside the host directory, where the tool does not create the
  // directory for NODEINFO.DAT.
  fs::create_directories(drive / "NODES");
  RunResult r = RunMakehost({host_, "--nodeinfo", "C:\\NODES", "--node", "2:GOLD:X"},
                            {{"DOS_DRIVE_C", drive.string()}});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadBytes(drive / "NODES" / "NODEINFO.DAT").size(), 3 * 238u);
  EXPECT_FALSE(fs::exists(fs::path(host_) / "NODEINFO.DAT"));

  // Unmapped drive: a clear I/O failure.
  r = RunMakehost({host_, "--nodeinfo", "Q:\\NODES"}, {{"DOS_DRIVE_Q", ""}});
  // An empty mapping counts as none. The command line itself is well formed, so the exit code is 1
  // and not the 2 of a usage error.
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("Q:\\NODES"), std::string::npos) << r.out;
}

// Directories given in DOS form are found as the utilities find them: the
// drive through the drive table, then every directory that exists matched
// without regard to case. Nothing is made beside an existing directory or
// NODEINFO.DAT in another case; a directory that is missing is made as
// written; one that matches several entries in another case is refused.
// The stored prefixes stay as given.
TEST_F(MakehostTest, DosFormDirectoriesAreFoundInAnyCase) {
  TANDRIX_SKIP_ON_WINDOWS("drive letters are Windows' own; the drive table is the POSIX side's");
  const fs::path drive = root_ / "drivec";
  const fs::path bbs = drive / "bbs";
  fs::create_directories(bbs / "users");
  fs::create_directories(drive / "Nodes");
  // The old content is 3 bytes; the size check below shows that this very file, in its own case,
  // was rewritten with three records.
  WriteText(drive / "Nodes" / "nodeinfo.dat", "old");
  const std::string host = bbs.string();
  // Sorted because directory iteration has no set order. The sort goes by character code, so
  // capitals come first: "Nodes" before "bbs".
  auto entries = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  RunResult r = RunMakehost({host, "--nodeinfo", "C:\\NODES\\", "--userdb", "c:\\BBS\\USERS\\",
                             "--filedb", "C:\\Bbs\\NewFiles\\", "--node", "2:GOLD:X"},
                            {{"DOS_DRIVE_C", drive.string()}});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadBytes(drive / "Nodes" / "nodeinfo.dat").size(), 3 * 238u);
  EXPECT_EQ(entries(drive / "Nodes"), std::vector<std::string>{"nodeinfo.dat"});
  EXPECT_EQ(entries(drive), (std::vector<std::string>{"Nodes", "bbs"}));
  EXPECT_EQ(entries(bbs), (std::vector<std::string>{"CONFDESC.DAT", "FILEAREA.DAT", "MAKEWILD.DAT",
                                                    "NewFiles", "SECLEVEL.DAT", "users"}));
  const Bytes h = ReadBytes(bbs / "MAKEWILD.DAT");
  EXPECT_EQ(CountedAt(h, 231, 67), "C:\\NODES\\");
  EXPECT_EQ(CountedAt(h, 163, 67), "c:\\BBS\\USERS\\");
  EXPECT_EQ(CountedAt(h, 95, 67), "C:\\Bbs\\NewFiles\\");

  // Two directories that differ only in case, neither as written.
  fs::create_directories(bbs / "att");
  // "Att" equals neither name exactly but matches both without regard to case, so there is no
  // single answer. This needs a file system that keeps the two names apart.
  fs::create_directories(bbs / "ATT");
  r = RunMakehost({host, "--attach", "C:\\BBS\\Att\\"}, {{"DOS_DRIVE_C", drive.string()}});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("is ambiguous in"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("makehost: cannot create directory"), std::string::npos) << r.out;
  // The six entries listed above plus "att" and "ATT".
  EXPECT_EQ(entries(bbs).size(), 8u) << "no third attachment directory";
}

TEST_F(MakehostTest, BadCommandLinesAreRefusedWithUsage) {
  fs::path badDescribe = root_ / "bad.txt";
  WriteText(badDescribe, "network 1\nnetworkwithoutvalue\n");
  fs::path unknownKey = root_ / "unknown.txt";
  WriteText(unknownKey, "# ok\ncolour blue\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the host directory
    bool withDir = true;
  };
  // Many values lie just past a limit: 256 for a byte, 65536 for two bytes, 11 characters for a
  // level name. The added separator counts too: 67 characters of user database directory become
  // 68, and a message path of 70 becomes 71. A describe file that is missing is a usage error
  // here, not an I/O failure.
  const std::vector<Case> cases = {
      {"no host directory", {}, false},
      {"two host directories", {"other"}},
      {"unknown option", {"--colour", "blue"}},
      {"option without value", {"--network"}},
      {"network not a number", {"--network", "x"}},
      {"network too large", {"--network", "256"}},
      {"negative mode", {"--mode", "-1"}},
      {"slots too large", {"--slots", "65536"}},
      {"default node too large", {"--default-node", "300"}},
      {"node number too large", {"--node", "256:A:B"}},
      {"node without user name", {"--node", "1:GOLD"}},
      {"node level too long", {"--node", "1:ABCDEFGHIJK:X"}},
      {"node user name too long", {"--node", "1:A:" + std::string(26, 'N')}},
      {"level class not a number", {"--level", "GOLD:x:1"}},
      {"level without area list", {"--level", "GOLD:1"}},
      {"level area too large", {"--level", "GOLD:1:256"}},
      {"level area list with empty item", {"--level", "GOLD:1:1,,2"}},
      {"level area list ending in comma", {"--level", "GOLD:1:1,"}},
      {"level name too long", {"--level", "ABCDEFGHIJK:1:1"}},
      {"area name too long", {"--area", std::string(41, 'A')}},
      {"conf without max", {"--conf", "1:path"}},
      {"conf number too large", {"--conf", "65536:p:1"}},
      {"conf max not a number", {"--conf", "1:p:lots"}},
      {"message path too long", {"--conf", "1:" + std::string(70, 'p') + ":1"}},
      {"user db directory too long", {"--userdb", std::string(67, 'u')}},
      {"attachment directory too long", {"--attach", std::string(81, 'a')}},
      {"describe file missing", {"--describe", (root_ / "none.txt").string()}},
      {"describe line without value", {"--describe", badDescribe.string()}},
      {"describe unknown key", {"--describe", unknownKey.string()}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (c.withDir) args.insert(args.begin(), host_);
    RunResult r = RunMakehost(args);
    EXPECT_EQ(r.exitCode, 2) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("usage: makehost"), std::string::npos) << c.what;
    // The whole command line has to be checked before anything is created. The cases share host_,
    // so one that made it would fail the later ones too.
    EXPECT_FALSE(fs::exists(host_)) << c.what << ": nothing is made on a bad command line";
  }
}

TEST_F(MakehostTest, LongestTextsThatFitAreAccepted) {
  std::string dir67 = std::string(66, 'd') + "/";
  // The counterpart of the refused lengths: with the separator each text fills its field exactly,
  // 66 + 1 = 67, 79 + 1 = 80 and 69 + 1 = 70. The first already ends in one and must not be
  // refused for a second.
  Make({"--userdb", dir67, "--filedb", dir67, "--nodeinfo", host_, "--attach", std::string(79, 'a'),
        "--conf", "1:" + std::string(69, 'm') + ":1"});
  Bytes h = File("MAKEWILD.DAT");
  EXPECT_EQ(CountedAt(h, 163, 67), dir67);
  EXPECT_EQ(CountedAt(h, 299, 80), std::string(79, 'a') + "/");
  EXPECT_EQ(CountedAt(File("CONFDESC.DAT"), 600 + 519, 70), std::string(69, 'm') + "/");
}

TEST_F(MakehostTest, IoFailureEndsWithExitCodeOne) {
  fs::path plainFile = root_ / "plain";
  WriteText(plainFile, "x");
  // A directory cannot be made below a regular file, whatever rights the test runs with, so this
  // failure does not depend on permissions.
  RunResult r = RunMakehost({(plainFile / "host").string()});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("makehost: cannot create"), std::string::npos) << r.out;

  // NODEINFO.DAT's directory outside the host directory is not made for us.
  r = RunMakehost({host_, "--nodeinfo", (root_ / "missing").string()});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("NODEINFO.DAT"), std::string::npos) << r.out;
}

}  // namespace
