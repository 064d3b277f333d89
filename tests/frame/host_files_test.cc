// The host files: finding, opening and reading the configuration records,
// the node number, the security-level search, and every failure reaction.
#include "frame/host_files.h"

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos/console.h"
#include "dos/counters.h"
#include "dos/fault.h"
#include "dos/files.h"
#include "dos/process.h"
#include "frame/messages.h"
#include "frame/run_state.h"
#include "host_dir.h"
#include "tests/support/platform.h"
#include "text/text.h"

namespace {

using frame::Program;
using frametest::HostDir;
using frametest::PatternRecord;
using frametest::PutText;
using frametest::PutWord;
using testing::ExitedWithCode;

class HostFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::UnsetEnv("WCNODEID");
    Start(Program::kUserTool);
  }
  void TearDown() override {
    frame::CloseHostFiles();
    testsupport::UnsetEnv("WCNODEID");
  }
  void Start(Program program) {
    frame::CloseHostFiles();
    frame::ResetRunState(program);
    frame::Run().hostDirectory = dir.Prefix();
  }
  HostDir dir;
};

std::vector<uint8_t> Bytes(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

TEST_F(HostFilesTest, HostConfigFieldsAndBytesAsWritten) {
  const std::vector<uint8_t> written = dir.WriteHostConfig(4, 250);
  frame::ReadHostConfig();
  const frame::HostConfig& c = frame::Run().hostConfig;
  EXPECT_EQ(Bytes(c.bytes), written);
  EXPECT_EQ(frame::FileDbDirectory(c), dir.Prefix() + "files/");
  EXPECT_EQ(frame::UserDbDirectory(c), dir.Prefix() + "users/");
  EXPECT_EQ(frame::NodeInfoDirectory(c), dir.Prefix());
  EXPECT_EQ(frame::AttachmentDirectory(c), dir.Prefix() + "attach/");
  EXPECT_EQ(frame::NetworkType(c), 2);
  EXPECT_EQ(frame::DatabaseMode(c), 2);
  EXPECT_EQ(frame::DefaultNode(c), 4);
  EXPECT_EQ(frame::ConferenceSlots(c), 250);
}

TEST_F(HostFilesTest, HostFilesOpenReadOnlyDenyNone) {
  dir.WriteHostConfig();
  dir.WriteNodeInfo(3);
  frame::ReadHostConfig();
  frame::ReadNodeRecord();
  for (const frame::HostFile* f : {&frame::Run().makeWild, &frame::Run().nodeInfo}) {
    const dos::HandleInfo info = dos::DescribeHandle(f->handle);
    EXPECT_TRUE(info.open) << f->fileName;
    EXPECT_EQ(info.access, dos::Access::kRead) << f->fileName;
    EXPECT_EQ(info.sharing, dos::Sharing::kDenyNone) << f->fileName;
  }
}

// Checked inside the dying run: the screen model of the missing-MAKEWILD
// path holds the identification line at row 1, column 1 in bright white.
void ReportIdentificationScreen() {
  const std::string row = dos::RowText(1);
  const bool ok = row.rfind("TANDRIX3.EXE v1.6", 0) == 0 && dos::CellAt(1, 1).attr == 0x0F &&
                  dos::CellAt(1, 17).attr == 0x0F &&
                  dos::RowText(2).find_first_not_of(' ') == std::string::npos;
  std::fprintf(stderr, ok ? "[screen ok]\n" : "[screen wrong]\n");
}

TEST_F(HostFilesTest, MissingHostConfigShowsIdentificationLineAndExits1) {
  TANDRIX_SKIP_ON_WINDOWS(
      "GoogleTest's regular expressions there lack {}, [], () and matching across lines");
  EXPECT_EXIT(
      {
        dos::WriteConsoleLine("leftover");  // the screen is cleared first
        dos::AddExitHandler(ReportIdentificationScreen);
        frame::ReadHostConfig();
      },
      ExitedWithCode(1), "TANDRIX3\\.EXE v1\\.6(.|\n)*\\[screen ok\\]");
}

TEST_F(HostFilesTest, HostConfigRecordZeroUnreadableExits1WithoutMessage) {
  for (size_t size : {size_t{0}, size_t{5378}}) {
    dir.Write("MAKEWILD.DAT", {}, size);
    EXPECT_EXIT(frame::ReadHostConfig(), ExitedWithCode(1), "^$") << size;
  }
}

TEST_F(HostFilesTest, ConferenceSlotsAbove1000AreRefused) {
  dir.WriteHostConfig(1, 1001);
  EXPECT_EXIT(frame::ReadHostConfig(), ExitedWithCode(1), "ConferenceSlots 1001 is above 1000");
  dir.WriteHostConfig(1, 1000);
  frame::ReadHostConfig();
  EXPECT_EQ(frame::ConferenceSlots(frame::Run().hostConfig), 1000);
}

TEST_F(HostFilesTest, ResolveNodeNumberTable) {
  dir.WriteHostConfig(/*defaultNode=*/6);
  frame::ReadHostConfig();
  struct Case {
    const char* value;  // nullptr: WCNODEID not set
    uint8_t node;
  } cases[] = {
      {nullptr, 6}, {"", 6},      {"3", 3},   {" 3", 3},
      {"3 ", 255},  {"abc", 255}, {"259", 3}, {"-1", 255},
      {"$0A", 10},  {"$0a", 10},  {"0", 0},   {"+2", 2},
      {"3x", 255},  {"\t3", 255}, {"256", 0}, {"99999999999", 255},
  };
  for (const Case& c : cases) {
    if (c.value)
      testsupport::SetEnv("WCNODEID", c.value);
    else
      testsupport::UnsetEnv("WCNODEID");
    frame::Run().nodeNumber = 77;
    frame::ResolveNodeNumber();
    EXPECT_EQ(frame::Run().nodeNumber, c.node) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(HostFilesTest, NodeRecordOfTheNodeNumber) {
  dir.WriteHostConfig();
  const auto records = dir.WriteNodeInfo(5);
  frame::ReadHostConfig();
  frame::Run().nodeNumber = 3;
  frame::ReadNodeRecord();
  EXPECT_EQ(Bytes(frame::Run().nodeRecord.bytes), records[3]);
  EXPECT_EQ(frame::NodeUserName(frame::Run().nodeRecord), "USER 3");
  EXPECT_EQ(frame::NodeLevel(frame::Run().nodeRecord), "LEVEL3");
}

TEST_F(HostFilesTest, NodeInfoFailures) {
  dir.WriteHostConfig();
  frame::ReadHostConfig();
  frame::Run().nodeNumber = 1;
  // Missing file, or record 0 unreadable: exit code 1, no message.
  EXPECT_EXIT(frame::ReadNodeRecord(), ExitedWithCode(1), "^$");
  dir.Write("NODEINFO.DAT", {}, 237);
  EXPECT_EXIT(frame::ReadNodeRecord(), ExitedWithCode(1), "^$");
  // The node's record beyond the end: run-time error 100.
  dir.WriteNodeInfo(2);
  frame::Run().nodeNumber = 7;
  EXPECT_EXIT(frame::ReadNodeRecord(), ExitedWithCode(100), "");
  // A record cut short by the end of the file is beyond the end as well.
  dir.WriteNodeInfo(2);
  dir.Write("NODEINFO.DAT", {PatternRecord(238, 1), PatternRecord(238, 2)}, 100);
  frame::Run().nodeNumber = 2;
  EXPECT_EXIT(frame::ReadNodeRecord(), ExitedWithCode(100), "");
}

TEST_F(HostFilesTest, NodeInfoIsFoundInNodeInfoDirectoryNotHostDirectory) {
  dir.WriteHostConfig();
  dir.WriteNodeInfo(2);
  frame::ReadHostConfig();
  frame::Run().hostDirectory = "/nonexistent/";  // only NodeInfoDirectory counts
  frame::Run().nodeNumber = 1;
  frame::ReadNodeRecord();
  EXPECT_EQ(frame::NodeUserName(frame::Run().nodeRecord), "USER 1");
}

TEST_F(HostFilesTest, ConferenceRecord) {
  Start(Program::kMessageTool);
  std::vector<std::vector<uint8_t>> records;
  for (int n = 0; n < 4; ++n) {
    std::vector<uint8_t> r = PatternRecord(600, static_cast<uint8_t>(n));
    PutText(r, 519, "C:\\MSG\\CONF" + std::to_string(n) + "\\");
    PutWord(r, 590, static_cast<uint16_t>(100 + n));
    PutWord(r, 598, static_cast<uint16_t>(n * 1000));
    records.push_back(r);
  }
  dir.Write("CONFDESC.DAT", records);
  frame::ReadConferenceRecord(2);
  const frame::ConferenceRecord& c = frame::Run().conferenceRecord;
  EXPECT_EQ(Bytes(c.bytes), records[2]);
  EXPECT_EQ(frame::MessagePath(c), "C:\\MSG\\CONF2\\");
  EXPECT_EQ(frame::ConferenceNumber(c), 102);
  EXPECT_EQ(frame::MaxMessages(c), 2000);
  EXPECT_EQ(frame::Run().conferenceNumber, 2);
  frame::CloseHostFiles();
  EXPECT_EXIT(frame::ReadConferenceRecord(4), ExitedWithCode(100), "");
  dir.Write("CONFDESC.DAT", {});
  EXPECT_EXIT(frame::ReadConferenceRecord(0), ExitedWithCode(1), "^$");
}

// SECLEVEL.DAT of the given level names, each with its own class and bits.
std::vector<std::vector<uint8_t>> WriteLevels(const HostDir& dir,
                                              const std::vector<std::string>& names) {
  std::vector<std::vector<uint8_t>> records;
  for (size_t k = 0; k < names.size(); ++k) {
    std::vector<uint8_t> r = PatternRecord(592, static_cast<uint8_t>(0x40 + k));
    PutText(r, 0, names[k]);
    for (int b = 0; b < 32; ++b) r[156 + b] = 0;
    r[156 + k] = 0x01;  // file area bit 8k
    r[568] = static_cast<uint8_t>(k + 1);
    records.push_back(r);
  }
  dir.Write("SECLEVEL.DAT", records);
  return records;
}

TEST_F(HostFilesTest, FindSecurityLevelByName) {
  const auto records = WriteLevels(dir, {"SYSOP", "USER", "NEWUSER", "GUEST"});
  struct Case {
    std::string name;
    int record;  // -1: no match
  } cases[] = {
      {"SYSOP", 0}, {"USER", 1},   {"GUEST", 3}, {"NEWUSER", 2}, {"user", -1},
      {"USE", -1},  {"USERS", -1}, {"", -1},     {"NOBODY", -1},
  };
  for (const Case& c : cases) {
    Start(Program::kUserTool);
    frame::FindSecurityLevel(c.name);
    const frame::SecurityLevelRecord& level = frame::Run().securityLevel;
    if (c.record >= 0) {
      EXPECT_EQ(Bytes(level.bytes), records[c.record]) << c.name;
      EXPECT_EQ(frame::LevelClass(level), c.record + 1);
      EXPECT_TRUE(frame::HasFileAreaBit(level, static_cast<uint8_t>(8 * c.record)));
    } else {
      // No level of that name grants nothing: an all-zero record.
      EXPECT_EQ(Bytes(level.bytes), std::vector<uint8_t>(592, 0)) << '"' << c.name << '"';
      EXPECT_EQ(frame::LevelClass(level), 0);
    }
  }
}

// The search reads each record once, record 0 included (the open has just
// read it), and finds the end of the file by the record that is not there,
// with no size query.
TEST_F(HostFilesTest, FindSecurityLevelReadsEachRecordOnce) {
  WriteLevels(dir, {"SYSOP", "USER", "NEWUSER"});
  struct Case {
    const char* name;
    uint64_t reads;
  } cases[] = {{"SYSOP", 1}, {"USER", 2}, {"NEWUSER", 3}, {"NOBODY", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Program::kUserTool);
    dos::ResetCounters();
    frame::FindSecurityLevel(c.name);
    EXPECT_EQ(dos::Counters().reads, c.reads);
    EXPECT_EQ(dos::Counters().sizes, 1u);
    EXPECT_EQ(dos::Counters().opens, 1u);
  }
}

// TANDRIX1 upper-cases its host directory. Where the directory as given
// exists exactly, the host files are looked for there: no level of the
// upper-cased name is scanned (every level of a path in lower case was), and
// each file costs its failed exact open, one stat and the open. The run
// state keeps the upper-cased name.
TEST_F(HostFilesTest, AnUpcasedHostDirectoryIsFoundAsGivenWithoutAWalk) {
  TANDRIX_SKIP_ON_WINDOWS(
      "names there are found without regard to case by the file system: no walk to spare");
  dir.WriteHostConfig();
  WriteLevels(dir, {"SYSOP", "USER"});
  Start(Program::kFileTool);
  dos::ResetCounters();
  frame::SetUpcasedHostDirectory("  " + dir.Prefix() + " ");
  EXPECT_EQ(frame::Run().hostDirectory, text::UpcaseText(dir.Prefix()));
  EXPECT_EQ(dos::Counters().exists, 1u);  // the directory as given
  dos::ResetCounters();
  frame::ReadHostConfig();
  frame::FindSecurityLevel("USER");
  EXPECT_EQ(frame::LevelName(frame::Run().securityLevel), "USER");
  EXPECT_EQ(dos::Counters().nameSearches, 0u);
  EXPECT_EQ(dos::Counters().exists, 2u);
  EXPECT_EQ(dos::Counters().opens, 4u);
}

TEST_F(HostFilesTest, FindSecurityLevelStopsAtTheFirstMatch) {
  const auto records = WriteLevels(dir, {"A", "TWIN", "TWIN"});
  frame::FindSecurityLevel("TWIN");
  EXPECT_EQ(Bytes(frame::Run().securityLevel.bytes), records[1]);
}

TEST_F(HostFilesTest, FindSecurityLevelIgnoresAPartialLastRecord) {
  // A trailing part of a record is no record: the search reads whole records
  // only and does not fail on it.
  std::vector<uint8_t> r = PatternRecord(592, 3);
  PutText(r, 0, "ONE");
  dir.Write("SECLEVEL.DAT", {r}, 100);
  frame::FindSecurityLevel("TWO");
  EXPECT_EQ(frame::LevelClass(frame::Run().securityLevel), 0);
}

TEST_F(HostFilesTest, FindSecurityLevelNeedsRecordZero) {
  EXPECT_EXIT(frame::FindSecurityLevel("USER"), ExitedWithCode(1), "^$");
  dir.Write("SECLEVEL.DAT", {}, 591);
  EXPECT_EXIT(frame::FindSecurityLevel("USER"), ExitedWithCode(1), "^$");
}

TEST_F(HostFilesTest, FileAreaRecords) {
  Start(Program::kFileTool);
  std::vector<std::vector<uint8_t>> records;
  for (int k = 0; k < 3; ++k) {
    std::vector<uint8_t> r = PatternRecord(303, static_cast<uint8_t>(k));
    PutText(r, 31, "Area " + std::to_string(k + 1));
    records.push_back(r);
  }
  dir.Write("FILEAREA.DAT", records);
  frame::ReadFileAreaRecord();
  EXPECT_EQ(Bytes(frame::Run().fileArea.bytes), records[0]);
  frame::FileAreaRecord later;
  EXPECT_EQ(frame::ReadFileAreaAt(2, later), 0);
  EXPECT_EQ(frame::AreaName(later), "Area 3");
  EXPECT_EQ(frame::ReadFileAreaAt(3, later), 100);   // beyond the end: the run goes on
  EXPECT_EQ(frame::ReadFileAreaAt(-1, later), 100);  // area 0 has no record
  frame::CloseHostFiles();
  EXPECT_EQ(frame::ReadFileAreaAt(0, later), 103);  // not open
  dir.Write("FILEAREA.DAT", {});
  EXPECT_EXIT(frame::ReadFileAreaRecord(), ExitedWithCode(1), "^$");
}

TEST_F(HostFilesTest, CloseHostFilesClosesWhatWasOpened) {
  dir.WriteHostConfig();
  dir.WriteNodeInfo(2);
  WriteLevels(dir, {"USER"});
  frame::ReadHostConfig();
  frame::ReadNodeRecord();
  frame::FindSecurityLevel("USER");
  const dos::Handle handles[] = {frame::Run().makeWild.handle, frame::Run().nodeInfo.handle,
                                 frame::Run().secLevel.handle};
  const uint64_t closesBefore = dos::Counters().closes;
  frame::CloseHostFiles();
  EXPECT_EQ(dos::Counters().closes - closesBefore, 3u);
  for (dos::Handle h : handles) EXPECT_FALSE(dos::DescribeHandle(h).open);
  EXPECT_EQ(frame::Run().makeWild.handle, dos::kNoHandle);
  frame::CloseHostFiles();  // nothing left open: nothing to do
  EXPECT_EQ(dos::Counters().closes - closesBefore, 3u);
}

TEST_F(HostFilesTest, FailingCloseIsARunTimeErrorReport) {
  dir.WriteHostConfig();
  frame::ReadHostConfig();
  EXPECT_EXIT(
      {
        dos::CloseFile(frame::Run().makeWild.handle);  // gone behind the frame's back
        frame::CloseHostFiles();
      },
      ExitedWithCode(dos::kInvalidHandle), "");
}

// The host files close in the program's order: a close that fails is
// reported with the name of the file it was closing.
TEST_F(HostFilesTest, ShutDownClosesInTheProgramsOrder) {
  dir.WriteHostConfig();
  dir.WriteNodeInfo(2);
  WriteLevels(dir, {"USER"});
  std::vector<uint8_t> area = PatternRecord(303, 9);
  dir.Write("FILEAREA.DAT", {area});
  struct Case {
    Program program;
    std::vector<std::string> order;
  } cases[] = {
      {Program::kFileTool, {"FILEAREA.DAT", "SECLEVEL.DAT", "NODEINFO.DAT", "MAKEWILD.DAT"}},
      {Program::kMessageTool, {"NODEINFO.DAT", "CONFDESC.DAT", "MAKEWILD.DAT"}},
      {Program::kUserTool, {"SECLEVEL.DAT", "NODEINFO.DAT", "MAKEWILD.DAT"}},
  };
  std::vector<uint8_t> conf = PatternRecord(600, 4);
  dir.Write("CONFDESC.DAT", {conf});
  for (const Case& c : cases) {
    for (size_t n = 0; n < c.order.size(); ++n) {
      Start(c.program);
      frame::ReadHostConfig();
      frame::ReadNodeRecord();
      if (c.program == Program::kMessageTool) frame::ReadConferenceRecord(0);
      if (c.program != Program::kMessageTool) frame::FindSecurityLevel("USER");
      if (c.program == Program::kFileTool) frame::ReadFileAreaRecord();
      EXPECT_EXIT(
          {
            dup2(2, 1);  // the report goes to standard output
            dos::fault::Reset();
            dos::fault::FailNth(dos::fault::Kind::kClose, n + 1, dos::kInvalidHandle);
            frame::CloseHostFiles();
          },
          ExitedWithCode(dos::kInvalidHandle), "Runtime error 006 at .*" + c.order[n])
          << frame::InfoOf(c.program).name << " close " << n + 1;
    }
  }
}

TEST_F(HostFilesTest, FailingReadOfTheNeededRecordIsARunTimeErrorReport) {
  dir.WriteHostConfig();
  dir.WriteNodeInfo(3);
  frame::ReadHostConfig();
  frame::Run().nodeNumber = 2;
  EXPECT_EXIT(
      {
        dos::fault::Reset();
        dos::fault::FailNth(dos::fault::Kind::kRead, 2, dos::kReadFault);  // after record 0
        frame::ReadNodeRecord();
      },
      ExitedWithCode(dos::kReadFault), "");
  EXPECT_EXIT(
      {
        dos::fault::Reset();
        dos::fault::FailNth(dos::fault::Kind::kRead, 1, dos::kReadFault);  // record 0 itself
        frame::ReadNodeRecord();
      },
      ExitedWithCode(1), "^$");
}

}  // namespace
