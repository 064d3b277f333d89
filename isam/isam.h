// The engine's public interface: what a program of the host layer needs to
// start the engine, create, open and close file sets, and read and change
// their records, indexes, locks, journal groups and chained records. Every
// other header of isam/ is the engine's inside (key encodings, the other
// public header, are in isam/keycode.h).
//
// Every operation reports through Status() (isam/status.h): ok, or the code
// of the first failure, whose class ClassifyError gives.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "isam/status.h"

namespace isam {

// ---- Keys and limits --------------------------------------------------------

inline constexpr int kMaxKeys = 10;
inline constexpr int kMaxKeyLength = 30;

// Page size (slot) of an index with key length L: (L + 9) * 62 + 6.
constexpr uint32_t PageSizeFor(int keyLength) {
  return 62u * keyLength + 564u;
}

// A key: counted string of 0..30 bytes.
struct Key {
  uint8_t length = 0;
  std::array<uint8_t, kMaxKeyLength> bytes{};
};

// An open file set. Callers hold pointers only (the record is the engine's).
struct IsamFile;

// Key k of a new set is element k - 1: key length 1..30 and duplicates.
struct KeyDescriptor {
  uint8_t keyLength = 0;
  bool duplicates = false;
};
using KeyDescriptors = std::array<KeyDescriptor, kMaxKeys>;

// How a set is opened. The switches imply one another: no locking implies
// read-only, and read-only turns journaling off.
struct OpenOptions {
  bool readOnly = false;   // no change is made
  bool noLocking = false;  // no lock is ever taken (and no DIA file needed)
  bool journaled = false;  // before-images go to the DIA file's journal
  bool shared = false;     // other programs open it too: locks and a node-slot area
};

// ---- File names -------------------------------------------------------------
//
// The three file names of a set, built from the name its caller gives: the
// data file (".DAT"), the index file (".IX") and the DIA file (".DIA").
// Names only: nothing here touches a file or the engine status.

inline constexpr int kMaxNameLength = 192;     // the name given by the caller
inline constexpr int kMaxFileNameLength = 64;  // each built file name

struct FileNames {
  std::array<char, kMaxFileNameLength + 1> data{};  // zero-terminated
  std::array<char, kMaxFileNameLength + 1> index{};
  std::array<char, kMaxFileNameLength + 1> dia{};
};

// Spaces removed; "DATA;INDEX" splits the base names (a second ";" ends the
// index part); the extension of each base name is replaced (a "." followed
// by a directory separator is no extension); each name is cut to 64
// characters. A name longer than 192 characters is cut to 192 first.
// False when a name was cut (the caller's name does not name this set).
bool BuildFileNames(std::string_view name, FileNames& out);

// ---- The engine -------------------------------------------------------------

// The memory figure of StartEngine: 0x40000000 or more asks for the minimal
// pool of 8 buffers and keeps the figure minus 0x40000000 free; a smaller
// figure asks for as many buffers as fit while keeping that many bytes free.
// Returns the number of buffers made.
inline constexpr int32_t kMinimalPool = 0x40000000;
int32_t StartEngine(uint8_t networkType, int32_t memory);
// The figure below 0x40000000 that gives a pool of exactly `buffers` buffers
// (8 up to the 424 that the engine's memory holds; more give those 424).
int32_t MemoryFigureFor(int32_t buffers);
void StopEngine();

// Installs the engine's exit routine in front of the program's exit chain
// (closes every open file set however the program ends). Call once at start.
void InstallExitHook();

// IsamNode: the caller sets it before and after StartEngine.
void SetIsamNode(uint16_t node);

// ---- File sets --------------------------------------------------------------
//
// A set is a data file (".DAT", fixed-length records, record 0 the header,
// see isam/headers.h), an index file (".IX", every B-tree index of the set,
// see isam/pages.h) and a DIA file (".DIA", node-slot area of a shared set
// and update journal of a journaled set, see isam/journal.h).

// Creates a new, empty, closed set (no DIA file). Every check (R >= 21,
// n <= 10, key lengths 1..30) is made before any file is touched.
void CreateIsamFile(std::string_view name, int32_t recordLength, uint16_t keyCount,
                    const KeyDescriptors& keys);

// On success `handle` refers to the open set; on failure it is unchanged.
// A shared set gets a LockState and its DIA file's node-slot area
// (isam/locking.h); on a network its opener holds the DIA gate throughout
// (10355 when another program holds it).
void OpenIsamFile(IsamFile*& handle, std::string_view name, const OpenOptions& options);
// On success, and whenever the set got closed, `handle` becomes nullptr.
void CloseIsamFile(IsamFile*& handle);
void CloseAllIsamFiles();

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

// Figures of an open set as the engine holds them now (after the last lock
// or refresh). No engine call: the status is not touched, no lock is taken.
// REQUIRES: f is an open set.
int32_t RecordHighWater(const IsamFile* f);      // the data file's high-water
int IndexCount(const IsamFile* f);               // the set's number of indexes
int IndexKeyLength(const IsamFile* f, int key);  // index `key`'s key length; 0 outside 1..n
bool IsJournaled(const IsamFile* f);             // opened journaled (never when read-only)

// ---- Records ----------------------------------------------------------------
//
// Data records of a file set: reading, writing, adding and freeing the
// fixed-length records of the data file, and the record free chain.
//
// Record r (RecRef, 32-bit signed) lies at r * R of the data file, R the
// record length; record 0 is the header record, and RecRef 0 means no record.
// A record on the free chain is not marked otherwise: its first 4 bytes hold
// the next free RecRef (-1 ends the chain), the rest keeps what it last held.
// The data-file header's free head names the record freed last, so freed
// records are reused last-freed first before the file grows.
//
// Buffers are R bytes (RecordLength).

// Reads record r into `buffer`. On a shared set the record's 4-byte lock is
// taken around the read unless the program holds it (`waiveTempLock` skips
// the call's temporary read lock of the file, not the record lock).
void ReadRecord(IsamFile* f, int32_t r, uint8_t* buffer, bool waiveTempLock);
// As ReadRecord without any file lock; when another program holds the
// record's lock: 10205, and only bytes 5..R of the buffer are filled.
void ReadRecordNoWait(IsamFile* f, int32_t r, uint8_t* buffer);
// Replaces record r (r = 0: 10130, nothing written). A journaled set commits
// the data file afterwards. `waiveLockCheck` skips the write-lock check.
void WriteRecord(IsamFile* f, int32_t r, const uint8_t* buffer, bool waiveLockCheck);
// A new record holding `buffer`: the last freed one if any, else high-water
// + 1. On success r is its RecRef; on failure r is unchanged and no number is
// handed out (a journaled set reports 10001 when its roll-back succeeded).
void AddRecord(IsamFile* f, int32_t& r, const uint8_t* buffer);
// Puts record r on the free chain (r = 0: 10135). A journaled set reports
// 10002 when a failure was rolled back.
void FreeRecord(IsamFile* f, int32_t r);
// R, or 0 when the call is refused.
int32_t RecordLength(IsamFile* f);

// ---- Indexes ----------------------------------------------------------------
//
// The B-tree indexes 1..n of a set (key order, positions and the tree's
// invariants in isam/keys.h). The result is Status().ok.

// The order of an index's entries: -1, 0 or +1 for the pair (s, r) below,
// equal to or above the entry (e, f). Keys compare byte by byte, a shorter
// key first where one is the start of the other; with duplicates, equal keys
// give the sign of r - f (the record numbers).
int CompareKeys(const Key& s, int32_t r, const Key& e, int32_t f, bool duplicates);

// The index's entry count; 0 when the call is refused.
int32_t KeyCount(IsamFile* f, int key);
// The position becomes before-the-first (valid).
bool ResetKeyPosition(IsamFile* f, int key);
// The entry after the position into r and k; 10250 at the end. With an
// invalid position the walk continues after the pair (k, r) passed in.
bool NextKeyEntry(IsamFile* f, int key, int32_t& r, Key& k);
// The RecRef of the entry with exactly key k (with duplicates, the lowest
// RecRef among them); 10200 if none.
bool LookupKey(IsamFile* f, int key, int32_t& r, const Key& k);
// The first entry at or after k counted up by one, into r and k; 10240 if
// none. A key shorter than the key length L counts up to k followed by 0;
// any other adds one at byte L with carry and keeps L bytes (0, 255 counts up
// to 1, 0), so a shorter key the carry steps over is not returned.
bool KeyAbove(IsamFile* f, int key, int32_t& r, Key& k);
// The last entry below every entry with key k, into r and k; 10245 if none.
bool SeekKey(IsamFile* f, int key, int32_t& r, Key& k);
// Adds (k, r). 10125 key longer than the key length; 10230 the key (with
// duplicates: the pair) exists; 10003 a journaled insertion failed and was
// undone.
bool InsertKey(IsamFile* f, int key, int32_t r, const Key& k);
// Removes the entry with key k (with duplicates: the pair (k, r)). 10220 no
// such entry; 10004 a journaled deletion failed and was undone.
bool RemoveKey(IsamFile* f, int key, int32_t r, const Key& k);

// ---- Index rebuild (isam/rebuild.cc) ------------------------------------------
//
// A repair after index damage: every index of a set written anew from
// entries the caller built from the data records. In this order:
//   OpenIsamFileForRebuild  data and DIA files opened (the DIA made when a
//                           shared or journaled set has none), the index file
//                           opened or made; nothing of it is read, the layout
//                           is the caller's; the update flag is not looked at
//   LockForRebuild          the write lock's steps (gate, whole node-slot
//                           area, with its retries): 10330 while another
//                           program reads or writes, as for any writer
//   RollBackForRebuild      a pending journal rolled back (not the mark below)
//   BeginIndexRebuild       the set marked as under rebuild (update flag set,
//                           the DIA file's marker word replaced), committed;
//                           the index file cut to its empty row 0
//   (AddRecord, WriteRecord) a set that holds no record and was opened
//                           unjournaled may be filled here, under the mark
//                           (tandrix load)
//   WriteRebuiltIndex       once per index: its tree from `count` entries in
//                           ascending index order (10230 out of order or
//                           repeated, 10125 a key too long)
//   EndIndexRebuild         headers written, the index file committed, the
//                           node-slot area rebuilt (every other node reloads
//                           everything at its next lock) or the DIA file put
//                           back, the update flag cleared; then UnlockFile and
//                           CloseIsamFile as for any set.
// One rebuild at a time in a program. The states a process that ends in
// between leaves are described in isam/rebuild.cc.
struct RebuildEntry {
  int32_t ref = 0;
  Key key;
};
void OpenIsamFileForRebuild(IsamFile*& handle, std::string_view name, const OpenOptions& options,
                            uint16_t keyCount, const KeyDescriptors& keys);
void LockForRebuild(IsamFile* f);
void RollBackForRebuild(IsamFile* f);
// The DIA file carried the mark of a rebuild that did not finish when the
// lock was taken.
bool RebuildMarkFound(IsamFile* f);
void BeginIndexRebuild(IsamFile* f);
void WriteRebuiltIndex(IsamFile* f, int key, const RebuildEntry* entries, int32_t count);
void EndIndexRebuild(IsamFile* f);

// ---- Locks ------------------------------------------------------------------
//
// The read and write locks of a shared set and its record locks (the lock
// ladder in isam/locking.h).

// The set has a LockState (false when the call is refused).
bool IsShared(IsamFile* f);
bool HasWriteLock(IsamFile* f);
bool HasReadLock(IsamFile* f);
// Takes a read lock, or turns the write lock into one (publishing the
// changes). 10332 when another program writes.
void ReadLockFile(IsamFile* f);
// Takes the write lock, or turns the read lock into it. 10330 when another
// program holds the gate or a node slot. A second call does nothing.
void WriteLockFile(IsamFile* f);
// Releases the write lock (publishing the changes first; a failed publish
// keeps the lock, so the caller may retry) or the read lock. Nothing held:
// nothing done.
void UnlockFile(IsamFile* f);
// r is in the set's own record-lock set.
bool IsRecordLocked(IsamFile* f, int32_t r);

// ---- Journal groups: one command's several operations as one update ---------
//
// A command of the host layer is several operations (a record and each of its
// keys). Between BeginJournalGroup and EndJournalGroup on a journaled set the
// journal is not cut back after each operation: it keeps growing and holds
// the state before the group (every header image is the one taken at the
// group's start, every page is journaled once in the group, pages and
// records the group allocated are never journaled), so a roll-back — after a
// failing operation inside the group, or at the next open or lock after the
// process ended — restores the state before the whole group. The group's
// pages, headers and records are written at its end (isam/journal.h).
// Inside a group, as outside it, pages and records come from the head of
// their free chain, those the group freed itself included, so a set after a
// journaled command is the set the same command leaves unjournaled.
// Record contents, which the journal records do not restore, are kept in a
// group extension behind the journal (isam/journal.h).
//
// One group at a time in the program; Begin on the set of the open group
// nests (the group ends with the outermost End). On an unjournaled or
// read-only set all of these do nothing.
//
// A group whose extension cannot hold one more record image fails with
// kJournalGroupFull and is rolled back (nothing of the failing operation was
// written); BeginJournalGroup on another set than the open group's fails with
// kJournalGroupBusy (isam/status.h).

// What the extension holds at most: kGroupFullImages whole records of up to
// kGroupImageMax bytes and kGroupLinkImages links.
inline constexpr int kGroupFullImages = 16;       // whole records
inline constexpr int kGroupLinkImages = 256;      // first 4 bytes of freed records
inline constexpr uint32_t kGroupImageMax = 4870;  // longest record an image holds

void BeginJournalGroup(IsamFile* f);
// The commit point: commits the data file (when commits apply) and cuts the
// journal back. On failure the group is rolled back and the failure reported.
void EndJournalGroup(IsamFile* f);
// Rolls the open group of F back (state before the group) and ends it; the
// status is left as it was unless the roll-back fails (its code then). For a
// command that gives up inside a group without a failing operation.
void AbandonJournalGroup(IsamFile* f);
bool JournalGroupOpen(const IsamFile* f);

// ---- Chained records --------------------------------------------------------
//
// A logical record longer than the data file's record length, stored as a
// chain of ordinary data records (the block format in isam/chain.h).
//
// Every block passes through the one ChainBuffer, allocated once per run:
// the operations are not reentrant and allocate nothing. They report through
// Status() only and stop at the first engine call that fails; what was done
// before stays done (blocks added so far stay allocated and unreferenced).
// Lengths are 16-bit byte counts. A chained-record operation without a
// ChainBuffer, or on a set whose record length exceeds the buffer, fails with
// kNoChainBuffer (isam/status.h).

inline constexpr uint16_t kChainBufferSize = 512;
// The accepted length ReadChainedMax passes on.
inline constexpr uint16_t kChainedReadMax = 65520;

// The ChainBuffer: at program start none is allocated. AllocChainBuffer
// allocates `size` bytes (a buffer already held is released first); false,
// with nothing allocated, when the memory cannot be had. FreeChainBuffer
// releases it if one is held and records that none is.
bool AllocChainBuffer(uint16_t size);
void FreeChainBuffer();
// The buffer's bytes (nullptr when none is allocated) and its size.
uint8_t* ChainBuffer();
uint16_t ChainBufferLength();

// Stores `length` bytes of `data` as a new chain; on success `first` is the
// RecRef of its first block (unchanged on failure).
void AddChained(IsamFile* f, const uint8_t* data, uint16_t length, int32_t& first);
// Replaces the chain whose first block is `first` by `length` bytes of
// `data`; the first block keeps its RecRef, so index entries stay valid. The
// new tail is stored, then the first block rewritten to link to it, then the
// old tail freed: a failure at any point leaves the first block readable and
// at most some blocks allocated but unreferenced. A damaged old chain (10190)
// is found before anything is written.
void UpdateChained(IsamFile* f, int32_t first, const uint8_t* data, uint16_t length);
// Frees every block of the chain, first block first. The whole chain is
// checked before the first block is freed: a damaged one (10190) frees none.
void FreeChain(IsamFile* f, int32_t first);
// Reads at most `length` bytes (in) of the chain into `destination`, which
// must hold that many; `length` (out) is the number delivered, 0 on a read
// failure (left as it was when the file's read lock could not be taken). The
// walk stops after the block that fills the accepted length.
void ReadChained(IsamFile* f, int32_t first, uint8_t* destination, uint16_t& length);
// ReadChained with the accepted length 65520.
// REQUIRES: `destination` holds kChainedReadMax bytes.
void ReadChainedMax(IsamFile* f, int32_t first, uint8_t* destination, uint16_t& length);
// Stores `length` >= 1 bytes of a tail as continuation blocks, last piece
// first, so each block can carry its successor's RecRef; on success `first`
// is the RecRef of the block holding the tail's first piece.
void WriteChainTail(IsamFile* f, const uint8_t* tail, uint16_t length, int32_t& first);

}  // namespace isam
