// Tests of the test support library: what the suites rely on when they
// make directories, craft files and read another process's output.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

TEST(SupportTempDir, IsFreshPerObjectAndGoesWithEverythingInIt) {
  std::string kept;
  {
    TempDir a("supporttest");
    TempDir b("supporttest");
    kept = a.Path();
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(fs::is_directory(a.Path()));
    EXPECT_EQ(fs::path(a.Path()).parent_path(), fs::temp_directory_path());
    const std::string name = fs::path(a.Path()).filename().string();
    EXPECT_EQ(name.rfind("supporttest-" + std::to_string(getpid()) + "-", 0), 0u) << name;
    EXPECT_EQ(a.Prefix(), a.Path() + "/");
    EXPECT_EQ(a / "X.DAT", fs::path(a.Path() + "/X.DAT"));
    // Contents of every kind go with it: a nested directory, a file without
    // write permission, a dangling link.
    fs::create_directories(a / "sub/deeper");
    ASSERT_TRUE(WriteText(a / "sub/deeper/F.TXT", "x"));
    ASSERT_EQ(chmod((a / "sub/deeper/F.TXT").c_str(), 0444), 0);
    fs::create_symlink(a / "nowhere", a / "link");
  }
  EXPECT_FALSE(Exists(kept));
}

TEST(SupportTempDir, ScopedCurrentPathReturnsToThePreviousDirectory) {
  const fs::path before = fs::current_path();
  TempDir dir;
  {
    ScopedCurrentPath here(dir.Path());
    EXPECT_EQ(fs::current_path(), fs::path(dir.Path()));
  }
  EXPECT_EQ(fs::current_path(), before);
}

TEST(SupportFiles, WholeFilesRoundTripEveryByteAndReplaceOldContents) {
  TempDir dir;
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  ASSERT_TRUE(WriteBytes(dir / "B.DAT", all));
  EXPECT_EQ(ReadBytes(dir / "B.DAT"), all);
  EXPECT_EQ(ReadText(dir / "B.DAT"), std::string(all.begin(), all.end()));

  ASSERT_TRUE(WriteText(dir / "B.DAT", std::string("\0z", 2)));  // shorter: the rest goes
  EXPECT_EQ(ReadText(dir / "B.DAT"), std::string("\0z", 2));
  EXPECT_EQ(fs::file_size(dir / "B.DAT"), 2u);
}

TEST(SupportFiles, MissingAndEmptyFilesAreTold) {
  TempDir dir;
  ASSERT_TRUE(WriteText(dir / "EMPTY", ""));
  EXPECT_EQ(ReadIfPresent(dir / "EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(ReadIfPresent(dir / "MISSING"), std::nullopt);
  EXPECT_EQ(ReadText(dir / "MISSING"), "");
  EXPECT_TRUE(ReadBytes(dir / "MISSING").empty());
  EXPECT_FALSE(WriteText(dir / "no/such/dir/F", "x"));
  EXPECT_FALSE(WriteBytes(dir / "no/such/dir/F", Bytes{1}));

  EXPECT_TRUE(Exists(dir / "EMPTY"));
  EXPECT_TRUE(Exists(dir.Path()));
  EXPECT_FALSE(Exists(dir / "MISSING"));
  fs::create_symlink(dir / "MISSING", dir / "DANGLING");
  EXPECT_TRUE(Exists(dir / "DANGLING"));  // the link itself is there
}

TEST(SupportProcess, RunProgramCapturesStreamsExitCodeDirectoryAndEnvironment) {
  TempDir dir;
  setenv("SUPPORT_TEST_GONE", "still here", 1);
  const RunResult r = RunProgram(
      "/bin/sh",
      {"-c",
       "printf 'a'; printf 'b' >&2; printf 'c'; pwd; printf '%s|%s' \"$SUPPORT_TEST_SET\" "
       "\"${SUPPORT_TEST_GONE-unset}\" >&2; read line && echo read; exit 3"},
      dir.Path(), {{"SUPPORT_TEST_SET", "yes"}, {"SUPPORT_TEST_GONE", std::nullopt}});
  unsetenv("SUPPORT_TEST_GONE");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "ac" + fs::canonical(dir.Path()).string() + "\n");  // stdin is empty
  EXPECT_EQ(r.err, "byes|unset");

  const RunResult merged = RunProgram("/bin/sh", {"-c", "printf 'a'; printf 'b' >&2; printf 'c'"},
                                      "", {}, Output::kMerged);
  EXPECT_EQ(merged.exitCode, 0);
  EXPECT_EQ(merged.out, "abc");  // in the order written
  EXPECT_EQ(merged.err, "");

  EXPECT_EQ(RunProgram("/bin/sh", {"-c", "true"}, dir.Prefix() + "missing").exitCode, 126);
  EXPECT_EQ(RunProgram(dir.Prefix() + "no-program", {}, "").exitCode, 127);
  EXPECT_EQ(RunProgram("/bin/sh", {"-c", "kill -9 $$"}, "").exitCode, -1);
}

TEST(SupportProcess, CommandOutputAndChildReportOutputAndHowTheyEnded) {
  int code = 99;
  EXPECT_EQ(CommandOutput("printf 'out'; printf 'err' >&2; exit 4", &code), "out");
  EXPECT_EQ(code, 4);
  EXPECT_EQ(CommandOutput("kill -9 $$", &code), "");
  EXPECT_EQ(code, -1);

  const ChildResult returned = RunChild([] { std::printf("from the child"); });
  EXPECT_EQ(returned.exitCode, 0);
  EXPECT_EQ(returned.signal, 0);
  EXPECT_EQ(returned.out, "from the child");
  EXPECT_EQ(RunChild([] { _exit(5); }).exitCode, 5);
  const ChildResult killed = RunChild([] { raise(SIGKILL); });
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_EQ(killed.signal, SIGKILL);
}

}  // namespace
}  // namespace testsupport
