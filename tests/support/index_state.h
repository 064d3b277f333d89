// The logical state of a file set, read from its file bytes by a walker of
// its own (never through the engine): the data-file header and its record
// chain, each index header, the stored bytes of every page reachable from
// each root, and each index's free chain, as one comparable text. Record
// contents are not part of it: the journal does not restore them. A bad
// link, a cycle or a page beyond the file is written into the text ("BAD",
// "BADPAGE", "BADCOUNT", "BEYOND") and ends that walk, so two states compare
// equal only when both walks saw the same things. Nothing here depends on
// GoogleTest.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace testsupport {

// The bytes of a set's data, index and DIA files.
struct FileSet {
  Bytes dat, ix, dia;
};

// The set whose files are `base` + ".DAT", ".IX" and ".DIA" (a file that
// cannot be read is empty).
FileSet ReadFileSet(const std::string& base);

// The index file's rows as the headers give them: key count from the data
// header, each key's page size from its IndexHeader, its key length
// (page size - 564) / 62, slots in key order.
struct IndexGeometry {
  int keys = 0;
  uint32_t rowSize = 0;
  std::vector<uint32_t> slot, pageSize, keyLength;  // index 1..n
};

// Fills `g` from the headers of `s`; false (with the reason written to
// `out`) when a header is cut short.
bool Geometry(const FileSet& s, IndexGeometry& g, std::ostream& out);

// The state of `s` as text.
std::string State(const FileSet& s);

}  // namespace testsupport
