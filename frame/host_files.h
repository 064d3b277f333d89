// The host files: how the frame finds, opens and reads the host's
// configuration records, and how it closes them at the end of a run.
//
// Every host file is opened the same way: directory + file name, read-only
// with sharing mode deny-none (the host and the other nodes keep the files
// open too), never locked. Record 0 is read first as a check that the file
// is readable; when the file cannot be opened or record 0 cannot be read the
// run ends with exit code 1 and no message (a MAKEWILD.DAT that cannot be
// opened shows the identification line first). A failure to position at or
// read the record actually needed ends the run with the run-time error
// report, exit code = error number (100: the record lies beyond the end).
// The files stay open until CloseHostFiles; every reading operation either
// fills the run state or ends the run.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/host_records.h"

namespace frame {

// HostDirectory + "MAKEWILD.DAT", record 0, into Run().hostConfig. A
// ConferenceSlots value above 1000 (user records longer than the utilities'
// 4870-byte area) is refused here, before anything else is opened: a console
// line saying so, then exit code 1.
void ReadHostConfig();

// NodeNumber from WCNODEID: unset (empty) gives DefaultNode; otherwise the
// TextToNumber rules without removing trailing spaces, the low 8 bits of the
// value, or 255 when the text is not a number.
void ResolveNodeNumber();

// NodeInfoDirectory + "NODEINFO.DAT", record NodeNumber.
void ReadNodeRecord();

// HostDirectory + "CONFDESC.DAT", record `conference` (TANDRIX2).
void ReadConferenceRecord(uint16_t conference);

// HostDirectory + "SECLEVEL.DAT": the record whose LevelName equals `name`
// byte for byte (no case folding), searching from record 0 and stopping at
// the first match. When no record matches, Run().securityLevel is all zero:
// no file area and LevelClass 0.
void FindSecurityLevel(std::string_view name);

// HostDirectory + "FILEAREA.DAT", record 0, into Run().fileArea (TANDRIX1).
void ReadFileAreaRecord();

// Record `record` of the FILEAREA.DAT that ReadFileAreaRecord opened, into
// `out`: 0 on success, otherwise the run-time error number (100 when the
// record lies beyond the end or before the start, as record -1 of area 0
// does; 103 when the file is not open). The run goes on; the caller decides
// what a failure means.
int ReadFileAreaAt(int32_t record, FileAreaRecord& out);
// The run-time error number of a record read past the end of a host file.
inline constexpr int kReadPastEnd = 100;

// Closes the host files in the running program's order (TANDRIX1: FILEAREA,
// SECLEVEL, NODEINFO, MAKEWILD; TANDRIX2: NODEINFO, CONFDESC, MAKEWILD;
// TANDRIX3: SECLEVEL, NODEINFO, MAKEWILD). A file this run never opened is
// passed over. A failing close ends the run with the run-time error report.
void CloseHostFiles();

}  // namespace frame
