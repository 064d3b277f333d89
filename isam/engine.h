// The engine's in-memory records: the state of one key number (KeyState), an
// open file set (IsamFile), the page buffers of the pool, and the one
// engine-wide state record. On-disk formats are owned by the files that read
// and write them (isam/files.cc: data-file header; isam/pages.cc: index file;
// isam/journal.cc: DIA journal; isam/locking.cc: node-slot area).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dos/files.h"
#include "isam/isam.h"
#include "isam/journal_state.h"
#include "isam/limits.h"
#include "isam/status.h"

namespace isam {

// One entry of a page in memory. On disk: RecRef (4), child (4), key length
// (1), L key bytes.
struct PageEntry {
  int32_t ref = 0;
  int32_t child = 0;
  Key key;
};

// The in-memory image of an index page: every index shares this shape.
// entries[i - 1] is entry i of the stored form (1-based there).
struct PageImage {
  uint16_t count = 0;
  int32_t leftChild = 0;
  std::array<PageEntry, kMaxEntries> entries{};
};

struct PathStep {
  int32_t page = 0;
  int8_t index = 0;  // entry index on this level, 0 = went down the leftmost child
};

struct KeyState {
  int32_t entryCount = 0;
  int32_t freeHead = -1;
  int32_t freeCount = 0;
  int32_t highWater = 0;
  int32_t pageSize = 0;  // key 0: the record length
  int32_t root = 0;
  bool duplicates = false;
  bool headerDirty = false;
  bool headerWritten = false;
  bool fromFreeChain = false;
  bool positionValid = false;
  uint8_t keyLength = 0;
  uint32_t slotOffset = 0;
  std::array<PathStep, kMaxDepth + 1> path{};  // path[1..depth]; path[0] unused
  uint8_t depth = 0;
};

struct FileRef {
  dos::Handle handle = dos::kNoHandle;
  std::array<char, 65> name{};  // zero-terminated, at most 64 characters
  // A write (or cut) went to the file through this handle since its last
  // commit. The engine's commits skip a file without it (CommitWrites,
  // isam/file_layer.h): what a journaled writer wrote it committed itself
  // before it cut its journal, and a journal another one left is replayed
  // (written, so committed) by whoever finds it.
  bool uncommitted = false;
};

struct LockState;  // multi-user locking of a shared set (isam/locking)

inline constexpr uint16_t kSignature1 = 0x5851;
inline constexpr uint16_t kSignature2 = 0x1119;

struct IsamFile {
  uint16_t signature1 = 0;
  uint16_t signature2 = 0;
  FileRef data;
  FileRef index;
  FileRef dia;
  uint8_t keyCount = 0;
  uint32_t rowSize = 0;
  uint32_t rowCount = 0;
  std::array<KeyState, kMaxKeys + 1> keys{};  // 0 = data file, 1..n the indexes
  bool modified = false;
  bool readOnly = false;
  bool journaled = false;
  bool noLocking = false;
  // A changing operation of this unjournaled set failed after its first
  // change: the set's indexes cannot be trusted, so the update flag stays
  // set on disk when the headers are written (close, release of the write
  // lock) and the next open refuses the set with 10010.
  bool updateFailed = false;
  bool changesMade = false;   // a change was made since open / the last publish
  LockState* lock = nullptr;  // present exactly when the set is shared
  // Update journal bookkeeping of this set (isam/journal.cc): a record was
  // appended since the journal was last committed or cut; the last cut of
  // the journal failed; the last roll-back failed, so its journal must stay.
  bool journalPending = false;
  bool journalUncleared = false;
  bool journalUnrecovered = false;
  // Where the set's journal begins in its DIA file: 1, after the placeholder
  // byte, or the end of the node-slot area that an unshared journaled set
  // keeps in front of its journal (isam/journal.h).
  uint32_t journalStart = 1;
};

// The descriptor of one page buffer: its place in the ring, the page it
// holds and its image. Owner, page and key change only through the pool's
// AssignBuffer and MakeFree (isam/pool.h), which keep the pool's index in
// step with them.
struct PageBuffer {
  explicit PageBuffer(PageImage& i) : image(i) {}
  PageBuffer* next = nullptr;
  PageBuffer* prev = nullptr;
  IsamFile* owner = nullptr;  // none when free
  int32_t page = 0;
  uint16_t key = 0;
  bool dirty = false;
  bool journaled = false;
  PageImage& image;  // in PagePool::images
};

// Frees what CreatePagePool took with calloc (the page images).
struct CallocFree {
  void operator()(void* p) const { std::free(p); }
};

// The page pool (isam/pool.h): small descriptors in the ring, the images
// apart from them, and an index of the owned buffers by (owner, key, page).
// Everything is allocated once at engine start.
struct PagePool {
  std::vector<PageBuffer> buffers;
  PageBuffer* head = nullptr;  // least recently used, next to be reused
  std::unique_ptr<PageImage[], CallocFree> images;
  // Open addressing with linear probing: 0 is an empty slot, otherwise the
  // number of an owned buffer plus 1. A power of two, at least twice the
  // buffers, so a probe ends soon at an empty slot.
  std::vector<uint32_t> slots;
  uint32_t slotMask = 0;
};

// The one work buffer of the chained records (isam/isam.h), held from
// AllocChainBuffer to FreeChainBuffer.
struct ChainState {
  std::unique_ptr<uint8_t[]> bytes;
  uint16_t size = 0;
};

// The engine state, one per program: every piece of state the engine keeps
// from one operation to the next.
struct Engine {
  IsamStatus status;
  bool started = false;
  uint8_t networkType = 0;
  uint16_t node = 0;       // IsamNode
  uint16_t nodeLimit = 0;  // NodeLimit
  bool commitAvailable = true;
  bool updateBegun = false;  // the running operation passed BeginUpdate
  // What the running operation changed (from BeginCall): pages marked dirty,
  // and whether a write of the file layer put bytes into a file (or cut
  // one). The writes that leave nothing the set relies on changed are not
  // counted: the update flag, a record beyond the high-water that a failed
  // add gives back, a free record whose link is written back, a zero row at
  // the end of the index file.
  uint32_t pagesMarked = 0;
  bool setWritten = false;
  // Why the last operation refused a set (LastRefusal, isam/isam.h).
  uint16_t refusalCode = 0;
  std::array<char, 65> refusalName{};
  std::vector<IsamFile*> openFiles;  // in order of opening
  PagePool pool;
  JournalState journal;  // the JournaledSets, the open group, the staging area
  ChainState chain;
  // The exit routine is in the program's exit chain (InstallExitHook). It
  // stays there for the life of the process, so a reset keeps this mark.
  bool exitHookInstalled = false;
};

Engine& GetEngine();

// Sets ok = false and the code (the first failure's code stands: callers only
// call Fail where no failure is recorded yet, or where a more specific code
// replaces it).
void Fail(uint16_t code);
// Records `code` unless a failure with a non-zero code already stands.
void RecordFailure(uint16_t code);
void ResetStatus();

// Whether commits apply to the set: it makes its own writes safe on disk as
// it goes (commits its data, index and DIA files where its updates need it).
// They apply to every journaled set, to every set of a single-user engine
// (network type 0) and to every set that is not shared; an unjournaled
// shared set on a network leaves the ordering to the lock protocol instead.
// (A journaled set on a network commits too: its journal must be on disk
// before the pages it restores, or a power loss in the middle of a command
// leaves the set half changed with nothing to undo it.)
bool CommitsApply(const IsamFile* f);
// The set is shared on a network (its files are open to other nodes): a
// commit of its files may not fall back to closing and opening them again.
bool OnNetwork(const IsamFile* f);

// Slot size d and DIA file size A of a set with n keys at the engine's
// NodeLimit: the node-slot area of the DIA file (isam/locking.h), which the
// journal steps over too when its journal lies behind the area.
uint32_t SlotSizeFor(int keyCount);
uint32_t SlotFileSizeFor(int keyCount);

// Puts the engine back to its state at program start (tests only: between
// cases): forgets the open sets, the pool, the journal's bookkeeping and the
// open group, and frees the ChainBuffer. Closes nothing.
void ResetEngineForTests();

// True when `f` is in the open-file list (compares pointers only).
bool IsOpenSet(const IsamFile* f);

}  // namespace isam
