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

// What the check knows of a record or a page; the state vectors below hold
// one of these per record or page.
constexpr uint8_t kUnseen = 0;
constexpr uint8_t kOnFreeChain = 1;
constexpr uint8_t kInTree = 2;  // index pages only

// What the data-file check leaves for the others.
struct DataFacts {
  bool headerRead = false;
  bool recordsUsable = false;  // R valid, so the free set below means something
  int keyCount = -1;           // -1 when unknown or out of range
  int32_t highWater = 0;
  std::vector<uint8_t> freeRecord;  // [r] = kOnFreeChain when record r is on the free chain
};

struct IndexHeader {
  int32_t freeHead = -1, freeCount = 0, highWater = 0, pageSize = 0, root = 0, entryCount = 0;
  uint8_t duplicates = 0;
  int keyLength = 0;
  int64_t slotOffset = 0;
};

// --- Free chains -------------------------------------------------------------

// A free chain as both files keep one: the header names the first free record
// or page and counts them; each free one holds the number of the next in its
// first 4 bytes, and -1 ends the chain.
struct FreeChain {
  std::string header;   // where the head and the count stand: "data header", "index 2 header"
  std::string element;  // an element's name before its number: "data record ", "index 2 page "
  const char* unit;     // "record", "page"
  const char* file;     // the file the elements lie in: "file", "index file"
  int32_t head = -1;
  int32_t count = 0;      // as in the header
  int32_t highWater = 0;  // elements 1..high-water may be free
  int64_t limit = 0;      // elements 1..limit lie within the file
  int64_t stride = 0;     // element e's link lies at e * stride + base
  int64_t base = 0;
};

struct FreeChainFound {
  int32_t elements = 0;   // met on the chain
  bool complete = false;  // the chain was followed to its end
};

// Follows the chain from its head, marks each element met kOnFreeChain in
// `state` (sized limit + 1) and stops at the first broken link, which is a
// finding; a complete chain must hold as many elements as the header counts.
// What breaks a link to `cur` (not -1), or "" when it may be followed.
std::string BrokenFreeLink(const FreeChain& c, const std::vector<uint8_t>& state, int32_t cur) {
  if (cur < 1 || cur > c.highWater) return " outside 1.." + Str(c.highWater);
  if (cur > c.limit) return std::string(" lies beyond the end of the ") + c.file;
  if (state[cur] == kOnFreeChain)
    return std::string(" returns to a ") + c.unit + " already on the chain (cycle)";
  if (state[cur] == kInTree) return std::string(" names a ") + c.unit + " that is also in the tree";
  return "";
}

FreeChainFound FollowFreeChain(FileReader& f, const FreeChain& c, std::vector<uint8_t>& state,
                               Part& part) {
  FreeChainFound found;
  std::string where = c.header;
  std::string linkName = "free head";
  for (int32_t cur = c.head; cur != -1;) {
    if (const std::string broken = BrokenFreeLink(c, state, cur); !broken.empty()) {
      part.Add(where, linkName + " " + Str(cur) + broken);
      return found;
    }
    state[cur] = kOnFreeChain;
    ++found.elements;
    where = c.element + Str(cur);
    uint8_t next[4];
    if (!f.ReadAt(static_cast<int64_t>(cur) * c.stride + c.base, 4, next)) {
      part.Add(where, "free link unreadable");
      return found;
    }
    linkName = "free link";
    cur = dos::GetI32(next);
  }
  found.complete = true;
  if (found.elements != c.count)
    part.Add(c.header, "free count " + Str(c.count) + " but the free chain holds " +
                           Str(found.elements) + " " + c.unit + "s");
  return found;
}

// --- Data file ---------------------------------------------------------------

// The check of the data file in progress.
struct DataCheck {
  DataCheck(const std::string& path, const Options& opt, Report& report)
      : path(path), r(report), part(report, opt.maxFindingsPerPart, "data file") {}
  const std::string& path;
  Report& r;
  Part part;
  FileReader f;
  DataFacts facts;
  int64_t lastInFile = 0;  // the last whole record in the file
};

bool OpenDataFile(DataCheck& c) {
  if (!c.f.Open(c.path)) {
    c.part.Add("data file", "missing or unreadable: " + c.path);
    return false;
  }
  c.r.dataPresent = true;
  return true;
}

bool ReadDataHeader(DataCheck& c) {
  uint8_t h[kDataHeaderSize];
  if (!c.f.ReadAt(0, sizeof h, h)) {
    c.part.Add("data file", "only " + Str(c.f.size()) + " bytes, shorter than its 21-byte header");
    return false;
  }
  c.facts.headerRead = true;
  c.r.dataFreeHead = dos::GetI32(h + 0);
  c.r.dataFreeCount = dos::GetI32(h + 4);
  c.r.dataHighWater = dos::GetI32(h + 8);
  c.r.recordLength = dos::GetI32(h + 12);
  c.r.keyCount = h[16];
  c.r.updateFlag = h[20];
  return true;
}

// The header's fields each on their own; false when the record length leaves
// no record to be found.
bool CheckDataHeader(DataCheck& c) {
  const Report& r = c.r;
  if (r.keyCount > kMaxKeys)
    c.part.Add("data header", "key count " + Str(r.keyCount) + " above 10");
  else
    c.facts.keyCount = r.keyCount;
  if (r.updateFlag == 1)
    c.part.Add("data header", "update flag set (an unjournaled update was not completed)");
  else if (r.updateFlag != 0)
    c.part.Add("data header", "update flag " + Str(r.updateFlag) + " (0 expected)");
  if (r.dataFreeCount < 0)
    c.part.Add("data header", "free count " + Str(r.dataFreeCount) + " below 0");
  if (r.dataHighWater < 0)
    c.part.Add("data header", "high-water " + Str(r.dataHighWater) + " below 0");
  if (r.recordLength < 21) {
    c.part.Add("data header", "record length " + Str(r.recordLength) + " below 21");
    return false;
  }
  return true;
}

// The file's whole records against the high-water; false when there is no
// record 0 or no usable high-water to go on with.
bool CheckRecordExtent(DataCheck& c) {
  const int32_t rl = c.r.recordLength;
  const int32_t hw = c.r.dataHighWater;
  c.r.recordsInFile = c.f.size() / rl;
  c.lastInFile = c.r.recordsInFile - 1;
  if (int64_t tail = c.f.size() % rl; tail != 0) {
    std::string what =
        "ends with a partial record of " + Str(tail) + " bytes (record length " + Str(rl) + ")";
    // Past the high-water nothing is read, and the next add writes its
    // record whole over these bytes.
    if (hw >= 0 && hw <= c.lastInFile)
      c.r.notes.push_back({"data file", what + " after the high-water: unused, and written over "
                                               "as records are added"});
    else
      c.part.Add("data file", what);
  }
  if (c.r.recordsInFile < 1) {
    c.part.Add("data file", "record 0 (the header record) is not whole");
    return false;
  }
  if (hw > c.lastInFile)
    c.part.Add("data file", "truncated: high-water " + Str(hw) +
                                " but the file ends after record " + Str(c.lastInFile));
  return hw >= 0;
}

void CheckRecordFreeChain(DataCheck& c) {
  const int32_t hw = c.r.dataHighWater;
  FreeChain chain{"data header", "data record ", "record", "file"};
  chain.head = c.r.dataFreeHead;
  chain.count = c.r.dataFreeCount;
  chain.highWater = hw;
  chain.limit = std::min<int64_t>(hw, c.lastInFile);
  chain.stride = c.r.recordLength;
  c.facts.recordsUsable = true;
  c.facts.highWater = hw;
  c.facts.freeRecord.assign(static_cast<size_t>(chain.limit) + 1, kUnseen);
  c.r.dataFreeFound = FollowFreeChain(c.f, chain, c.facts.freeRecord, c.part).elements;
}

// The data file: each step needs the ones before it.
DataFacts CheckDataFile(const std::string& path, const Options& opt, Report& r) {
  DataCheck c(path, opt, r);
  if (OpenDataFile(c) && ReadDataHeader(c) && CheckDataHeader(c) && CheckRecordExtent(c))
    CheckRecordFreeChain(c);
  return std::move(c.facts);
}

// --- The set ----------------------------------------------------------------

// The check of one set in progress: what it was asked, and what each part
// leaves for the parts after it.
struct SetCheck {
  const FileSetPaths& paths;
  const Options& opt;
  Report& r;
  DataFacts data{};
  std::vector<IndexHeader> headers{};  // all n, or the valid ones before a bad page size
  int64_t rowSize = 0;                 // 0 unless all n headers were read
  int64_t pageRows = 0;                // whole page rows after row 0
  std::vector<std::vector<internal::KeyPlace>> places{};  // where each key of r.keys lies
};

// --- Index file --------------------------------------------------------------

std::string IndexHeaderName(int key) {
  return "index " + Str(key) + " header";
}

// The walk of index `key`'s tree, in key order, with the pages it has met.
struct TreeWalk {
  TreeWalk(SetCheck& set, FileReader& f, Part& part, int key, int64_t limit,
           std::vector<uint8_t>& state)
      : f(f),
        part(part),
        opt(set.opt),
        data(set.data),
        fig(set.r.indexes[static_cast<size_t>(key) - 1]),
        h(set.headers[static_cast<size_t>(key) - 1]),
        key(key),
        rowSize(set.rowSize),
        limit(limit),
        state(state),
        keys(set.r.keys.empty() ? nullptr : &set.r.keys[static_cast<size_t>(key) - 1]),
        places(set.places.empty() ? nullptr : &set.places[static_cast<size_t>(key) - 1]) {}

  FileReader& f;
  Part& part;
  const Options& opt;
  const DataFacts& data;
  IndexFigures& fig;
  const IndexHeader& h;
  int key;
  int64_t rowSize;
  int64_t limit;                // pages 1..limit are readable
  std::vector<uint8_t>& state;  // per page: kUnseen, kInTree or kOnFreeChain
  IndexKeys* keys;
  std::vector<internal::KeyPlace>* places;  // where each entry of *keys lies
  bool cut = false;                         // the walk could not follow every link
  bool depthReported = false;
  int leafDepth = 0;
  bool havePrev = false;
  KeyBytes prevKey{};
  int32_t prevRef = 0;

  std::string PagePrefix() const { return "index " + Str(key) + " page "; }
  std::string PageName(int32_t p) const { return PagePrefix() + Str(p); }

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
    if (state[child] != kUnseen) {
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
    state[p] = kInTree;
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
    if (leaf)
      CheckLeafDepth(name, level);
    else
      VisitChild(left, name + " leftmost child", level + 1);
    for (int i = 0; i < count; ++i) VisitEntry(page, p, name, i, leaf, level);
  }

  // Every leaf lies as deep as the first one met.
  void CheckLeafDepth(const std::string& name, int level) {
    if (leafDepth == 0)
      leafDepth = level;
    else if (level != leafDepth)
      part.Add(name,
               "leaf at depth " + Str(level) + ", the first leaf was at depth " + Str(leafDepth));
  }

  // Entry i (from 0) of page p (`name`) at `level`: its key in walk order,
  // then the subtree its child link leads to.
  void VisitEntry(const Bytes& page, int32_t p, const std::string& name, int i, bool leaf,
                  int level) {
    const uint8_t* e = page.data() + 6 + static_cast<size_t>(i) * (h.keyLength + 9);
    const std::string where = name + " entry " + Str(i + 1);
    const int32_t ref = dos::GetI32(e);
    const int32_t child = dos::GetI32(e + 4);
    int len = e[8];
    if (len > h.keyLength) {
      part.Add(where, "key length byte " + Str(len) + " above the key length " + Str(h.keyLength));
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
};

// The header's fields each on their own; false when the high-water leaves no
// page to be found.
bool CheckIndexHeader(const IndexHeader& h, int64_t pageRows, const std::string& hdr, Part& part) {
  if (h.duplicates > 1)
    part.Add(hdr, "duplicates flag " + Str(h.duplicates) + " (0 or 1 expected)");
  if (h.entryCount < 0) part.Add(hdr, "entry count " + Str(h.entryCount) + " below 0");
  if (h.freeCount < 0) part.Add(hdr, "free count " + Str(h.freeCount) + " below 0");
  if (h.highWater < 0) {
    part.Add(hdr, "high-water " + Str(h.highWater) + " below 0");
    return false;
  }
  if (h.highWater > pageRows)
    part.Add(hdr, "high-water " + Str(h.highWater) + " but the index file holds only " +
                      Str(pageRows) + " page rows");
  if ((h.root == 0) != (h.entryCount == 0))
    part.Add(hdr, "root " + Str(h.root) + " with entry count " + Str(h.entryCount) +
                      " (root 0 exactly when the index is empty)");
  return true;
}

// Walks the tree from the root, if it has one, and compares the keys met with
// the header's entry count.
void CheckTree(TreeWalk& walk, const std::string& hdr) {
  const IndexHeader& h = walk.h;
  if (h.root != 0) {
    if (h.root < 1 || h.root > h.highWater) {
      walk.part.Add(hdr, "root " + Str(h.root) + " outside 1.." + Str(h.highWater));
      walk.cut = true;
    } else if (h.root > walk.limit) {
      walk.part.Add(hdr, "root " + Str(h.root) + " lies beyond the end of the index file");
      walk.cut = true;
    } else {
      walk.Visit(h.root, 1, true);
    }
  }
  if (walk.leafDepth != 0) walk.fig.depth = walk.leafDepth;
  walk.fig.treeWhole = !walk.cut;
  if (walk.fig.keysFound != h.entryCount)
    walk.part.Add(hdr, "entry count " + Str(h.entryCount) + " but the tree holds " +
                           Str(walk.fig.keysFound) + " keys");
}

FreeChainFound CheckPageFreeChain(TreeWalk& walk, const std::string& hdr) {
  const IndexHeader& h = walk.h;
  FreeChain chain{hdr, walk.PagePrefix(), "page", "index file"};
  chain.head = h.freeHead;
  chain.count = h.freeCount;
  chain.highWater = h.highWater;
  chain.limit = walk.limit;
  chain.stride = walk.rowSize;
  chain.base = h.slotOffset;
  const FreeChainFound found = FollowFreeChain(walk.f, chain, walk.state, walk.part);
  walk.fig.freePagesFound = found.elements;
  return found;
}

// Pages 1..high-water neither in the tree nor on the free chain. Each is named
// only when both walks were complete; otherwise a cut link may be why.
void CheckLeakedPages(TreeWalk& walk, bool freeChainComplete, const std::string& hdr) {
  for (int64_t p = 1; p <= walk.limit; ++p)
    if (walk.state[p] == kUnseen) ++walk.fig.leakedPages;
  if (walk.fig.leakedPages == 0) return;
  if (walk.cut || !freeChainComplete) {
    walk.part.Add(hdr, Str(walk.fig.leakedPages) +
                           " pages neither reached in the tree nor on the free chain (the walk "
                           "was cut short by the findings above)");
    return;
  }
  for (int64_t p = 1; p <= walk.limit; ++p)
    if (walk.state[p] == kUnseen)
      walk.part.Add(walk.PageName(static_cast<int32_t>(p)),
                    "leaked: neither in the tree nor on the free chain");
}

// Index `key` (1..headers read): its header, its tree, its free chain, and
// the pages that are in neither.
void CheckOneIndex(SetCheck& set, FileReader& f, int key) {
  const IndexHeader& h = set.headers[static_cast<size_t>(key) - 1];
  Part part(set.r, set.opt.maxFindingsPerPart, "index " + Str(key));
  const std::string hdr = IndexHeaderName(key);
  if (!CheckIndexHeader(h, set.pageRows, hdr, part)) return;
  const int64_t limit = std::min<int64_t>(h.highWater, set.pageRows);
  std::vector<uint8_t> state(static_cast<size_t>(limit) + 1, kUnseen);
  TreeWalk walk(set, f, part, key, limit, state);
  CheckTree(walk, hdr);
  const FreeChainFound free = CheckPageFreeChain(walk, hdr);
  CheckLeakedPages(walk, free.complete, hdr);
}

// Reads the headers; returns the ones read (all valid ones up to the first
// bad page size) and sets rowSize when all n were valid.
std::vector<IndexHeader> ReadIndexHeaders(FileReader& f, int n, Part& part, int64_t& rowSize) {
  std::vector<IndexHeader> headers;
  int64_t offset = 0;
  rowSize = 0;
  for (int k = 1; k <= n; ++k) {
    uint8_t b[kIndexHeaderSize];
    const std::string hdr = IndexHeaderName(k);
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

// The figures of each index read, as its header gives them; the walks fill
// in the rest.
void AddIndexFigures(SetCheck& set) {
  for (const IndexHeader& h : set.headers) {
    IndexFigures fig;
    fig.key = static_cast<int>(set.r.indexes.size()) + 1;
    fig.keyLength = h.keyLength;
    fig.duplicates = h.duplicates != 0;
    fig.entryCount = h.entryCount;
    fig.highWater = h.highWater;
    fig.root = h.root;
    fig.freeCount = h.freeCount;
    set.r.indexes.push_back(fig);
  }
}

// The file's whole page rows (REQUIRES: rowSize > 0), and what a partial row
// after them is.
void CheckPageRows(SetCheck& set, const FileReader& f, Part& part) {
  const int64_t rowSize = set.rowSize;
  set.r.rowSize = rowSize;
  const int64_t rows = f.size() / rowSize;
  set.pageRows = rows > 0 ? rows - 1 : 0;
  set.r.pageRowsInFile = set.pageRows;
  const int64_t tail = f.size() % rowSize;
  if (tail == 0) return;
  std::string what =
      "ends with a partial row of " + Str(tail) + " bytes (row size " + Str(rowSize) + ")";
  // Past every index's high-water no page is read, and a new row is
  // written whole before any page of it is used.
  const bool unused = std::all_of(
      set.headers.begin(), set.headers.end(),
      [&](const IndexHeader& h) { return h.highWater >= 0 && h.highWater <= set.pageRows; });
  if (unused && set.headers.size() == static_cast<size_t>(set.data.keyCount))
    set.r.notes.push_back({"index file", what + " after every high-water: unused, and "
                                                "written over as the indexes grow"});
  else
    part.Add("index file", what);
}

// The host database the layout is that of, and room for the keys that the
// content check (or the caller) wants from the walks.
void RecognizeSet(SetCheck& set) {
  Report& r = set.r;
  r.kind =
      internal::RecognizeLayout(r.recordLength, set.data.keyCount, r.indexes, r.key4ByUserNumber);
  const bool content = set.opt.checkContent && r.kind != SetKind::kOther;
  if (set.opt.collectKeys || content) r.keys.assign(set.headers.size(), {});
  if (content) set.places.assign(set.headers.size(), {});
}

// The index file: its headers, its page rows, then each index. Its own part
// stays open over the indexes, so that its count of findings not listed comes
// after theirs.
void CheckIndexFile(SetCheck& set) {
  Part part(set.r, set.opt.maxFindingsPerPart, "index file");
  FileReader f;
  if (!f.Open(set.paths.index)) {
    part.Add("index file", "missing or unreadable: " + set.paths.index);
    return;
  }
  set.r.indexPresent = true;
  set.headers = ReadIndexHeaders(f, set.data.keyCount, part, set.rowSize);
  AddIndexFigures(set);
  if (set.rowSize == 0) return;
  CheckPageRows(set, f, part);
  RecognizeSet(set);
  for (int key = 1; key <= static_cast<int>(set.headers.size()); ++key) CheckOneIndex(set, f, key);
}

// --- DIA file ----------------------------------------------------------------

// A journal awaiting roll-back, read record by record from offset 1.
struct JournalCheck {
  SetCheck& set;
  FileReader& f;
  Part& part;
  int64_t off = 1;      // the record being read
  std::string where{};  // its name in findings
};

// A page image of `count` entries; returns its length, or 0 when the journal
// cannot be read on from it.
int64_t CheckPageImage(JournalCheck& j, int count) {
  const int n = j.set.data.keyCount;
  uint8_t kb[2];
  if (!j.f.ReadAt(j.off + 2, 2, kb)) return 0;  // a record cut short ends the journal
  const int k = dos::GetU16(kb);
  if (k < 1 || k > n || static_cast<size_t>(k) > j.set.headers.size()) {
    j.part.Add(j.where, "page image for key number " + Str(k) + " (1.." + Str(n) +
                            " expected); the journal cannot be read on");
    return 0;
  }
  const IndexHeader& h = j.set.headers[k - 1];
  const int64_t body = static_cast<int64_t>(count) * (h.keyLength + 9);
  const int64_t len = body + 14;
  if (j.off + len > j.f.size()) return 0;
  Bytes rec(static_cast<size_t>(len));
  if (!j.f.ReadAt(j.off, rec.size(), rec.data())) return 0;
  for (int i = 0; i < count; ++i) {
    const int keyLen = rec[6 + static_cast<size_t>(i) * (h.keyLength + 9) + 8];
    if (keyLen > h.keyLength) {
      j.part.Add(j.where, "page image entry " + Str(i + 1) + ": key length byte " + Str(keyLen) +
                              " above the key length " + Str(h.keyLength));
      break;
    }
  }
  const int32_t page = dos::GetI32(rec.data() + 6 + body);
  if (page < 1 || page > j.set.pageRows)
    j.part.Add(j.where, "page image of index " + Str(k) + " page " + Str(page) + " outside 1.." +
                            Str(j.set.pageRows));
  return len;
}

// A header image; returns its length, or 0 when it is cut short.
int64_t CheckHeaderImage(JournalCheck& j) {
  const int n = j.set.data.keyCount;
  const int32_t recordLength = j.set.r.recordLength;
  const std::vector<IndexHeader>& headers = j.set.headers;
  if (j.off + kHeaderRecordSize > j.f.size()) return 0;
  uint8_t rec[kHeaderRecordSize];
  if (!j.f.ReadAt(j.off, sizeof rec, rec)) return 0;
  const int k = dos::GetU16(rec + 2);
  const int32_t sizeField = dos::GetI32(rec + 4 + 12);
  const int32_t x = dos::GetI32(rec + 30);
  if (k > n) {
    j.part.Add(j.where, "header image for key number " + Str(k) + " (0.." + Str(n) + " expected)");
  } else if (k == 0 && recordLength >= 21 && sizeField != recordLength) {
    j.part.Add(j.where, "data-header image with record length " + Str(sizeField) +
                            ", the data file has " + Str(recordLength));
  } else if (k >= 1 && static_cast<size_t>(k) <= headers.size() &&
             sizeField != headers[k - 1].pageSize) {
    j.part.Add(j.where, "header image of index " + Str(k) + " with page size " + Str(sizeField) +
                            ", the index has " + Str(headers[k - 1].pageSize));
  }
  if (x == 0 || x < -2)
    j.part.Add(j.where, "chain repair " + Str(x) + " (-2, -1 or a page number expected)");
  return kHeaderRecordSize;
}

// Parses the journal's records up to the end marker, the end of the file or
// the first record that cannot be read on from, and counts them.
void CheckJournal(SetCheck& set, FileReader& f, Part& part) {
  JournalCheck j{set, f, part};
  while (j.off + 2 <= f.size()) {
    uint8_t w[2];
    if (!f.ReadAt(j.off, 2, w)) return;
    const uint16_t kind = dos::GetU16(w);
    j.where = "DIA file offset " + Str(j.off);
    int64_t length = 0;
    if (kind == kEndMarker) {
      return;
    } else if (kind >= 1 && kind <= kMaxEntries) {
      length = CheckPageImage(j, kind);
    } else if (kind == kHeaderKind) {
      length = CheckHeaderImage(j);
    } else {
      part.Add(j.where, "bad journal record kind " + Str(kind) +
                            " (a roll-back would fail; 1..62, 1000 or 2000 expected)");
      return;
    }
    if (length == 0) return;
    ++set.r.journalRecords;
    j.off += length;
  }
}

// The DIA file: absent, clean, a node-slot area, or else a journal awaiting
// roll-back, which is parsed whether or not it is a finding.
void CheckDiaFile(SetCheck& set) {
  const Options& opt = set.opt;
  Report& r = set.r;
  const int n = set.data.keyCount;
  Part part(r, opt.maxFindingsPerPart, "DIA file");
  FileReader f;
  if (!f.Open(set.paths.dia)) {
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
  CheckJournal(set, f, part);
}

// --- Contents ----------------------------------------------------------------

// Why the contents of a recognised host database are not compared, or null
// when they are.
const char* ContentSkipped(const SetCheck& set) {
  if (!set.opt.checkRecRefs) return "RecRefs not checked";
  if (set.r.dia == DiaState::kJournal) return "journal pending";
  if (!set.data.recordsUsable) return "data file unusable";
  return nullptr;
}

void CheckRecognisedContents(SetCheck& set) {
  Report& r = set.r;
  if (!set.opt.checkContent || r.kind == SetKind::kOther) return;
  if (const char* why = ContentSkipped(set)) {
    r.contentSkipped = why;
    return;
  }
  internal::ContentInput in;
  in.dataPath = set.paths.data;
  in.recordLength = r.recordLength;
  in.highWater = set.data.highWater;
  in.lastRecordInFile = r.recordsInFile - 1;
  in.freeRecord = &set.data.freeRecord;
  in.keys = &r.keys;
  in.places = &set.places;
  internal::CheckContent(in, set.opt, r);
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

// The parts in the order their findings are listed: the data file, the index
// file and each index, the DIA file, then the contents of a host database.
Report CheckFileSet(const FileSetPaths& paths, const Options& opt) {
  Report r;
  SetCheck set{paths, opt, r};
  set.data = CheckDataFile(paths.data, opt, r);
  if (set.data.keyCount > 0) CheckIndexFile(set);
  if (set.data.headerRead) CheckDiaFile(set);
  CheckRecognisedContents(set);
  if (!opt.collectKeys) r.keys.clear();
  return r;
}
}  // namespace check
