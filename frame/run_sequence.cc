// The start, the parameter-count rule and the orderly end of a run.
#include "frame/run_sequence.h"

#include "dos/clock.h"
#include "dos/console.h"
#include "dos/process.h"
#include "frame/host_files.h"
#include "frame/run_state.h"

namespace frame {

namespace {

constexpr int kWrongParameterCount = 1;

}  // namespace

void StartRun(Program program, int argc, const char* const* argv) {
  ResetRunState(program);
  dos::StartConsole();
  dos::InstallBreakHandling();
  const dos::DosDate today = dos::GetDate();
  Run().startDate = text::CalendarDate{today.year, today.month, today.day};
  dos::SetCommandLine(argc, argv);
}

void FinishCommand() {
  if (dos::ParamCount() != InfoOf(Run().program).expectedParams)
    dos::Terminate(kWrongParameterCount);
  ShutDown();
}

// The database layer closes its file sets before the host files and stops
// the engine after them; until it is linked into the programs the frame's
// own step is the whole of the shutdown.
void ShutDown() {
  CloseHostFiles();
  dos::Terminate(0);
}

}  // namespace frame
