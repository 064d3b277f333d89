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

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace check {

struct Finding {
  std::string where;  // "data file", "data record 17", "index 2 page 17", "DIA file offset 35"
  std::string what;   // what is wrong there, in words
};

enum class DiaState {
  kAbsent,   // no DIA file
  kClean,    // one byte: an empty journal
  kSlots,    // a valid node-slot area (marker 2000, size A)
  kJournal,  // anything else: a journal (or damage) that an open would roll back
};

// Key bytes as stored (the first length-byte bytes of the key field). std::string
// compares byte-wise as unsigned char, which is the index's key order.
using KeyBytes = std::string;
using IndexKeys = std::vector<std::pair<KeyBytes, int32_t>>;  // (key, RecRef) in walk order

struct IndexFigures {
  int key = 0;        // key number 1..n
  int keyLength = 0;  // L derived from the page size, 0 when the page size is bad
  bool duplicates = false;
  int32_t entryCount = 0;  // as in the IndexHeader
  int32_t keysFound = 0;   // entries met by the in-order walk
  int depth = 0;           // levels of the tree, 0 when empty
  int32_t treePages = 0;   // pages reached from the root
  int32_t highWater = 0;
  int32_t root = 0;
  int32_t freeCount = 0;       // as in the IndexHeader
  int32_t freePagesFound = 0;  // pages met on the free chain
  int32_t leakedPages = 0;     // pages 1..high-water neither in the tree nor free
  bool treeWhole = true;       // the walk followed every link (its keys are all there)
};

// A host database recognised by its layout.
enum class SetKind {
  kOther,     // any other layout: structure only
  kUsers,     // ALLUSERS
  kFiles,     // ALLFILES
  kMessages,  // a conference message base (MSGnnn)
};

struct Report {
  std::vector<Finding> findings;  // what breaks the set
  std::vector<Finding> notes;     // what the engine ignores by the format (see above)
  bool ok() const { return findings.empty(); }

  // Data file.
  bool dataPresent = false;
  int32_t recordLength = 0;
  int keyCount = 0;  // low byte of the stored key count
  int32_t dataHighWater = 0;
  int32_t dataFreeHead = -1;
  int32_t dataFreeCount = 0;  // as in the header
  int32_t dataFreeFound = 0;  // records met on the free chain
  int64_t recordsInFile = 0;  // whole records in the file, record 0 included
  int updateFlag = 0;

  // Index file.
  bool indexPresent = false;
  int64_t rowSize = 0;
  int64_t pageRowsInFile = 0;         // whole rows after row 0
  std::vector<IndexFigures> indexes;  // one per key number 1..n whose header was read
  // With Options::collectKeys: keys[k - 1] holds index k's entries in walk order.
  std::vector<IndexKeys> keys;

  // DIA file.
  DiaState dia = DiaState::kAbsent;
  int64_t diaSize = 0;
  int journalRecords = 0;  // records parsed in a journal (end marker not counted)

  // Contents.
  SetKind kind = SetKind::kOther;
  bool key4ByUserNumber = false;  // a message base whose key 4 has length 4
  bool contentChecked = false;
  std::string contentSkipped;  // why the contents were not compared, when they were not
  int32_t storedRecords = 0;   // user records, file entries or messages found
  int32_t chainBlocks = 0;     // continuation blocks met on the chains

  // One line with the figures above.
  std::string Summary() const;
};

struct Options {
  bool allowJournal = false;  // a pending journal is no finding (it is still parsed)
  int nodeLimit = 250;        // NodeLimit that sizes the node-slot area
  bool collectKeys = false;   // fill Report::keys
  bool checkRecRefs = true;   // entry RecRefs must name records in use
  bool checkContent = true;   // recognised host databases: keys and chains against the records
  size_t maxFindingsPerPart =
      100;  // per data file / index / DIA; the rest is summed up in one line
};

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

// "where: what".
std::string FormatFinding(const Finding& finding);
// "note: where: what".
std::string FormatNote(const Finding& note);

// ---- Keys of the host databases, built from the records ---------------------
// Written here once more from the record layouts and key encodings, apart
// from the host database code, so that the two can be compared.

// 6-bit character codes, most significant bit first, cut or zero-padded to
// `length` bytes.
KeyBytes PackName(std::string_view text, int length);
KeyBytes EncodeWordKey(uint16_t n);  // high byte first
KeyBytes EncodeLongKey(int32_t v);   // top bit inverted, high byte first
// The last word of the first 25 characters moved to the front.
std::string NameKeyOrder(std::string_view name);

struct RecordKey {
  int key;  // key number
  KeyBytes bytes;
};
// The index entries a record gives, in key order (empty keys left out). A
// user record needs its first 870 bytes, a file record its 291-byte fixed
// part, a message its 247-byte header; a shorter span gives nothing. Keyword
// slots that pack alike give one key-6 entry.
std::vector<RecordKey> UserRecordKeys(std::span<const uint8_t> record);
std::vector<RecordKey> FileRecordKeys(std::span<const uint8_t> record);
std::vector<RecordKey> MessageKeys(std::span<const uint8_t> header, bool key4ByUserNumber);
// "ALLUSERS", "ALLFILES", "message base" or "other".
const char* SetKindName(SetKind kind);

}  // namespace check
