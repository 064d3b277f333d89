// Several nodes starting at once on a host whose databases do not exist yet:
// exactly one of them makes each set (it claims the data file first), the
// others wait in the open until the set is complete, and every command's
// change is there afterwards. Without the claim two nodes could each make the
// set, the second deleting the first's files together with what was stored.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/programs/run_program.h"

namespace {

using namespace programtest;

constexpr int kNodes = 4;

TEST(CreationRace, NodesMakingTheUserDatabaseAtOnceLoseNothing) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir root;
    const std::string host = root.Prefix() + "host/";
    std::vector<std::string> options = {"--network",           "2",       "--mode",
                                        round % 2 ? "2" : "0", "--level", "GOLD:1:9"};
    for (int n = 1; n <= kNodes; ++n) {
      options.insert(options.end(),
                     {"--node", std::to_string(n) + ":GOLD:NODE" + std::to_string(n)});
    }
    ASSERT_TRUE(MakeHost(root.Path() + "/host", options));
    std::vector<std::string> dirs;
    for (int n = 1; n <= kNodes; ++n) {
      dirs.push_back(root.Prefix() + "front" + std::to_string(n));
      std::filesystem::create_directories(dirs.back());
      const std::string name = "RACER " + std::to_string(n);
      WriteText(dirs.back() + "/TANDRIX3.NAM", name + "\r\n");
      WriteText(dirs.back() + "/TANDRIX3.TXT", JoinCrLf(UserLines(name, "GOLD", "")));
    }
    std::vector<RunResult> results(kNodes);
    std::vector<std::thread> runs;
    for (int n = 1; n <= kNodes; ++n) {
      runs.emplace_back([&, n] {
        results[n - 1] = RunProgram(BinPath("programs/TANDRIX3"), {"/A", host}, dirs[n - 1],
                                    {{"WCNODEID", std::to_string(n)}});
      });
    }
    for (std::thread& t : runs) t.join();
    for (int n = 1; n <= kNodes; ++n) {
      EXPECT_EQ(results[n - 1].exitCode, 0) << "node " << n << ": " << results[n - 1].err;
    }
    // Every user is there: each node exports its own.
    for (int n = 1; n <= kNodes; ++n) {
      const RunResult r = RunProgram(BinPath("programs/TANDRIX3"), {"/1", host}, dirs[n - 1],
                                     {{"WCNODEID", std::to_string(n)}});
      EXPECT_EQ(r.exitCode, 0) << "node " << n << ": " << r.err;
    }
  }
}

TEST(CreationRace, NodesMakingAMessageBaseAtOnceLoseNoPost) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir root;
    const std::string host = root.Prefix() + "host/";
    std::vector<std::string> options = {"--network", "2", "--mode", round % 2 ? "2" : "0",
                                        "--slots",   "4", "--conf", "1::0"};
    for (int n = 1; n <= kNodes; ++n) {
      options.insert(options.end(),
                     {"--node", std::to_string(n) + ":GOLD:NODE" + std::to_string(n)});
    }
    ASSERT_TRUE(MakeHost(root.Path() + "/host", options));
    // None of the databases exists yet: the posts make all three at once.
    std::vector<std::string> dirs;
    for (int n = 1; n <= kNodes; ++n) {
      dirs.push_back(root.Prefix() + "front" + std::to_string(n));
      std::filesystem::create_directories(dirs.back());
      Lines post = MessageHeaderLines("NOBODY", "SUBJECT " + std::to_string(n));
      post.push_back("text of node " + std::to_string(n));
      WriteText(dirs.back() + "/TANDRIX2.TXT", JoinCrLf(post));
    }
    std::vector<RunResult> results(kNodes);
    std::vector<std::thread> runs;
    for (int n = 1; n <= kNodes; ++n) {
      runs.emplace_back([&, n] {
        results[n - 1] = RunProgram(BinPath("programs/TANDRIX2"), {"/A", host, "1"}, dirs[n - 1],
                                    {{"WCNODEID", std::to_string(n)}});
      });
    }
    for (std::thread& t : runs) t.join();
    for (int n = 1; n <= kNodes; ++n) {
      EXPECT_EQ(results[n - 1].exitCode, 0) << "node " << n << ": " << results[n - 1].err;
    }
    // Messages 1..kNodes are all stored, each exactly once.
    for (int m = 1; m <= kNodes; ++m) {
      const std::string dir = root.Prefix() + "export";
      std::filesystem::create_directories(dir);
      std::filesystem::remove(dir + "/TANDRIX2.TXT");
      RunProgram(BinPath("programs/TANDRIX2"), {"/1", host, "1", std::to_string(m)}, dir,
                 {{"WCNODEID", "1"}});
      EXPECT_TRUE(std::filesystem::exists(dir + "/TANDRIX2.TXT")) << "message " << m;
    }
    const std::string dir = root.Prefix() + "export";
    std::filesystem::remove(dir + "/TANDRIX2.TXT");
    RunProgram(BinPath("programs/TANDRIX2"), {"/1", host, "1", std::to_string(kNodes + 1)}, dir,
               {{"WCNODEID", "1"}});
    EXPECT_FALSE(std::filesystem::exists(dir + "/TANDRIX2.TXT"));
  }
}

}  // namespace
