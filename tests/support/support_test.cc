// Tests of the test support library: what the suites rely on when they
// make directories, craft files and read another process's output.
#include <signal.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/platform.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Both objects live at once with the same prefix, so their paths can differ only by what TempDir
// adds. The inner scope ends their lives, and kept outlives it to check that the directory is
// gone.
TEST(SupportTempDir, IsFreshPerObjectAndGoesWithEverythingInIt) {
  std::string kept;
  {
    TempDir a("supporttest");
    TempDir b("supporttest");
    kept = a.Path();
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(fs::is_directory(a.Path()));
    // The temporary directory may be given with a trailing slash. Adding a name and taking the
    // parent brings "/tmp/" and "/tmp" to the same "/tmp" before the comparison.
    EXPECT_EQ(fs::path(a.Path()).parent_path(), (fs::temp_directory_path() / "x").parent_path());
    const std::string name = fs::path(a.Path()).filename().string();
    // rfind with position 0 can match only at the very start, so 0 means the name begins with the
    // prefix and the process id.
    EXPECT_EQ(name.rfind("supporttest-" + std::to_string(getpid()) + "-", 0), 0u) << name;
    EXPECT_EQ(a.Prefix(), a.Path() + "/");
    EXPECT_EQ(a / "X.DAT", fs::path(a.Path() + "/X.DAT"));
    // Contents of every kind go with it: a nested directory, a file without
    // write permission, a dangling link.
    fs::create_directories(a / "sub/deeper");
    ASSERT_TRUE(WriteText(a / "sub/deeper/F.TXT", "x"));
    // The default option replaces the permissions, so the write bit goes. Windows refuses to
    // delete such a file until the bit is back, which the removal has to cope with.
    fs::permissions(a / "sub/deeper/F.TXT",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (!kWindows) fs::create_symlink(a / "nowhere", a / "link");
  }
  EXPECT_FALSE(Exists(kept));
}

// The inner scope makes the process leave the directory before dir removes it, since a current
// directory cannot be deleted on Windows.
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
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop. The
  // 256 values include '\0', '\r' and '\n', which a text-mode or NUL-terminated path would change
  // or cut.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  ASSERT_TRUE(WriteBytes(dir / "B.DAT", all));
  EXPECT_EQ(ReadBytes(dir / "B.DAT"), all);
  EXPECT_EQ(ReadText(dir / "B.DAT"), std::string(all.begin(), all.end()));

  // The length is passed because a string built from the literal alone would stop at the leading
  // '\0' and be empty.
  ASSERT_TRUE(WriteText(dir / "B.DAT", std::string("\0z", 2)));  // shorter: the rest goes
  EXPECT_EQ(ReadText(dir / "B.DAT"), std::string("\0z", 2));
  EXPECT_EQ(fs::file_size(dir / "B.DAT"), 2u);
}

TEST(SupportFiles, MissingAndEmptyFilesAreTold) {
  TempDir dir;
  ASSERT_TRUE(WriteText(dir / "EMPTY", ""));
  // ReadIfPresent tells an empty file from a missing one; ReadText and ReadBytes give an empty
  // result for both.
  EXPECT_EQ(ReadIfPresent(dir / "EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(ReadIfPresent(dir / "MISSING"), std::nullopt);
  EXPECT_EQ(ReadText(dir / "MISSING"), "");
  EXPECT_TRUE(ReadBytes(dir / "MISSING").empty());
  // The writers do not create missing parent directories: they return false.
  EXPECT_FALSE(WriteText(dir / "no/such/dir/F", "x"));
  EXPECT_FALSE(WriteBytes(dir / "no/such/dir/F", Bytes{1}));

  EXPECT_TRUE(Exists(dir / "EMPTY"));
  EXPECT_TRUE(Exists(dir.Path()));
  EXPECT_FALSE(Exists(dir / "MISSING"));
  if (kWindows) return;  // links need a privilege there
  fs::create_symlink(dir / "MISSING", dir / "DANGLING");
  EXPECT_TRUE(Exists(dir / "DANGLING"));  // the link itself is there
}

TEST(SupportFiles, ReadAtAndWriteAtTouchOnlyTheirBytes) {
  TempDir dir;
  const fs::path f = dir / "F.DAT";
  ASSERT_TRUE(WriteText(f, "0123456789"));
  // The arguments are offset and count: 3 bytes from offset 2 are '2' to '4'.
  EXPECT_EQ(ReadAt(f, 2, 3), (Bytes{'2', '3', '4'}));
  EXPECT_EQ(ReadAt(f, 8, 5), (Bytes{'8', '9'}));  // cut where the file ends
  EXPECT_TRUE(ReadAt(f, 20, 1).empty());
  EXPECT_TRUE(ReadAt(dir / "MISSING", 0, 1).empty());

  ASSERT_TRUE(WriteAt(f, 3, Bytes{'x', 'y'}));
  EXPECT_EQ(ReadText(f), "012xy56789");
  // The file holds 10 bytes, so writing at 12 leaves offsets 10 and 11 as zeros and makes it 13
  // bytes long.
  ASSERT_TRUE(WriteAt(f, 12, Bytes{'z'}));  // beyond the end: the file grows
  EXPECT_EQ(ReadText(f), std::string("012xy56789\0\0z", 13));
  // WriteAt needs a file that is already there, unlike WriteText, which creates one.
  EXPECT_FALSE(WriteAt(dir / "MISSING", 0, Bytes{1}));
  EXPECT_FALSE(Exists(dir / "MISSING"));  // never made
}

#ifndef _WIN32
TEST(SupportProcess, RunProgramCapturesStreamsExitCodeDirectoryAndEnvironment) {
  TempDir dir;
  // Set in this process first, so that "unset" in the child's output proves the removal and not
  // merely that the variable was never there.
  setenv("SUPPORT_TEST_GONE", "still here", 1);
  // ${SUPPORT_TEST_GONE-unset} gives "unset" only for a variable that does not exist; an empty one
  // would print nothing. The read meets the end of /dev/null at once and fails, so "read" is not
  // echoed and the output ends with pwd's line.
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
  // The shell kills itself ($$ is its own process id), so there is no exit code to report.
  EXPECT_EQ(RunProgram("/bin/sh", {"-c", "kill -9 $$"}, "").exitCode, -1);
}

TEST(SupportProcess, CommandOutputAndChildReportOutputAndHowTheyEnded) {
  // Neither command ends with 99, so a code left unwritten would show.
  int code = 99;
  EXPECT_EQ(CommandOutput("printf 'out'; printf 'err' >&2; exit 4", &code), "out");
  EXPECT_EQ(code, 4);
  EXPECT_EQ(CommandOutput("kill -9 $$", &code), "");
  EXPECT_EQ(code, -1);

  // The text has no newline and goes to a pipe, so it sits in the stdio buffer; _exit does not
  // flush that. Its arrival shows that the buffer is flushed once the body returns.
  const ChildResult returned = RunChild([] { std::printf("from the child"); });
  EXPECT_EQ(returned.exitCode, 0);
  EXPECT_EQ(returned.signal, 0);
  EXPECT_EQ(returned.out, "from the child");
  EXPECT_EQ(RunChild([] { _exit(5); }).exitCode, 5);
  const ChildResult killed = RunChild([] { raise(SIGKILL); });
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_EQ(killed.signal, SIGKILL);
}

TEST(SupportProcess, StartedProgramIsReadLineByLineAsItWrites) {
  // cat holds the shell until its input ends, so "after input" cannot appear before CloseInput.
  ChildProcess p("/bin/sh",
                 {"-c", "echo first; cat >/dev/null; echo after input; printf partial; exit 3"},
                 {.input = true, .watch = Watch::kOut});
  EXPECT_EQ(p.NextLine(20000), std::optional<std::string>("first"));
  // This wait runs its full 200 ms, while the long limits elsewhere end as soon as a line comes.
  EXPECT_EQ(p.NextLine(200), std::nullopt);  // waits for the end of its input
  p.CloseInput();
  EXPECT_EQ(p.NextLine(20000), std::optional<std::string>("after input"));
  EXPECT_EQ(p.NextLine(20000), std::optional<std::string>("partial"));  // the last, without '\n'
  EXPECT_EQ(p.NextLine(200), std::nullopt);
  const ChildResult r = p.Join();
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.signal, 0);
  // Join returns the whole stream, including the lines NextLine has already handed out.
  EXPECT_EQ(r.out, "first\nafter input\npartial");
  EXPECT_EQ(p.Join().exitCode, 3);  // the same again
}

TEST(SupportProcess, StartedProgramsStandardErrorCanBeWatchedInItsDirectory) {
  TempDir dir;
  // exec puts sleep in the shell's place, so Signal reaches sleep itself. As a child of the shell
  // it would survive the signal and keep the pipe open, and Join, which reads to the stream's end,
  // would wait for up to 30 seconds.
  ChildProcess p("/bin/sh",
                 {"-c", "echo out; pwd >&2; echo \"$SUPPORT_TEST_SET\" >&2; exec sleep 30"},
                 {.cwd = dir.Path(),
                  .env = {{"SUPPORT_TEST_SET", "yes"}},
                  .watch = Watch::kErr,
                  .quiet = true});
  // The text spans two lines: Shows searches the stream as a whole, not line by line.
  EXPECT_TRUE(p.Shows(fs::canonical(dir.Path()).string() + "\nyes\n", 20000)) << p.Shown();
  EXPECT_FALSE(p.Shows("never written", 100));
  p.Signal(SIGTERM);
  const ChildResult r = p.Join();
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out.find("out"), std::string::npos) << r.out;  // standard output went elsewhere

  // A failed start is not reported by the constructor; its code comes from Join.
  EXPECT_EQ(
      ChildProcess("/bin/sh", {"-c", "true"}, {.cwd = dir.Prefix() + "missing"}).Join().exitCode,
      126);
  EXPECT_EQ(ChildProcess(dir.Prefix() + "no-program", {}).Join().exitCode, 127);
  EXPECT_EQ(ChildProcess("sh", {"-c", "exit 5"}).Join().exitCode, 5);  // found on PATH
  EXPECT_EQ(ChildProcess("tandrix-no-such-command", {}).Join().exitCode, 127);
}

// A wait of 0 or 1 ms still takes what the stream already holds: a test
// that polls a writer between its own steps (Shows(..., 1)) sees its last
// line once it is written.
TEST(SupportProcess, ShortWaitsStillReadWhatTheStreamHolds) {
  ChildProcess p([] { std::printf("first\nsecond\ndone\n"); }, {.watch = Watch::kOut});
  siginfo_t info{};
  // Waiting for the exit first puts all three lines in the pipe before any read. WNOWAIT leaves
  // the child to be waited for again, so Join can still collect its exit code.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(p.Pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(p.NextLine(0), std::optional<std::string>("first"));
  EXPECT_EQ(p.NextLine(1), std::optional<std::string>("second"));
  EXPECT_TRUE(p.Shows("done", 1)) << p.Shown();
  // Text already shown is found again, since Shows does not use it up.
  EXPECT_TRUE(p.Shows("done", 0));
  EXPECT_FALSE(p.Shows("never written", 1));
  EXPECT_EQ(p.Join().exitCode, 0);
}

TEST(SupportProcess, StartedProcessIsSeenStoppedAndContinued) {
  // The shell stops itself and reaches exit 4 only after SIGCONT, so the code 4 proves that it was
  // continued.
  ChildProcess stops("/bin/sh", {"-c", "kill -STOP $$; exit 4"});
  ASSERT_TRUE(stops.WaitStopped());
  stops.Signal(SIGCONT);
  EXPECT_EQ(stops.Join().exitCode, 4);

  ChildProcess ends([] { _exit(6); });
  EXPECT_FALSE(ends.WaitStopped());  // it ended instead
  // WaitStopped has already seen the end, and Join must still report how it came.
  EXPECT_EQ(ends.Join().exitCode, 6);
}

TEST(SupportProcess, StartedChildRunsItsBodyAndGoesWithTheObject) {
  ChildProcess body([] { std::printf("from the body"); }, {.watch = Watch::kOut});
  const ChildResult r = body.Join();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "from the body");

  pid_t pid = -1;
  {
    // pause returns only after a signal, so the child is still running when the scope ends and the
    // destructor has to kill it.
    ChildProcess waits([] { pause(); });
    pid = waits.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);
  }
  // Signal 0 sends nothing and only asks whether the process exists. One killed but not waited for
  // would still be found, so a failure here proves both steps.
  EXPECT_NE(kill(pid, 0), 0);  // killed and waited for: no such process any more
}

TEST(SupportProcess, HaveCommandFindsWhatTheShellFinds) {
  EXPECT_TRUE(HaveCommand("sh"));
  EXPECT_FALSE(HaveCommand("tandrix-no-such-command"));
}

#else
// On Windows the programs are cmd.exe's commands, and a piece of the test
// cannot run in a child.
TEST(SupportProcess, RunProgramCapturesStreamsExitCodeDirectoryAndEnvironment) {
  TempDir dir;
  SetEnv("SUPPORT_TEST_GONE", "still here");
  // cmd's echo prints the space before 1>&2, hence "b " in the expected text. On a command line
  // cmd leaves the name of an undefined variable as written, so %SUPPORT_TEST_GONE% coming back
  // unchanged means it was removed.
  const RunResult r = RunProgram(
      "cmd",
      {"/c", "echo a& echo b 1>&2& cd& echo %SUPPORT_TEST_SET%+%SUPPORT_TEST_GONE% 1>&2& exit 3"},
      dir.Path(), {{"SUPPORT_TEST_SET", "yes"}, {"SUPPORT_TEST_GONE", std::nullopt}});
  UnsetEnv("SUPPORT_TEST_GONE");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "a\r\n" + fs::path(dir.Path()).make_preferred().string() + "\r\n");
  EXPECT_EQ(r.err, "b \r\nyes+%SUPPORT_TEST_GONE% \r\n");

  const RunResult merged =
      RunProgram("cmd", {"/c", "echo a& echo b 1>&2& echo c"}, "", {}, Output::kMerged);
  EXPECT_EQ(merged.exitCode, 0);
  EXPECT_EQ(merged.out, "a\r\nb \r\nc\r\n");  // in the order written
  EXPECT_EQ(merged.err, "");

  // The directory is checked before the program is looked for, so 126 comes without a start being
  // tried.
  EXPECT_EQ(RunProgram("cmd", {"/c", "exit 0"}, dir.Prefix() + "missing").exitCode, 126);
  EXPECT_EQ(RunProgram(dir.Prefix() + "no-program", {}, "").exitCode, 127);
}

TEST(SupportProcess, StartedProgramIsReadLineByLineAndEndedFromOutside) {
  TempDir dir;
  // more reads until its input ends and so holds back the second echo until CloseInput. cmd ends
  // its lines with "\r\n"; NextLine drops the '\r' as well.
  ChildProcess p("cmd", {"/c", "echo first& more& echo after input& exit 3"},
                 {.cwd = dir.Path(), .input = true, .watch = Watch::kOut});
  EXPECT_EQ(p.NextLine(20000), std::optional<std::string>("first"));
  p.CloseInput();
  EXPECT_EQ(p.NextLine(20000), std::optional<std::string>("after input"));
  const ChildResult r = p.Join();
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(p.Join().exitCode, 3);  // the same again

  // cmd reading its commands from the input waits without a process of its
  // own beside it (one would outlive the terminated cmd).
  ChildProcess waits("cmd", {"/q", "/k", "echo waiting"},
                     {.input = true, .watch = Watch::kOut, .quiet = true});
  EXPECT_TRUE(waits.Shows("waiting", 20000)) << waits.Shown();
  EXPECT_FALSE(waits.Shows("never written", 100));
  waits.Signal(SIGTERM);
  // Signal terminates the process with 128 plus the signal number: with SIGTERM as 15, the code is
  // 143.
  EXPECT_EQ(waits.Join().exitCode, 128 + SIGTERM);

  EXPECT_EQ(
      ChildProcess("cmd", {"/c", "exit 0"}, {.cwd = dir.Prefix() + "missing"}).Join().exitCode,
      126);
  EXPECT_EQ(ChildProcess(dir.Prefix() + "no-program", {}).Join().exitCode, 127);
  EXPECT_EQ(ChildProcess("cmd", {"/c", "exit 5"}).Join().exitCode, 5);  // found on PATH
  // The name is not found on PATH and is passed on as it is; CreateProcess then reports a missing
  // file, which is not tried again.
  EXPECT_EQ(ChildProcess("tandrix-no-such-command", {}).Join().exitCode, 127);
  // A piece of the test cannot run in a child: it says so and does not run.
  bool ran = false;
  // The lambda captures by reference, so a body run in this process by mistake would set ran.
  EXPECT_EQ(RunChild([&] { ran = true; }).exitCode, 127);
  EXPECT_FALSE(ran);
}

TEST(SupportProcess, HaveCommandFindsWhatThePathHolds) {
  // The search is for a file, with ".exe" added to a bare name, so a command built into cmd that
  // has no file of its own does not count.
  EXPECT_TRUE(HaveCommand("cmd"));
  EXPECT_FALSE(HaveCommand("tandrix-no-such-command"));
}
#endif

}  // namespace
}  // namespace testsupport
