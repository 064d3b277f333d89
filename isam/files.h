// File sets of the engine: the public operations that create, open and close
// a set, on top of the file layer (isam/file_layer.h), the names of a set's
// files (isam/file_names.h), its pages, locks and journal.
//
// A set is a data file (".DAT", fixed-length records, record 0 the header,
// see isam/headers.h), an index file (".IX", every B-tree index of the set,
// see isam/pages.h) and a DIA file (".DIA", node-slot area of a shared set
// and update journal of a journaled set, see isam/journal.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "isam/engine.h"
#include "isam/file_layer.h"  // for the callers that use the layer beneath (the tests)
#include "isam/file_names.h"

namespace isam {

// ---- File sets -----------------------------------------------------------

// Why the last operation refused a set, for the caller's message (each
// public operation clears it): 10010 when the data file's update flag is set
// (an unjournaled change of the set was left half made; `name` is its data
// file), 9905 when a file was refused access (`name` is that file). Code 0
// when the last operation failed for another reason, or did not fail.
struct SetRefusal {
  uint16_t code = 0;
  std::array<char, kMaxFileNameLength + 1> name{};  // zero-terminated
};
SetRefusal LastRefusal();

// Key k of a new set is element k - 1: key length 1..30 and duplicates.
struct KeyDescriptor {
  uint8_t keyLength = 0;
  bool duplicates = false;
};
using KeyDescriptors = std::array<KeyDescriptor, kMaxKeys>;

// Public operations (status in Status()).
// Creates a new, empty, closed set (no DIA file). Every check (R >= 21,
// n <= 10, key lengths 1..30) is made before any file is touched.
void CreateIsamFile(std::string_view name, int32_t recordLength, uint16_t keyCount,
                    const KeyDescriptors& keys);

// How a set is opened. The switches imply one another: no locking implies
// read-only, and read-only turns journaling off.
struct OpenOptions {
  bool readOnly = false;   // no change is made
  bool noLocking = false;  // no lock is ever taken (and no DIA file needed)
  bool journaled = false;  // before-images go to the DIA file's journal
  bool shared = false;     // other programs open it too: locks and a node-slot area
};

// On success `handle` refers to the open set; on failure it is unchanged.
// A shared set gets a LockState and its DIA file's node-slot area
// (isam/locking.h); on a network its opener holds the DIA gate throughout
// (10355 when another program holds it).
void OpenIsamFile(IsamFile*& handle, std::string_view name, const OpenOptions& options);
// On success, and whenever the set got closed, `handle` becomes nullptr.
void CloseIsamFile(IsamFile*& handle);
void CloseAllIsamFiles();

}  // namespace isam
