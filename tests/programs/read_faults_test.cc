// A read fault at every read of every answering command. The commands that
// only answer (the area check, the exports, the node-level check) are run by
// the test build on a populated networked host; a clean run counts the reads,
// then from the same starting files the Nth read fails once with a read fault
// (DOS 30). A fault may end the run as a failure the front end can see (the
// error screen with exit 99, a run-time error report, or exit 1 when a host
// file cannot be read), but it must never give a different answer: an exit
// code the clean run did not give, or an exchange file other than the clean
// run's. On a network the engine repeats a read that met a conflict, so a
// fault inside a repeated operation must not leave the repeat with less to
// do than the first try (a record read with nothing accepted, a key search
// that starts further on).
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"

namespace {

using namespace faulthost;

struct ReadCase {
  const char* name;
  Invocation run;
  const char* exchange;  // the file the answer is written to ("" = the exit code only)
  int cleanExit;
};

std::vector<ReadCase> Cases() {
  const std::string conf = std::to_string(kConference);
  Invocation nodeTwoArea{"TANDRIX1", {"/N", "KEEP.ZIP", "%H"}, {}};
  nodeTwoArea.node = "2";
  Invocation nodeTwoLevel{"TANDRIX3", {"/N", "%H"}, {}};
  nodeTwoLevel.node = "2";
  return {
      // JOHN SMITH (node 1, GOLD) may use area 1, MARY JONES (node 2) not.
      {"FileAreaGranted", {"TANDRIX1", {"/N", "KEEP.ZIP", "%H"}, {}}, "", 0},
      {"FileAreaRefused", nodeTwoArea, "", 5},
      {"FileExport", {"TANDRIX1", {"/1", "KEEP.ZIP", "%H"}, {}}, "TANDRIX1.TXT", 0},
      {"UserExport",
       {"TANDRIX3", {"/1", "%H"}, {{"TANDRIX3.NAM", "WENDY DARLING\r\n"}}},
       "TANDRIX3.TXT",
       0},
      {"NodeLevelGold", {"TANDRIX3", {"/N", "%H"}, {}}, "", 0},
      {"NodeLevelOther", nodeTwoLevel, "", -1},
      // The export ends with 1 whether or not it wrote the message.
      {"MessageExport", {"TANDRIX2", {"/1", "%H", conf, "2"}, {}}, "TANDRIX2.TXT", 1},
  };
}

bool ReportedFailure(const RunResult& r) {
  const std::string all = r.out + r.err;
  return (r.exitCode == 99 && all.find("Error") != std::string::npos) ||
         all.find("Runtime error") != std::string::npos;
}

class ReadFaultTest : public testing::TestWithParam<CommandParam> {};

TEST_P(ReadFaultTest, EveryReadFailingGivesTheAnswerOrAVisibleFailure) {
  const ReadCase c = Cases()[GetParam().command];
  Host host(GetParam().mode, /*networkType=*/2);
  host.Make();
  ASSERT_FALSE(HasFatalFailure());
  const Host::Snapshot start = host.Take();
  const std::string exchange = c.exchange[0] ? host.Front() + "/" + c.exchange : "";
  auto clearExchange = [&] {
    if (!exchange.empty()) fs::remove(exchange);
  };

  clearExchange();
  const RunResult clean = host.Run(c.run, {{"TANDRIX_FAULT_COUNT", "1"}}, true);
  if (c.cleanExit >= 0) {
    ASSERT_EQ(clean.exitCode, c.cleanExit) << clean.out << clean.err;
  }
  ASSERT_NE(clean.exitCode, 99) << clean.out << clean.err;
  const std::string answer = exchange.empty() ? "" : ReadText(exchange);
  if (!exchange.empty()) {
    ASSERT_FALSE(answer.empty()) << "the clean run wrote no " << c.exchange;
  }
  const long reads = CountOf(clean, "read");
  ASSERT_GT(reads, 0) << clean.err;

  int answered = 0, failed = 0;
  for (long n = 1; n <= reads; ++n) {
    host.PutBack(start);
    clearExchange();
    const std::string arm = "read:" + std::to_string(n) + ":30";
    const RunResult r = host.RunArmed(c.run, arm);
    const std::string where =
        Where(std::string(c.name) + " mode " + std::to_string(GetParam().mode), arm, r);
    ASSERT_NE(r.exitCode, -1) << "ended by a signal: " << where;
    const bool wroteAnswer = !exchange.empty() && fs::exists(exchange);
    if (ReportedFailure(r) || (r.exitCode == 1 && !wroteAnswer && r.out.empty())) {
      ++failed;
      continue;
    }
    EXPECT_EQ(r.exitCode, clean.exitCode) << "a different answer: " << where;
    if (!exchange.empty() && (wroteAnswer || clean.exitCode != 1)) {
      EXPECT_EQ(wroteAnswer ? ReadText(exchange) : "<none>", answer)
          << "a different " << c.exchange << ": " << where;
    }
    ++answered;
  }
  std::cout << "[ reads    ] " << c.name << " mode " << GetParam().mode << ": " << reads
            << " read faults: answered as the clean run " << answered << ", failed visibly "
            << failed << "\n";
}

INSTANTIATE_TEST_SUITE_P(Commands, ReadFaultTest, testing::ValuesIn(CommandParams(Cases(), {0, 2})),
                         CommandParamName);

}  // namespace
