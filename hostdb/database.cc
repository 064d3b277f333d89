// Database access: start, open and create, the write lock, lock retries with
// their status line, close, and the fatal-error screen (see database.h).
#include "hostdb/database.h"

#include <algorithm>
#include <optional>

#include "dos/clock.h"
#include "dos/files.h"
#include "dos/process.h"
#include "text/text.h"
#include "hostdb/file_record.h"
#include "hostdb/retry.h"
#include "hostdb/user_record.h"
#include "isam/files.h"
#include "isam/records.h"
#include "isam/status.h"

#include "isam/locking.h"

namespace hostdb {

namespace {

// Reached through one accessor so that a static initializer elsewhere (the
// test builds arm their fault seam that way) finds it constructed.
DatabaseState& State() {
  static DatabaseState state;
  return state;
}

constexpr int Index(DbKind kind) {
  return static_cast<int>(kind);
}

constexpr uint8_t kLastNetworkType = 8;
constexpr int kRangeCheckError = 201;
constexpr uint32_t kChainBufferSize = 512;
constexpr uint8_t kErrorAttribute = 0x0C;
constexpr uint8_t kMessageAttribute = 0x0F;
constexpr int kErrorRow = 20;
constexpr int kMessageColumn = 7;

void Pause(uint32_t milliseconds) {
  if (State().pause) {
    State().pause(milliseconds);
  } else {
    dos::Delay(milliseconds);
  }
}

// The engine's write lock and its release (on an unshared set both succeed
// and do nothing).
void WriteLockSet(isam::IsamFile* f) {
  isam::WriteLockFile(f);
}

void UnlockSet(isam::IsamFile* f) {
  isam::UnlockFile(f);
}

// The chain buffer belongs to the engine's chained records; until they are
// part of the engine there is nothing to allocate.
bool AllocateChainBuffer() {
#ifdef HOSTDB_HAVE_CHAIN
  return isam::AllocChainBuffer(kChainBufferSize);
#else
  (void)kChainBufferSize;
  return true;
#endif
}

int32_t StatusCode() {
  return isam::Status().code;
}

}  // namespace

DatabaseState& Databases() {
  return State();
}

void ResetDatabasesForTests() {
  State() = DatabaseState{};
}

std::string_view LockNameOf(DbKind kind) {
  switch (kind) {
    case DbKind::kMessages:
      return "MSG";
    case DbKind::kUsers:
      return "USER";
    case DbKind::kFiles:
      return "FILE";
  }
  return "";
}

isam::IsamFile* DatabaseHandle(DbKind kind) {
  return State().handles[Index(kind)];
}

bool IsDatabaseOpen(DbKind kind) {
  return State().open[Index(kind)];
}

void MarkDatabaseOpen(DbKind kind, isam::IsamFile* handle) {
  State().handles[Index(kind)] = handle;
  State().open[Index(kind)] = true;
}

// ---- Start and open ----------------------------------------------------------

void StartDatabases(const DatabaseSettings& settings) {
  State().settings = settings;
  isam::SetIsamNode(settings.nodeNumber);
  if (settings.networkType > kLastNetworkType)
    dos::RunError(kRangeCheckError, "StartDatabases network type");
  isam::StartEngine(settings.networkType, isam::kMinimalPool);
  if (!isam::Status().ok) FatalError(StatusCode(), "Insufficient memory for pagestack ");
  isam::SetIsamNode(settings.nodeNumber);
  if (!AllocateChainBuffer()) FatalError(StatusCode(), "Insufficient memory for record buffer ");
}

void OpenDatabases() {
  if (!IsDatabaseOpen(DbKind::kUsers)) OpenUserDatabase();
  if (!IsDatabaseOpen(DbKind::kFiles)) OpenFileDatabase();
}

// Whether this run is to make the set BASE: its data file is missing and
// this run created it first (another node starting at the same moment finds
// it there, and waits in the open until the set is complete). A data file
// that cannot be created at all is left to the create to report.
bool ClaimNewSet(const std::string& base) {
  if (dos::FileExists(base + ".DAT")) return false;
  dos::Handle h = dos::kNoHandle;
  const dos::DosError e = dos::CreateNewFile(base + ".DAT", h);
  if (e == dos::kOk) dos::CloseFile(h);
  return e != dos::kFileExists;
}

void OpenUserDatabase() {
  const std::string base = UserDbBaseName(State().settings.userDbDirectory);
  // The user record area holds 1000 conference slots at most: a host with
  // more cannot be served, and no database is created for it.
  const std::optional<uint32_t> length = UserRecordLength(State().settings.conferenceSlots);
  if (!length) FatalError(0, "User record size mismatch");
  if (ClaimNewSet(base)) {
    isam::CreateIsamFile(base, static_cast<int32_t>(*length), kUserKeyCount, kUserKeyDescriptors);
    if (!isam::Status().ok) FatalError(StatusCode(), "Unable to create user database");
  }
  isam::IsamFile*& handle = State().handles[Index(DbKind::kUsers)];
  RetryOpenIsamFile(handle, base);
  if (!isam::Status().ok) FatalError(StatusCode(), "Unable to open user database");
  const int32_t stored = isam::RecordLength(handle);
  if (!isam::Status().ok || stored != static_cast<int32_t>(*length))
    FatalError(StatusCode(), "User record size mismatch");
  State().open[Index(DbKind::kUsers)] = true;
}

void OpenFileDatabase() {
  const std::string base = FileDbBaseName(State().settings.fileDbDirectory);
  if (ClaimNewSet(base)) {
    isam::CreateIsamFile(base, kFileRecordLength, kFileKeyCount, kFileKeyDescriptors);
    if (!isam::Status().ok) FatalError(StatusCode(), "Unable to create file database");
  }
  isam::IsamFile*& handle = State().handles[Index(DbKind::kFiles)];
  RetryOpenIsamFile(handle, base);
  if (!isam::Status().ok) FatalError(StatusCode(), "Unable to open file database");
  State().open[Index(DbKind::kFiles)] = true;
}

// ---- The write lock ------------------------------------------------------------

bool LockDatabase(DbKind kind) {
  if (State().locked[Index(kind)]) return false;
  State().lockName = LockNameOf(kind);
  do {
    WriteLockSet(DatabaseHandle(kind));
  } while (!RetryOnLock());
  // A failure other than a conflict (a set refused because a writer died in
  // the middle of an unjournaled update, 10010) ends the run here with its
  // own code, rather than at the next change with the misleading "not write
  // locked".
  if (!isam::Status().ok) FatalError(StatusCode(), "Unable to lock file " + State().lockName);
  State().locked[Index(kind)] = true;
  return true;
}

void UnlockDatabase(DbKind kind) {
  if (!State().locked[Index(kind)]) return;
  do {
    UnlockSet(DatabaseHandle(kind));
  } while (!RetryOnLock());
  State().locked[Index(kind)] = false;
}

// ---- Retries -------------------------------------------------------------------

bool RetryOnLock() {
  const isam::IsamStatus status = isam::Status();
  const bool conflict = !status.ok && isam::ClassifyCode(status.code) == 2;
  if (!conflict) {
    State().retryCounter = 0;
    if (State().retryLineShown) RemoveRetryLine();
    return true;
  }
  if (State().retryCounter >= kMaxLockRetries) {
    const std::string& name = State().lockName.empty() ? State().retryName : State().lockName;
    FatalError(status.code, "Unable to lock file " + name);
  }
  if (!State().retryLineShown &&
      dos::SaveArea(kRetryRow, kRetryColumn, kRetryRow, dos::kScreenColumns, State().retryArea)) {
    State().retryLineShown = true;
  }
  if (State().retryLineShown) ShowRetryLine(State().retryCounter);
  ++State().retryCounter;
  Pause(kRetryPauseMs + dos::RandomBelow(kRetryPauseMs));
  return false;
}

void ShowRetryLine(int retry) {
  dos::WriteAt(kRetryRow, kRetryColumn, kRetryAttribute,
               "Lock retry #" + text::NumberToText(static_cast<int32_t>(retry)));
}

void RemoveRetryLine() {
  dos::RestoreArea(State().retryArea);
  State().retryArea = dos::SavedArea{};  // the saved copy is freed
  State().retryLineShown = false;
}

// ---- Close -----------------------------------------------------------------------

void CloseDatabase(DbKind kind) {
  const int i = Index(kind);
  if (!State().open[i]) return;
  State().open[i] = false;
  // Closing ends the program's locks on the set; the mark goes with them, so
  // a later open and LockDatabase takes the lock again.
  State().locked[i] = false;
  RetryCloseIsamFile(State().handles[i]);
  if (!isam::Status().ok) FatalError(StatusCode(), "Error closing database");
  State().handles[i] = nullptr;
}

void CloseAllDatabases() {
  CloseDatabase(DbKind::kMessages);
  CloseDatabase(DbKind::kUsers);
  CloseDatabase(DbKind::kFiles);
}

// ---- Fatal errors ------------------------------------------------------------------

namespace {

// What the engine found wrong with a set when the failure that ends the run
// is its refusal, said so the sysop can act: which set is marked as left
// half changed and the tool that repairs it, or which file was refused
// access. Empty for every other failure.
std::string RefusalDetail(int32_t code) {
  const isam::SetRefusal refusal = isam::LastRefusal();
  if (code == 0 || refusal.code != code) return "";
  std::string name(refusal.name.data());
  if (code == isam::code::kIndexUnusable) {
    // The set by its base name: the data file's name without ".DAT".
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.find_first_of("\\/", dot) == std::string::npos)
      name.resize(dot);
    return ": " + name + " was left half changed (update flag set); repair it with tandrix rebuild " +
           name;
  }
  if (code == isam::code::kAccessDenied) return ": access denied to " + name;
  return "";
}

}  // namespace

void FatalError(int32_t code, std::string_view message) {
  dos::ClearScreen();
  dos::WriteAt(kErrorRow, 1, kErrorAttribute, "Error");
  std::string line(message);
  line += RefusalDetail(code);
  line += "  ";
  line += text::NumberToText(code);
  // Columns 7..80 take 74 characters; the rest continues from column 1 of
  // the rows below.
  const size_t firstWidth = dos::kScreenColumns - kMessageColumn + 1;
  dos::WriteAt(kErrorRow, kMessageColumn, kMessageAttribute,
               std::string_view(line).substr(0, firstWidth));
  size_t at = firstWidth;
  for (int row = kErrorRow + 1; at < line.size() && row <= dos::kScreenRows; ++row) {
    dos::WriteAt(row, 1, kMessageAttribute, std::string_view(line).substr(at, dos::kScreenColumns));
    at += dos::kScreenColumns;
  }
  Pause(kFatalPauseMs);
  isam::CloseAllIsamFiles();
  // Every set is closed now: no handle of this layer may be used again (an
  // exit handler that closes the databases finds none open).
  State().handles = {};
  State().open = {};
  State().locked = {};
  dos::Terminate(kFatalExitCode);
}

}  // namespace hostdb
