// The database state of the host layer, one record per program: the host
// settings the frame hands over at the start, the one file-set handle per
// kind of host database with its open and locked marks, and what the lock
// retries keep for the whole run; with the constants of the retries and of
// the fatal-error screen.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dos/console.h"
#include "isam/isam.h"

namespace hostdb {

// The three host databases; the numbers are those the host uses.
enum class DbKind : uint8_t { kMessages = 0, kUsers = 1, kFiles = 2 };
inline constexpr int kDbKinds = 3;

struct DatabaseSettings {
  std::string userDbDirectory;   // UserDbDirectory of the host, used as given
  std::string fileDbDirectory;   // FileDbDirectory of the host
  uint8_t networkType = 0;       // 0 single machine, 1 and 2 networks; 0..8 accepted
  uint8_t databaseMode = 0;      // 2: every file set is opened journaled
  uint16_t conferenceSlots = 0;  // user record = 870 + 4 x slots
  uint16_t nodeNumber = 0;       // IsamNode
};

// The database state, one per program.
struct DatabaseState {
  DatabaseSettings settings;
  std::array<isam::IsamFile*, kDbKinds> handles{};
  std::array<bool, kDbKinds> open{};
  std::array<bool, kDbKinds> locked{};
  // The lock name of the database that LockDatabase last set out to lock,
  // shown when the retries run out.
  std::string lockName;
  // The database the running retrying form works on: named when the retries
  // run out before any LockDatabase of the run recorded a name.
  std::string retryName;
  int retryCounter = 0;  // 0..50, for the whole run
  bool retryLineShown = false;
  dos::SavedArea retryArea;
  // The pause between retries (tests replace it to run without waiting).
  void (*pause)(uint32_t milliseconds) = nullptr;  // nullptr: dos::Delay
};

DatabaseState& Databases();
// Back to the state at program start (tests only; closes nothing).
void ResetDatabasesForTests();

inline constexpr int kMaxLockRetries = 50;
inline constexpr uint32_t kRetryPauseMs = 500;  // plus 0..499 at random
inline constexpr uint32_t kFatalPauseMs = 2000;
// Exit code of a run ended by FatalError (a fatal error must not look like
// success to the front end).
inline constexpr int kFatalExitCode = 99;
// The status area of the lock-retry line: row 1, columns 65..80.
inline constexpr int kRetryRow = 1;
inline constexpr int kRetryColumn = 65;
inline constexpr uint8_t kRetryAttribute = 0x1F;

// "MSG", "USER" or "FILE".
std::string_view LockNameOf(DbKind kind);
// The file-set handle of a kind (nullptr while it is not open).
isam::IsamFile* DatabaseHandle(DbKind kind);
bool IsDatabaseOpen(DbKind kind);
// Records a file set opened by the message-base code as kind `kind`.
void MarkDatabaseOpen(DbKind kind, isam::IsamFile* handle);

// The pauses of the layer (between lock retries, on the error screen):
// DatabaseState::pause when a test has set it, else dos::Delay.
void PauseFor(uint32_t milliseconds);

}  // namespace hostdb
