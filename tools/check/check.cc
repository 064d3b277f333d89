// The structure checker: reads a file set's three files with std::ifstream and
// checks them against the formats below, collecting one Finding per broken
// rule. Nothing here shares code with the engine; offsets are written out
// again on purpose, so that a slip in the engine's layout is caught.
//
// Data-file header (21 bytes at offset 0 of the DAT file):
//   0 4 free head   4 4 free count   8 4 high-water   12 4 record length R
//   16 4 key count (low byte read)   20 1 update flag
// A record r lies at r * R; a free record holds its successor (-1 ends) in
// its first 4 bytes.
// IndexHeader (26 bytes at the key's slot offset in row 0 of the IX file):
//   0 4 free head   4 4 free count   8 4 high-water   12 4 page size
//   16 4 root       20 1 duplicates  21 1 reserved    22 4 entry count
// IndexPage: 0 2 entry count; 2 4 leftmost child; then entries of L + 9
// bytes: 0 4 RecRef, 4 4 child, 8 1 key length, 9 L key bytes. A free page
// holds its successor in its first 4 bytes.
// DIA file: 0 1 gate / placeholder; node-slot area: 1 2 marker 2000, then
// NodeLimit + 1 slots of d bytes. Journal records from offset 1: kind 1..62
// page image (c * (L + 9) + 14 bytes: 0 2 c, 2 2 key, 4 2 high half of the
// leftmost child, 6 entries, then 4 page number, 4 leftmost child); 1000
// header image (34 bytes: 2 2 key, 4 26 image, 30 4 chain repair X); 2000 end.
#include "tools/check/check.h"
#include "tools/check/part.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "dos/bytes.h"
#include "tools/check/content.h"

namespace check {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int kMaxKeys = 10;
constexpr int kMaxKeyLength = 30;
constexpr int kMaxEntries = 62;
constexpr int kMinEntries = 31;
constexpr int kMaxDepth = 8;
constexpr int64_t kDataHeaderSize = 21;
constexpr int64_t kIndexHeaderSize = 26;
constexpr uint16_t kHeaderKind = 1000;
constexpr uint16_t kEndMarker = 2000;
constexpr int64_t kHeaderRecordSize = 34;

// A file read at given offsets; every read is checked against the size.
class FileReader {
 public:
  bool Open(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return false;
    in_.open(path, std::ios::binary);
    if (!in_) return false;
    in_.seekg(0, std::ios::end);
    std::streamoff end = in_.tellg();
    if (end < 0) return false;
    size_ = end;
    return true;
  }
  int64_t size() const { return size_; }
  bool ReadAt(int64_t offset, size_t length, uint8_t* out) {
    if (offset < 0 || offset > size_ || static_cast<int64_t>(length) > size_ - offset) return false;
    in_.clear();
    in_.seekg(offset);
    in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length));
    return static_cast<size_t>(in_.gcount()) == length;
  }

 private:
  std::ifstream in_;
  int64_t size_ = 0;
};

using internal::Part;

std::string Str(int64_t v) {
  return std::to_string(v);
}

// Key length derived from a page size, 0 when it is not 62 * L + 564, L 1..30.
int KeyLengthForPageSize(int32_t pageSize) {
  for (int l = 1; l <= kMaxKeyLength; ++l)
    if (pageSize == 62 * l + 564) return l;
  return 0;
}

// What the data-file check leaves for the others.
struct DataFacts {
  bool headerRead = false;
  bool recordsUsable = false;  // R valid, so the free set below means something
  int keyCount = -1;           // -1 when unknown or out of range
  int32_t highWater = 0;
  std::vector<uint8_t> freeRecord;  // [r] = 1 when record r is on the free chain
};

struct IndexHeader {
  int32_t freeHead = -1, freeCount = 0, highWater = 0, pageSize = 0, root = 0, entryCount = 0;
  uint8_t duplicates = 0;
  int keyLength = 0;
  int64_t slotOffset = 0;
};

// --- Data file ---------------------------------------------------------------

DataFacts CheckDataFile(const std::string& path, const Options& opt, Report& r) {
  DataFacts facts;
  Part part(r, opt.maxFindingsPerPart, "data file");
  FileReader f;
  if (!f.Open(path)) {
    part.Add("data file", "missing or unreadable: " + path);
    return facts;
  }
  r.dataPresent = true;
  uint8_t h[kDataHeaderSize];
  if (!f.ReadAt(0, sizeof h, h)) {
    part.Add("data file", "only " + Str(f.size()) + " bytes, shorter than its 21-byte header");
    return facts;
  }
  facts.headerRead = true;
  r.dataFreeHead = dos::GetI32(h + 0);
  r.dataFreeCount = dos::GetI32(h + 4);
  r.dataHighWater = dos::GetI32(h + 8);
  r.recordLength = dos::GetI32(h + 12);
  r.keyCount = h[16];
  r.updateFlag = h[20];
  const int32_t rl = r.recordLength;
  const int32_t hw = r.dataHighWater;

  if (r.keyCount > kMaxKeys)
    part.Add("data header", "key count " + Str(r.keyCount) + " above 10");
  else
    facts.keyCount = r.keyCount;
  if (r.updateFlag == 1)
    part.Add("data header", "update flag set (an unjournaled update was not completed)");
  else if (r.updateFlag != 0)
    part.Add("data header", "update flag " + Str(r.updateFlag) + " (0 expected)");
  if (r.dataFreeCount < 0)
    part.Add("data header", "free count " + Str(r.dataFreeCount) + " below 0");
  if (hw < 0) part.Add("data header", "high-water " + Str(hw) + " below 0");
  if (rl < 21) {
    part.Add("data header", "record length " + Str(rl) + " below 21");
    return facts;
  }

  r.recordsInFile = f.size() / rl;
  const int64_t lastInFile = r.recordsInFile - 1;
  if (int64_t tail = f.size() % rl; tail != 0) {
    std::string what =
        "ends with a partial record of " + Str(tail) + " bytes (record length " + Str(rl) + ")";
    // Past the high-water nothing is read, and the next add writes its
    // record whole over these bytes.
    if (hw >= 0 && hw <= lastInFile)
      r.notes.push_back({"data file", what + " after the high-water: unused, and written over "
                                             "as records are added"});
    else
      part.Add("data file", what);
  }
  if (r.recordsInFile < 1) {
    part.Add("data file", "record 0 (the header record) is not whole");
    return facts;
  }
  if (hw > lastInFile)
    part.Add("data file", "truncated: high-water " + Str(hw) + " but the file ends after record " +
                              Str(lastInFile));
  if (hw < 0) return facts;

  // Record free chain.
  facts.recordsUsable = true;
  facts.highWater = hw;
  const int64_t limit = std::min<int64_t>(hw, lastInFile);
  facts.freeRecord.assign(static_cast<size_t>(limit) + 1, 0);
  std::string where = "data header";
  std::string linkName = "free head";
  int32_t cur = r.dataFreeHead;
  bool complete = false;
  while (true) {
    if (cur == -1) {
      complete = true;
      break;
    }
    if (cur < 1 || cur > hw) {
      part.Add(where, linkName + " " + Str(cur) + " outside 1.." + Str(hw));
      break;
    }
    if (cur > limit) {
      part.Add(where, linkName + " " + Str(cur) + " lies beyond the end of the file");
      break;
    }
    if (facts.freeRecord[cur]) {
      part.Add(where,
               linkName + " " + Str(cur) + " returns to a record already on the chain (cycle)");
      break;
    }
    facts.freeRecord[cur] = 1;
    ++r.dataFreeFound;
    uint8_t link[4];
    if (!f.ReadAt(static_cast<int64_t>(cur) * rl, 4, link)) {
      part.Add("data record " + Str(cur), "free link unreadable");
      break;
    }
    where = "data record " + Str(cur);
    linkName = "free link";
    cur = dos::GetI32(link);
  }
  if (complete && r.dataFreeFound != r.dataFreeCount)
    part.Add("data header", "free count " + Str(r.dataFreeCount) + " but the free chain holds " +
                                Str(r.dataFreeFound) + " records");
  return facts;
}

// --- Index file --------------------------------------------------------------

struct TreeWalk {
  FileReader& f;
  Part& part;
  const Options& opt;
  const DataFacts& data;
  IndexFigures& fig;
  const IndexHeader& h;
  int key;
  int64_t rowSize;
  int64_t limit;                // pages 1..limit are readable
  std::vector<uint8_t>& state;  // 0 unseen, 1 tree, 2 free
  IndexKeys* keys;
  std::vector<internal::KeyPlace>* places;  // where each entry of *keys lies
  bool cut = false;                         // the walk could not follow every link
  bool depthReported = false;
  int leafDepth = 0;
  bool havePrev = false;
  KeyBytes prevKey{};
  int32_t prevRef = 0;

  std::string PageName(int32_t p) const { return "index " + Str(key) + " page " + Str(p); }

  bool ReadPage(int32_t p, Bytes& out) {
    out.assign(static_cast<size_t>(h.pageSize), 0);
    return f.ReadAt(static_cast<int64_t>(p) * rowSize + h.slotOffset, out.size(), out.data());
  }

  // Follows a child link found at `where`, unless it is out of range or seen.
  void VisitChild(int32_t child, const std::string& where, int level) {
    if (child < 1 || child > h.highWater) {
      part.Add(where, "child link " + Str(child) + " outside 1.." + Str(h.highWater));
      cut = true;
      return;
    }
    if (child > limit) {
      part.Add(where, "child page " + Str(child) + " lies beyond the end of the index file");
      cut = true;
      return;
    }
    if (state[child] != 0) {
      part.Add(where, "child page " + Str(child) +
                          " is reached a second time (a cycle or a page shared by two parents)");
      cut = true;
      return;
    }
    Visit(child, level, false);
  }

  void Emit(const KeyBytes& k, int32_t ref, const std::string& where, int32_t page, int entry) {
    ++fig.keysFound;
    if (opt.checkRecRefs && data.recordsUsable) {
      if (ref < 1 || ref > data.highWater)
        part.Add(where, "RecRef " + Str(ref) + " outside 1.." + Str(data.highWater));
      else if (static_cast<size_t>(ref) < data.freeRecord.size() && data.freeRecord[ref])
        part.Add(where, "RecRef " + Str(ref) + " names a record on the free chain");
    }
    if (havePrev) {
      int cmp = prevKey.compare(k);  // byte-wise unsigned, shorter prefix first
      if (cmp == 0 && fig.duplicates) cmp = prevRef < ref ? -1 : (prevRef > ref ? 1 : 0);
      if (cmp > 0)
        part.Add(where, "key out of order (sorts before the entry preceding it in the walk)");
      else if (cmp == 0)
        part.Add(where, fig.duplicates
                            ? "same key and RecRef " + Str(ref) + " as the entry before it"
                            : "key equal to the entry before it in an index without "
                              "duplicates");
    }
    havePrev = true;
    prevKey = k;
    prevRef = ref;
    if (keys) keys->emplace_back(k, ref);
    if (places) places->push_back({page, entry});
  }

  void Visit(int32_t p, int level, bool isRoot) {
    const std::string name = PageName(p);
    if (level > kMaxDepth) {
      if (!depthReported)
        part.Add(name, "tree deeper than 8 levels (page at level " + Str(level) + ")");
      depthReported = true;
      cut = true;
      return;
    }
    state[p] = 1;
    ++fig.treePages;
    fig.depth = std::max(fig.depth, level);
    Bytes page;
    if (!ReadPage(p, page)) {
      part.Add(name, "unreadable");
      cut = true;
      return;
    }
    const int count = dos::GetU16(page.data());
    const int32_t left = dos::GetI32(page.data() + 2);
    if (count < 1 || count > kMaxEntries) {
      part.Add(name, "entry count " + Str(count) + " outside 1..62");
      cut = true;
      return;
    }
    if (!isRoot && count < kMinEntries)
      part.Add(name, "entry count " + Str(count) + " below 31 in a page other than the root");
    const bool leaf = left == 0;
    if (leaf) {
      if (leafDepth == 0)
        leafDepth = level;
      else if (level != leafDepth)
        part.Add(name,
                 "leaf at depth " + Str(level) + ", the first leaf was at depth " + Str(leafDepth));
    } else {
      VisitChild(left, name + " leftmost child", level + 1);
    }
    const int entrySize = h.keyLength + 9;
    for (int i = 0; i < count; ++i) {
      const uint8_t* e = page.data() + 6 + static_cast<size_t>(i) * entrySize;
      const std::string where = name + " entry " + Str(i + 1);
      const int32_t ref = dos::GetI32(e);
      const int32_t child = dos::GetI32(e + 4);
      int len = e[8];
      if (len > h.keyLength) {
        part.Add(where,
                 "key length byte " + Str(len) + " above the key length " + Str(h.keyLength));
        len = h.keyLength;
      }
      Emit(KeyBytes(reinterpret_cast<const char*>(e + 9), static_cast<size_t>(len)), ref, where, p,
           i + 1);
      if (leaf && child != 0) {
        part.Add(where, "child link " + Str(child) + " in a leaf (leftmost child 0)");
        cut = true;
      } else if (!leaf && child == 0) {
        part.Add(where, "no child link in an inner page");
        cut = true;
      } else if (!leaf) {
        VisitChild(child, where + " child", level + 1);
      }
    }
  }
};

void CheckOneIndex(FileReader& f, const IndexHeader& h, int key, int64_t rowSize, int64_t pageRows,
                   const DataFacts& data, const Options& opt, Report& r, IndexFigures& fig,
                   IndexKeys* keys, std::vector<internal::KeyPlace>* places) {
  Part part(r, opt.maxFindingsPerPart, "index " + Str(key));
  const std::string hdr = "index " + Str(key) + " header";
  if (h.duplicates > 1)
    part.Add(hdr, "duplicates flag " + Str(h.duplicates) + " (0 or 1 expected)");
  if (h.entryCount < 0) part.Add(hdr, "entry count " + Str(h.entryCount) + " below 0");
  if (h.freeCount < 0) part.Add(hdr, "free count " + Str(h.freeCount) + " below 0");
  if (h.highWater < 0) {
    part.Add(hdr, "high-water " + Str(h.highWater) + " below 0");
    return;
  }
  if (h.highWater > pageRows)
    part.Add(hdr, "high-water " + Str(h.highWater) + " but the index file holds only " +
                      Str(pageRows) + " page rows");
  if ((h.root == 0) != (h.entryCount == 0))
    part.Add(hdr, "root " + Str(h.root) + " with entry count " + Str(h.entryCount) +
                      " (root 0 exactly when the index is empty)");

  const int64_t limit = std::min<int64_t>(h.highWater, pageRows);
  std::vector<uint8_t> state(static_cast<size_t>(limit) + 1, 0);
  TreeWalk walk{f, part, opt, data, fig, h, key, rowSize, limit, state, keys, places};
  if (h.root != 0) {
    if (h.root < 1 || h.root > h.highWater) {
      part.Add(hdr, "root " + Str(h.root) + " outside 1.." + Str(h.highWater));
      walk.cut = true;
    } else if (h.root > limit) {
      part.Add(hdr, "root " + Str(h.root) + " lies beyond the end of the index file");
      walk.cut = true;
    } else {
      walk.Visit(h.root, 1, true);
    }
  }
  if (walk.leafDepth != 0) fig.depth = walk.leafDepth;
  fig.treeWhole = !walk.cut;
  if (fig.keysFound != h.entryCount)
    part.Add(hdr, "entry count " + Str(h.entryCount) + " but the tree holds " + Str(fig.keysFound) +
                      " keys");

  // Free chain.
  std::string where = hdr;
  std::string linkName = "free head";
  int32_t cur = h.freeHead;
  bool complete = false;
  while (true) {
    if (cur == -1) {
      complete = true;
      break;
    }
    if (cur < 1 || cur > h.highWater) {
      part.Add(where, linkName + " " + Str(cur) + " outside 1.." + Str(h.highWater));
      break;
    }
    if (cur > limit) {
      part.Add(where, linkName + " " + Str(cur) + " lies beyond the end of the index file");
      break;
    }
    if (state[cur] == 2) {
      part.Add(where,
               linkName + " " + Str(cur) + " returns to a page already on the chain (cycle)");
      break;
    }
    if (state[cur] == 1) {
      part.Add(where, linkName + " " + Str(cur) + " names a page that is also in the tree");
      break;
    }
    state[cur] = 2;
    ++fig.freePagesFound;
    uint8_t link[4];
    if (!f.ReadAt(static_cast<int64_t>(cur) * rowSize + h.slotOffset, 4, link)) {
      part.Add(walk.PageName(cur), "free link unreadable");
      break;
    }
    where = walk.PageName(cur);
    linkName = "free link";
    cur = dos::GetI32(link);
  }
  if (complete && fig.freePagesFound != h.freeCount)
    part.Add(hdr, "free count " + Str(h.freeCount) + " but the free chain holds " +
                      Str(fig.freePagesFound) + " pages");

  // Pages neither in the tree nor free.
  for (int64_t p = 1; p <= limit; ++p)
    if (state[p] == 0) ++fig.leakedPages;
  if (fig.leakedPages > 0) {
    if (walk.cut || !complete) {
      part.Add(hdr, Str(fig.leakedPages) +
                        " pages neither reached in the tree nor on the free chain (the walk was "
                        "cut short by the findings above)");
    } else {
      for (int64_t p = 1; p <= limit; ++p)
        if (state[p] == 0)
          part.Add(walk.PageName(static_cast<int32_t>(p)),
                   "leaked: neither in the tree nor on the free chain");
    }
  }
}

// Reads the headers; returns the ones read (all valid ones up to the first
// bad page size) and sets rowSize when all n were valid.
std::vector<IndexHeader> ReadIndexHeaders(FileReader& f, int n, Part& part, int64_t& rowSize) {
  std::vector<IndexHeader> headers;
  int64_t offset = 0;
  rowSize = 0;
  for (int k = 1; k <= n; ++k) {
    uint8_t b[kIndexHeaderSize];
    const std::string hdr = "index " + Str(k) + " header";
    if (!f.ReadAt(offset, sizeof b, b)) {
      part.Add(hdr, "the index file (" + Str(f.size()) + " bytes) ends before this header");
      return headers;
    }
    IndexHeader h;
    h.freeHead = dos::GetI32(b + 0);
    h.freeCount = dos::GetI32(b + 4);
    h.highWater = dos::GetI32(b + 8);
    h.pageSize = dos::GetI32(b + 12);
    h.root = dos::GetI32(b + 16);
    h.duplicates = b[20];
    h.entryCount = dos::GetI32(b + 22);
    h.keyLength = KeyLengthForPageSize(h.pageSize);
    h.slotOffset = offset;
    if (h.keyLength == 0) {
      part.Add(hdr, "page size " + Str(h.pageSize) +
                        " is not 62 * L + 564 for a key length L of 1..30" +
                        (k < n ? "; the indexes from here on cannot be located" : ""));
      return headers;
    }
    headers.push_back(h);
    offset += h.pageSize;
  }
  rowSize = offset;
  return headers;
}

// --- DIA file ----------------------------------------------------------------

void CheckJournal(FileReader& f, const std::vector<IndexHeader>& headers, int n,
                  int32_t recordLength, int64_t pageRows, Part& part, Report& r) {
  int64_t off = 1;
  const int64_t size = f.size();
  while (off + 2 <= size) {
    uint8_t w[2];
    if (!f.ReadAt(off, 2, w)) return;
    const uint16_t kind = dos::GetU16(w);
    const std::string where = "DIA file offset " + Str(off);
    if (kind == kEndMarker) return;
    if (kind >= 1 && kind <= kMaxEntries) {
      uint8_t kb[2];
      if (!f.ReadAt(off + 2, 2, kb)) return;  // a record cut short ends the journal
      const int k = dos::GetU16(kb);
      if (k < 1 || k > n || static_cast<size_t>(k) > headers.size()) {
        part.Add(where, "page image for key number " + Str(k) + " (1.." + Str(n) +
                            " expected); the journal cannot be read on");
        return;
      }
      const IndexHeader& h = headers[k - 1];
      const int64_t body = static_cast<int64_t>(kind) * (h.keyLength + 9);
      const int64_t len = body + 14;
      if (off + len > size) return;
      Bytes rec(static_cast<size_t>(len));
      if (!f.ReadAt(off, rec.size(), rec.data())) return;
      for (int i = 0; i < kind; ++i) {
        const int keyLen = rec[6 + static_cast<size_t>(i) * (h.keyLength + 9) + 8];
        if (keyLen > h.keyLength) {
          part.Add(where, "page image entry " + Str(i + 1) + ": key length byte " + Str(keyLen) +
                              " above the key length " + Str(h.keyLength));
          break;
        }
      }
      const int32_t page = dos::GetI32(rec.data() + 6 + body);
      if (page < 1 || page > pageRows)
        part.Add(where, "page image of index " + Str(k) + " page " + Str(page) + " outside 1.." +
                            Str(pageRows));
      ++r.journalRecords;
      off += len;
    } else if (kind == kHeaderKind) {
      if (off + kHeaderRecordSize > size) return;
      uint8_t rec[kHeaderRecordSize];
      if (!f.ReadAt(off, sizeof rec, rec)) return;
      const int k = dos::GetU16(rec + 2);
      const int32_t sizeField = dos::GetI32(rec + 4 + 12);
      const int32_t x = dos::GetI32(rec + 30);
      if (k > n) {
        part.Add(where, "header image for key number " + Str(k) + " (0.." + Str(n) + " expected)");
      } else if (k == 0 && recordLength >= 21 && sizeField != recordLength) {
        part.Add(where, "data-header image with record length " + Str(sizeField) +
                            ", the data file has " + Str(recordLength));
      } else if (k >= 1 && static_cast<size_t>(k) <= headers.size() &&
                 sizeField != headers[k - 1].pageSize) {
        part.Add(where, "header image of index " + Str(k) + " with page size " + Str(sizeField) +
                            ", the index has " + Str(headers[k - 1].pageSize));
      }
      if (x == 0 || x < -2)
        part.Add(where, "chain repair " + Str(x) + " (-2, -1 or a page number expected)");
      ++r.journalRecords;
      off += kHeaderRecordSize;
    } else {
      part.Add(where, "bad journal record kind " + Str(kind) +
                          " (a roll-back would fail; 1..62, 1000 or 2000 expected)");
      return;
    }
  }
}

void CheckDiaFile(const std::string& path, const std::vector<IndexHeader>& headers, int n,
                  int64_t pageRows, const Options& opt, Report& r) {
  Part part(r, opt.maxFindingsPerPart, "DIA file");
  FileReader f;
  if (!f.Open(path)) {
    r.dia = DiaState::kAbsent;
    return;
  }
  r.diaSize = f.size();
  if (r.diaSize == 1) {
    r.dia = DiaState::kClean;
    return;
  }
  if (n < 0) {
    r.dia = DiaState::kJournal;
    part.Add("DIA file", Str(r.diaSize) + " bytes, not checked: the key count is unknown");
    return;
  }
  const int64_t d = (n + 1) / 8 + 1;
  const int64_t area = d * (static_cast<int64_t>(std::max(opt.nodeLimit, 0)) + 1) + 3;
  uint8_t w[2] = {0, 0};
  const bool marker = f.ReadAt(1, 2, w) && dos::GetU16(w) == kEndMarker;
  if (marker && r.diaSize == area) {
    r.dia = DiaState::kSlots;
    return;
  }
  r.dia = DiaState::kJournal;
  if (!opt.allowJournal) {
    std::string what = "journal pending (" + Str(r.diaSize) + " bytes): an open will roll it back";
    if (marker)
      what += "; it starts with the node-slot marker, but a node-slot area for node limit " +
              Str(opt.nodeLimit) + " is " + Str(area) + " bytes";
    part.Add("DIA file", what);
  }
  CheckJournal(f, headers, n, r.recordLength, pageRows, part, r);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The path itself if it exists, else a case-insensitive match in its directory.
std::string Resolve(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  fs::path p(path);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const std::string want = p.filename().string();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (EqualNoCase(it->path().filename().string(), want))
      return p.has_parent_path() ? it->path().string() : it->path().filename().string();
  return path;
}

std::string WithExtension(const std::string& base, const std::string& ext) {
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && base.find_first_of("/\\", dot) == std::string::npos)
    return base.substr(0, dot + 1) + ext;
  return base + "." + ext;
}

}  // namespace

FileSetPaths PathsForName(const std::string& name) {
  std::string dataBase = name;
  std::string indexBase = name;
  if (size_t semi = name.find(';'); semi != std::string::npos) {
    dataBase = name.substr(0, semi);
    indexBase = name.substr(semi + 1);
    if (size_t more = indexBase.find(';'); more != std::string::npos) indexBase.resize(more);
  }
  return {Resolve(WithExtension(dataBase, "DAT")), Resolve(WithExtension(indexBase, "IX")),
          Resolve(WithExtension(dataBase, "DIA"))};
}

Report CheckFileSet(const std::string& name, const Options& options) {
  return CheckFileSet(PathsForName(name), options);
}

Report CheckFileSet(const FileSetPaths& paths, const Options& opt) {
  Report r;
  DataFacts data = CheckDataFile(paths.data, opt, r);
  std::vector<IndexHeader> headers;
  std::vector<std::vector<internal::KeyPlace>> places;
  int64_t pageRows = 0;
  const int n = data.keyCount;
  if (n > 0) {
    Part part(r, opt.maxFindingsPerPart, "index file");
    FileReader f;
    if (!f.Open(paths.index)) {
      part.Add("index file", "missing or unreadable: " + paths.index);
    } else {
      r.indexPresent = true;
      int64_t rowSize = 0;
      headers = ReadIndexHeaders(f, n, part, rowSize);
      for (const IndexHeader& h : headers) {
        IndexFigures fig;
        fig.key = static_cast<int>(r.indexes.size()) + 1;
        fig.keyLength = h.keyLength;
        fig.duplicates = h.duplicates != 0;
        fig.entryCount = h.entryCount;
        fig.highWater = h.highWater;
        fig.root = h.root;
        fig.freeCount = h.freeCount;
        r.indexes.push_back(fig);
      }
      if (rowSize > 0) {
        r.rowSize = rowSize;
        const int64_t rows = f.size() / rowSize;
        pageRows = rows > 0 ? rows - 1 : 0;
        r.pageRowsInFile = pageRows;
        if (int64_t tail = f.size() % rowSize; tail != 0) {
          std::string what =
              "ends with a partial row of " + Str(tail) + " bytes (row size " + Str(rowSize) + ")";
          // Past every index's high-water no page is read, and a new row is
          // written whole before any page of it is used.
          const bool unused = std::all_of(
              headers.begin(), headers.end(),
              [&](const IndexHeader& h) { return h.highWater >= 0 && h.highWater <= pageRows; });
          if (unused && headers.size() == static_cast<size_t>(n))
            r.notes.push_back({"index file", what + " after every high-water: unused, and "
                                                    "written over as the indexes grow"});
          else
            part.Add("index file", what);
        }
        r.kind = internal::RecognizeLayout(r.recordLength, n, r.indexes, r.key4ByUserNumber);
        const bool content = opt.checkContent && r.kind != SetKind::kOther;
        if (opt.collectKeys || content) r.keys.assign(headers.size(), {});
        if (content) places.assign(headers.size(), {});
        for (size_t i = 0; i < headers.size(); ++i)
          CheckOneIndex(f, headers[i], static_cast<int>(i) + 1, rowSize, pageRows, data, opt, r,
                        r.indexes[i], r.keys.empty() ? nullptr : &r.keys[i],
                        places.empty() ? nullptr : &places[i]);
      }
    }
  }
  if (data.headerRead) CheckDiaFile(paths.dia, headers, n, pageRows, opt, r);

  // Contents of a recognised host database.
  if (opt.checkContent && r.kind != SetKind::kOther) {
    if (!opt.checkRecRefs)
      r.contentSkipped = "RecRefs not checked";
    else if (r.dia == DiaState::kJournal)
      r.contentSkipped = "journal pending";
    else if (!data.recordsUsable)
      r.contentSkipped = "data file unusable";
    else {
      internal::ContentInput in;
      in.dataPath = paths.data;
      in.recordLength = r.recordLength;
      in.highWater = data.highWater;
      in.lastRecordInFile = r.recordsInFile - 1;
      in.freeRecord = &data.freeRecord;
      in.keys = &r.keys;
      in.places = &places;
      internal::CheckContent(in, opt, r);
    }
  }
  if (!opt.collectKeys) r.keys.clear();
  return r;
}
}  // namespace check
