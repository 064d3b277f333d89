// The command letter of the command line.
#include "frame/command_line.h"

#include <string>

#include "dos/process.h"
#include "frame/messages.h"
#include "frame/run_state.h"
#include "text/text.h"

namespace frame {

// Checks the letter against those InfoOf lists for the running program, so Run().program must be
// set first.
char CommandLetter() {
  const std::string first = dos::ParamStr(1);
  if (first.size() < 2) ShowUsage();
  // ShowUsage does not return, so first[1] exists here.
  const char letter = static_cast<char>(text::UpcaseChar(static_cast<unsigned char>(first[1])));
  if (InfoOf(Run().program).letters.find(letter) == std::string_view::npos) ShowUsage();
  return letter;
}

}  // namespace frame
