// Exchange files on disk: block-wise line reading against the in-memory
// rules, and the run-time error reports of reading and writing.
#include "frame/exchange_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos/counters.h"
#include "dos/fault.h"
#include "dos/process.h"
#include "host_dir.h"
#include "tests/support/files.h"
#include "tests/support/platform.h"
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

// Only a read that gives nothing ends the file: a file costs one read more
// than it has blocks begun, and a read that gives fewer bytes than asked in
// the middle of a file (as on a network drive) is followed by the next, so
// no line is cut short.
TEST_F(ExchangeFileTest, TheEndIsTheReadThatGivesNothing) {
  const struct {
    size_t size;
    uint64_t reads;
  } cases[] = {{0, 1}, {14, 2}, {511, 2}, {512, 2}, {1000, 3}, {1024, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    WriteText("X.TXT", std::string(c.size, 'n'));
    dos::ResetCounters();
    frame::ExchangeFile f;
    ASSERT_TRUE(frame::OpenExchangeFile("X.TXT", f));
    size_t characters = 0;
    while (!f.ended) characters += frame::ReadExchangeLine(f).size();
    frame::CloseExchangeFile(f);
    EXPECT_EQ(characters, std::min<size_t>(c.size, 255));
    EXPECT_EQ(dos::Counters().reads, c.reads);
  }

  WriteText("X.TXT", "first line\r\nsecond line\r\nthird\r\n");
  dos::fault::FailNth(dos::fault::Kind::kRead, 1, dos::kOk, true);  // half of the block
  EXPECT_EQ(FileLines("X.TXT", 4),
            (std::vector<std::string>{"first line", "second line", "third", ""}));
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

// An old file at the name is written over in place and cut at the end of
// the new bytes, whatever its length: never truncated to nothing first (the
// seam, tracking uncommitted writes, sees every truncation the layer makes,
// the one a create makes included). The file stays the same file.
TEST_F(ExchangeFileTest, WriteGoesOverTheOldBytesAndCutsThere) {
  std::string contents;
  for (int i = 0; i < 40; ++i) text::AppendLine(contents, "LINE " + std::to_string(i));
  const auto size = static_cast<uint32_t>(contents.size());
  const struct {
    const char* what;
    std::optional<std::string> old;
  } cases[] = {
      {"a longer old file", std::string(20000, 'z')},
      {"a shorter old file", std::string("ab")},
      {"an old file of the same length", std::string(size, 'q')},
      {"no old file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove("OUT.TXT");
    struct stat before {};
    if (c.old) {
      ASSERT_TRUE(WriteText("OUT.TXT", *c.old));
      ASSERT_EQ(stat("OUT.TXT", &before), 0);
    }
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // offset, length (0: a cut)
    dos::fault::TrackUncommitted(true);
    dos::fault::SetWriteObserver([&](const std::string& path, uint32_t offset, uint32_t length) {
      if (std::filesystem::path(path).filename() == "OUT.TXT") writes.emplace_back(offset, length);
    });
    frame::WriteExchangeFile("OUT.TXT", contents);
    dos::fault::Reset();
    EXPECT_EQ(ReadText("OUT.TXT"), contents);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, size}, {size, 0}};
    EXPECT_EQ(writes, expected) << "the new bytes over the old ones, then the cut at their end";
    struct stat after {};
    ASSERT_EQ(stat("OUT.TXT", &after), 0);
    if (c.old) {
      EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, written over";
    } else {
      const mode_t mask = umask(0);
      umask(mask);
      EXPECT_EQ(after.st_mode & 0777, 0666 & ~mask) << "a new file is made as before";
    }
  }
}

// A break that arrives while the file is opened, written, cut or closed
// ends the run (exit 255) once the file is whole: never between the write
// and the cut, which would leave the old file's tail after the new bytes.
TEST_F(ExchangeFileTest, BreakDuringTheWriteLeavesTheFileWhole) {
  TANDRIX_SKIP_ON_WINDOWS(
      "GoogleTest runs a death test again in a new process there, in a temporary directory of its "
      "own");
  const struct {
    const char* what;
    dos::fault::Kind kind;
    uint64_t nth;
  } moments[] = {
      {"at the open", dos::fault::Kind::kCreate, 1},
      {"at the write", dos::fault::Kind::kWrite, 1},
      {"at the cut", dos::fault::Kind::kWrite, 2},
      {"at the close", dos::fault::Kind::kClose, 1},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(m.what);
    ASSERT_TRUE(WriteText("OUT.TXT", std::string(3000, 'o')));
    EXPECT_EXIT(
        {
          dos::InstallBreakHandling();
          dos::fault::RaiseAt(m.kind, m.nth, SIGTERM);
          frame::WriteExchangeFile("OUT.TXT", "NEW LINE\r\n");
        },
        ExitedWithCode(dos::kBreakExitCode), "");
    EXPECT_EQ(ReadText("OUT.TXT"), "NEW LINE\r\n");
  }
}

// A file that cannot be opened for writing (immutable: even root may not
// write it) ends as a refused create always did, and keeps its bytes.
TEST_F(ExchangeFileTest, UnwritableOldFileIsARefusedCreate) {
  ASSERT_TRUE(WriteText("OUT.TXT", "the old export\r\n"));
  if (!testsupport::SetImmutable("OUT.TXT", true)) GTEST_SKIP() << "no immutable flag here";
  EXPECT_EXIT(frame::WriteExchangeFile("OUT.TXT", "NEW\r\n"), ExitedWithCode(dos::kAccessDenied),
              "");
  testsupport::SetImmutable("OUT.TXT", false);
  EXPECT_EQ(ReadText("OUT.TXT"), "the old export\r\n");
}

// Each failure ends the run with its report; an old, longer file at the
// name then holds what it would hold had it been truncated first: nothing
// after a failed write, the bytes that made it after a write cut short.
TEST_F(ExchangeFileTest, WriteFailuresAreRunTimeErrorReports) {
  TANDRIX_SKIP_ON_WINDOWS(
      "GoogleTest runs a death test again in a new process there, in a temporary directory of its "
      "own");
  struct Case {
    dos::fault::Kind kind;
    dos::DosError error;
    bool shortCount;
    int exitCode;
    std::string left;  // the file's bytes afterwards
  } cases[] = {
      {dos::fault::Kind::kCreate, dos::kAccessDenied, false, dos::kAccessDenied, "OLD"},
      {dos::fault::Kind::kWrite, dos::kWriteFault, false, dos::kWriteFault, ""},
      {dos::fault::Kind::kWrite, dos::kOk, true, 101, "LIN"},  // cut short: disk full
      {dos::fault::Kind::kClose, dos::kInvalidHandle, false, dos::kInvalidHandle, "LINE\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exitCode);
    ASSERT_TRUE(WriteText("OUT.TXT", c.left == "OLD" ? "OLD" : std::string(300, 'o')));
    EXPECT_EXIT(
        {
          dos::fault::FailNth(c.kind, 1, c.error, c.shortCount);
          frame::WriteExchangeFile("OUT.TXT", "LINE\r\n");
        },
        ExitedWithCode(c.exitCode), "");
    EXPECT_EQ(ReadText("OUT.TXT"), c.left);
  }
  // A directory that does not exist: path not found.
  EXPECT_EXIT(frame::WriteExchangeFile("nodir/OUT.TXT", "x"), ExitedWithCode(dos::kPathNotFound),
              "");
}

}  // namespace
