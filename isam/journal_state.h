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

// Group extension (journal.h): tag, count, images, CRC-32. Besides the
// images of records the group overwrites (WriteRecord) and frees
// (FreeRecord), it keeps the whole image of each record the group frees and
// then takes from the chain again (AddRecord), up to kGroupReuseBytes of them:
// enough for a post that rolls off a message of the longest kind and stores
// one as long over its blocks.
inline constexpr uint32_t kGroupReuseBytes = 8 * kGroupImageMax;
inline constexpr int kGroupReuseImages = kGroupLinkImages;  // each one was freed first
inline constexpr uint32_t kExtHeader = 8;
inline constexpr uint32_t kImageHead = 6;
inline constexpr uint32_t kExtMax = kExtHeader + kGroupFullImages * (kImageHead + kGroupImageMax) +
                                    kGroupLinkImages * (kImageHead + 4) +
                                    kGroupReuseImages * kImageHead + kGroupReuseBytes + 4;

// Staging area of a group's appends: [record][word 2000][extension][CRC],
// the record placed right before the marker so the three go out in one
// write. Allocated with the program, so nothing allocates in an operation.
inline constexpr uint32_t kStageRecordSpace = kMaxPageRecord;
inline constexpr uint32_t kStageSize = kStageRecordSpace + 2 + kExtMax;

// How a journaled scope (one operation, or a group) has used one key's free
// chain: the part of the chain as the scope found it that is still on it
// (its first page or record and how many), and how many the scope freed onto
// the chain above that part and did not take again. A take from the chain
// takes one of those freed ones while there are any (the chain is a stack),
// else the next one of the chain as the scope found it.
struct ChainWatch {
  int32_t startHead = -1;
  int32_t startLeft = 0;
  int32_t above = 0;
};

// A JournaledSet: the pages already journaled in the running operation or
// group, with the key of each; the headers as the scope found them, which of
// them are journaled, and how the scope used each key's free chain.
struct JournalBook {
  std::array<int32_t, kGroupSetCapacity> pages{};
  std::array<uint8_t, kGroupSetCapacity> keys{};
  int count = 0;
  int limit = kSetCapacity;
  std::array<HeaderImage, kMaxKeys + 1> images{};
  std::array<bool, kMaxKeys + 1> watched{};  // images and chains hold this scope's start
  std::array<bool, kMaxKeys + 1> headerJournaled{};
  std::array<ChainWatch, kMaxKeys + 1> chains{};
};

// Records a group took from the record free chain as the group found it
// (AddRecord): they were free before it, so no image of theirs is kept.
inline constexpr int kGroupTakenRecords = 256;

// The open journal group (one at a time): its set, nesting depth, where its
// journal records end, the records it took from the chain as it found it,
// and its extension.
struct JournalGroup {
  IsamFile* file = nullptr;
  int depth = 0;
  uint32_t recordsEnd = 1;
  std::array<int32_t, kGroupTakenRecords> takenRecords{};
  int takenCount = 0;
  int fullImages = 0;
  int linkImages = 0;
  int reuseImages = 0;
  uint32_t reuseBytes = 0;
  uint32_t extLength = kExtHeader;  // tag to last image, without the CRC
};

// Writes a group holds back until its journal is committed (journal.h,
// "Deferred writes"): the bytes of records that existed before the group,
// and the free-chain links of records and pages it frees. Each one is
// (file, offset, length) and its bytes in `bytes`, in the order made; a link
// whose page or record the group takes again is cancelled (its new bytes
// follow). Whole records: those the extension keeps (written over, or freed
// and taken again) and those taken from the chain as the group found it.
inline constexpr int kDeferredLinks = kGroupLinkImages + 64;
inline constexpr int kDeferredWrites = 1024;
inline constexpr uint32_t kDeferredBytes =
    (kGroupFullImages + 1) * kGroupImageMax + 2 * kGroupReuseBytes + kDeferredLinks * 4;

struct DeferredWrite {
  bool index = false;  // index file (a page's link), else data file
  bool cancelled = false;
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
  // The last NoteChainTake could not write its chain repair: the journal
  // may hold part of it, so the operation must be rolled back.
  bool repairUnwritten = false;
  std::array<uint8_t, kStageSize> stage{};
  DeferredWrites deferred;  // the open group's
};

}  // namespace isam
