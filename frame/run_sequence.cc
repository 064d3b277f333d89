// The start, the database steps, the node's user, the parameter-count rule
// and the orderly end of a run.
#include "frame/run_sequence.h"

#include "dos/clock.h"
#include "dos/console.h"
#include "dos/process.h"
#include "frame/host_files.h"
#include "frame/run_state.h"
#include "hostdb/database.h"
#include "hostdb/user_record.h"
#include "hostdb/users.h"

namespace frame {

namespace {

constexpr int kWrongParameterCount = 1;
constexpr size_t kNodeUserNameCharacters = 25;

// A command that ends the run itself (an add, an update, a post) leaves its
// databases open; the engine's exit hook would close them without a look at
// the outcome, so a close that fails (an unjournaled set writes its pages and
// headers there) would end the run with the command's exit code, 0 for a
// change that never reached the disk. Closed here first, a failing close is
// the error screen and exit code 99 instead. After ShutDown or FatalError
// nothing is open any more and this does nothing.
void CloseDatabasesAtExit() {
  hostdb::CloseAllDatabases();
}

}  // namespace

void StartRun(Program program, int argc, const char* const* argv) {
  ResetRunState(program);
  dos::StartConsole();  // breaks are caught from here on
  Run().startMoment = dos::GetMoment();
  hostdb::InstallDatabaseExitHook();
  static bool closeAtExitInstalled = false;
  if (!closeAtExitInstalled) {
    closeAtExitInstalled = true;
    dos::AddExitHandler(&CloseDatabasesAtExit);
  }
  dos::SetCommandLine(argc, argv);
}

hostdb::DatabaseSettings DatabaseSettingsOfRun() {
  const RunState& run = Run();
  hostdb::DatabaseSettings s;
  s.userDbDirectory = UserDbDirectory(run.hostConfig);
  s.fileDbDirectory = FileDbDirectory(run.hostConfig);
  s.networkType = NetworkType(run.hostConfig);
  s.databaseMode = DatabaseMode(run.hostConfig);
  s.conferenceSlots = ConferenceSlots(run.hostConfig);
  s.nodeNumber = run.nodeNumber;
  return s;
}

void StartDatabases() {
  hostdb::StartDatabases(DatabaseSettingsOfRun());
}

void OpenDatabases() {
  hostdb::OpenDatabases();
}

// Reference 0 (the name is not in the database) would read the data file's
// header record into the buffer; nothing is read then, so a node whose user
// is unknown has an all-zero user and with it no level.
void LoadNodeUser() {
  RunState& run = Run();
  const std::string name = NodeUserName(run.nodeRecord).substr(0, kNodeUserNameCharacters);
  const int32_t ref = hostdb::UserRefByName(name);
  if (ref == 0) return;
  // The user is in the database but cannot be read: going on with an empty
  // user would answer with no level at all.
  hostdb::ReadUser(ref, run.currentUser, "Unable to load user record");
}

std::string CurrentUserLevel() {
  return hostdb::SecurityLevel(Run().currentUser);
}

void FinishCommand() {
  if (dos::ParamCount() != InfoOf(Run().program).expectedParams)
    dos::Terminate(kWrongParameterCount);
  ShutDown();
}

void ShutDown() {
  hostdb::CloseAllDatabases();
  CloseHostFiles();
  hostdb::StopDatabases();
  dos::Terminate(0);
}

}  // namespace frame
