// The run state: one plain record per run, filled once in the order of the
// run sequence and never changed afterwards (the current-user buffer is the
// one area the commands reuse). It also names the program that runs, which
// decides the identification line, the command letters, the expected
// parameter count and which host files ShutDown closes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/clock.h"
#include "dos/files.h"
#include "frame/host_records.h"
#include "hostdb/user_record.h"
#include "text/text.h"

namespace frame {

enum class Program { kFileTool, kMessageTool, kUserTool };

struct ProgramInfo {
  std::string_view name;     // "TANDRIX1"
  std::string_view letters;  // the command letters the program knows
  int expectedParams;        // the parameter count that FinishCommand expects
};
const ProgramInfo& InfoOf(Program program);

// One host file of fixed-size records, open read-only with sharing deny-none
// from the moment it is read until ShutDown.
struct HostFile {
  std::string_view fileName;  // "MAKEWILD.DAT"
  uint32_t recordSize = 0;
  dos::Handle handle = dos::kNoHandle;
  std::string path;  // directory + file name, as opened
};

struct RunState {
  Program program = Program::kUserTool;
  dos::ClockMoment startMoment;  // the system clock at start-up, for ParseDate
  std::string hostDirectory;     // prefix of MAKEWILD, CONFDESC, SECLEVEL, FILEAREA
  uint8_t nodeNumber = 0;
  uint16_t conferenceNumber = 0;  // TANDRIX2

  HostConfig hostConfig;
  NodeRecord nodeRecord;
  ConferenceRecord conferenceRecord;
  SecurityLevelRecord securityLevel;
  FileAreaRecord fileArea;

  // The user now on this node; the user commands reuse the same area.
  hostdb::UserRecord currentUser;

  HostFile makeWild{"MAKEWILD.DAT", HostConfig::kSize, dos::kNoHandle, {}};
  HostFile nodeInfo{"NODEINFO.DAT", NodeRecord::kSize, dos::kNoHandle, {}};
  HostFile confDesc{"CONFDESC.DAT", ConferenceRecord::kSize, dos::kNoHandle, {}};
  HostFile secLevel{"SECLEVEL.DAT", SecurityLevelRecord::kSize, dos::kNoHandle, {}};
  HostFile fileAreas{"FILEAREA.DAT", FileAreaRecord::kSize, dos::kNoHandle, {}};
};

RunState& Run();
// The system date at start-up (the local date of startMoment), for
// ParseDate. Worked out when asked for: only the imports need it, and a run
// that never asks never reads the time-zone rules.
text::CalendarDate StartDate();
// A fresh run state for `program` (host files are forgotten, not closed).
void ResetRunState(Program program);

}  // namespace frame
