// The test builds of the utilities (NAME_seam) and the shipped ones side by
// side: the shipped programs carry no trace of the fault seam or of its
// arming (their symbol tables and bytes are read with nm and directly), the
// test builds arm it from TANDRIX_FAULT, count writes for TANDRIX_FAULT_COUNT
// and run the error screen without its pause for TANDRIX_FAULT_NOPAUSE.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "run_program.h"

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
  for (const char* arm : {"bogus", "write:0:39", "write:3", "write:x:39", "read:1:short:1",
                          "lock:1:short", "crash:1:999", "write:2:39,open"}) {
    const RunResult r = Add({{"TANDRIX_FAULT", arm}});
    EXPECT_EQ(r.exitCode, 125) << arm << "\n" << r.err;
    EXPECT_NE(r.err.find("TANDRIX_FAULT: malformed"), std::string::npos) << arm;
  }
  EXPECT_FALSE(Exists(host.Prefix() + "ALLUSERS.DAT"));
}

TEST_F(SeamRunTest, CrashEndsTheProcessAtTheChosenWrite) {
  const RunResult r = Add({{"TANDRIX_FAULT", "crash:3:77"}, {"TANDRIX_FAULT_TRACE", "1"}});
  EXPECT_EQ(r.exitCode, 77);
  // Two writes reached the trace; the third ended the run before its trace.
  EXPECT_NE(r.err.find("TANDRIX_FAULT_WRITE 2 "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("TANDRIX_FAULT_WRITE 3 "), std::string::npos) << r.err;
}

}  // namespace
