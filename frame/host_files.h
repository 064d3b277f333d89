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
#include <span>
#include <string>
#include <string_view>

#include "frame/host_records.h"

namespace frame {

struct HostFile;  // frame/run_state.h

// Run().hostDirectory from the command line's `given`: its blanks trimmed and
// upper-cased, as the host keeps it (TANDRIX1). The host files are found
// without regard to case; where the directory as given exists exactly they
// are looked for there, not by a walk of every level of the upper-cased name.
void SetUpcasedHostDirectory(std::string_view given);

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

// ---- For the sysop's tools ------------------------------------------------
//
// The same files, found and read the same way, for a tool that reports a
// failure itself instead of ending the run: nothing here writes to the
// console or ends the program, and nothing touches the run state.

// Opens `directory` + file.fileName as every host file is opened (deny-none;
// with `readOnly` through a description opened for reading only, see
// dos::OpenFileReadOnly) and reads record 0 into `out`. 0, or the DOS error
// number of the open, or of the read (kReadPastEnd: shorter than a record).
// The file stays open for CloseHostFileQuietly, also when the read failed.
// REQUIRES: out.size() >= file.recordSize.
int OpenHostFileQuietly(HostFile& file, const std::string& directory, std::span<uint8_t> out,
                        bool readOnly);
// Record `record` of an open host file: 0, a DOS error number, or
// kReadPastEnd when the file ends before the record does.
int ReadHostRecord(const HostFile& file, uint32_t record, std::span<uint8_t> out);
// The number of whole records of an open host file: 0 or a DOS error number.
int CountHostRecords(const HostFile& file, uint32_t& count);
// Closes it if it is open: 0 or the DOS error number.
int CloseHostFileQuietly(HostFile& file);

// NodeNumber as ResolveNodeNumber finds it, with `defaultNode` standing for
// DefaultNode: WCNODEID's value, or `defaultNode` when it is not set.
uint8_t NodeNumberFromEnvironment(uint8_t defaultNode);

// Closes the host files in the running program's order (TANDRIX1: FILEAREA,
// SECLEVEL, NODEINFO, MAKEWILD; TANDRIX2: NODEINFO, CONFDESC, MAKEWILD;
// TANDRIX3: SECLEVEL, NODEINFO, MAKEWILD). A file this run never opened is
// passed over. A failing close ends the run with the run-time error report.
void CloseHostFiles();

}  // namespace frame
