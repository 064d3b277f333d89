// The run sequence shared by the three programs: the start of a run, the
// database steps, the loading of the node's user, the parameter-count rule
// after a command returns, and the orderly end.
//
// A run: StartRun (console, break handling, date, engine exit hook, command
// line) -> CommandLetter -> HostDirectory -> ReadHostConfig ->
// ResolveNodeNumber -> ReadNodeRecord -> StartDatabases -> (TANDRIX3: the
// name file) -> OpenDatabases -> (TANDRIX1, TANDRIX3: LoadNodeUser, the
// program's host files, FindSecurityLevel of the node user's level;
// TANDRIX2: its conference) -> one command -> FinishCommand. Every way out of
// a run goes through dos::Terminate or dos::RunError, so the exit chain (and
// with it the engine's exit hook, which closes every open file set) always
// runs.
//
// Breaks. Until the command begins its change a break signal ends the run
// with exit code 255 (dos::kBreakExitCode), at the next service of the dos
// layer outside a held section: nothing has been changed then. The change
// begins where the database layer opens its first change of a user, file
// entry or message (and where TANDRIX3's update writes the node's level);
// from there breaks are held to the end of the run (dos::HoldBreaksToEnd),
// so the command finishes and the run ends with the command's own exit code,
// or with the code of FinishCommand and ShutDown.
//
// The database layer reads no frame state: what it needs of the host
// configuration is handed to it here, as DatabaseSettings.
#pragma once

#include <string>

#include "hostdb/database.h"

namespace frame {

enum class Program;

// Set-up before the first step: a fresh run state for `program`, the console
// taken over, break signals caught (they end the run through the exit path),
// the system clock's reading kept for ParseDate's date, the engine's exit hook installed, the
// command line split into parameters. (No ChainBuffer is held at program
// start.)
void StartRun(Program program, int argc, const char* const* argv);

// What the database layer needs of the run state: the directories, network
// type, database mode and conference slots of HostConfig, and NodeNumber.
hostdb::DatabaseSettings DatabaseSettingsOfRun();

// Starts the engine and allocates the ChainBuffer (hostdb::StartDatabases
// with DatabaseSettingsOfRun). Failures end the run through FatalError; a
// NetworkType above 8 is run-time error 201.
void StartDatabases();
// Opens (creating when missing) ALLUSERS and ALLFILES.
void OpenDatabases();

// Reads the user named by the first 25 characters of NodeUserName into the
// current-user buffer. A name that is not in the user database loads
// nothing: the buffer stays as it was (all zero at the start of a run), the
// run goes on, nothing is shown.
void LoadNodeUser();
// SecurityLevel of the user in the current-user buffer.
std::string CurrentUserLevel();

// The parameter-count rule for a command that returned: a count other than
// the program's expected one (3, 3, 2) ends the run at once with exit code 1
// (the engine's exit hook closes the file sets); an equal count goes on to
// ShutDown. After a change has begun, a pending break changes neither code.
[[noreturn]] void FinishCommand();

// Closes everything in order and ends the run with exit code 0:
// CloseAllDatabases; the host files in the program's order (a failing close
// is a run-time error report); StopEngine; FreeChainBuffer.
[[noreturn]] void ShutDown();

}  // namespace frame
