// Every tandrix command on a host made by makehost and filled by fillhost,
// in network types 0 and 2 and database modes 0 and 2: each answers with
// exit 0, its figures are those of the fill (the counts the test asked
// fillhost for, the names fillhost shows for its seed), a dump loaded into
// an empty host of the same settings gives the same listing, a rebuild
// leaves the set clean with every user still found, and the structure
// checker (isamcheck, a program of its own) finds every set clean after
// each writing command.
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/programs/run_program.h"
#include "tests/support/platform.h"

namespace {

using namespace programtest;
using Json = nlohmann::json;

constexpr int kUsers = 300, kFiles = 200, kMessages = 120;

struct Settings {
  int network;
  int mode;
};

void PrintTo(const Settings& s, std::ostream* os) {
  *os << "network " << s.network << ", mode " << s.mode;
}

class TandrixSettings : public ::testing::TestWithParam<Settings> {
 protected:
  RunResult Tandrix(const std::vector<std::string>& args) {
    return RunProgram(BinPath("tools/tandrix"), args, "/", {{"WCNODEID", "1"}});
  }

  // A host of the test's settings; filled unless `empty`.
  std::string MakeFilledHost(const std::string& name, bool empty) {
    const std::string host = tmp_.Prefix() + name + "/";
    EXPECT_TRUE(MakeHost(host, {"--network", std::to_string(GetParam().network), "--mode",
                                std::to_string(GetParam().mode), "--node", "1:GOLD:SYSOP",
                                "--level", "GOLD:1:9", "--area", "Files", "--conf", "1::0"}));
    if (!empty) {
      const RunResult fill = RunProgram(
          BinPath("tools/fillhost"),
          {host, "--users", std::to_string(kUsers), "--files", std::to_string(kFiles), "--messages",
           std::to_string(kMessages), "--conference", "1", "--show", "3", "--quiet"},
          "/");
      EXPECT_EQ(fill.exitCode, 0) << fill.out << fill.err;
      std::istringstream lines(fill.out);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("user ", 0) == 0) users_.push_back(line.substr(5));
    }
    return host;
  }

  std::vector<Json> JsonLines(const std::vector<std::string>& args) {
    const RunResult r = Tandrix(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<Json> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  void ExpectClean(const std::string& host) {
    for (const char* set : {"ALLUSERS", "ALLFILES", "MSG001"}) {
      const RunResult c = RunProgram(BinPath("tools/isamcheck"), {host + set}, "/");
      EXPECT_EQ(c.exitCode, 0) << set << ": " << c.out << c.err;
    }
  }

  TempDir tmp_{"tandrix-settings"};
  std::vector<std::string> users_;  // the first names of the fill's users
};

TEST_P(TandrixSettings, EveryCommandOnAFilledHost) {
  TANDRIX_SKIP_ON_WINDOWS("it runs a POSIX shell command");
  const std::string host = MakeFilledHost("host", false);
  ASSERT_FALSE(users_.empty());

  // stat and check.
  std::map<std::string, Json> stat;
  for (const Json& db : JsonLines({"stat", host, "--json"})) stat[db.value("database", "")] = db;
  ASSERT_TRUE(stat.count("ALLUSERS") && stat.count("ALLFILES") && stat.count("MSG001"));
  EXPECT_EQ(stat["ALLUSERS"]["records"]["inUse"], kUsers);
  EXPECT_EQ(stat["ALLUSERS"]["indexes"][0]["entries"], kUsers);
  EXPECT_EQ(stat["ALLFILES"]["indexes"][0]["entries"], kFiles);
  EXPECT_EQ(stat["MSG001"]["indexes"][0]["entries"], kMessages);
  const RunResult check = Tandrix({"check", host});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  // Listings: every record of the fill, once each.
  EXPECT_EQ(JsonLines({"users", "list", host, "--json"}).size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(JsonLines({"files", "list", host, "--json"}).size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(JsonLines({"messages", "list", host, "1", "--json"}).size(),
            static_cast<size_t>(kMessages));
  for (const std::string& name : users_) {
    SCOPED_TRACE(name);
    const std::vector<Json> got = JsonLines({"users", "get", host, name, "--json"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("UserName"), name);
  }

  // Dump, then load into an empty host of the same settings: the same
  // listings come back, and the loaded sets are clean.
  const RunResult dump = Tandrix({"dump", host});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  const std::string copy = MakeFilledHost("copy", true);
  const std::string dumpFile = tmp_.Prefix() + "dump.jsonl";
  { std::ofstream(dumpFile) << dump.out; }
  const RunResult load = RunProgram(
      "/bin/sh",
      {"-c", "exec '" + BinPath("tools/tandrix") + "' load '" + copy + "' < '" + dumpFile + "'"},
      "/", {{"WCNODEID", "1"}});
  ASSERT_EQ(load.exitCode, 0) << load.out << load.err;
  ExpectClean(copy);
  for (const char* kind : {"users", "files"}) {
    SCOPED_TRACE(kind);
    std::vector<Json> a = JsonLines({kind, "list", host, "--json"});
    std::vector<Json> b = JsonLines({kind, "list", copy, "--json"});
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      a[i].erase("ref");
      b[i].erase("ref");
      EXPECT_EQ(a[i], b[i]) << i;
    }
  }

  // Rebuild: every index anew, the set clean, each user still found.
  const RunResult rebuild = Tandrix({"rebuild", host});
  EXPECT_EQ(rebuild.exitCode, 0) << rebuild.out << rebuild.err;
  ExpectClean(host);
  for (const std::string& name : users_)
    EXPECT_EQ(JsonLines({"users", "get", host, name, "--json"}).size(), 1u) << name;
  EXPECT_EQ(JsonLines({"users", "list", host, "--json"}).size(), static_cast<size_t>(kUsers));
}

INSTANTIATE_TEST_SUITE_P(Hosts, TandrixSettings,
                         ::testing::Values(Settings{0, 0}, Settings{0, 2}, Settings{2, 0},
                                           Settings{2, 2}),
                         [](const auto& info) {
                           return "Network" + std::to_string(info.param.network) + "Mode" +
                                  std::to_string(info.param.mode);
                         });

}  // namespace
