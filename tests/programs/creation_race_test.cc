// Several nodes starting at once on a host whose databases do not exist yet:
// exactly one of them makes each set (it claims the data file first), the
// others wait in the open until the set is complete, and every command's
// change is there afterwards. Without the claim two nodes could each make the
// set, the second deleting the first's files together with what was stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/programs/run_program.h"

namespace {

using namespace programtest;

constexpr int kNodes = 4;

// One race: every node runs `program` with `args` at the same moment, each
// from a front-end directory of its own holding the exchange files that
// `prepare` writes there, on a host of network type 2 that `hostOptions`
// complete; `verify` then reads back every command's change.
struct Race {
  std::vector<std::string> hostOptions;  // besides network, mode and nodes
  std::string program;                   // below the build directory
  std::vector<std::string> args;         // "%H" stands for the host directory
  std::function<void(const std::string& front, int node)> prepare;
  std::function<void(const TempDir& root, const std::string& host,
                     const std::vector<std::string>& fronts)>
      verify;
};

// Six rounds of `race`, each on a fresh host, in DatabaseMode 0 and 2 by
// turns; every racing run must end with 0.
void RunRace(const Race& race) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir root;
    const std::string host = root.Prefix() + "host/";
    std::vector<std::string> options = {"--network", "2", "--mode", round % 2 ? "2" : "0"};
    options.insert(options.end(), race.hostOptions.begin(), race.hostOptions.end());
    for (int n = 1; n <= kNodes; ++n) {
      options.insert(options.end(),
                     {"--node", std::to_string(n) + ":GOLD:NODE" + std::to_string(n)});
    }
    ASSERT_TRUE(MakeHost(root.Path() + "/host", options));
    std::vector<std::string> fronts;
    for (int n = 1; n <= kNodes; ++n) {
      fronts.push_back(root.Prefix() + "front" + std::to_string(n));
      std::filesystem::create_directories(fronts.back());
      race.prepare(fronts.back(), n);
    }
    std::vector<std::string> args;
    for (const std::string& a : race.args) args.push_back(a == "%H" ? host : a);
    std::vector<RunResult> results(kNodes);
    std::vector<std::thread> runs;
    for (int n = 1; n <= kNodes; ++n) {
      runs.emplace_back([&, n] {
        results[n - 1] = RunProgram(BinPath(race.program), args, fronts[n - 1],
                                    {{"WCNODEID", std::to_string(n)}});
      });
    }
    for (std::thread& t : runs) t.join();
    for (int n = 1; n <= kNodes; ++n) {
      EXPECT_EQ(results[n - 1].exitCode, 0) << "node " << n << ": " << results[n - 1].err;
    }
    race.verify(root, host, fronts);
  }
}

std::string Racer(int node) {
  return "RACER " + std::to_string(node);
}
std::string Subject(int node) {
  return "SUBJECT " + std::to_string(node);
}
std::string Text(int node) {
  return "text of node " + std::to_string(node);
}

TEST(CreationRace, NodesMakingTheUserDatabaseAtOnceLoseNothing) {
  RunRace({.hostOptions = {"--level", "GOLD:1:9"},
           .program = "programs/TANDRIX3",
           .args = {"/A", "%H"},
           .prepare =
               [](const std::string& front, int n) {
                 WriteText(front + "/TANDRIX3.NAM", Racer(n) + "\r\n");
                 WriteText(front + "/TANDRIX3.TXT", JoinCrLf(UserLines(Racer(n), "GOLD", "")));
               },
           .verify =
               [](const TempDir&, const std::string& host, const std::vector<std::string>& fronts) {
                 // Every user is there: each node exports its own, and the
                 // export (written afresh) shows the user's name and the
                 // field after it as they were added.
                 for (int n = 1; n <= kNodes; ++n) {
                   const std::string exchange = fronts[n - 1] + "/TANDRIX3.TXT";
                   std::filesystem::remove(exchange);
                   const RunResult r = RunProgram(BinPath("programs/TANDRIX3"), {"/1", host},
                                                  fronts[n - 1], {{"WCNODEID", std::to_string(n)}});
                   EXPECT_EQ(r.exitCode, 0) << "node " << n << ": " << r.err;
                   const Lines exported = SplitCrLf(ReadText(exchange));
                   const Lines added = UserLines(Racer(n), "GOLD", "");
                   ASSERT_GE(exported.size(), 3u) << "node " << n << ": " << r.err;
                   EXPECT_EQ(exported[1], Racer(n)) << "node " << n;
                   EXPECT_EQ(exported[2], added[2]) << "node " << n;
                 }
               }});
}

TEST(CreationRace, NodesMakingAMessageBaseAtOnceLoseNoPost) {
  // None of the databases exists yet: the posts make all three at once.
  RunRace({.hostOptions = {"--slots", "4", "--conf", "1::0"},
           .program = "programs/TANDRIX2",
           .args = {"/A", "%H", "1"},
           .prepare =
               [](const std::string& front, int n) {
                 Lines post = MessageHeaderLines("NOBODY", Subject(n));
                 post.push_back(Text(n));
                 WriteText(front + "/TANDRIX2.TXT", JoinCrLf(post));
               },
           .verify =
               [](const TempDir& root, const std::string& host, const std::vector<std::string>&) {
                 // Messages 1..kNodes are all stored, each node's post exactly
                 // once (its subject and its text), and no message beyond them.
                 const std::string dir = root.Prefix() + "export";
                 std::filesystem::create_directories(dir);
                 std::multiset<int> posters;
                 for (int m = 1; m <= kNodes + 1; ++m) {
                   std::filesystem::remove(dir + "/TANDRIX2.TXT");
                   RunProgram(BinPath("programs/TANDRIX2"), {"/1", host, "1", std::to_string(m)},
                              dir, {{"WCNODEID", "1"}});
                   const std::optional<std::string> exported = ReadIfPresent(dir + "/TANDRIX2.TXT");
                   if (m > kNodes) {
                     EXPECT_FALSE(exported.has_value()) << "message " << m;
                     break;
                   }
                   EXPECT_TRUE(exported.has_value()) << "message " << m;
                   // 24 header lines (number first, subject sixth), the text.
                   const Lines l = SplitCrLf(exported.value_or(""), false);
                   if (l.size() < 25) {
                     ADD_FAILURE() << "message " << m << ":\n" << exported.value_or("");
                     continue;
                   }
                   EXPECT_EQ(l[0], std::to_string(m));
                   int poster = 0;
                   for (int n = 1; n <= kNodes; ++n)
                     if (l[5] == Subject(n)) poster = n;
                   EXPECT_NE(poster, 0) << "message " << m << " has the subject " << l[5];
                   EXPECT_EQ(l[24], Text(poster)) << "message " << m;
                   posters.insert(poster);
                 }
                 std::multiset<int> everyNode;
                 for (int n = 1; n <= kNodes; ++n) everyNode.insert(n);
                 EXPECT_EQ(posters, everyNode);
               }});
}

}  // namespace
