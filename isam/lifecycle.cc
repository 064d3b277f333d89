// The engine's start and stop, and its exit routine.
//
// Network types 0 (single-user), 1 (network-shell locking) and 2 (DOS
// file-sharing locking) start their locking interface in isam/locking.cc;
// any other type is refused with 10310. Drive-not-ready and the other DOS
// critical errors reach the engine as plain DOS error numbers of the dos
// layer, so no handler has to be installed or put back; the file layer turns
// them into codes (isam/file_layer.cc).
#include "dos/files.h"
#include "dos/process.h"
#include "isam/engine.h"
#include "isam/locking.h"
#include "isam/pool.h"
#include "isam/status.h"

namespace isam {

namespace {

// Runs on every way out of the program through the exit chain: closes every
// open set (its errors are of no use any more), leaves the pool and the
// network alone.
void ExitRoutine() {
  if (!GetEngine().started) return;
  CloseAllIsamFiles();
  ResetStatus();
}

}  // namespace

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
