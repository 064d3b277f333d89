// The locks of a set's DIA file and the ChangeSets of its node slots
// (node_slots.h).
#include "tools/tandrix/node_slots.h"

#include <fstream>

#include "dos/files.h"

namespace tandrix {

namespace {

constexpr uint32_t kGateOffset = 0;
constexpr uint32_t kSlotAreaOffset = 3;

// Bits 0 to keyCount + 1 must fit: 6 keys need 8 bits, so 1 byte; 7 keys need 9, so 2.
uint32_t SlotSize(int keyCount) {
  return static_cast<uint32_t>((keyCount + 1) / 8 + 1);
}

}  // namespace

// Bit 0 is the data header, bits 1 to keyCount the indexes, the bit after them `any`. With 6 keys,
// 0x85 gives the header, index 2 and `any`. Bits beyond a short slot read as clear.
PendingChanges DecodeChangeSet(const std::vector<uint8_t>& slot, int keyCount) {
  auto bit = [&](int j) {
    const size_t byte = static_cast<size_t>(j / 8);
    return byte < slot.size() && ((slot[byte] >> (j % 8)) & 1) != 0;
  };
  PendingChanges p;
  p.any = bit(keyCount + 1);
  p.dataHeader = bit(0);
  for (int k = 1; k <= keyCount; ++k)
    if (bit(k)) p.indexes.push_back(k);
  return p;
}

SetLocks QuerySetLocks(const std::string& diaPath, int keyCount, bool slotArea) {
  SetLocks out;
  const uint32_t d = SlotSize(keyCount);
  std::vector<dos::LockRange> ranges;
  // The gate goes first, so slot k's holder is at k + 1 below.
  ranges.push_back({kGateOffset, 1});
  for (int k = 0; k <= kNodeLimit; ++k) ranges.push_back({kSlotAreaOffset + k * d, d});
  std::vector<dos::LockHolder> holders(ranges.size());
  if (dos::DosError e = dos::QueryRegionLocks(diaPath, ranges, holders)) {
    out.error = e;
    return out;
  }
  out.queried = true;
  out.gate = {holders[0].held, holders[0].pid};

  std::vector<uint8_t> slots;
  if (slotArea) {
    std::ifstream in(diaPath, std::ios::binary);
    slots.resize(kSlotAreaOffset + d * (kNodeLimit + 1u));
    in.read(reinterpret_cast<char*>(slots.data()), static_cast<std::streamsize>(slots.size()));
    // A short read drops the whole area: holders are still reported, but without pending changes.
    if (in.gcount() != static_cast<std::streamsize>(slots.size())) slots.clear();
  }
  for (int k = 0; k <= kNodeLimit; ++k) {
    const dos::LockHolder& h = holders[static_cast<size_t>(k) + 1];
    if (!h.held) continue;
    const uint64_t start = kSlotAreaOffset + static_cast<uint64_t>(k) * d;
    // A reader's lock stays inside its own slot; one that reaches past it, or has length 0, is the
    // writer's. With d = 1, slot 2 is byte 5 alone.
    const bool withinSlot = h.length != 0 && h.offset >= start && h.offset + h.length <= start + d;
    if (!withinSlot) {
      out.writer = {true, h.pid};
      continue;
    }
    ActiveNode node;
    node.node = k;
    node.pid = h.pid;
    if (!slots.empty()) {
      node.slotsReadable = true;
      const auto at = slots.begin() + static_cast<long>(start);
      node.pending = DecodeChangeSet(std::vector<uint8_t>(at, at + d), keyCount);
    }
    out.readers.push_back(node);
  }
  return out;
}

}  // namespace tandrix
