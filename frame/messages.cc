// Console messages of the frame.
#include "frame/messages.h"

#include "dos/console.h"
#include "dos/process.h"
#include "frame/run_state.h"

namespace frame {

// Both exit paths below show this line, whose name comes from Run().program, then terminate with
// code 1.
std::string IdentificationLine() {
  return std::string(InfoOf(Run().program).name) + ".EXE v1.6 - BBS database utility";
}

void ShowUsage() {
  dos::WriteConsoleLine(IdentificationLine());
  dos::Terminate(1);
}

void ShowMissingHostConfig() {
  // Clearing must come first, or it would wipe the line.
  dos::ClearScreen();
  dos::WriteAt(1, 1, kBrightWhite, IdentificationLine());
  dos::Terminate(1);
}

}  // namespace frame
