// The per-process call counters of this layer (dos/counters.h).
#include "dos/counters.h"

namespace dos {

namespace {
CallCounters gCounters;
}

CallCounters& Counters() {
  return gCounters;
}
void ResetCounters() {
  gCounters = CallCounters{};
}

}  // namespace dos
