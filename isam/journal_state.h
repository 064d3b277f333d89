// The journal's bookkeeping in memory (isam/journal.cc): the JournaledSet of
// the running operation and the one of the open journal group, the open
// group itself, and the staging area of a group's appends. One operation
// runs at a time in a program, so one of each serves every file set; they
// live in the engine state (Engine::journal), so a reset of the engine
// forgets them with the rest. The per-set marks stay in the IsamFile
// (journalPending, journalUncleared, journalUnrecovered).
#pragma once

#include <array>
#include <cstdint>

#include "isam/limits.h"

namespace isam {

struct IsamFile;

// A header image as the journal stores it (26 bytes).
using HeaderImage = std::array<uint8_t, 26>;

// Sizes of the journal's records and of the JournaledSets.
inline constexpr uint32_t kPageRecordExtra =
    14;  // count, key, high half, page number, leftmost child
inline constexpr uint32_t kMaxPageRecord =
    kMaxEntries * EntrySizeFor(kMaxKeyLength) + kPageRecordExtra;
inline constexpr int kSetCapacity = 64;         // at most two pages per level plus the header
inline constexpr int kGroupSetCapacity = 1024;  // every page a command's operations touch

// Group extension (journal.h): tag, count, images, CRC-32.
inline constexpr uint32_t kExtHeader = 8;
inline constexpr uint32_t kImageHead = 6;
inline constexpr uint32_t kExtMax = kExtHeader + kGroupFullImages * (kImageHead + kGroupImageMax) +
                                    kGroupLinkImages * (kImageHead + 4) + 4;

// Staging area of a group's appends: [record][word 2000][extension][CRC],
// the record placed right before the marker so the three go out in one
// write. Allocated with the program, so nothing allocates in an operation.
inline constexpr uint32_t kStageRecordSpace = kMaxPageRecord;
inline constexpr uint32_t kStageSize = kStageRecordSpace + 2 + kExtMax;

// A JournaledSet: the pages (and the header, as page number -2) already
// journaled in the running operation or group, with the key of each, and the
// keys whose free chain a page was taken from.
struct JournalBook {
  std::array<int32_t, kGroupSetCapacity> pages{};
  std::array<uint8_t, kGroupSetCapacity> keys{};
  int count = 0;
  int limit = kSetCapacity;
  std::array<bool, kMaxKeys + 1> chainTaken{};
};

// The open journal group (one at a time): its set, nesting depth, the header
// images from its start, which header records it wrote, where its journal
// records end, its one record taken from the chain, and its extension.
struct JournalGroup {
  IsamFile* file = nullptr;
  int depth = 0;
  std::array<HeaderImage, kMaxKeys + 1> images{};
  std::array<bool, kMaxKeys + 1> headerPlain{};
  std::array<bool, kMaxKeys + 1> headerRepair{};
  uint32_t recordsEnd = 1;
  int32_t takenRecord = 0;
  int fullImages = 0;
  int linkImages = 0;
  uint32_t extLength = kExtHeader;  // tag to last image, without the CRC
};

// Writes a group holds back until its journal is committed (journal.h,
// "Deferred writes"): the bytes of records that existed before the group,
// and the free-chain links of records and pages it frees. Each one is
// (file, offset, length) and its bytes in `bytes`, in the order made.
// Whole records: those the extension can keep, and the record taken from the
// chain; links: the freed records', and those of released index pages.
inline constexpr int kDeferredWholeRecords = kGroupFullImages + 1;
inline constexpr int kDeferredLinks = kGroupLinkImages + 64;
inline constexpr int kDeferredWrites = kDeferredWholeRecords + kDeferredLinks;
inline constexpr uint32_t kDeferredBytes =
    kDeferredWholeRecords * kGroupImageMax + kDeferredLinks * 4;

struct DeferredWrite {
  bool index = false;  // index file (a page's link), else data file
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t at = 0;  // where its bytes start in DeferredWrites::bytes
};

struct DeferredWrites {
  std::array<DeferredWrite, kDeferredWrites> writes{};
  int count = 0;
  uint32_t used = 0;
  std::array<uint8_t, kDeferredBytes> bytes{};
};

struct JournalState {
  JournalBook opBook;     // single operations
  JournalBook groupBook;  // the open group's operations
  JournalGroup group;
  // The set last asked MayTakeFromFreeChain (NoteFreeChainTake follows it).
  const IsamFile* lastAsked = nullptr;
  std::array<uint8_t, kStageSize> stage{};
  DeferredWrites deferred;  // the open group's
};

}  // namespace isam
