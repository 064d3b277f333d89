// Inside the checker: what the structure walk hands to the content check of
// a recognised host database (content.cc). Not for use outside tools/check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/check/report.h"

namespace check::internal {

// Where an index entry lies: the page and the entry's place in it (1-based).
struct KeyPlace {
  int32_t page = 0;
  int entry = 0;
};

struct ContentInput {
  std::string dataPath;
  int32_t recordLength = 0;
  int32_t highWater = 0;
  int64_t lastRecordInFile = 0;                      // records 1..this are readable
  const std::vector<uint8_t>* freeRecord;            // [r] = 1 when r is on the free chain
  const std::vector<IndexKeys>* keys;                // per index, walk order
  const std::vector<std::vector<KeyPlace>>* places;  // parallel to keys
};

// The host database whose layout the set has, from its record length and the
// key lengths and duplicate flags of its indexes (all n headers read).
SetKind RecognizeLayout(int32_t recordLength, int keyCount,
                        const std::vector<IndexFigures>& indexes, bool& key4ByUserNumber);

// Compares the indexes with the records and checks the chains; findings and
// figures go into the report.
void CheckContent(const ContentInput& in, const Options& opt, Report& r);

}  // namespace check::internal
