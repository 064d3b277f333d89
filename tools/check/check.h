// Independent structure checker for the engine's file sets. It reads the data
// file (DAT), the index file (IX) and the DIA file itself, with the standard
// library only, and never through the engine, so that a fault of the engine's
// own reading or writing shows up here instead of being hidden by it.
//
// What a clean file set looks like (every rule below that fails is one
// Finding; the checker never stops at the first):
//   Data file: record length R >= 21; record 0 whole; key count 0..10;
//     update flag 0; the file holds records 0..high-water; the record free
//     chain runs from the free head through records 1..high-water to -1,
//     without a cycle, and its length is the free count.
//   Index file (n >= 1): each IndexHeader's page size is 62 * L + 564 with L
//     1..30; root 0 exactly when the entry count is 0; the file holds at
//     least max(high-water) whole page rows. Each tree: every page
//     1..62 entries, 31..62 except the root; key length bytes <= L; keys in key
//     order over the whole in-order walk (equal keys only with duplicates,
//     then ordered by signed RecRef, never the same pair twice); children in
//     1..high-water; each page reached once; every leaf at one depth; depth
//     <= 8; the header's entry count equals the keys found. Free chain: links
//     in 1..high-water, -1 at the end, no cycle, count = free count, no page
//     both free and in the tree. Every page 1..high-water is in the tree or on
//     the free chain (else it leaked). Entry RecRefs lie in 1..data high-water
//     and are not on the record free chain (Options::checkRecRefs).
//   Contents (Options::checkContent), for a set whose layout (record length
//     and key descriptors) is that of a host database: ALLUSERS (870 + 4 x
//     slots; 19 unique, 27 unique, 2 duplicates, 19 unique), ALLFILES (297;
//     9 u, 11 u, 8 d, 10 u, 19 d, 8 d) or a conference message base (512;
//     2, 21, 21, 21 or 4, 21, 2, all unique). Every record in use is a stored
//     record (a user record; a file entry or message named by an index, with
//     the blocks of its chain; record 1 of a message base, its status) and
//     each index holds exactly the (key, RecRef) pairs built from the stored
//     records. Chained records (files and messages): first block piece length
//     <= R - 6, continuation blocks marked 1 with pieces 1..R - 7, every block
//     but the last full, links in range, no cycle, no block on the free chain
//     or in two chains, and the pieces add up to the length the record gives
//     (291 + ExtraLength, 247 + TextLength). Skipped while a journal is
//     pending or when checkRecRefs is off.
//   DIA file: absent; 1 byte (clean); a node-slot area of
//     A = ((n + 1) div 8 + 1) * (NodeLimit + 1) + 3 bytes with the marker word
//     2000 at offset 1; or else a journal awaiting roll-back, whose records
//     are parsed for validity and which is itself the finding "journal
//     pending" unless Options::allowJournal.
//
// Notes: what the engine ignores by the file format is reported as a Note,
// not a Finding, and leaves the set clean. The engine takes the extent of the
// data file from the high-water in its header, never from the file's size:
// no record above the high-water is read, and the next record added is
// written whole at high-water + 1. Likewise the index file's rows in use are
// the highest of the indexes' high-waters, and a row beyond them is written
// whole (as zeros) before any page of it is used. So bytes after the last
// whole record or row that no high-water reaches, such as the partial record
// a failed add leaves on a full disk, harm nothing and are written over as
// the set grows: "ends with a partial record" and "ends with a partial row"
// are notes then. Where a high-water lies beyond the whole records or rows,
// the set is cut short and both stay findings.
#pragma once

#include <string>

#include "tools/check/record_keys.h"
#include "tools/check/report.h"

namespace check {

struct FileSetPaths {
  std::string data;   // the DAT file
  std::string index;  // the IX file (not read when the key count is 0)
  std::string dia;    // the DIA file (may be absent)
};

// The file names of a set as the engine builds them: a ';' splits data and
// index base names; an extension of the last path component is replaced by
// DAT, IX and DIA. A file not found under its exact name is looked up in its
// directory without regard to case.
FileSetPaths PathsForName(const std::string& name);

// Checks the set; never throws for damaged or missing files, only reports.
Report CheckFileSet(const std::string& name, const Options& options = {});
Report CheckFileSet(const FileSetPaths& paths, const Options& options = {});

}  // namespace check
