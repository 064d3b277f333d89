// Sets the programs must not make, through the programs themselves:
//   - a set whose data file is gone while its index file holds pages has
//     lost its data file; a new set over it would replace the old one for
//     good (every user gone, isamcheck clean). Every program that opens it
//     ends through the error screen naming the missing file, and the host's
//     files stay byte for byte as they were, no data file made (a lone DIA
//     file, or an index of headers only, is still made over as usual);
//   - a set whose file names would be cut to the engine's 64 characters (a
//     directory field holds up to 67): the cut names of the data, index and
//     DIA files all meet in one wrong file. The run ends through the error
//     screen naming the set, and nothing is created; a name that just fits
//     is made as usual.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"

namespace {

using namespace faulthost;
namespace fs = std::filesystem;

struct Network {
  int mode;
  int network;
};

void PrintTo(const Network& n, std::ostream* os) {
  *os << "DatabaseMode " << n.mode << ", NetworkType " << n.network;
}

class LostDataFile : public testing::TestWithParam<Network> {};

TEST_P(LostDataFile, EveryProgramRefusesAndChangesNothing) {
  Host host(GetParam().mode, GetParam().network);
  host.Make();
  ASSERT_FALSE(HasFatalFailure());
  const std::string conf = std::to_string(kConference);
  const Invocation userExport = UserExport();
  const Invocation userAdd{"TANDRIX3",
                           {"/A", "%H"},
                           {{"TANDRIX3.NAM", "NEW USER\r\n"},
                            {"TANDRIX3.TXT", JoinCrLf(UserLines("NEW USER", "GOLD", ""))}}};
  const Invocation fileExport = FileExport();
  const Invocation msgExport = MessageExport();
  const Invocation msgPost{"TANDRIX2",
                           {"/A", "%H", conf},
                           {{"TANDRIX2.TXT", JoinCrLf(MessageLines("mary jones", "Lost", 2))}}};
  struct Case {
    const char* set;
    std::vector<Invocation> runs;  // every program that opens the set
  };
  const Case cases[] = {
      {"ALLUSERS", {userExport, userAdd, fileExport, msgExport}},
      {"ALLFILES", {userExport, fileExport, msgExport}},
      {"MSG005", {msgExport, msgPost}},
  };
  const Host::Snapshot whole = host.Take();
  for (const Case& c : cases) {
    host.PutBack(whole);
    const std::string dat = host.HostDir() + c.set + ".DAT";
    fs::remove(dat);
    const Host::Snapshot before = host.Take();
    for (const Invocation& inv : c.runs) {
      const RunResult r = host.Run(inv, {{"TANDRIX_FAULT_NOPAUSE", "1"}}, true);
      const std::string where = std::string(c.set) + ".DAT missing, " + inv.program + " " +
                                inv.args[0] + ": exit " + std::to_string(r.exitCode) + "\n" + r.err;
      EXPECT_EQ(r.exitCode, 99) << where;
      EXPECT_NE(ConsoleText(r).find(dat + " is missing"), std::string::npos) << where;
      EXPECT_FALSE(fs::exists(dat)) << where;
      EXPECT_TRUE(host.Take() == before) << "the host's files changed: " << where;
    }
  }
  // What is left when no set holds pages is made anew as a missing set: a
  // lone DIA file, or an index file cut back to its headers.
  const std::string users = host.HostDir() + "ALLUSERS";
  const size_t headers = ReadSet(users).report.rowSize;
  ASSERT_GT(headers, 0u);
  for (const bool keepHeaders : {false, true}) {
    SCOPED_TRACE(keepHeaders ? "index of headers only" : "lone DIA file");
    host.PutBack(whole);
    fs::remove(users + ".DAT");
    if (keepHeaders)
      fs::resize_file(users + ".IX", headers);
    else
      fs::remove(users + ".IX");
    const RunResult r = host.Run(userAdd);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadSet(users).Clean()) << ReadSet(users).Findings();
    EXPECT_EQ(ReadSet(users).report.storedRecords, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, LostDataFile, testing::Values(Network{0, 0}, Network{2, 2}),
                         [](const testing::TestParamInfo<Network>& i) {
                           return "Mode" + std::to_string(i.param.mode) + "Network" +
                                  std::to_string(i.param.network);
                         });

// A directory of exactly `length` characters (ending with "/") below `root`.
std::string DirectoryOfLength(const programtest::TempDir& root, size_t length) {
  const std::string prefix = root.Prefix();
  EXPECT_GT(length, prefix.size() + 1);
  const std::string dir = prefix + std::string(length - prefix.size() - 1, 'd') + "/";
  fs::create_directories(dir);
  return dir;
}

TEST(OverLongSetName, RefusedBeforeAnythingIsCreatedAndAFittingOneIsMade) {
  struct Case {
    const char* what;
    const char* option;  // the makehost option that places the set
    const char* set;     // base name within the directory
    size_t length;       // of the directory
    bool fits;           // the data file's name is at most 64 characters
  };
  // ALLUSERS.DAT, ALLFILES.DAT and MSG001.DAT take 12, 12 and 10 characters.
  const Case cases[] = {
      {"UserDbDirectory of 62", "--userdb", "ALLUSERS", 62, false},
      {"UserDbDirectory of 53", "--userdb", "ALLUSERS", 53, false},
      {"UserDbDirectory of 52", "--userdb", "ALLUSERS", 52, true},
      {"FileDbDirectory of 67", "--filedb", "ALLFILES", 67, false},
      {"FileDbDirectory of 52", "--filedb", "ALLFILES", 52, true},
      {"MessagePath of 55", "--conf", "MSG001", 55, false},
      {"MessagePath of 54", "--conf", "MSG001", 54, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    programtest::TempDir root;
    programtest::TempDir front;
    const std::string dir = DirectoryOfLength(root, c.length);
    ASSERT_EQ(dir.size(), c.length);
    const std::string host = root.Prefix() + "host/";
    const std::string place = std::string(c.option) == "--conf" ? "1:" + dir + ":0" : dir;
    ASSERT_TRUE(programtest::MakeHost(
        root.Prefix() + "host", {"--network", "2", "--node", "1:GOLD:JOHN", "--level", "GOLD:1:9",
                                 "--conf", "1::0", c.option, place}));
    // The message base is opened by the post, the databases by every run;
    // a shared open keeps the DIA file, so all three names are seen.
    WriteText(front.Prefix() + "TANDRIX2.TXT", JoinCrLf(MessageLines("john", "Hello", 1)));
    const RunResult r =
        RunProgram(BinPath("programs/TANDRIX2_seam"), {"/A", host, "1"}, front.Path(),
                   {{"WCNODEID", "1"}, {"TANDRIX_FAULT_NOPAUSE", "1"}});
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(dir)) made.push_back(e.path().filename().string());
    std::sort(made.begin(), made.end());
    std::string listing;
    for (const std::string& m : made) listing += m + " ";
    const std::string where =
        "exit " + std::to_string(r.exitCode) + ", made: " + listing + "\n" + r.err;
    if (c.fits) {
      EXPECT_EQ(r.exitCode, 0) << where;
      const std::string base = std::string(c.set);
      for (const char* ext : {".DAT", ".IX", ".DIA"})
        EXPECT_TRUE(fs::exists(dir + base + ext)) << base + ext << ": " << where;
      EXPECT_TRUE(check::CheckFileSet(dir + base, check::Options{}).ok()) << where;
    } else {
      EXPECT_EQ(r.exitCode, 99) << where;
      EXPECT_NE(ConsoleText(r).find(dir + c.set + " are longer than 64 characters"),
                std::string::npos)
          << where;
      EXPECT_TRUE(made.empty()) << where;
    }
  }
}

}  // namespace
