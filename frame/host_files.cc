// Finding, opening, reading and closing the host files.
#include "frame/host_files.h"

#include <span>
#include <string>

#include "dos/console.h"
#include "dos/files.h"
#include "dos/names.h"
#include "dos/process.h"
#include "frame/messages.h"
#include "frame/run_state.h"
#include "hostdb/user_record.h"
#include "text/text.h"

namespace frame {

namespace {

// The run-time error numbers that are not DOS error codes.
constexpr int kFileNotOpen = 103;

constexpr int kHostFileFailure = 1;  // exit code: a host file unusable

std::string Place(const HostFile& file, std::string_view operation, uint32_t record) {
  return std::string(operation) + " " + std::string(file.fileName) + " record " +
         std::to_string(record);
}

// Positions at record `record` and reads it whole: 0, a DOS error number, or
// kReadPastEnd when the file ends before the record does.
int ReadRecordAt(const HostFile& file, uint32_t record, std::span<uint8_t> out) {
  if (file.handle == dos::kNoHandle) return kFileNotOpen;
  uint32_t position = 0;
  const int64_t offset = static_cast<int64_t>(record) * file.recordSize;
  if (dos::DosError e = dos::SeekFile(file.handle, offset, dos::Whence::kStart, position)) return e;
  uint32_t done = 0;
  if (dos::DosError e = dos::ReadFile(file.handle, out.data(), file.recordSize, done)) return e;
  return done == file.recordSize ? 0 : kReadPastEnd;
}

// Opens `file` at `directory` + its name and reads record 0 into `out`. The
// run ends with exit code 1 when either fails (after `onOpenFailure`, if
// given, which does not return).
// Opens `directory` + its name; 0 or the DOS error number.
int OpenAt(HostFile& file, const std::string& directory, bool readOnly) {
  file.path = directory + std::string(file.fileName);
  dos::Handle handle = dos::kNoHandle;
  const dos::DosError e =
      readOnly ? dos::OpenFileReadOnly(file.path, dos::Sharing::kDenyNone, handle)
               : dos::OpenFile(file.path, dos::Access::kRead, dos::Sharing::kDenyNone, handle);
  if (e != dos::kOk) return e;
  file.handle = handle;
  return 0;
}

void OpenHostFile(HostFile& file, const std::string& directory, std::span<uint8_t> out,
                  void (*onOpenFailure)() = nullptr) {
  if (OpenAt(file, directory, false) != 0) {
    if (onOpenFailure) onOpenFailure();
    dos::Terminate(kHostFileFailure);
  }
  if (ReadRecordAt(file, 0, out) != 0) dos::Terminate(kHostFileFailure);
}

// Reads the record the run needs; any failure is a run-time error report.
void ReadNeededRecord(const HostFile& file, uint32_t record, std::span<uint8_t> out,
                      std::string_view operation) {
  if (int e = ReadRecordAt(file, record, out)) dos::RunError(e, Place(file, operation, record));
}

void CloseHostFile(HostFile& file) {
  if (file.handle == dos::kNoHandle) return;
  const dos::Handle handle = file.handle;
  file.handle = dos::kNoHandle;
  if (dos::DosError e = dos::CloseFile(handle))
    dos::RunError(e, "ShutDown closing " + std::string(file.fileName));
}

}  // namespace

void SetUpcasedHostDirectory(std::string_view given) {
  const std::string asGiven = text::TrimBlanks(given);
  RunState& run = Run();
  run.hostDirectory = text::UpcaseText(asGiven);
  dos::NoteNameAsGiven(run.hostDirectory, asGiven);
}

void ReadHostConfig() {
  RunState& run = Run();
  OpenHostFile(run.makeWild, run.hostDirectory, run.hostConfig.bytes, &ShowMissingHostConfig);
  const uint16_t slots = ConferenceSlots(run.hostConfig);
  if (!hostdb::UserRecordLength(slots)) {
    dos::WriteConsoleLine(std::string(run.makeWild.fileName) + ": ConferenceSlots " +
                          text::NumberToText(slots) + " is above " +
                          text::NumberToText(hostdb::kMaxConferenceSlots) +
                          "; user records this long are not supported");
    dos::Terminate(kHostFileFailure);
  }
}

void ResolveNodeNumber() {
  RunState& run = Run();
  run.nodeNumber = NodeNumberFromEnvironment(DefaultNode(run.hostConfig));
}

uint8_t NodeNumberFromEnvironment(uint8_t defaultNode) {
  const std::string value = dos::GetEnvironment("WCNODEID");
  if (value.empty()) return defaultNode;
  const std::optional<int32_t> number = text::TextToNumberKeepTrailing(value);
  return number ? static_cast<uint8_t>(*number) : 255;
}

int OpenHostFileQuietly(HostFile& file, const std::string& directory, std::span<uint8_t> out,
                        bool readOnly) {
  if (int e = OpenAt(file, directory, readOnly)) return e;
  return ReadRecordAt(file, 0, out);
}

int ReadHostRecord(const HostFile& file, uint32_t record, std::span<uint8_t> out) {
  return ReadRecordAt(file, record, out);
}

int CountHostRecords(const HostFile& file, uint32_t& count) {
  if (file.handle == dos::kNoHandle) return kFileNotOpen;
  uint32_t size = 0;
  if (dos::DosError e = dos::FileSize(file.handle, size)) return e;
  count = size / file.recordSize;
  return 0;
}

int CloseHostFileQuietly(HostFile& file) {
  if (file.handle == dos::kNoHandle) return 0;
  const dos::Handle handle = file.handle;
  file.handle = dos::kNoHandle;
  return dos::CloseFile(handle);
}

void ReadNodeRecord() {
  RunState& run = Run();
  OpenHostFile(run.nodeInfo, NodeInfoDirectory(run.hostConfig), run.nodeRecord.bytes);
  ReadNeededRecord(run.nodeInfo, run.nodeNumber, run.nodeRecord.bytes, "ReadNodeRecord");
}

void ReadConferenceRecord(uint16_t conference) {
  RunState& run = Run();
  run.conferenceNumber = conference;
  OpenHostFile(run.confDesc, run.hostDirectory, run.conferenceRecord.bytes);
  ReadNeededRecord(run.confDesc, conference, run.conferenceRecord.bytes, "ReadConferenceRecord");
}

// The search reads the records one by one from record 0, as the host's own
// files are ordered, and stops at the first match.
//
// No match: the level of a user not in SECLEVEL.DAT (or of a node whose user
// is not in the database) grants nothing, so the record is all zero: no file
// area and LevelClass 0. Taking the file's last record instead, as an
// unguarded search would, would hand such a user whatever that level allows.
void FindSecurityLevel(std::string_view name) {
  RunState& run = Run();
  SecurityLevelRecord& level = run.securityLevel;
  OpenHostFile(run.secLevel, run.hostDirectory, level.bytes);
  // The records are the file's whole records, counted from its size: a read
  // that gives less than a record inside them (a file on a network drive) is
  // a failure, not the end of the search. Record 0 has just been read into
  // `level`, so the search starts with it.
  uint32_t size = 0;
  if (dos::DosError e = dos::FileSize(run.secLevel.handle, size))
    dos::RunError(e, "FindSecurityLevel SECLEVEL.DAT size");
  const uint32_t records = size / SecurityLevelRecord::kSize;
  for (uint32_t k = 0; k < records; ++k) {
    if (k > 0) ReadNeededRecord(run.secLevel, k, level.bytes, "FindSecurityLevel");
    if (LevelName(level) == name) return;
  }
  level = SecurityLevelRecord{};
}

void ReadFileAreaRecord() {
  RunState& run = Run();
  OpenHostFile(run.fileAreas, run.hostDirectory, run.fileArea.bytes);
}

int ReadFileAreaAt(int32_t record, FileAreaRecord& out) {
  if (record < 0) return Run().fileAreas.handle == dos::kNoHandle ? kFileNotOpen : kReadPastEnd;
  return ReadRecordAt(Run().fileAreas, static_cast<uint32_t>(record), out.bytes);
}

void CloseHostFiles() {
  RunState& run = Run();
  switch (run.program) {
    case Program::kFileTool:
      CloseHostFile(run.fileAreas);
      CloseHostFile(run.secLevel);
      CloseHostFile(run.nodeInfo);
      CloseHostFile(run.makeWild);
      break;
    case Program::kMessageTool:
      CloseHostFile(run.nodeInfo);
      CloseHostFile(run.confDesc);
      CloseHostFile(run.makeWild);
      break;
    case Program::kUserTool:
      CloseHostFile(run.secLevel);
      CloseHostFile(run.nodeInfo);
      CloseHostFile(run.makeWild);
      break;
  }
}

}  // namespace frame
