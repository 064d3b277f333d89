// Call counters of this layer, per process, so tests can assert the I/O cost
// that an operation is allowed.
#pragma once

#include <cstdint>

namespace dos {

struct CallCounters {
  uint64_t creates = 0;
  uint64_t opens = 0;
  uint64_t closes = 0;
  uint64_t deletes = 0;
  uint64_t reads = 0;   // preads
  uint64_t writes = 0;  // pwrites (and truncations)
  uint64_t seeks = 0;   // lseek system calls: always 0
  uint64_t sizes = 0;   // fstat for size
  uint64_t duplicates = 0;
  uint64_t commits = 0;  // fsync
  uint64_t locks = 0;
  uint64_t unlocks = 0;
  uint64_t nameSearches = 0;  // directory scans of the case-insensitive fallback
  uint64_t exists = 0;        // stat calls of FileExists and name resolution
  uint64_t waits = 0;         // Delay and Wait
};

CallCounters& Counters();
void ResetCounters();

}  // namespace dos
