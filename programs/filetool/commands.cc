// The five commands of TANDRIX1 (see programs/filetool/commands.h).
#include "programs/filetool/commands.h"

#include <string>
#include <string_view>

#include "dos/clock.h"
#include "dos/console.h"
#include "dos/process.h"
#include "frame/exchange_file.h"
#include "frame/host_files.h"
#include "frame/run_state.h"
#include "hostdb/database.h"
#include "hostdb/file_db.h"
#include "programs/filetool/exchange.h"
#include "text/flags.h"
#include "text/text.h"

namespace filetool {

namespace {

using hostdb::FileRecord;

// The one record a run works on.
FileRecord gRecord;

constexpr size_t kNameCharacters = 12;
constexpr int kAreaBitOffset = 8;  // area a is bit (a + 8) mod 256 of FileAreaBits

std::string CommandName(const std::string& fileName) {
  return fileName.substr(0, kNameCharacters);
}

// Commands 1 and N are given parameter 2 as it is.
std::string NormalisedName(const std::string& parameter) {
  return CommandName(text::UpcaseText(text::TrimBlanks(parameter)));
}

void TakeWriteLock() {
  hostdb::LockDatabase(hostdb::DbKind::kFiles);
}

// A changing command ends with 0 only once its file sets are closed: a close
// that fails (the last writes did not reach the disk) ends the run through
// FatalError instead of reporting success.
[[noreturn]] void EndChanged() {
  hostdb::CloseAllDatabases();
  dos::Terminate(kExitOk);
}

void LoadRecord(int32_t ref) {
  if (!hostdb::ReadFileRecord(ref, gRecord))
    hostdb::FatalError(hostdb::LastEngineCode(), "Unable to load file record");
}

// Reads the 29 lines of TANDRIX1.TXT; false when it cannot be opened.
bool ReadExchange(ImportLines& lines) {
  frame::ExchangeFile file;
  if (!frame::OpenExchangeFile(kExchangeFileName, file)) return false;
  for (std::string& line : lines) line = frame::ReadExchangeLine(file);
  frame::CloseExchangeFile(file);
  return true;
}

}  // namespace

bool MayUseFileArea(const frame::SecurityLevelRecord& level, uint16_t area) {
  const auto bit = static_cast<uint8_t>((area + kAreaBitOffset) % 256);
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  return text::HasByteFlag(level.bytes[frame::kFileAreaBits.offset + bit / 8], mask);
}

void FileAddCommand(const std::string& fileName) {
  TakeWriteLock();
  int32_t ref = 0;
  if (hostdb::FindFileRef(CommandName(fileName), ref)) dos::Terminate(kExitAlreadyPresent);
  ImportLines lines;
  if (!ReadExchange(lines)) dos::Terminate(kExitRefused);

  gRecord.bytes.fill(0);
  ApplyImportLines(lines, frame::StartDate(), gRecord);
  const auto now = static_cast<text::TimeStamp>(dos::GetSecondsOfDay());
  hostdb::SetTime1(gRecord, now);
  text::PutNumber(gRecord.bytes, hostdb::kTime2, static_cast<uint32_t>(now));
  hostdb::SetExtraLength(gRecord, 0);
  gRecord.bytes[hostdb::kExtraHead.offset] = 0;

  // The name tested above is the command line's; the one stored is line 1's.
  if (!hostdb::AddFileRecord(gRecord)) dos::Terminate(kExitRefused);
  EndChanged();
}

void FileUpdateCommand(const std::string& fileName) {
  TakeWriteLock();
  const std::string name = CommandName(fileName);
  int32_t ref = 0;
  if (!hostdb::FindFileRef(name, ref)) dos::Terminate(kExitNotFound);
  LoadRecord(ref);
  ImportLines lines;
  if (!ReadExchange(lines)) dos::Terminate(kExitRefused);
  if (!hostdb::FileRecordFitsBuffer(gRecord)) {
    // Written by another program with more further data than the buffer
    // holds: writing it back would cut that data.
    dos::WriteConsoleLine("File record too long to update: " + name);
    dos::Terminate(kExitRefused);
  }
  ApplyImportLines(lines, frame::StartDate(), gRecord);
  if (!hostdb::UpdateFileRecord(gRecord, name)) dos::Terminate(kExitRefused);
  EndChanged();
}

void FileDeleteCommand(const std::string& fileName) {
  TakeWriteLock();
  int32_t ref = 0;
  if (!hostdb::FindFileRef(CommandName(fileName), ref)) dos::Terminate(kExitNotFound);
  LoadRecord(ref);
  if (!hostdb::DeleteFileRecord(gRecord)) dos::Terminate(kExitRefused);
}

void FileExportCommand(const std::string& fileName) {
  int32_t ref = 0;
  if (!hostdb::FindFileRef(NormalisedName(fileName), ref)) dos::Terminate(kExitNotFound);
  LoadRecord(ref);
  // Area 0, or an area FILEAREA.DAT has no record for, has no name: the line
  // stays empty and the export is complete all the same. A read that failed
  // is an I/O error, reported as one, not an export without the name.
  frame::FileAreaRecord area;
  const int32_t areaRecord = static_cast<int32_t>(hostdb::AreaNumber(gRecord)) - 1;
  const int read = frame::ReadFileAreaAt(areaRecord, area);
  if (read != 0 && read != frame::kReadPastEnd)
    dos::RunError(read, "FileExport FILEAREA.DAT record " + std::to_string(areaRecord));
  const std::string areaName = read == 0 ? frame::AreaName(area) : std::string();
  frame::WriteExchangeFile(kExchangeFileName, ExportText(gRecord, areaName));
}

void AreaAccessCommand(const std::string& fileName) {
  TakeWriteLock();
  const std::string name = NormalisedName(fileName);
  int32_t ref = 0;
  if (!hostdb::FindFileRef(name, ref)) dos::Terminate(kExitNotFound);
  const uint16_t area = hostdb::FileAreaOf(name);
  dos::Terminate(MayUseFileArea(frame::Run().securityLevel, area) ? kExitOk : kExitNoAccess);
}

}  // namespace filetool
