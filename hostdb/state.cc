// The database state of the host layer (see state.h).
#include "hostdb/state.h"

#include "dos/clock.h"

namespace hostdb {

namespace {

constexpr int Index(DbKind kind) {
  return static_cast<int>(kind);
}

}  // namespace

// Reached through one accessor so that a static initializer elsewhere (the
// test builds arm their fault seam that way) finds it constructed.
DatabaseState& Databases() {
  static DatabaseState state;
  return state;
}

void ResetDatabasesForTests() {
  Databases() = DatabaseState{};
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
  return Databases().handles[Index(kind)];
}

bool IsDatabaseOpen(DbKind kind) {
  return Databases().open[Index(kind)];
}

void MarkDatabaseOpen(DbKind kind, isam::IsamFile* handle) {
  Databases().handles[Index(kind)] = handle;
  Databases().open[Index(kind)] = true;
}

void PauseFor(uint32_t milliseconds) {
  if (Databases().pause) {
    Databases().pause(milliseconds);
  } else {
    dos::Delay(milliseconds);
  }
}

}  // namespace hostdb
