// The content check of the host databases: the keys every stored record
// gives, built from the record layouts (record_keys.cc), must be exactly the
// entries of the indexes, and every chained record must be well formed. Like
// the structure walk, it reads the data file itself and shares no code with
// the engine or the host database layer.
//
// Chain blocks (R the record length): a first block holds its piece from
// offset 0; a continuation block holds the marker byte 1 and its piece from
// offset 1; every block ends with the piece length (u16) at R - 6 and the
// next block's RecRef (i32, 0 in the last) at R - 4.
// Record 1 of a message base is the status record: one block, piece length
// 12, link 0.
#include "tools/check/content.h"
#include "tools/check/part.h"
#include "tools/check/record_keys.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "dos/bytes.h"

namespace check {
namespace {

// A user record is this long before its slots; RecognizeLayout accepts 870 plus any multiple of 4,
// so 878 fits (two slots) and 872 does not.
constexpr int32_t kUserBaseLength = 870;
constexpr int32_t kFileRecordLength = 297;
constexpr int32_t kMessageRecordLength = 512;
constexpr uint8_t kContinuationMarker = 1;
constexpr uint16_t kStatusPieceLength = 12;

// Taking int64_t makes byte values print as numbers: a uint8_t marker of 1 comes out as "1", not
// as a control character.
std::string Str(int64_t v) {
  return std::to_string(v);
}

std::string Hex(const KeyBytes& k) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    if (i) out += ' ';
    // The cast keeps the shifted value within 0..15 even where the element type is signed, so both
    // digit lookups stay inside kDigits.
    const auto b = static_cast<uint8_t>(k[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out.empty() ? "(empty)" : out;
}

using internal::kFileFixed;
using internal::kMessageHeader;
using internal::Part;
using internal::Text;

// Whole records of the data file, read at r * R.
class RecordFile {
 public:
  // The caller passes the highest record number that may be read; Read refuses anything above it,
  // whatever the file's real size.
  bool Open(const std::string& path, int32_t length, int64_t last) {
    in_.open(path, std::ios::binary);
    length_ = length;
    last_ = last;
    return static_cast<bool>(in_);
  }
  bool Read(int64_t r, std::vector<uint8_t>& out) {
    // The buffer gets its full length before any test can fail, so a caller can index it up to the
    // record length even after a false return.
    out.assign(static_cast<size_t>(length_), 0);
    if (r < 1 || r > last_) return false;
    // A short read leaves the stream in a failed state, and seekg would then do nothing. Clearing
    // it first keeps one unreadable record from spoiling the reads that follow.
    in_.clear();
    // Record 0 is the file's header, so record r starts at r * R with no offset to add. The
    // product is 64-bit because r is.
    in_.seekg(r * length_);
    in_.read(reinterpret_cast<char*>(out.data()), length_);
    return in_.gcount() == length_;
  }

 private:
  std::ifstream in_;
  int32_t length_ = 0;
  int64_t last_ = 0;
};

// A key that a stored record should have in an index. Key then RecRef gives a total order that
// agrees with operator==, which both the sort plus unique and the merge in CompareIndex rely on.
// It need not be the index's own key order, since both sides are sorted alike.
struct Expected {
  KeyBytes key;
  int32_t ref;
  bool operator<(const Expected& o) const { return key != o.key ? key < o.key : ref < o.ref; }
  bool operator==(const Expected& o) const { return key == o.key && ref == o.ref; }
};

// An entry found in an index, with its place for the finding's text. It must order exactly as
// Expected does or the merge would go out of step; place is left out, so a repeated entry sorts
// next to its twin.
struct Actual {
  KeyBytes key;
  int32_t ref;
  internal::KeyPlace place;
  bool operator<(const Actual& o) const { return key != o.key ? key < o.key : ref < o.ref; }
};

// Works in two phases: the collectors read the stored records and fill expected_, owner_ and
// excluded_, then CompareIndex sets each index against expected_. It keeps references to the
// input, options and report, so these must outlive it.
class ContentCheck {
 public:
  ContentCheck(const internal::ContentInput& in, const Options& opt, Report& r)
      : in_(in), opt_(opt), r_(r), part_(r, opt.maxFindingsPerPart, "content") {}

  void Run() {
    const int32_t hw = in_.highWater;
    // limit_ is the smallest of the high-water, the last record in the file and the last slot of
    // the free table. With a high-water of 100, a file ending at record 80 and a free table of 101
    // slots it is 80. Every per-record table can then be indexed by any number in 1..limit_.
    limit_ = std::min<int64_t>(hw, in_.lastRecordInFile);
    limit_ = std::min<int64_t>(limit_, static_cast<int64_t>(in_.freeRecord->size()) - 1);
    // An empty free table gives -1 above; with 0 the tables below still get their one slot and the
    // loops over records do nothing.
    if (limit_ < 0) limit_ = 0;
    if (!file_.Open(in_.dataPath, in_.recordLength, limit_)) {
      part_.Add("data file", "unreadable for the content check");
      return;
    }
    // Must be sized before collecting, because AddKeys drops key numbers that have no list here.
    expected_.assign(in_.keys->size(), {});
    // One slot more than limit_, since records are numbered from 1 and index the tables directly;
    // slot 0 stays unused.
    excluded_.assign(static_cast<size_t>(limit_) + 1, 0);
    owner_.assign(static_cast<size_t>(limit_) + 1, 0);
    if (r_.kind == SetKind::kUsers)
      CollectUsers();
    else
      CollectChained();
    // Comparing has to wait until all records are collected: a single record can add to several
    // indexes, and excluded_ is final only then. Key numbers count from 1.
    for (size_t k = 0; k < in_.keys->size(); ++k) CompareIndex(static_cast<int>(k) + 1);
    r_.contentChecked = true;
  }

 private:
  // The range tests come first and guard the table lookup, so any RecRef from an index, even a
  // negative one, may be passed in.
  bool InUse(int64_t x) const { return x >= 1 && x <= limit_ && !(*in_.freeRecord)[x]; }
  std::string RecordName(int64_t x) const { return "data record " + Str(x); }

  // Key numbers are 1-based while expected_ is 0-based. The same pair may be added twice;
  // CompareIndex removes the repeats.
  void AddKeys(const std::vector<RecordKey>& keys, int32_t ref) {
    for (const RecordKey& k : keys)
      if (k.key >= 1 && static_cast<size_t>(k.key) <= expected_.size())
        expected_[k.key - 1].push_back({k.bytes, ref});
  }

  // What a record is, for a sysop reading the findings.
  std::string Describe(int32_t ref) {
    if (!InUse(ref)) return "";
    std::vector<uint8_t> b;
    if (!file_.Read(ref, b)) return "";
    switch (r_.kind) {
      case SetKind::kUsers:
        return " (user \"" + Text(b, 4, 25) + "\")";
      case SetKind::kFiles:
        // Only a first block has the name at this offset, in a continuation block the same bytes
        // belong to a piece. owner_[ref] must therefore be set before Describe is called.
        if (owner_[ref] != ref) return "";
        return " (file \"" + Text(b, 8, 12) + "\")";
      case SetKind::kMessages:
        // Record 1 holds the status, not a message, so it gets no message number although it owns
        // itself.
        if (owner_[ref] != ref || ref == 1) return "";
        return " (message " + Str(dos::GetU16(b.data() + 4)) + ")";
      default:
        return "";
    }
  }

  // User records have no chains, so every record in use is a stored record and its own owner.
  void CollectUsers() {
    std::vector<uint8_t> b;
    for (int64_t x = 1; x <= limit_; ++x) {
      if (!InUse(x)) continue;
      if (!file_.Read(x, b)) {
        part_.Add(RecordName(x), "unreadable");
        // Its keys are unknown, so index entries that name it must not be reported as wrong.
        excluded_[x] = 1;
        continue;
      }
      ++r_.storedRecords;
      owner_[x] = static_cast<int32_t>(x);
      AddKeys(UserRecordKeys(b), static_cast<int32_t>(x));
    }
  }

  // Finds the first blocks through the index entries, walks their chains, and then explains the
  // records in use that are left over. The steps depend on each other through owner_, so their
  // order matters.
  void CollectChained() {
    const bool messages = r_.kind == SetKind::kMessages;
    // A record is named by several indexes; the flag table reduces these to one walk per record,
    // in record order.
    std::vector<uint8_t> isHead(static_cast<size_t>(limit_) + 1, 0);
    for (const IndexKeys& keys : *in_.keys)
      for (const auto& [key, ref] : keys)
        if (InUse(ref) && !(messages && ref == 1)) isHead[ref] = 1;
    if (messages) CheckStatusRecord();
    // All first blocks are claimed before any chain is walked. With first blocks 5 and 9, a bad
    // link from 5 to 9 then meets owner_[9] == 9 and is reported; otherwise chain 5 would take
    // over record 9.
    for (int64_t x = 1; x <= limit_; ++x)
      if (isHead[x]) owner_[x] = static_cast<int32_t>(x);
    for (int64_t x = 1; x <= limit_; ++x)
      if (isHead[x]) WalkChain(static_cast<int32_t>(x));
    // Records in use that no index names and no chain reaches. One that does
    // not look like a continuation block is a stored record missing from
    // every index (its keys are then reported missing); the others are
    // blocks that no chain reaches.
    std::vector<uint8_t> b;
    std::vector<int32_t> lost;
    for (int64_t x = 1; x <= limit_; ++x) {
      if (!InUse(x) || owner_[x] != 0) continue;
      // An unreadable record keeps owner 0 and is therefore reported by the last loop.
      if (!file_.Read(x, b)) continue;
      if (b[0] != kContinuationMarker) {
        // Claimed here, ahead of the walks below, for the same reason as the indexed first blocks,
        // and so that Describe can name the record.
        owner_[x] = static_cast<int32_t>(x);
        lost.push_back(static_cast<int32_t>(x));
      }
    }
    for (int32_t x : lost) {
      part_.Add(RecordName(x) + Describe(x), "in use but named by no index (a stored " +
                                                 std::string(messages ? "message" : "file entry") +
                                                 " lost from every index?)");
      WalkChain(x);
    }
    // Runs after the lost records' chains are walked, so that their continuation blocks are not
    // reported as leaked as well.
    for (int64_t x = 1; x <= limit_; ++x)
      if (InUse(x) && owner_[x] == 0)
        part_.Add(RecordName(x),
                  "in use but neither a stored record nor a block of any chain (a leaked block)");
  }

  void CheckStatusRecord() {
    if (in_.highWater < 1 || limit_ < 1) {
      part_.Add("data file", "no record 1: a message base keeps its status record there");
      return;
    }
    if (!InUse(1)) {
      part_.Add(RecordName(1), "the status record is on the free chain");
      return;
    }
    // Claimed even before the read: a chain that links to record 1 is then reported, and the last
    // sweep of CollectChained does not call it leaked.
    owner_[1] = 1;
    std::vector<uint8_t> b;
    if (!file_.Read(1, b)) return;
    const int32_t rl = in_.recordLength;
    // For R = 512 the piece length is at offset 506 and the link at 508.
    const uint16_t piece = dos::GetU16(b.data() + rl - 6);
    const int32_t link = dos::GetI32(b.data() + rl - 4);
    if (piece != kStatusPieceLength)
      part_.Add(RecordName(1), "status record with piece length " + Str(piece) + " (12 expected)");
    if (link != 0) part_.Add(RecordName(1), "status record links on to record " + Str(link));
  }

  // Follows the chain whose first block is h (owner_[h] == h already).
  void WalkChain(int32_t h) {
    const bool files = r_.kind == SetKind::kFiles;
    const int32_t rl = in_.recordLength;
    // With R = 512 a first block holds up to 506 bytes and a continuation block 505, one less for
    // its marker byte.
    const int32_t firstMax = rl - 6;
    const int32_t contMax = rl - 7;
    const size_t fixed = files ? kFileFixed : kMessageHeader;
    // Offset of the 16-bit length of the variable part: ExtraLength for files, TextLength for
    // messages.
    const size_t lengthAt = files ? 135 : 193;
    const char* fixedName = files ? "fixed part" : "message header";
    const std::string head = RecordName(h) + Describe(h);

    std::vector<uint8_t> b;
    if (!file_.Read(h, b)) {
      part_.Add(head, "unreadable");
      // No keys are added for this record, so the entries naming it are left out of the comparison
      // too.
      excluded_[h] = 1;
      return;
    }
    ++r_.storedRecords;
    const uint16_t firstPiece = dos::GetU16(b.data() + firstMax);
    int32_t cur = dos::GetI32(b.data() + rl - 4);
    // Capped at what the block can hold, so that a damaged length cannot inflate the sum.
    int64_t total = std::min<int32_t>(firstPiece, firstMax);
    bool known = true;  // the pieces met add up to the stored length
    // Stays -1 when the first block is too short to hold the length field reliably; the final
    // comparison is then skipped.
    int64_t declared = -1;
    if (firstPiece > firstMax) {
      part_.Add(head, "first block's piece length " + Str(firstPiece) + " above " + Str(firstMax));
      known = false;
    }
    if (firstPiece < fixed) {
      part_.Add(head, "first block holds " + Str(firstPiece) + " bytes, less than the " +
                          Str(static_cast<int64_t>(fixed)) + "-byte " + fixedName +
                          ": its keys cannot be known");
      // Only the keys are given up. The chain is still followed, so that its blocks get an owner
      // and are not reported as leaked.
      excluded_[h] = 1;
    } else {
      // A message with TextLength 700 declares 247 + 700 = 947 bytes: 506 in the first block and
      // 441 in one continuation block.
      declared = static_cast<int64_t>(fixed) + dos::GetU16(b.data() + lengthAt);
      if (files)
        AddKeys(FileRecordKeys(b), h);
      else
        AddKeys(MessageKeys(b, r_.key4ByUserNumber), h);
    }
    if (cur != 0 && firstPiece < firstMax)
      part_.Add(head, "first block holds " + Str(firstPiece) +
                          " bytes but the chain goes on (every block but the last is full, " +
                          Str(firstMax) + ")");
    // prev is the block that holds the link being tested, so a finding about a bad link names the
    // record where it is stored.
    int32_t prev = h;
    int blocks = 1;
    while (cur != 0) {
      const std::string where =
          RecordName(prev) +
          (prev == h ? "" : " (block " + Str(blocks) + " of record " + Str(h) + ")");
      std::string broken;
      // The order of these tests matters. The two range tests guard the table lookups after them,
      // and the test for h comes before the one for cur because a link back to the first block
      // satisfies both and should be reported as a cycle.
      if (cur < 1 || cur > in_.highWater)
        broken = "chain link " + Str(cur) + " outside 1.." + Str(in_.highWater);
      else if (cur > limit_)
        broken = "chain link " + Str(cur) + " beyond the end of the data file";
      else if ((*in_.freeRecord)[cur])
        broken = "chain link names record " + Str(cur) + ", which is on the free chain";
      else if (owner_[cur] == h)
        broken = "chain link returns to record " + Str(cur) + " of the same chain (a cycle)";
      else if (owner_[cur] == cur)
        broken = "chain link names record " + Str(cur) + ", the first block of another record";
      else if (owner_[cur] != 0)
        broken = "chain link names record " + Str(cur) + ", a block of the chain of record " +
                 Str(owner_[cur]) + " (shared by two chains)";
      if (!broken.empty()) {
        part_.Add(where, broken);
        // The rest of the chain is not read, so a length mismatch would only repeat this finding.
        known = false;
        break;
      }
      // Claimed before the read, so that an unreadable block is not reported a second time as
      // leaked.
      owner_[cur] = h;
      ++r_.chainBlocks;
      ++blocks;
      const std::string here =
          RecordName(cur) + " (block " + Str(blocks) + " of record " + Str(h) + ")";
      if (!file_.Read(cur, b)) {
        part_.Add(here, "unreadable");
        known = false;
        break;
      }
      const uint16_t piece = dos::GetU16(b.data() + firstMax);
      const int32_t next = dos::GetI32(b.data() + rl - 4);
      // A wrong marker is reported but does not end the walk; the piece length and link are still
      // used.
      if (b[0] != kContinuationMarker)
        part_.Add(here, "continuation marker " + Str(b[0]) + " (1 expected)");
      if (piece < 1 || piece > contMax) {
        part_.Add(here, "piece length " + Str(piece) + " outside 1.." + Str(contMax));
        known = false;
      } else if (next != 0 && piece != contMax) {
        part_.Add(here, "piece length " + Str(piece) +
                            " in a block that is not the last (full blocks of " + Str(contMax) +
                            " expected)");
      }
      total += std::min<int32_t>(piece, contMax);
      prev = cur;
      cur = next;
    }
    // Compared only when every piece was read and had a possible length. If TextLength is 800, the
    // record declares 1047 bytes; a chain of 506 + 505 = 1011 is reported as cut short.
    if (known && declared >= 0 && total != declared)
      part_.Add(head, "the chain holds " + Str(total) + " bytes, the record gives " +
                          Str(declared) + " (" + Str(static_cast<int64_t>(fixed)) + " + " +
                          (files ? "ExtraLength " : "TextLength ") +
                          Str(declared - static_cast<int64_t>(fixed)) + ")" +
                          (total < declared ? ": the chain is cut short" : ""));
  }

  // Whether the sorted entries hold *a more than once.
  static bool Twice(const std::vector<Actual>& sorted, const Actual* a) {
    auto same = [&](const Actual& x) { return x.key == a->key && x.ref == a->ref; };
    const Actual* first = sorted.data();
    const Actual* end = first + sorted.size();
    return (a > first && same(a[-1])) || (a + 1 < end && same(a[1]));
  }

  // Merges the sorted entries of index k with the sorted expected keys, which leaves the extra and
  // the missing ones, then pairs those that share a key.
  void CompareIndex(int k) {
    const IndexFigures& fig = r_.indexes[k - 1];
    // With part of the tree unread, the keys in it would all be reported as missing.
    if (!fig.treeWhole) return;  // its walk was cut short: the findings above tell why
    Part part(r_, opt_.maxFindingsPerPart, "index " + Str(k) + " contents");
    const IndexKeys& keys = (*in_.keys)[k - 1];
    // Runs parallel to keys: places[i] tells the page and entry of keys[i].
    const std::vector<internal::KeyPlace>& places = (*in_.places)[k - 1];
    std::vector<Actual> actual;
    for (size_t i = 0; i < keys.size(); ++i) {
      const int32_t ref = keys[i].second;
      // Entries naming no record in use were reported by the walk.
      if (!InUse(ref) || excluded_[ref]) continue;
      actual.push_back({keys[i].first, ref, i < places.size() ? places[i] : internal::KeyPlace{}});
    }
    std::vector<Expected> expected;
    // Excluded records are dropped here as they were from actual; leaving them on one side only
    // would produce false findings.
    for (const Expected& e : expected_[k - 1])
      if (!excluded_[e.ref]) expected.push_back(e);
    std::sort(actual.begin(), actual.end());
    std::sort(expected.begin(), expected.end());
    // Repeats are removed from the expected side only. An entry stored twice in the index matches
    // once, and its second copy is left over as extra.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    // Both lists point into actual and expected, which must not be changed or re-sorted from here
    // on.
    std::vector<const Actual*> extra;
    std::vector<const Expected*> missing;
    size_t i = 0, j = 0;
    // With actual (A,5), (B,7) and expected (A,5), (B,9), the first pair matches, (B,7) is smaller
    // than (B,9) and becomes extra, and (B,9) is then missing. The pairing below reports the two
    // as one wrong RecRef.
    while (i < actual.size() || j < expected.size()) {
      if (j == expected.size() ||
          (i < actual.size() && Expected{actual[i].key, actual[i].ref} < expected[j])) {
        extra.push_back(&actual[i++]);
      } else if (i == actual.size() || expected[j] < Expected{actual[i].key, actual[i].ref}) {
        missing.push_back(&expected[j++]);
      } else {
        ++i;
        ++j;
      }
    }
    // A key whose entry names the wrong record shows up as one extra and one
    // missing entry with the same key: reported together.
    std::multimap<KeyBytes, const Expected*> missingByKey;
    for (const Expected* m : missing) missingByKey.emplace(m->key, m);
    // Marks the missing entries already used, so that each explains at most one extra entry where
    // several share a key.
    std::vector<uint8_t> paired(missing.size(), 0);
    std::map<const Expected*, size_t> index;
    for (size_t m = 0; m < missing.size(); ++m) index[missing[m]] = m;
    for (const Actual* a : extra) {
      const std::string where =
          "index " + Str(k) + " page " + Str(a->place.page) + " entry " + Str(a->place.entry);
      // Several records may give the same key in an index with duplicates; the first one not yet
      // paired is taken.
      auto [lo, hi] = missingByKey.equal_range(a->key);
      const Expected* match = nullptr;
      for (auto it = lo; it != hi; ++it)
        if (!paired[index[it->second]]) {
          match = it->second;
          break;
        }
      if (match) {
        paired[index[match]] = 1;
        part.Add(where, "key " + Hex(a->key) + " names " + RecordName(a->ref) + Describe(a->ref) +
                            ", but " + RecordName(match->ref) + Describe(match->ref) +
                            " is the record that gives it (wrong RecRef)");
        continue;
      }
      // Lists what the record really gives for this index, so the reader can tell a stale key from
      // a record that should have no entry here.
      std::string gives;
      for (const Expected& e : expected_[k - 1])
        if (e.ref == a->ref) gives += (gives.empty() ? "" : ", ") + Hex(e.key);
      part.Add(where, "key " + Hex(a->key) + " names " + RecordName(a->ref) + Describe(a->ref) +
                          ", which gives " +
                          (gives.empty() ? "no key " + Str(k) : "key " + Str(k) + " " + gives) +
                          (Twice(actual, a) ? " (the entry is there twice)" : ""));
    }
    for (size_t m = 0; m < missing.size(); ++m) {
      // Already reported together with its extra entry.
      if (paired[m]) continue;
      part.Add(RecordName(missing[m]->ref) + Describe(missing[m]->ref),
               "its key " + Str(k) + " " + Hex(missing[m]->key) + " is not in index " + Str(k));
    }
  }

  const internal::ContentInput& in_;
  const Options& opt_;
  Report& r_;
  Part part_;
  RecordFile file_;
  // Highest record number that may be read or used to index the tables; may be below the
  // high-water.
  int64_t limit_ = 0;
  // [k - 1] = the keys the stored records give for index k, unsorted and possibly repeated.
  std::vector<std::vector<Expected>> expected_;
  std::vector<uint8_t> excluded_;  // [r] = 1: r's keys cannot be known, left out on both sides
  std::vector<int32_t> owner_;     // [r] = first block of the chain r belongs to, 0 none
};

// Compares key lengths and duplicate flags in index order; the count is tested first, which keeps
// indexes[i] in range.
bool Shape(const std::vector<IndexFigures>& indexes,
           std::initializer_list<std::pair<int, bool>> s) {
  if (indexes.size() != s.size()) return false;
  size_t i = 0;
  for (const auto& [length, dup] : s) {
    if (indexes[i].keyLength != length || indexes[i].duplicates != dup) return false;
    ++i;
  }
  return true;
}

}  // namespace

namespace internal {

// Decides by record length and key descriptors alone, without reading a record. key4ByUserNumber
// is set on every path, and is true only for the message layout with a 4-byte fourth key.
SetKind RecognizeLayout(int32_t recordLength, int keyCount, const std::vector<IndexFigures>& ix,
                        bool& key4ByUserNumber) {
  key4ByUserNumber = false;
  if (keyCount < 1 || static_cast<int>(ix.size()) != keyCount) return SetKind::kOther;
  if (recordLength >= kUserBaseLength && (recordLength - kUserBaseLength) % 4 == 0 &&
      Shape(ix, {{19, false}, {27, false}, {2, true}, {19, false}}))
    return SetKind::kUsers;
  if (recordLength == kFileRecordLength &&
      Shape(ix, {{9, false}, {11, false}, {8, true}, {10, false}, {19, true}, {8, true}}))
    return SetKind::kFiles;
  if (recordLength == kMessageRecordLength) {
    if (Shape(ix, {{2, false}, {21, false}, {21, false}, {21, false}, {21, false}, {2, false}}))
      return SetKind::kMessages;
    // Differs from the layout above only in the fourth key, 4 bytes instead of 21. WalkChain
    // passes the report's field of the same name to MessageKeys, which builds the keys.
    if (Shape(ix, {{2, false}, {21, false}, {21, false}, {4, false}, {21, false}, {2, false}})) {
      key4ByUserNumber = true;
      return SetKind::kMessages;
    }
  }
  return SetKind::kOther;
}

// r.kind must already be set to one of the host layouts, because Run treats everything but kUsers
// as chained and WalkChain reads everything but kFiles as messages. r.indexes and in.places need
// an element for each one in in.keys.
void CheckContent(const ContentInput& in, const Options& opt, Report& r) {
  ContentCheck(in, opt, r).Run();
}

}  // namespace internal
}  // namespace check
