// Tests of the big-database fixture builder fillhost, run as a process on
// hosts made by makehost. What it makes is judged by others: the integrity
// tool reading the files itself, the utilities' exports reading the records
// back as a front end gets them, and the bytes of two fills compared.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "tests/programs/run_program.h"
#include "text/fields.h"
#include "text/text.h"
#include "tools/check/check.h"
#include "tools/fill/generate.h"

namespace {

namespace fs = std::filesystem;
using namespace programtest;

const std::string kFillhost = BinPath("tools/fillhost");

// The host every case fills: two levels and three file areas (the records
// draw from them), conference 1 without a message limit.
const std::vector<std::string> kLevels = {"GOLD", "NEWUSER"};
const std::vector<std::string> kHostOptions = {
    "--node",  "1:GOLD:SYSOP", "--level", "GOLD:1:9,10", "--level", "NEWUSER:2:9", "--area",
    "Uploads", "--area",       "Games",   "--area",      "Texts",   "--conf",      "1::0"};
constexpr uint16_t kAreas = 3;

RunResult Fill(const std::string& host, std::vector<std::string> args) {
  args.insert(args.begin(), host);
  return RunProgram(kFillhost, args, "/", {}, testsupport::Output::kMerged);
}

class FillhostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kFillhost)) << kFillhost << " is not built (target fillhost)";
  }

  // A new host in the temporary directory, with extra makehost options.
  std::string MakeTestHost(const std::string& name, std::vector<std::string> extra = {}) {
    const std::string host = tmp_.Prefix() + name + "/";
    std::vector<std::string> options = kHostOptions;
    options.insert(options.end(), extra.begin(), extra.end());
    EXPECT_TRUE(MakeHost(host, options)) << host;
    return host;
  }

  // The records fillhost makes for `users` users with `seed` on such a host.
  static fill::Population PopulationOf(uint32_t users, uint64_t seed) {
    fill::Population p;
    p.seed = seed;
    p.levels = kLevels;
    p.areaCount = kAreas;
    p.users = users;
    return p;
  }

  TempDir tmp_{"fillhost"};
};

// The isamcheck command finds each filled set clean, and its content check
// counts the records asked for, files with chains among them; the utilities
// then change the sets in the host's own modes (journaled and shared opens
// add their DIA files), and the sets stay clean.
TEST_F(FillhostTest, SmallFillIsCleanInEveryHostMode) {
  struct Case {
    const char* network;
    const char* mode;
  };
  for (const Case& c : {Case{"0", "0"}, Case{"2", "2"}}) {
    SCOPED_TRACE(std::string("network ") + c.network + ", mode " + c.mode);
    const std::string host =
        MakeTestHost(std::string("n") + c.network, {"--network", c.network, "--mode", c.mode});
    const RunResult fill =
        Fill(host, {"--users", "400", "--files", "300", "--messages", "200", "--conference", "1"});
    ASSERT_EQ(fill.exitCode, 0) << fill.out;

    const struct {
      std::string base;
      int32_t stored;
    } sets[] = {{host + "ALLUSERS", 400}, {host + "ALLFILES", 300}, {host + "MSG001", 200}};
    for (const auto& s : sets) {
      const RunResult check = RunProgram(BinPath("tools/isamcheck"), {s.base}, "/");
      EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
      EXPECT_EQ(check.out.rfind("clean: ", 0), 0u) << check.out;
      const check::Report r = check::CheckFileSet(s.base);
      EXPECT_TRUE(r.contentChecked) << s.base;
      EXPECT_EQ(r.storedRecords, s.stored) << s.base;
    }
    // Some entries have further data over one block, some over several.
    EXPECT_GT(check::CheckFileSet(host + "ALLFILES").chainBlocks, 300 / 2);

    const std::string front = tmp_.Prefix() + "front" + c.network;
    fs::create_directories(front);
    WriteText(front + "/TANDRIX3.NAM", "NEW CALLER\r\n");
    WriteText(front + "/TANDRIX3.TXT", JoinCrLf(UserLines("NEW CALLER", "GOLD", "")));
    const RunResult add =
        RunProgram(BinPath("programs/TANDRIX3"), {"/A", host}, front, {{"WCNODEID", "1"}});
    EXPECT_EQ(add.exitCode, 0) << add.out << add.err;
    WriteText(front + "/TANDRIX3.NAM", fill::UserNameOf(1, 7) + "\r\n");
    const RunResult del =
        RunProgram(BinPath("programs/TANDRIX3"), {"/D", host}, front, {{"WCNODEID", "1"}});
    EXPECT_EQ(del.exitCode, 0) << del.out << del.err;
    const RunResult check = RunProgram(BinPath("tools/isamcheck"), {host + "ALLUSERS"}, "/");
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(check::CheckFileSet(host + "ALLUSERS").storedRecords, 400);
  }
}

// The same seed on two new hosts gives the same bytes in every database
// file; another seed gives other records.
TEST_F(FillhostTest, SameSeedGivesSameBytes) {
  const std::vector<std::string> counts = {"--users",    "300", "--files",      "200",
                                           "--messages", "100", "--conference", "1"};
  auto fillWith = [&](const std::string& name, const std::string& seed) {
    const std::string host = MakeTestHost(name);
    std::vector<std::string> args = counts;
    args.insert(args.end(), {"--seed", seed});
    const RunResult r = Fill(host, args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return host;
  };
  const std::string a = fillWith("a", "42");
  const std::string b = fillWith("b", "42");
  const std::string c = fillWith("c", "43");
  for (const char* file :
       {"ALLUSERS.DAT", "ALLUSERS.IX", "ALLFILES.DAT", "ALLFILES.IX", "MSG001.DAT", "MSG001.IX"}) {
    SCOPED_TRACE(file);
    const Bytes bytes = ReadBytes(a + file);
    EXPECT_GT(bytes.size(), 0u);
    EXPECT_TRUE(bytes == ReadBytes(b + file));
    EXPECT_FALSE(bytes == ReadBytes(c + file));
  }
  for (const std::string& host : {a, b})
    for (const char* set : {"ALLUSERS", "ALLFILES", "MSG001"})
      EXPECT_FALSE(Exists(host + set + ".DIA")) << host << set;
}

// What the utilities export of a filled user, file entry and message is the
// generated record: names, level, texts, numbers and dates as stored, the
// file entry read through its chain, the message text whole.
TEST_F(FillhostTest, ExportsReadBackWhatWasGenerated) {
  constexpr uint32_t kUsers = 500;
  constexpr uint32_t kFiles = 300;
  constexpr uint64_t kSeed = 9;
  const std::string host = MakeTestHost("x");
  const RunResult fill =
      Fill(host, {"--users", std::to_string(kUsers), "--files", std::to_string(kFiles),
                  "--messages", "100", "--conference", "1", "--seed", std::to_string(kSeed)});
  ASSERT_EQ(fill.exitCode, 0) << fill.out;
  const fill::Population p = PopulationOf(kUsers, kSeed);
  const std::string front = tmp_.Prefix() + "front";
  fs::create_directories(front);
  const EnvChanges node = {{"WCNODEID", "1"}};

  for (uint32_t i : {0u, kUsers / 2, kUsers - 1}) {
    SCOPED_TRACE("user " + std::to_string(i));
    const hostdb::UserRecord u = fill::MakeUser(p, i);
    WriteText(front + "/TANDRIX3.NAM", hostdb::UserName(u) + "\r\n");
    const RunResult r = RunProgram(BinPath("programs/TANDRIX3"), {"/1", host}, front, node);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Lines l = SplitCrLf(ReadText(front + "/TANDRIX3.TXT"));
    ASSERT_GE(l.size(), 57u);
    EXPECT_EQ(l[1], fill::UserNameOf(kSeed, i));
    EXPECT_EQ(l[2], text::GetText(u.bytes, hostdb::kText03));
    EXPECT_EQ(l[8], text::GetText(u.bytes, hostdb::kText09));  // line 8 is the node's level
    EXPECT_EQ(l[16], fill::SecondNameOf(kSeed, i));
    EXPECT_EQ(l[29], text::FormatDate(hostdb::IndexDate(u)));
    EXPECT_EQ(l[44], std::to_string(text::GetNumber(u.bytes, hostdb::kCount45)));
    EXPECT_EQ(l[56], std::to_string(text::GetSigned(u.bytes, hostdb::kTotal57)));
  }

  // The first entry, and the first whose further data takes several blocks.
  uint32_t chained = 0;
  while (hostdb::ExtraLength(fill::MakeFile(p, chained)) <= 290) ++chained;
  ASSERT_LT(chained, kFiles);
  for (uint32_t i : {0u, chained}) {
    SCOPED_TRACE("file " + std::to_string(i));
    const hostdb::FileRecord f = fill::MakeFile(p, i);
    const RunResult r =
        RunProgram(BinPath("programs/TANDRIX1"), {"/1", hostdb::FileName(f), host}, front, node);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Lines l = SplitCrLf(ReadText(front + "/TANDRIX1.TXT"));
    ASSERT_GE(l.size(), 24u);
    EXPECT_EQ(l[0], fill::FileNameOf(kSeed, i));
    EXPECT_EQ(l[1], text::FormatDate(hostdb::Date1(f)));
    EXPECT_EQ(l[3], std::to_string(text::GetSigned(f.bytes, hostdb::kValue32)));
    EXPECT_EQ(l[4], hostdb::FileUserName(f));
    EXPECT_EQ(l[6], hostdb::Keyword(f, 0));
    EXPECT_EQ(l[12], std::to_string(hostdb::AreaNumber(f)));
    EXPECT_EQ(l[13], text::GetText(f.bytes, hostdb::kFileDescription));
  }

  // Message number n is message n - 1 of the fill (no limit, none rolled off).
  for (uint16_t number : {1, 50, 100}) {
    SCOPED_TRACE("message " + std::to_string(number));
    const hostdb::MessageBuffer m = fill::MakeMessage(p, number - 1u);
    const RunResult r = RunProgram(BinPath("programs/TANDRIX2"),
                                   {"/1", host, "1", std::to_string(number)}, front, node);
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;  // four parameters always end with 1
    const std::string exported = ReadText(front + "/TANDRIX2.TXT");
    const Lines l = SplitCrLf(exported);
    ASSERT_GE(l.size(), 24u);
    const hostdb::MessageHeader h = hostdb::HeaderOf(m);
    EXPECT_EQ(l[0], std::to_string(number));
    EXPECT_EQ(l[1], hostdb::FromName(h));
    EXPECT_EQ(l[3], hostdb::ToName(h));
    EXPECT_EQ(l[5], hostdb::Subject(h));
    EXPECT_EQ(l[21], std::to_string(hostdb::TextLength(h)));
    std::string body;
    for (uint32_t k = 0; k < hostdb::TextLength(h); ++k) {
      const char ch = static_cast<char>(m.bytes[hostdb::kMessageHeaderSize + k]);
      body += ch == '\r' ? std::string("\r\n") : std::string(1, ch);
    }
    size_t at = 0;
    for (int line = 0; line < 24; ++line) at = exported.find("\r\n", at) + 2;
    EXPECT_EQ(exported.substr(at), body);
  }
}

// A bad command line is said on standard error with the usage, exit code 2,
// and nothing is filled.
TEST_F(FillhostTest, BadCommandLineExitsTwo) {
  const std::string host = MakeTestHost("bad");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "no host directory given"},
      {{host, "--users"}, "option --users wants a value"},
      {{host, "--users", "12x"}, "bad number for --users: '12x'"},
      {{host, "--users", "-1"}, "bad number for --users"},
      {{host, "--users", "4000001"}, "--users out of range (0..4000000)"},
      {{host, "--files", "16777217"}, "--files out of range"},
      {{host, "--messages", "65536"}, "--messages out of range (0..65535)"},
      {{host, "--conference", "65536"}, "--conference out of range"},
      {{host, "--seed", "18446744073709551616"}, "--seed out of range"},
      {{host, "--colour", "3"}, "unknown option --colour"},
      {{host, host, "--users", "1"}, "more than one host directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const RunResult r = RunProgram(kFillhost, c.args, "/");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(std::string("fillhost: ") + c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: fillhost"), std::string::npos);
  }
  EXPECT_FALSE(Exists(host + "ALLUSERS.DAT"));
  const RunResult help = RunProgram(kFillhost, {"--help"}, "/");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: fillhost"), std::string::npos);
}

// A fill that cannot be done whole stores no record: a missing host, a
// conference the host does not have (found before the users are filled), a
// database that holds entries already (found before the others are filled;
// its bytes stay as they were).
TEST_F(FillhostTest, RefusedFillStoresNothing) {
  const RunResult none = Fill(tmp_.Prefix() + "nohost/", {"--users", "5"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.out.find("cannot read"), std::string::npos) << none.out;

  const std::string host = MakeTestHost("twice");
  const RunResult noConference =
      Fill(host, {"--users", "5", "--messages", "5", "--conference", "7"});
  EXPECT_EQ(noConference.exitCode, 1);
  EXPECT_NE(noConference.out.find("conference 7 is not in"), std::string::npos) << noConference.out;
  EXPECT_FALSE(Exists(host + "ALLUSERS.DAT"));

  ASSERT_EQ(Fill(host, {"--files", "20"}).exitCode, 0);
  const Bytes files = ReadBytes(host + "ALLFILES.DAT");
  const RunResult again = Fill(host, {"--users", "5", "--files", "20"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.out.find("ALLFILES holds 20 entries already"), std::string::npos) << again.out;
  EXPECT_TRUE(files == ReadBytes(host + "ALLFILES.DAT"));
  EXPECT_EQ(check::CheckFileSet(host + "ALLUSERS").storedRecords, 0);
}

}  // namespace
