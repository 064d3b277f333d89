// The test builds of the utilities (NAME_seam) and the shipped ones side by
// side: the shipped programs carry no trace of the fault seam or of its
// arming (their symbol tables and bytes are read with nm and directly), the
// test builds arm it from TANDRIX_FAULT, count writes for TANDRIX_FAULT_COUNT
// and run the error screen without its pause for TANDRIX_FAULT_NOPAUSE.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "run_program.h"
#include "tests/support/platform.h"

namespace {

using namespace programtest;

const char* const kPrograms[] = {"TANDRIX1", "TANDRIX2", "TANDRIX3"};

// Symbol names (demangled) that only the seam and its arming define.
std::string SeamSymbols(const std::string& binary) {
  return CommandOutput("nm -C '" + binary +
                       "' 2>/dev/null | grep -E 'dos::fault::|dos::seam::|ArmAtStart|TraceWrite|"
                       "PrintCounts' || true");
}

TEST(SeamBuildTest, ShippedProgramsHaveNoSeam) {
  TANDRIX_SKIP_ON_WINDOWS("it runs a POSIX shell command");
  for (const char* name : kPrograms) {
    const std::string shipped = BinPath(std::string("programs/") + name);
    const std::string bytes = ReadText(shipped);
    ASSERT_FALSE(bytes.empty()) << shipped;
    EXPECT_EQ(bytes.find("TANDRIX_FAULT"), std::string::npos) << name;
    EXPECT_EQ(SeamSymbols(shipped), "") << name;
    // The checks above would pass on a stripped or unreadable file: the same
    // check finds the seam in the test build.
    const std::string seam = BinPath(std::string("programs/") + name + "_seam");
    EXPECT_NE(ReadText(seam).find("TANDRIX_FAULT"), std::string::npos) << name;
    EXPECT_NE(SeamSymbols(seam), "") << name;
  }
}

// One TANDRIX3 add on a fresh host: the creation of both databases and the
// add itself.
class SeamRunTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        programtest::MakeHost(host.Path(), {"--node", "1:GOLD:JOHN", "--level", "GOLD:1:"}));
    WriteText(work.Prefix() + "TANDRIX3.NAM", "JOHN\r\n");
    WriteText(work.Prefix() + "TANDRIX3.TXT", JoinCrLf(Lines(62, "x")));
  }
  RunResult Add(const programtest::EnvChanges& env) {
    return RunProgram(BinPath("programs/TANDRIX3_seam"), {"/A", host.Prefix()}, work.Path(), env);
  }
  static long WritesOf(const RunResult& r) { return programtest::CountOf(r, "write"); }
  TempDir host, work;
};

TEST_F(SeamRunTest, CountsWritesAndArmsTheNthOne) {
  const RunResult clean = Add({{"TANDRIX_FAULT_COUNT", "1"}});
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  const long writes = WritesOf(clean);
  ASSERT_GT(writes, 5) << clean.err;
  // Without the variable nothing is printed.
  std::remove((host.Prefix() + "ALLUSERS.DAT").c_str());
  std::remove((host.Prefix() + "ALLUSERS.IX").c_str());
  std::remove((host.Prefix() + "ALLFILES.DAT").c_str());
  std::remove((host.Prefix() + "ALLFILES.IX").c_str());
  const RunResult quiet = Add({});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.err.find("TANDRIX_FAULT"), std::string::npos) << quiet.err;
  std::remove((host.Prefix() + "ALLUSERS.DAT").c_str());
  std::remove((host.Prefix() + "ALLUSERS.IX").c_str());
  std::remove((host.Prefix() + "ALLFILES.DAT").c_str());
  std::remove((host.Prefix() + "ALLFILES.IX").c_str());
  // Disk full at the first write (the creation of ALLUSERS): the error
  // screen, exit 99, the count still printed, and no 2-second pause.
  const auto start = std::chrono::steady_clock::now();
  const RunResult full = Add({{"TANDRIX_FAULT", "write:1:39"},
                              {"TANDRIX_FAULT_COUNT", "1"},
                              {"TANDRIX_FAULT_NOPAUSE", "1"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(full.exitCode, 99) << full.err;
  EXPECT_NE(full.err.find("Unable to create user database"), std::string::npos) << full.err;
  EXPECT_EQ(WritesOf(full), 1) << full.err;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(SeamRunTest, MalformedArmsEndTheRunBeforeAnything) {
  for (const char* arm :
       {"bogus", "write:0:39", "write:3", "write:x:39", "read:1:short:1", "lock:1:short",
        "crash:1:999", "write:2:39,open", "power:0", "power:1:256", "power:1:2:3",
        "power-after-commit:x", "power-commit:1", "power", "power-at-exit:1"}) {
    const RunResult r = Add({{"TANDRIX_FAULT", arm}});
    EXPECT_EQ(r.exitCode, 125) << arm << "\n" << r.err;
    EXPECT_NE(r.err.find("TANDRIX_FAULT: malformed"), std::string::npos) << arm;
  }
  for (const char* time : {"", "1993-05-06", "1993-13-06 10:20:30", "1979-12-31 23:59:59",
                           "1993-05-06 24:00:00", "1993-05-06  10:20:30", "1993-5-6 10:20:30x"}) {
    const RunResult r = Add({{"TANDRIX_FAULT_TIME", time}});
    EXPECT_EQ(r.exitCode, 125) << time << "\n" << r.err;
    EXPECT_NE(r.err.find("TANDRIX_FAULT_TIME: malformed"), std::string::npos) << time;
  }
  EXPECT_FALSE(Exists(host.Prefix() + "ALLUSERS.DAT"));
}

// A crash or a power loss at the third write ends the run with the arm's
// code before that write's trace (two writes reached it): the first two, the
// new ALLUSERS.DAT's record 0 and its header, stay after a crash and are put
// back by the power loss, which commits nothing (an unjournaled host); the
// creation of the file and of the index file stands.
TEST_F(SeamRunTest, CrashAndPowerLossEndTheProcessAtTheChosenWrite) {
  struct Case {
    const char* arm;
    int code;
    size_t dataSize;
  };
  for (const Case& c : {Case{"crash:3:77", 77, 870}, Case{"power:3:78", 78, 0}}) {
    SCOPED_TRACE(c.arm);
    for (const char* file : {"ALLUSERS.DAT", "ALLUSERS.IX"})
      std::remove((host.Prefix() + file).c_str());
    const RunResult r = Add({{"TANDRIX_FAULT", c.arm}, {"TANDRIX_FAULT_TRACE", "1"}});
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_NE(r.err.find("TANDRIX_FAULT_WRITE 2 "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TANDRIX_FAULT_WRITE 3 "), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(host.Prefix() + "ALLUSERS.DAT").size(), c.dataSize);
    EXPECT_EQ(ReadText(host.Prefix() + "ALLUSERS.IX").size(), 0u);  // made, not yet written
  }
}

// The trace names every write the count counts, in order, with the file of
// the host it went to; TracedWrites reads it back, a path with blanks too.
TEST_F(SeamRunTest, TraceNamesEveryCountedWrite) {
  // Also while a power arm (one beyond the run's writes) keeps track of
  // every write: the creates' truncations it keeps are not writes.
  for (const char* arm : {"", "power:100000"}) {
    SCOPED_TRACE(arm);
    for (const char* file : {"ALLUSERS.DAT", "ALLUSERS.IX", "ALLFILES.DAT", "ALLFILES.IX"})
      std::remove((host.Prefix() + file).c_str());
    const RunResult r =
        Add({{"TANDRIX_FAULT_COUNT", "1"}, {"TANDRIX_FAULT_TRACE", "1"}, {"TANDRIX_FAULT", arm}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<TracedWrite> writes = TracedWrites(r);
    ASSERT_EQ(static_cast<long>(writes.size()), WritesOf(r)) << r.err;
    for (size_t i = 0; i < writes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(writes[i].n, static_cast<long>(i) + 1);
      // (in the platform's own separators: the Windows side writes '\\')
      EXPECT_EQ(std::filesystem::path(writes[i].path)
                    .make_preferred()
                    .string()
                    .rfind(std::filesystem::path(host.Prefix()).make_preferred().string(), 0),
                0u)
          << writes[i].path;
      EXPECT_GE(writes[i].offset, 0);
      EXPECT_GE(writes[i].length, 0);
    }
    EXPECT_EQ(writes.front().File().rfind("ALLUSERS.", 0), 0u) << writes.front().path;
  }

  RunResult crafted;
  crafted.err = "x\nTANDRIX_FAULT_WRITE 7 /a b/C D.DAT 297 40\nTANDRIX_FAULT_WRITE 8 /X.IX 0 0";
  const std::vector<TracedWrite> read = TracedWrites(crafted);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].n, 7);
  EXPECT_EQ(read[0].path, "/a b/C D.DAT");
  EXPECT_EQ(read[0].File(), "C D.DAT");
  EXPECT_EQ(read[0].offset, 297);
  EXPECT_EQ(read[0].length, 40);
  EXPECT_EQ(read[1].File(), "X.IX");
  EXPECT_EQ(read[1].length, 0);
}

}  // namespace
