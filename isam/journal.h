// The update journal of a journaled file set, in its DIA file.
//
// DIA file as a journal:
//   0  1  placeholder byte (written 0)
//   1  .. journal records up to the end marker or the end of the file
// A record starts with a 16-bit kind: 1..62 a page image (the word is the
// page's entry count), 1000 a header image, 2000 the end marker (the node-slot
// area starts with it, so a DIA file holding one reads as an empty journal).
//
// PageImageRecord (c * (L + 9) + 14 bytes): 0 2 count c; 2 2 key number;
//   4 2 high half of the leftmost child (not used on replay); 6 the entries in
//   stored form; then 4 page number; 4 leftmost child.
// HeaderImageRecord (34 bytes): 0 2 1000; 2 2 key number (0 = data file);
//   4 26 header image (key 0: the 21-byte data-file header + 5 bytes);
//   30 4 chain repair X (-2 = nothing taken from the free chain).
//
// Before a page or header is changed for the first time in an operation, its
// before-image is appended; a completed operation cuts the journal back to the
// placeholder byte; a failed one, or one a crashed process left, is replayed
// by RollBack.
//
// Behind a node-slot area. A set opened unshared and journaled whose DIA
// file holds a valid node-slot area (the pending ChangeSets of the nodes that
// share the set) leaves the area as it is: its journal starts right after
// the area, at offset A = d * (NodeLimit + 1) + 3, and is cut back to A.
//   0  1    placeholder (the gate)      3  A-3  the node slots
//   1  2    marker 2000                 A  ..   journal records, as above
// A roll-back finds such a journal by the marker at offset 1 in a file longer
// than A: it replays from A and cuts back to A, so the area survives the
// roll-back too. Bytes behind A that do not read as a sound journal are none
// (an area of another NodeLimit, whose slots were taken for records): the
// file then reads as the empty journal its marker at offset 1 makes it.
#pragma once

#include <array>
#include <cstdint>

#include "isam/engine.h"

namespace isam {

inline constexpr uint16_t kJournalHeaderKind = 1000;
inline constexpr uint16_t kJournalEndMarker = 2000;
inline constexpr int32_t kNoChainRepair = -2;

// The before-image of key k's header, taken from its KeyState.
HeaderImage TakeHeaderImage(const IsamFile* f, int key);

void JournalPage(PageBuffer* b);
void JournalHeader(IsamFile* f, int key, const HeaderImage& image, int32_t chainRepair);
void CommitJournal(IsamFile* f);
void ClearJournal(IsamFile* f);
// ClearJournal to `start` (RollBack's cut, where the journal it replayed
// started).
void ClearJournalAt(IsamFile* f, uint32_t start);
// The cut of a writer that takes the write lock of a shared set: the node-slot
// area gives way to the journal. Not committed: until the journal's first
// commit nothing else of the set is written, and a DIA file that comes back
// as the area after a power loss reads as an empty journal.
void CutJournalForWriter(IsamFile* f);
void RollBack(IsamFile* f);

// The end of a journaled AddRecord, FreeRecord, InsertKey or RemoveKey:
// success, or a refusal without a code (a duplicate key), cuts the journal
// back (ClearJournal) and keeps that status; any failure, a failed cut
// included (its journal would otherwise undo the finished update at the next
// open), is rolled back, and a successful roll-back reports `undone`
// (10001..10004); a failed one leaves its own code. Clears every buffer's
// journaled flag.
void FinishJournaledOperation(IsamFile* f, uint16_t undone);

// The JournaledSet of the running operation: the pages (and the header)
// already journaled in it. Starts empty with each operation, which takes the
// header of key `key` and its free chain as it finds them (the images its
// chain repairs are made from). Only empties it for a set not journaled,
// or inside a group (whose set spans the group).
void BeginJournaledSet(IsamFile* f, int key);
// Journals B's page before its first change in the operation, if the file is
// journaled and the page is not yet in the set. Pages newly allocated in the
// operation are entered with NoteNewPage and never journaled.
void JournalPageOnce(PageBuffer* b);
void NoteNewPage(int32_t page);
// Journals the header (the image from the scope's start: the operation's,
// or inside a group the group's) with X = -2, at most once per operation or
// group; a take from the chain journals it too (NoteChainTake).
void JournalHeaderOnce(IsamFile* f, int key, const HeaderImage& image);
bool HeaderJournaled();

// Write-ahead for writes that do not go through a journaled buffer (a free
// page's link, a new page taken from a free chain): commits the DIA file when
// F is journaled, commits apply (CommitsApply, isam/engine.h) and a record
// was appended since the last commit or clear. On failure the status is set
// and the caller must not write.
void CommitJournalIfPending(IsamFile* f);

// Free chains in a journaled scope. A journaled operation or group allocates
// as any other (the chain's head, else growth); its journal restores the
// chain exactly. AllocatePage calls NoteChainTake before it takes `number`
// (whose stored link is `link`, at `place` of its file) from key's chain:
//   - a number the scope freed itself needs nothing: a page record restores
//     a page that was in the tree, a repair made at its first take one that
//     was on the chain; the link FreePage held back for it is cancelled;
//   - a number of the chain as the scope found it, taken for the first time,
//     gets its chain repair: a header record whose image has that number as
//     its free head and X = its link (the first one: the image from the
//     scope's start itself), and, for any but the first, a header record
//     of the image from the scope's start with X = -2 behind it in the same
//     write, so a replay leaves the header as the scope found it.
// False (with the status set) when the journal write failed or the number is
// not the one the chain must give: nothing may be taken then. FreePage calls
// NoteChainFree after it put a number on the chain.
bool NoteChainTake(IsamFile* f, int key, int32_t number, int32_t link, uint32_t place);
void NoteChainFree(IsamFile* f, int key);
// The last AllocatePage failed in NoteChainTake's journal write (not at a
// check of the chain): its caller rolls the operation back.
bool ChainRepairUnwritten();

// ---- Journal groups (what they do: isam/isam.h) ---------------------------
//
// Record contents, which the journal records do not restore, are kept in a
// group extension behind the journal: the before-image of every record that
// was in use before the group is kept before the record is first overwritten
// (a whole record for WriteRecord and for AddRecord of a record the group
// freed, its first 4 bytes for FreeRecord; a record that was free before the
// group needs only its link, which the chain repairs restore). DIA:
//   0 1 placeholder; 1.. journal records; then, once the group holds an
//   image: word 2000 (end marker), then the extension:
//   0 4 tag "GJX1"; 4 4 image count m; m images (0 4 RecRef, 4 2 length n
//   (4 or the record length), 6 n bytes as they were before the group);
//   then 4 CRC-32 of everything from the tag to the last image.
// A replay that stops at the marker (the host's) restores indexes and
// headers; RollBack also writes the images back, last kept first. A damaged
// extension (tag, count, lengths or CRC) is ignored: the roll-back then
// restores what such a replay restores and still succeeds.

// The pieces of BeginJournalGroup and EndJournalGroup, which run them inside
// their call frame (isam/journal_groups.cc, which also takes the commit
// point's steps 1 to 3 below). OpenGroupLevel opens the group on F or nests
// one level deeper; CloseGroupLevel ends one level and is true when that was
// the outermost one: the group's commit point follows. WriteDeferredWrites
// writes what the group held back, in order. EndGroup is the last step: on
// success the journal is cut back and the group ends; after a failure (or a
// failed cut) the group is rolled back and the failure's code stands.
void OpenGroupLevel(IsamFile* f);
bool CloseGroupLevel(IsamFile* f);
void WriteDeferredWrites(IsamFile* f);
void EndGroup(IsamFile* f);

// Inside a group: keeps the before-image of record r in the extension,
// writes and commits it, before the caller overwrites the record: whole for
// WriteRecord (kWhole, at most kGroupFullImages) and for AddRecord of a
// record the group freed and takes again (kReuse, within kGroupReuseBytes),
// its first 4 bytes for FreeRecord (kLink). True when the write may go ahead
// (also outside a group, and for records that were no record before the
// group). False with the status set.
enum class RecordImage { kWhole, kLink, kReuse };
bool KeepRecordImage(IsamFile* f, int32_t r, RecordImage kind);
// NoteNewPage for page `page` of index `key` of F (inside a group the
// JournaledSet is keyed by key number and page).
void NoteNewPage(IsamFile* f, int key, int32_t page);

// ---- Deferred writes and the group's commit point -----------------------
//
// A group writes its journal first and everything else after it: its
// operations append their before-images (and record images) to the DIA file
// without committing it, and leave their changes in memory: index pages
// dirty in the pool, changed headers in the KeyStates, and the bytes of
// records that existed before the group, and the free-chain links of records
// and pages it frees, as deferred writes. Only what did not exist before the
// group (a record or page above the high-water at its start) is written at
// once: nothing restores it, and nothing needs to. The outermost End then:
//   1. commits the DIA file (every before-image is on disk),
//   2. writes the dirty pages, the changed headers and the deferred writes,
//   3. commits the index file and the data file,
//   4. cuts the journal back and commits the DIA file.
// Four commits per set, whatever the command's operations; a page the pool
// must write back in between (more dirty pages than buffers) commits the
// journal first (WritePage), as outside a group.

// Inside a group of F: holds back a write of `length` bytes at `offset` of
// F's data file (index: of its index file) until the group's commit point.
// True when held (false outside a group: the caller writes now); false with
// the status set (10185) when the group holds as much as it can.
bool DeferWrite(IsamFile* f, bool index, uint32_t offset, const uint8_t* bytes, uint32_t length);
// Lays the deferred writes of F's data file (index: its index file) over
// `buffer`, which holds `length` bytes read from `offset`: a read inside the
// group sees what the group wrote.
void ApplyDeferredWrites(const IsamFile* f, bool index, uint32_t offset, uint8_t* buffer,
                         uint32_t length);

}  // namespace isam
