// A host node's roll-back of a set's update journal, from the shared file
// formats alone (tests/support/journal_replay.h).
#include "tests/support/journal_replay.h"

#include <vector>

#include "tests/support/le_bytes.h"

namespace testsupport {

namespace {

// Both words lie outside 1..62, the range in which a kind word is itself the entry count of a page
// image.
constexpr uint16_t kHeaderKind = 1000;
constexpr uint16_t kEndMarker = 2000;
// Differs from -1, the link that ends a chain, so a repair that makes the taken page the last one
// can still be told from no repair.
constexpr int32_t kNoRepair = -2;
constexpr size_t kHeaderRecord = 34;
constexpr size_t kDataHeader = 21;
constexpr size_t kIndexHeader = 26;
constexpr int kMaxKeys = 10;

// What an open learns from the headers on disk.
struct Layout {
  int keys = 0;
  uint32_t recordLength = 0;
  uint64_t rowSize = 0;
  std::vector<uint32_t> slot, pageSize, keyLength;  // index 1..n
};

// The layout of `set`, or false with the reason.
bool ReadLayout(const FileSet& set, Layout& layout, std::string& why) {
  if (set.dat.size() < kDataHeader) {
    why = "data-file header cut short";
    return false;
  }
  layout.keys = set.dat[16];
  layout.recordLength = LeU32(set.dat.data() + 12);
  if (layout.keys > kMaxKeys) {
    why = "data-file header names " + std::to_string(layout.keys) + " keys";
    return false;
  }
  layout.slot.assign(layout.keys + 1, 0);
  layout.pageSize.assign(layout.keys + 1, 0);
  layout.keyLength.assign(layout.keys + 1, 0);
  for (int k = 1; k <= layout.keys; ++k) {
    if (layout.rowSize + kIndexHeader > set.ix.size()) {
      why = "index header " + std::to_string(k) + " cut short";
      return false;
    }
    const uint32_t pageSize = LeU32(set.ix.data() + layout.rowSize + 12);
    // A sound page size is 6 + 62 * (L + 9) with L from 1 to 30, hence 626 to 2424; 1184 gives 19,
    // so L is 10. The test against 6 comes first because the unsigned subtraction would wrap below
    // it.
    if (pageSize < 6 || (pageSize - 6) % 62 != 0 || (pageSize - 6) / 62 < 10 ||
        (pageSize - 6) / 62 > 39) {
      why = "index header " + std::to_string(k) + " has page size " + std::to_string(pageSize);
      return false;
    }
    // Taken before the sum grows: page sizes 626 and 1184 give slots 0 and 626 and a row of 1810
    // bytes.
    layout.slot[k] = static_cast<uint32_t>(layout.rowSize);
    layout.pageSize[k] = pageSize;
    layout.keyLength[k] = (pageSize - 6) / 62 - 9;
    layout.rowSize += pageSize;
  }
  return true;
}

// The node-slot area's size for `keys` keys.
uint64_t AreaSize(int keys, int nodeLimit) {
  // With a node limit of 250, 3 keys need 1 * 251 + 3 = 254 bytes and 7 keys need 2 * 251 + 3 =
  // 505, since (7 + 1) / 8 adds a second byte for each node.
  return static_cast<uint64_t>((keys + 1) / 8 + 1) * static_cast<uint64_t>(nodeLimit + 1) + 3;
}

// The replay of one journal onto copies of the data and index files.
class Replay {
 public:
  // The data and index bytes are copied, so a record refused halfway leaves the caller's set
  // alone. The journal, layout and report are held by reference and must outlive this object.
  Replay(const FileSet& set, const Layout& layout, ReplayReport& report)
      : dia_(set.dia), dat_(set.dat), ix_(set.ix), layout_(layout), report_(report) {}

  // Applies every record from report_.start; false with report_.why set.
  bool Run() {
    // Each record handler checks its record, applies it and hands back its size, which is how the
    // loop finds the next kind word. Records are applied in file order, so where two write the
    // same bytes the later one stands.
    size_t at = report_.start;
    while (at < dia_.size()) {
      if (at + 2 > dia_.size()) return Fail(at, "a kind word cut short by the end of the file");
      const uint16_t kind = LeU16(dia_.data() + at);
      if (kind == kEndMarker) {
        report_.endedAtMarker = true;
        report_.bytesAfterMarker = dia_.size() - at - 2;
        return true;
      }
      size_t size = 0;
      if (kind >= 1 && kind <= 62) {
        if (!PageRecord(at, kind, size)) return false;
        ++report_.pageRecords;
      } else if (kind == kHeaderKind) {
        if (!HeaderRecord(at, size)) return false;
        ++report_.headerRecords;
      } else {
        return Fail(at, "record kind " + std::to_string(kind));
      }
      at += size;
    }
    return true;
  }

  const Bytes& Data() const { return dat_; }
  const Bytes& Index() const { return ix_; }

 private:
  bool Fail(size_t at, const std::string& what) {
    report_.why = what + " at offset " + std::to_string(at);
    return false;
  }

  // Writes the page's stored form at its place.
  bool PageRecord(size_t at, uint16_t count, size_t& size) {
    // The size of a page record depends on its key, so the first four bytes are checked alone, and
    // the whole record once the key length is known.
    if (at + 4 > dia_.size()) return Fail(at, "a page record cut short");
    const uint16_t key = LeU16(dia_.data() + at + 2);
    if (key < 1 || key > layout_.keys)
      return Fail(at, "a page record of key " + std::to_string(key));
    // For 3 entries of key length 10, `entries` is 57 and the record 71 bytes: the page number is
    // at 63 and the leftmost child at 67.
    const size_t entries = static_cast<size_t>(count) * (layout_.keyLength[key] + 9);
    size = entries + 14;
    if (at + size > dia_.size()) return Fail(at, "a page record cut short");
    const uint8_t* r = dia_.data() + at;
    const int32_t page = LeI32(r + 6 + entries);
    if (page < 1) return Fail(at, "a page record of page " + std::to_string(page));
    const uint64_t place = static_cast<uint64_t>(page) * layout_.rowSize + layout_.slot[key];
    // The full page has to fit in the file, though fewer bytes may be written.
    if (place + layout_.pageSize[key] > ix_.size()) {
      return Fail(at, "a page record of page " + std::to_string(page) + " beyond the index file");
    }
    uint8_t* out = ix_.data() + place;
    // The stored form is the count at 0, the leftmost child at 2 and the entries from 6. What the
    // page holds after its last entry stays as it was.
    out[0] = r[0];
    out[1] = r[1];
    for (int i = 0; i < 4; ++i) out[2 + i] = r[10 + entries + i];  // the whole leftmost child
    for (size_t i = 0; i < entries; ++i) out[6 + i] = r[6 + i];
    return true;
  }

  // The chain repair, then the header from its image.
  bool HeaderRecord(size_t at, size_t& size) {
    size = kHeaderRecord;
    if (at + size > dia_.size()) return Fail(at, "a header record cut short");
    const uint8_t* r = dia_.data() + at;
    const uint16_t key = LeU16(r + 2);
    const uint8_t* image = r + 4;
    const int32_t repair = LeI32(r + 30);
    if (key > layout_.keys) return Fail(at, "a header record of key " + std::to_string(key));
    if (key == 0) {
      // The layout is read once, before the first record, and places all later writes. An image
      // that changed the key count, record length or page size would put the header at odds with
      // it, so it is refused.
      if (image[16] != layout_.keys || LeU32(image + 12) != layout_.recordLength) {
        return Fail(at, "a data-file header image of another key count or record length");
      }
    } else if (LeU32(image + 12) != layout_.pageSize[key]) {
      return Fail(at, "an index header image of another page size");
    }
    if (repair != kNoRepair) {
      // With a free head of 7 in the image and a repair of 9, the link 9 is written into page 7,
      // and the header then names 7 as head again: the chain runs 7, 9 and on.
      const int32_t taken = LeI32(image);  // the free head before the take
      Bytes& file = key == 0 ? dat_ : ix_;
      const uint64_t place =
          key == 0 ? static_cast<uint64_t>(taken) * layout_.recordLength
                   : static_cast<uint64_t>(taken) * layout_.rowSize + layout_.slot[key];
      // A head of -1 (empty chain) gives a meaningless `place`, but it is refused here before
      // anything is written through it.
      if (taken < 1 || place + 4 > file.size()) {
        return Fail(at, "a chain repair of " + std::to_string(taken) + " outside the file");
      }
      PutLe32(file.data() + place, static_cast<uint32_t>(repair));
      ++report_.chainRepairs;
    }
    if (key == 0) {
      uint8_t* out = dat_.data();
      for (int i = 0; i < 16; ++i) out[i] = image[i];
      PutLe32(out + 16, image[16]);  // the key count, from its low byte
      out[20] = 0;                   // the update flag
    } else {
      // The header lies in row 0, so its offset is the slot alone, with no page number times row
      // size.
      uint8_t* out = ix_.data() + layout_.slot[key];
      for (int i = 0; i < 20; ++i) out[i] = image[i];
      out[20] = image[20] != 0 ? 1 : 0;  // duplicates
      out[21] = 0;                       // reserved
      for (int i = 22; i < 26; ++i) out[i] = image[i];
    }
    return true;
  }

  const Bytes& dia_;
  Bytes dat_, ix_;
  const Layout& layout_;
  ReplayReport& report_;
};

}  // namespace

const char* OutcomeName(ReplayOutcome outcome) {
  switch (outcome) {
    case ReplayOutcome::kEmpty:
      return "empty";
    case ReplayOutcome::kReplayed:
      return "replayed";
    case ReplayOutcome::kUnreadable:
      return "unreadable";
  }
  // Reached only by a value that is none of the enumerators. There is no default case, so a
  // compiler can warn when an enumerator is added and not named above.
  return "?";
}

// Finds where the journal starts, deals with the cases that have no record, then replays onto
// copies and takes them over only after a full success.
ReplayReport ReplayJournal(FileSet& set, const ReplayOptions& options) {
  ReplayReport report;
  const Bytes& dia = set.dia;
  // The area's marker sits at offset 1, where a plain journal has its first kind word. The length
  // of the file then tells whether anything lies behind the area.
  if (dia.size() >= 3 && LeU16(dia.data() + 1) == kEndMarker) {
    // A node-slot area; a journal behind it, where that is read.
    if (!options.journalBehindArea || set.dat.size() < kDataHeader) return report;
    const uint64_t area = AreaSize(set.dat[16], options.nodeLimit);
    if (dia.size() <= area) return report;
    report.start = static_cast<uint32_t>(area);
    report.behindArea = true;
  }
  // A file of `start` bytes or fewer has no record, an empty file included. A single byte at
  // `start` is not caught here: Run refuses it as a kind word cut short.
  if (dia.size() <= report.start ||
      (dia.size() >= report.start + 2 && LeU16(dia.data() + report.start) == kEndMarker)) {
    report.endedAtMarker = dia.size() > report.start;
    return report;  // no record
  }
  // Read only once there is a record to apply, so damaged headers beside an empty journal give
  // kEmpty and not kUnreadable.
  Layout layout;
  if (!ReadLayout(set, layout, report.why)) {
    report.outcome = ReplayOutcome::kUnreadable;
    return report;
  }
  Replay replay(set, layout, report);
  if (!replay.Run()) {
    report.outcome = ReplayOutcome::kUnreadable;
    // Records counted before the failure changed only the discarded copies, so the counts go back
    // to 0.
    report.pageRecords = report.headerRecords = report.chainRepairs = 0;
    return report;
  }
  set.dat = replay.Data();
  set.ix = replay.Index();
  // Cut back to `start`, the file has no record left, and a second replay with the same options
  // finds it empty. Behind an area, the marker at offset 1 is kept.
  set.dia.resize(report.start);
  set.dia[0] = 0;  // the placeholder (or the gate of the area), written 0
  report.outcome = ReplayOutcome::kReplayed;
  return report;
}

}  // namespace testsupport
