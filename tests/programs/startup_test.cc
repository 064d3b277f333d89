// The start of a run in the real programs: the command letter and usage, the
// host files and every failure reaction of their reading, and the
// parameter-count rule, each run as its own process in a host directory
// made by the fixture tool.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "tests/support/platform.h"

namespace {

using namespace programtest;
namespace fs = std::filesystem;

const char* const kUnset = nullptr;

class StartupTest : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(programtest::MakeHost(
        host.Path(), {"--default-node", "1", "--node", "1:USER:JOHN DOE", "--level", "USER:1:1,2,9",
                      "--area", "Uploads", "--conf", "0:" + host.Prefix() + ":0"}))
        << "tools/makehost failed";
    AddNodeUser();
    AddFileEntries();
  }
  // TANDRIX3's commands work on the user of its name file: the node's user
  // JOHN DOE is put into the user database (kept when it is there already),
  // and the exchange file stays for the update and add commands.
  void AddNodeUser() {
    std::vector<std::string> lines(61, "");
    lines[1] = "JOHN DOE";
    lines[7] = "USER";
    WriteText(work.Prefix() + "TANDRIX3.NAM", "JOHN DOE\r\n");
    WriteText(work.Prefix() + "TANDRIX3.TXT", JoinCrLf(lines));
    const int code = Run("TANDRIX3", {"/A", host.Prefix()}).exitCode;
    ASSERT_TRUE(code == 0 || code == 3) << "adding JOHN DOE gave " << code;
  }
  // TANDRIX1's commands work on file entries: FILE.ZIP and F.ZIP in file
  // area 1, which JOHN DOE's level may use (bit 9). TANDRIX2 posts the
  // message of its exchange file.
  void AddFileEntries() {
    for (const char* name : {"FILE.ZIP", "F.ZIP"}) {
      const std::vector<std::string> lines = {
          name, "03/14/94", "03/15/94", "1024", "JOHN DOE", "",         "",   "",
          "",   "",         "",         "",     "1",        "An entry", "0",  "0",
          "NO", "NO",       "NO",       "NO",   "NO",       "NO",       "NO", "NO"};
      WriteText(work.Prefix() + "TANDRIX1.TXT", JoinCrLf(lines));
      const int code = Run("TANDRIX1", {"/A", name, host.Prefix()}).exitCode;
      ASSERT_TRUE(code == 0 || code == 3) << "adding " << name << " gave " << code;
    }
    std::vector<std::string> message = {"", "john doe", "", "john doe", "", "Start-up", "", ""};
    message.resize(19, "NO");
    for (const char* line : {"0", "", "", "", "", "Hello."}) message.push_back(line);
    WriteText(work.Prefix() + "TANDRIX2.TXT", JoinCrLf(message));
  }
  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                const char* nodeId = kUnset) {
    EnvChanges env;
    env["WCNODEID"] = nodeId ? std::optional<std::string>(nodeId) : std::nullopt;
    return RunProgram(BinPath("programs/" + program), args, work.Path(), env);
  }
  void Truncate(const std::string& file, uintmax_t size) {
    fs::resize_file(host.Prefix() + file, size);
  }
  TempDir host;
  TempDir work;  // the current directory of the runs
};

// A run that ends at the usage path: the identification line as a console
// line, exit code 1, nothing else done.
TEST_F(StartupTest, UsagePath) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"TANDRIX3", {"U", "HOST"}},
      {"TANDRIX3", {}},
      {"TANDRIX3", {"/X", "HOST"}},
      {"TANDRIX2", {"/U", "HOST", "0"}},
      {"TANDRIX1", {"/Q", "FILE.ZIP", "HOST"}},
      {"TANDRIX1", {"1"}},
  };
  for (const Case& c : cases) {
    const RunResult r = Run(c.program, c.args);
    EXPECT_EQ(r.exitCode, 1) << c.program;
    EXPECT_NE(r.err.find(c.program + ".EXE v1.6"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(StartupTest, CommandLettersOfEachProgram) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"TANDRIX3", {"/u", host.Prefix()}},
      {"TANDRIX3", {"-U", host.Prefix()}},
      {"TANDRIX3", {"/1", host.Prefix()}},
      {"TANDRIX3", {"xd", host.Prefix()}},
      {"TANDRIX3", {"/a", host.Prefix()}},
      {"TANDRIX3", {"/n", host.Prefix()}},
      {"TANDRIX2", {"/a", host.Prefix(), "0"}},
      {"TANDRIX1", {"/n", "file.zip", host.Prefix()}},
      {"TANDRIX1", {"-1", "FILE.ZIP", host.Prefix()}},
  };
  for (const Case& c : cases) {
    const RunResult r = Run(c.program, c.args);
    EXPECT_EQ(r.exitCode, 0) << c.program << " " << c.args[0] << "\n" << r.out << r.err;
  }
}

struct FailureCase {
  std::string what;
  std::function<void(StartupTest&)> damage;
  const char* nodeId;
  int exitCode;
  std::string outPrefix;  // standard output starts with this ("" = empty)
  bool identification;    // the identification line on the console
};

TEST_F(StartupTest, HostFileFailures) {
  const FailureCase cases[] = {
      {"MAKEWILD.DAT missing", [](StartupTest& t) { fs::remove(t.host.Prefix() + "MAKEWILD.DAT"); },
       kUnset, 1, "", true},
      {"MAKEWILD.DAT record 0 short", [](StartupTest& t) { t.Truncate("MAKEWILD.DAT", 5000); },
       kUnset, 1, "", false},
      {"MAKEWILD.DAT empty", [](StartupTest& t) { t.Truncate("MAKEWILD.DAT", 0); }, kUnset, 1, "",
       false},
      {"NODEINFO.DAT missing", [](StartupTest& t) { fs::remove(t.host.Prefix() + "NODEINFO.DAT"); },
       kUnset, 1, "", false},
      {"NODEINFO.DAT record 0 short", [](StartupTest& t) { t.Truncate("NODEINFO.DAT", 100); },
       kUnset, 1, "", false},
      {"node record beyond the end", [](StartupTest&) {}, "7", 100, "Runtime error 100 at ", false},
      {"malformed WCNODEID gives node 255", [](StartupTest&) {}, "1 ", 100, "Runtime error 100 at ",
       false},
      {"node record cut short", [](StartupTest& t) { t.Truncate("NODEINFO.DAT", 238 + 100); }, "1",
       100, "Runtime error 100 at ", false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh host directory for each case
    c.damage(*this);
    const RunResult r = Run("TANDRIX3", {"/1", host.Prefix()}, c.nodeId);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.outPrefix.empty())
      EXPECT_EQ(r.out, "");
    else
      EXPECT_EQ(r.out.rfind(c.outPrefix, 0), 0u) << r.out;
    if (c.identification)
      EXPECT_EQ(r.err.rfind("TANDRIX3.EXE v1.6", 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, "");
  }
}

TEST_F(StartupTest, RunTimeErrorReportFormat) {
  const RunResult r = Run("TANDRIX2", {"/A", host.Prefix(), "0"}, "7");
  EXPECT_EQ(r.exitCode, 100);
  // One line: the three-digit number, " at " and a place that is not empty.
  const std::string head = "Runtime error 100 at ";
  ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  EXPECT_GT(r.out.size(), head.size() + 1) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
}

TEST_F(StartupTest, ProgramOwnHostFiles) {
  // TANDRIX1 needs FILEAREA.DAT record 0 at start-up; the other two do not.
  fs::remove(host.Prefix() + "FILEAREA.DAT");
  EXPECT_EQ(Run("TANDRIX1", {"/N", "FILE.ZIP", host.Prefix()}).exitCode, 1);
  EXPECT_EQ(Run("TANDRIX3", {"/N", host.Prefix()}).exitCode, 0);
  const RunResult empty = Run("TANDRIX2", {"/A", host.Prefix(), "0"});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out + empty.err, "");
}

TEST_F(StartupTest, DefaultNodeWhenWcnodeidIsUnset) {
  ASSERT_TRUE(programtest::MakeHost(host.Path(), {"--default-node", "5"}));  // records 0..5
  EXPECT_EQ(Run("TANDRIX3", {"/1", host.Prefix()}, kUnset).exitCode, 0);
  EXPECT_EQ(Run("TANDRIX3", {"/1", host.Prefix()}, "6").exitCode, 100);
  EXPECT_EQ(Run("TANDRIX3", {"/1", host.Prefix()}, "$05").exitCode, 0);
  EXPECT_EQ(Run("TANDRIX3", {"/1", host.Prefix()}, "261").exitCode, 0);  // low 8 bits: 5
}

TEST_F(StartupTest, FileToolUpperCasesTheHostDirectory) {
  // TANDRIX1 upper-cases parameter 3; the name resolution finds the
  // directory whatever its case.
  EXPECT_EQ(Run("TANDRIX1", {"/1", "file.zip", host.Prefix()}).exitCode, 0);
}

TEST_F(StartupTest, ConferenceSlotsAbove1000AreRefused) {
  ASSERT_TRUE(programtest::MakeHost(host.Path(), {"--slots", "1001"}));
  const RunResult r = Run("TANDRIX3", {"/1", host.Prefix()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("ConferenceSlots 1001"), std::string::npos) << r.err;
  // With 1000 slots the user database is made anew with 4870-byte records.
  ASSERT_TRUE(programtest::MakeHost(host.Path(), {"--slots", "1000"}));
  for (const char* ext : {".DAT", ".IX", ".DIA"}) fs::remove(host.Prefix() + "ALLUSERS" + ext);
  EXPECT_EQ(Run("TANDRIX3", {"/A", host.Prefix()}).exitCode, 0);
  EXPECT_EQ(fs::file_size(host.Prefix() + "ALLUSERS.DAT"), 2u * 4870u);
  EXPECT_EQ(Run("TANDRIX3", {"/1", host.Prefix()}).exitCode, 0);
}

TEST_F(StartupTest, ParameterCountRule) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {"TANDRIX3", {"/1", host.Prefix()}, 0},
      {"TANDRIX3", {"/1", host.Prefix(), "extra"}, 1},
      {"TANDRIX1", {"/1", "F.ZIP", host.Prefix()}, 0},
      {"TANDRIX1", {"/1", "F.ZIP", host.Prefix(), "x"}, 1},
      {"TANDRIX2", {"/A", host.Prefix(), "0"}, 0},
      {"TANDRIX2", {"/1", host.Prefix(), "0", "17"}, 1},
  };
  for (const Case& c : cases) {
    const RunResult r = Run(c.program, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.program << " with " << c.args.size() << " parameters";
  }
}

// ---- A real terminal ---------------------------------------------------------

// The SGR parameters in force at the first printable character of `line`,
// and the printable text of the line.
void SplitSgr(const std::string& line, std::vector<int>& params, std::string& printable) {
  size_t i = 0;
  bool sawText = false;
  while (i < line.size()) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t end = line.find_first_of("ABCDEFGHJKSTfmhl", i + 2);
      if (end == std::string::npos) break;
      if (line[end] == 'm' && !sawText) {
        std::string body = line.substr(i + 2, end - i - 2);
        if (body.empty()) params.clear();
        size_t start = 0;
        while (start <= body.size()) {
          size_t semi = body.find(';', start);
          std::string num =
              body.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
          int v = num.empty() ? 0 : std::stoi(num);
          if (v == 0)
            params.clear();
          else
            params.push_back(v);
          if (semi == std::string::npos) break;
          start = semi + 1;
        }
      }
      i = end + 1;
    } else {
      sawText = true;
      printable += line[i++];
    }
  }
}

TEST_F(StartupTest, MissingHostConfigOnARealTerminal) {
  TANDRIX_SKIP_ON_WINDOWS("the real terminal is tmux's");
  if (!HaveCommand("tmux")) GTEST_SKIP() << "tmux is not installed";
  fs::remove(host.Prefix() + "MAKEWILD.DAT");
  const std::string program = BinPath("programs/TANDRIX3");
  const std::string script = work.Prefix() + "run.sh";
  WriteText(script, "cd '" + work.Path() + "'\nenv -u WCNODEID '" + program + "' /1 '" +
                        host.Prefix() + "'\ncode=$?\necho\necho \"EXIT=$code\"\nsleep 60\n");
  Terminal terminal("tandrix_frame_", "startup");
  ASSERT_TRUE(terminal.Start(script));
  const std::string screen = terminal.ScreenAtExit(/*escapes=*/true);
  terminal.Stop();

  ASSERT_NE(screen.find("EXIT=1"), std::string::npos) << screen;
  const std::string row1 = screen.substr(0, screen.find('\n'));
  std::vector<int> sgr;
  std::string printable;
  SplitSgr(row1, sgr, printable);
  EXPECT_EQ(printable.rfind("TANDRIX3.EXE v1.6", 0), 0u) << "row 1 was: " << row1;
  const bool bold = std::find(sgr.begin(), sgr.end(), 1) != sgr.end();
  const bool brightWhite = std::find(sgr.begin(), sgr.end(), 97) != sgr.end();
  const bool white = std::find(sgr.begin(), sgr.end(), 37) != sgr.end() || brightWhite;
  EXPECT_TRUE(brightWhite || bold) << "row 1 was: " << row1;
  EXPECT_TRUE(white || bold) << "row 1 was: " << row1;
}

}  // namespace
