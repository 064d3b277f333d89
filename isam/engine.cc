// The one engine state of the program and the status it holds, the engine's
// start and stop, and its exit routine.
//
// Network types 0 (single-user), 1 (network-shell locking) and 2 (DOS
// file-sharing locking) start their locking interface in isam/locking.cc;
// any other type is refused with 10310. Drive-not-ready and the other DOS
// critical errors reach the engine as plain DOS error numbers of the dos
// layer, so no handler has to be installed or put back; the file layer turns
// them into codes (isam/file_layer.cc).
#include "isam/engine.h"

#include <algorithm>
#include <memory>

#include "dos/files.h"
#include "dos/process.h"
#include "isam/files.h"
#include "isam/locking.h"
#include "isam/pool.h"
#include "isam/status.h"

namespace isam {

namespace {

Engine& EngineState() {
  static Engine engine;
  return engine;
}

// Runs on every way out of the program through the exit chain: closes every
// open set (its errors are of no use any more), leaves the pool and the
// network alone.
void ExitRoutine() {
  if (!GetEngine().started) return;
  CloseAllIsamFiles();
  ResetStatus();
}

}  // namespace

Engine& GetEngine() {
  return EngineState();
}

void ResetEngineForTests() {
  // In place: the record is too large for a temporary on the stack.
  Engine& e = EngineState();
  const bool hookInstalled = e.exitHookInstalled;
  std::destroy_at(&e);
  std::construct_at(&e);
  e.exitHookInstalled = hookInstalled;
}

bool CommitsApply(const IsamFile* f) {
  return f->lock == nullptr || GetEngine().networkType == 0;
}

void SetIsamNode(uint16_t node) {
  GetEngine().node = node;
}

bool IsOpenSet(const IsamFile* f) {
  const auto& list = GetEngine().openFiles;
  return f != nullptr && std::find(list.begin(), list.end(), f) != list.end();
}

IsamStatus& Status() {
  return GetEngine().status;
}

void Fail(uint16_t code) {
  IsamStatus& s = Status();
  s.ok = false;
  s.code = code;
}

void ResetStatus() {
  Status() = IsamStatus{};
}

uint16_t ClassifyError() {
  return ClassifyCode(Status().code);
}

void RecordFailure(uint16_t c) {
  IsamStatus& s = Status();
  if (s.ok || s.code == 0) {
    s.ok = false;
    s.code = c;
  }
}

int32_t StartEngine(uint8_t networkType, int32_t memory) {
  Engine& e = GetEngine();
  if (e.started) {
    Fail(code::kAlreadyStarted);
    return 0;
  }
  ResetStatus();
  e.openFiles.clear();
  dos::DosVersion v = dos::GetDosVersion();
  if (v.major < 3 || (v.major == 3 && v.minor < 30)) e.commitAvailable = false;
  if (!StartNetwork(networkType)) {
    Fail(code::kBadNetworkType);
    return 0;
  }
  e.networkType = networkType;
  int32_t count = CreatePagePool(memory);
  if (!Status().ok) {
    StopNetwork();
    return 0;
  }
  e.started = true;
  return count;
}

void StopEngine() {
  ResetStatus();
  Engine& e = GetEngine();
  if (!e.started) {
    Fail(code::kNotStarted);
    return;
  }
  CloseAllIsamFiles();
  if (!Status().ok) return;
  e.started = false;
  DestroyPagePool();
  if (!StopNetwork()) Fail(code::kStopNetworkFailed);
}

void InstallExitHook() {
  Engine& e = GetEngine();
  if (!e.started) e.node = 0;
  if (e.exitHookInstalled) return;
  e.exitHookInstalled = true;
  dos::AddExitHandler(&ExitRoutine);
}

}  // namespace isam
