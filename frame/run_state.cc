// The run state and the three programs' identities.
#include "frame/run_state.h"

namespace frame {

namespace {

constexpr ProgramInfo kPrograms[] = {
    {"TANDRIX1", "1UDAN", 3},
    {"TANDRIX2", "1A", 3},
    {"TANDRIX3", "1UDAN", 2},
};

RunState& State() {
  static RunState state;
  return state;
}

}  // namespace

const ProgramInfo& InfoOf(Program program) {
  return kPrograms[static_cast<int>(program)];
}

RunState& Run() {
  return State();
}

text::CalendarDate StartDate() {
  const dos::DosDate date = dos::DateAt(State().startMoment);
  return text::CalendarDate{date.year, date.month, date.day};
}

void ResetRunState(Program program) {
  State() = RunState{};
  State().program = program;
}

}  // namespace frame
