// A roll-back of a set's update journal as another node of the host makes
// it: it knows the file formats the nodes share and nothing of the engine of
// this project. It reads the journal in the DIA file's bytes and applies it
// to in-memory copies of the data and index files.
//
// DIA file as a journal: offset 0 a placeholder byte, then records one after
// another, each starting with a 16-bit kind word:
//   1..62  page image: 0 2 entry count c; 2 2 key number (1..n); 4 2 high
//          half of the leftmost child (not used); 6 c * (L + 9) the entries
//          as stored; then 4 page number; 4 leftmost child. Replayed by
//          writing the page's stored form (count, leftmost child, entries:
//          c * (L + 9) + 6 bytes) at page * row size + slot offset of the key.
//   1000   header image (34 bytes): 2 2 key number (0 = data file); 4 26
//          the header as it was (key 0: the 21-byte data-file header and 5
//          bytes not read); 30 4 chain repair X. Replayed: when X is not -2,
//          X is written as the link of the page (record, for key 0) the
//          image names as its free head, which the update had taken from the
//          chain; then the header is written from the image (reserved byte
//          and update flag 0, key count as a 32-bit number).
//   2000   end marker: the replay ends; whatever follows is not read.
// Any other word, or a record cut short by the end of the file, makes the
// journal unreadable. The end of the file at a record boundary ends the
// replay as the marker does.
//
// Geometry comes from the headers on disk, as an open finds it: the key
// count n from the data-file header (offset 16, low byte), the record length
// from offset 12, each key's page size from its IndexHeader (offset 12 of
// its slot in row 0), key length L = (page size - 6) / 62 - 9, slots in key
// order, row size their sum.
//
// Node-slot area. The DIA file of a shared set holds, while it is valid, the
// marker 2000 at offset 1 and the nodes' slots: A = ((n + 1) div 8 + 1) *
// (NodeLimit + 1) + 3 bytes. Such a file reads as an empty journal. A file
// that holds a valid area and is longer than A carries, behind the area, the
// journal of a set updated unshared beside its shared users: with
// ReplayOptions::journalBehindArea it is replayed from offset A and cut back
// to A, so the area stays. (This is what the format lets one read there; a
// replay that knows only the journal's own form reads it as empty.)
//
// Beyond the format, the replay refuses what no sound journal holds: a
// key count or record length of the data-file header that is not the one on
// disk, a page size that is not the key's, a key number outside the set, a
// page or chain repair outside the files. Nothing depends on GoogleTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/index_state.h"

namespace testsupport {

struct ReplayOptions {
  bool journalBehindArea = true;  // see "Node-slot area" above
  int nodeLimit = 250;            // sizes the area (network type 2)
};

enum class ReplayOutcome {
  kEmpty,       // no record to replay: nothing was changed
  kReplayed,    // every record applied; the DIA file cut back
  kUnreadable,  // nothing was changed
};

struct ReplayReport {
  ReplayOutcome outcome = ReplayOutcome::kEmpty;
  std::string why;     // for kUnreadable: what, and at which offset of the DIA file
  uint32_t start = 1;  // offset of the first record
  bool behindArea = false;
  bool endedAtMarker = false;
  size_t bytesAfterMarker = 0;  // what follows the end marker (not read)
  int pageRecords = 0;
  int headerRecords = 0;
  int chainRepairs = 0;  // header records whose X was not -2
};

// Replays the journal of `set.dia` onto `set.dat` and `set.ix`. kReplayed:
// the DIA file is cut back to where the journal started (the placeholder
// byte, or the node-slot area). kEmpty and kUnreadable leave `set` as it was.
ReplayReport ReplayJournal(FileSet& set, const ReplayOptions& options = {});

// "empty", "replayed" or "unreadable".
const char* OutcomeName(ReplayOutcome outcome);

}  // namespace testsupport
