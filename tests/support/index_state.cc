// The logical state of a file set read from its bytes
// (tests/support/index_state.h).
#include "tests/support/index_state.h"

#include <set>
#include <sstream>

#include "tests/support/le_bytes.h"

namespace testsupport {

namespace {

// A chain of links at `place(n)`, bounded; a bad link or a cycle is written
// into the dump and ends the walk.
template <typename Place>
void WalkChain(const Bytes& file, int32_t head, int32_t highWater, Place place, std::ostream& out) {
  // Links already followed. A link that comes up a second time is a cycle, and the failed insert
  // reports it as BAD, so a damaged chain still ends.
  std::set<int32_t> seen;
  out << "[";
  for (int32_t p = head; p != -1;) {
    if (p < 1 || p > highWater || !seen.insert(p).second) {
      out << "BAD " << p;
      break;
    }
    out << p << " ";
    // The link is the first four bytes at the place of `p`. The range test above has already made
    // `p` positive, so the cast to unsigned in `place` cannot wrap.
    const uint64_t at = place(p);
    if (at + 4 > file.size()) {
      out << "BEYOND";
      break;
    }
    p = LeI32(file.data() + at);
  }
  out << "]";
}

// Dumps a page, then its subtrees from left to right. `seen` is shared by the whole walk of one
// key, so a page reached from two parents is a BADPAGE too, and `depth` (1 at the root) stops the
// descent below eight levels.
void WalkTree(const FileSet& s, const IndexGeometry& g, int k, int32_t page, int32_t highWater,
              int depth, std::set<int32_t>& seen, std::ostream& out) {
  if (page < 1 || page > highWater || depth > 8 || !seen.insert(page).second) {
    out << "BADPAGE " << page << ";";
    return;
  }
  const uint64_t at = static_cast<uint64_t>(page) * g.rowSize + g.slot[k];
  if (at + 6 > s.ix.size()) {
    out << "BEYOND " << page << ";";
    return;
  }
  const uint16_t c = LeU16(s.ix.data() + at);
  // An entry is the key plus 9 bytes. With a key length of 10 that is 19, so a page of 3 entries
  // has 6 + 3 * 19 = 63 stored bytes.
  const uint32_t entry = g.keyLength[k] + 9;
  if (c < 1 || c > 62 || at + 6 + c * entry > s.ix.size()) {
    out << "BADCOUNT " << page << " " << c << ";";
    return;
  }
  out << "p" << page << ":";
  // Each byte becomes two letters from 'a' to 'p', high half first: 0x3F is written "dp". Bytes of
  // the page after its last entry are left out, so they cannot make two states differ.
  for (uint64_t i = at; i < at + 6 + c * entry; ++i)
    out << static_cast<char>('a' + (s.ix[i] >> 4)) << static_cast<char>('a' + (s.ix[i] & 15));
  out << ";";
  const int32_t leftChild = LeI32(s.ix.data() + at + 2);
  if (leftChild != 0) WalkTree(s, g, k, leftChild, highWater, depth + 1, seen, out);
  for (uint16_t i = 0; i < c; ++i) {
    // Each entry has its child page number 4 bytes in; 0 means no subtree there.
    const int32_t child = LeI32(s.ix.data() + at + 6 + i * entry + 4);
    if (child != 0) WalkTree(s, g, k, child, highWater, depth + 1, seen, out);
  }
}

}  // namespace

FileSet ReadFileSet(const std::string& base) {
  return {ReadBytes(base + ".DAT"), ReadBytes(base + ".IX"), ReadBytes(base + ".DIA")};
}

bool Geometry(const FileSet& s, IndexGeometry& g, std::ostream& out) {
  if (s.dat.size() < 21) {
    out << "data header truncated;";
    return false;
  }
  g.keys = s.dat[16];
  // One element more than there are keys, so that key numbers index directly and element 0 stays
  // unused.
  g.slot.assign(g.keys + 1, 0);
  g.pageSize.assign(g.keys + 1, 0);
  g.keyLength.assign(g.keys + 1, 0);
  for (int k = 1; k <= g.keys; ++k) {
    // The slot of a key starts where the slots of the keys before it end. rowSize is added to and
    // not reset, so `g` has to come in freshly constructed.
    g.slot[k] = g.rowSize;
    if (g.rowSize + 26 > s.ix.size()) {
      out << "index header " << k << " truncated;";
      return false;
    }
    g.pageSize[k] = LeU32(s.ix.data() + g.rowSize + 12);
    g.keyLength[k] = (g.pageSize[k] - 564) / 62;
    g.rowSize += g.pageSize[k];
  }
  return true;
}

std::string State(const FileSet& s) {
  std::ostringstream out;
  IndexGeometry g;
  // On failure the text is just the reason. On success the header reads below stay in bounds,
  // because Geometry has checked 21 data bytes and 26 bytes at each slot.
  if (!Geometry(s, g, out)) return out.str();
  out << "data:";
  for (int i = 0; i < 21; ++i) out << static_cast<int>(s.dat[i]) << ",";
  const int32_t r = LeI32(s.dat.data() + 12);
  WalkChain(
      s.dat, LeI32(s.dat.data()), LeI32(s.dat.data() + 8),
      [&](int32_t n) { return static_cast<uint64_t>(n) * r; }, out);
  for (int k = 1; k <= g.keys; ++k) {
    const uint8_t* h = s.ix.data() + g.slot[k];
    out << "\nkey " << k << ":";
    for (int i = 0; i < 26; ++i) out << static_cast<int>(h[i]) << ",";
    const int32_t highWater = LeI32(h + 8);
    if (static_cast<uint64_t>(highWater) * g.rowSize + g.rowSize > s.ix.size() + g.rowSize) {
      out << "ROWS MISSING";
    }
    out << " chain ";
    WalkChain(
        s.ix, LeI32(h), highWater,
        [&](int32_t n) { return static_cast<uint64_t>(n) * g.rowSize + g.slot[k]; }, out);
    out << " tree ";
    // A new set for each key, as page numbers are counted per key: page 3 of key 1 and page 3 of
    // key 2 lie in different slots of the same row.
    std::set<int32_t> seen;
    if (LeI32(h + 16) != 0) WalkTree(s, g, k, LeI32(h + 16), highWater, 1, seen, out);
  }
  return out.str();
}

}  // namespace testsupport
