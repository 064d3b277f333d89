// What a check of a file set hands back: the findings and notes, the figures
// of the data file, each index and the DIA file, and what the content check
// of a recognised host database found; the options of a check; and the lines
// that show them to a sysop. The rules behind the findings are described in
// tools/check/check.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
  std::vector<Finding> notes;     // what the engine ignores by the format (check.h)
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

// "where: what".
std::string FormatFinding(const Finding& finding);
// "note: where: what".
std::string FormatNote(const Finding& note);
// What a sysop is shown of a checked set: a line per finding, a line per note,
// then the verdict with the summary, "clean: ..." or "damaged: ...".
std::vector<std::string> ReportLines(const Report& report);

// "ALLUSERS", "ALLFILES", "message base" or "other".
const char* SetKindName(SetKind kind);

}  // namespace check
