// The run state and the three programs' identities.
#include "frame/run_state.h"

#include <memory>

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

// In place: a temporary of the record (some 13 KB) would be built on the
// stack and copied, touching pages that a run otherwise never uses.
void ResetRunState(Program program) {
  RunState& state = State();
  std::destroy_at(&state);
  std::construct_at(&state);
  state.program = program;
}

}  // namespace frame
