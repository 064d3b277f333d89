// Who is using a shared set now: the locks held on its DIA file, found
// without taking, changing or waiting for any lock (dos::QueryRegionLocks),
// and the change bits waiting in the node slots of those who hold them.
//
// The DIA file's lock regions (the engine's lock ladder, with d the slot
// size (n + 1) div 8 + 1 for n keys):
//   gate       offset 0, 1 byte: held while a node takes its read lock (a
//              moment), while it opens the set, and for a whole write lock
//   slot k     offset 3 + k * d, d bytes: node k's read lock
//   slot area  offset 3, d * 251 bytes (nodes 0..250): a writer's lock
// A writer holds the gate and the slot area; a reader its own slot. Slot k
// of a valid node-slot area also holds node k's ChangeSet: bit 0 the data
// file's header changed, bit k (1..n) index k changed, bit n + 1 the set
// changed at all; all zero when the node has seen every change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tandrix {

inline constexpr int kNodeLimit = 250;

struct PendingChanges {
  bool any = false;         // bit n + 1
  bool dataHeader = false;  // bit 0
  std::vector<int> indexes;
};
// The ChangeSet of a slot of `keyCount` keys (d bytes).
PendingChanges DecodeChangeSet(const std::vector<uint8_t>& slot, int keyCount);

struct ActiveNode {
  int node = 0;
  int32_t pid = -1;            // a classic lock's process; -1 when not told
  bool slotsReadable = false;  // the DIA file holds a valid node-slot area
  PendingChanges pending;      // its slot's ChangeSet (when slotsReadable)
};

struct HeldRegion {
  bool held = false;
  int32_t pid = -1;
};

struct SetLocks {
  bool queried = false;  // false: no DIA file, or it could not be read
  int error = 0;         // the DOS error of a failed query
  HeldRegion gate;
  HeldRegion writer;  // a lock over more than one slot: the slot area
  std::vector<ActiveNode> readers;
};

// Queries the locks of the DIA file at `diaPath` of a set with `keyCount`
// keys; `slotArea` is true when the file holds a valid node-slot area, whose
// slots are then read for the readers' pending changes. Read-only.
SetLocks QuerySetLocks(const std::string& diaPath, int keyCount, bool slotArea);

}  // namespace tandrix
