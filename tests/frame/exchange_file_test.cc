// Exchange files on disk: block-wise line reading against the in-memory
// rules, and the run-time error reports of reading and writing.
#include "frame/exchange_file.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos/fault.h"
#include "host_dir.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "text/text.h"

namespace {

using testing::ExitedWithCode;
using testsupport::ReadText;
using testsupport::WriteText;

class ExchangeFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dos::fault::Reset();
    here_.emplace(dir_.Prefix());  // exchange files live in the current directory
  }
  void TearDown() override {
    here_.reset();
    dos::fault::Reset();
  }
  frametest::HostDir dir_;
  std::optional<testsupport::ScopedCurrentPath> here_;
};

std::vector<std::string> FileLines(const std::string& name, size_t count) {
  frame::ExchangeFile f;
  EXPECT_TRUE(frame::OpenExchangeFile(name, f));
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) lines.push_back(frame::ReadExchangeLine(f));
  frame::CloseExchangeFile(f);
  return lines;
}

std::vector<std::string> MemoryLines(const std::string& data, size_t count) {
  text::LineReader r = text::StartLines(data);
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) lines.push_back(text::ReadLine(r));
  return lines;
}

// Files made of few distinct bytes, so CR, LF and Ctrl-Z land on every
// position of the 512-byte blocks, long lines included.
TEST_F(ExchangeFileTest, BlockReadingFollowsTheLineRules) {
  std::mt19937 random(20240611);
  const char alphabet[] = {'a', 'b', '\r', '\n', '\x1a'};
  for (int round = 0; round < 200; ++round) {
    const size_t size = random() % 3000;
    const int weightZ = round % 4 == 0 ? 1 : 0;  // most files without Ctrl-Z
    std::string data;
    for (size_t i = 0; i < size; ++i) {
      unsigned pick = random() % (round % 3 == 0 ? 300 : 12);
      data += pick < 8    ? alphabet[pick % 2]
              : pick < 10 ? '\r'
              : pick < 11 ? '\n'
                          : (weightZ ? '\x1a' : 'c');
    }
    WriteText("TANDRIX3.TXT", data);
    ASSERT_EQ(FileLines("TANDRIX3.TXT", 70), MemoryLines(data, 70)) << "round " << round;
  }
}

TEST_F(ExchangeFileTest, CrLfAcrossABlockBoundary) {
  const std::string data = std::string(511, 'x') + "\r\nnext\r\n";
  WriteText("X.TXT", data);
  const auto lines = FileLines("X.TXT", 3);
  EXPECT_EQ(lines[0], std::string(255, 'x'));
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(lines[2], "");
}

TEST_F(ExchangeFileTest, MissingFileIsTheCallersOutcome) {
  frame::ExchangeFile f;
  EXPECT_FALSE(frame::OpenExchangeFile("ABSENT.TXT", f));
  EXPECT_EQ(frame::ReadExchangeLine(f), "");
}

TEST_F(ExchangeFileTest, FailingReadIsARunTimeErrorReport) {
  WriteText("IN.TXT", "line\r\n");
  EXPECT_EXIT(
      {
        frame::ExchangeFile f;
        dos::fault::FailNth(dos::fault::Kind::kRead, 1, dos::kReadFault);
        frame::OpenExchangeFile("IN.TXT", f);
        frame::ReadExchangeLine(f);
      },
      ExitedWithCode(dos::kReadFault), "");
}

TEST_F(ExchangeFileTest, WriteCreatesOrOverwrites) {
  WriteText("OUT.TXT", std::string(5000, 'z'));
  std::string contents;
  text::AppendLine(contents, "ONE");
  text::AppendLine(contents, "");
  frame::WriteExchangeFile("OUT.TXT", contents);
  EXPECT_EQ(ReadText("OUT.TXT"), "ONE\r\n\r\n");
  frame::WriteExchangeFile("EMPTY.TXT", "");
  EXPECT_TRUE(std::filesystem::exists("EMPTY.TXT"));
  EXPECT_EQ(ReadText("EMPTY.TXT"), "");
}

TEST_F(ExchangeFileTest, WriteFailuresAreRunTimeErrorReports) {
  struct Case {
    dos::fault::Kind kind;
    dos::DosError error;
    bool shortCount;
    int exitCode;
  } cases[] = {
      {dos::fault::Kind::kCreate, dos::kAccessDenied, false, dos::kAccessDenied},
      {dos::fault::Kind::kWrite, dos::kWriteFault, false, dos::kWriteFault},
      {dos::fault::Kind::kWrite, dos::kOk, true, 101},  // cut short: disk full
      {dos::fault::Kind::kClose, dos::kInvalidHandle, false, dos::kInvalidHandle},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          dos::fault::FailNth(c.kind, 1, c.error, c.shortCount);
          frame::WriteExchangeFile("OUT.TXT", "LINE\r\n");
        },
        ExitedWithCode(c.exitCode), "");
  }
  // A directory that does not exist: path not found.
  EXPECT_EXIT(frame::WriteExchangeFile("nodir/OUT.TXT", "x"), ExitedWithCode(dos::kPathNotFound),
              "");
}

}  // namespace
