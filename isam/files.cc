// File sets: CreateIsamFile, OpenIsamFile, CloseIsamFile, CloseAllIsamFiles
// (declared, with their rules, in isam/isam.h).
//
// Create (CreateIsamFile), in the order of its steps: CreateArgumentsValid
// (every check before any file is touched), ClearOldSet, DescribeNewSet,
// WriteDataFile, WriteIndexFile; after a failure RemoveMadeFiles deletes what
// it made.
//
// Open (OpenIsamFile), in the order of its steps, each a function below
// (those between StartOpen and Keep return false on failure):
//   StartOpen      the switches: no locking implies read-only; read-only
//                  turns journaling off; the names of the set's files;
//   OpenOrMakeDia  the DIA file: opened if present; a set that needs one
//                  (shared with locking, or journaled) creates it (one byte)
//                  when missing;
//   TakeGate       a shared open on a network takes the DIA gate (3
//                  attempts within two retry delays, as a write lock);
//   OpenSetFiles   data file, its header, the index file and every index
//                  header; the page size of each index must give a whole key
//                  length 1..30; a set whose update flag is set is refused
//                  (10010);
//   ReadDiaState   1 byte = clean, node-slot area (A bytes, marker 2000) =
//                  slots, anything else = a journal left by an interrupted
//                  update (recover); a read-only open refuses to recover or
//                  to build an area (10440);
//   AttachDia      the set takes the DIA file; a shared set gets its
//                  LockState (isam/locking.h);
//   Recover        the journal is rolled back before the set is used;
//   PlaceJournal   a set opened unshared and journaled keeps a node-slot area
//                  it finds (the other nodes' pending changes) and journals
//                  behind it (isam/journal.h);
//   BuildArea      a clean DIA file of a shared set gets its node-slot area;
//   ReleaseGate    the gate is let go;
//   SettleDia      a DIA file the set does not need is closed, and deleted
//                  unless the open is read-only;
//   Keep           the open set gets its signatures and goes to the caller.
// A shared open on a network holds the DIA gate from before the data file is
// opened until the set is ready, so two openers never recover the set or
// build the area at the same time; before a roll-back it makes sure no other
// program reads the set (the whole slot area locked once and released).
// A failed open undoes its steps once, in reverse order (Undo); only the DIA
// file it created (deleted again, unless the open is shared on a network), a
// node-slot area it built and a roll-back that completed leave traces.
#include "isam/isam.h"

#include <algorithm>
#include <new>

#include "dos/bytes.h"
#include "dos/files.h"
#include "isam/call_frame.h"
#include "isam/file_layer.h"
#include "isam/headers.h"
#include "isam/journal.h"
#include "isam/locking.h"
#include "isam/pages.h"
#include "isam/pool.h"
#include "isam/status.h"

namespace isam {

namespace {

constexpr uint16_t kSlotMarker = 2000;
// How much of row 0 an open reads at once for the IndexHeaders: every header
// of the host's sets (ALLFILES' last one ends at byte 6380).
constexpr uint32_t kHeaderWindow = 8192;

void CopyName(const char* from, FileRef& to) {
  size_t i = 0;
  for (; i < kMaxFileNameLength && from[i] != '\0'; ++i) to.name[i] = from[i];
  to.name[i] = '\0';
}

// Deletes a file, ignoring every error (the steps that use it say so).
void DeleteQuietly(const char* name) {
  IsamStatus saved = Status();
  FileDelete(name);
  Status() = saved;
}

// Cuts the DIA file `name`, if there is one, back to its placeholder byte:
// an empty journal, no node-slot area. It is not deleted, because a program
// opening the set at this moment may hold it open already and take the gate
// in it; a new file in its place would let that program lock where nobody
// else does. Where it cannot be cut, it is deleted as before.
void CutDiaQuietly(const char* name) {
  IsamStatus saved = Status();
  ResetStatus();
  FileRef dia;
  CopyName(name, dia);
  FileOpen(dia, /*shared=*/true, /*readOnly=*/false);
  if (Status().ok) {
    const uint8_t placeholder = 0;
    WriteAt(dia, 0, &placeholder, 1);
    TruncateAt(dia, 1);
    const bool cut = Status().ok;
    FileClose(dia);
    if (!cut) {
      ResetStatus();
      FileDelete(name);
    }
  } else if (Status().code != code::kFileNotFound) {
    ResetStatus();
    FileDelete(name);
  }
  Status() = saved;
}

void RemoveFromOpenList(IsamFile* f) {
  auto& list = GetEngine().openFiles;
  auto it = std::find(list.begin(), list.end(), f);
  if (it != list.end()) list.erase(it);
}

// Closes whatever of F is open and frees it, keeping the status.
void DiscardSet(IsamFile* f) {
  IsamStatus saved = Status();
  FreeLockState(f);
  RemoveFromOpenList(f);
  DropFilePages(f);
  FileClose(f->index);
  FileClose(f->data);
  f->signature1 = 0;
  f->signature2 = 0;
  delete f;
  Status() = saved;
}

// Opens the data and index files of a set and reads their headers. nullptr
// on failure, with everything it made closed and freed.
IsamFile* OpenDataAndIndex(const FileNames& names, bool sharedOpen, bool readOnly) {
  IsamFile* f = new (std::nothrow) IsamFile();
  if (f == nullptr) {
    Fail(code::kNoMemoryOpen);
    return nullptr;
  }
  CopyName(names.data.data(), f->data);
  CopyName(names.index.data(), f->index);
  CopyName(names.dia.data(), f->dia);
  FileOpen(f->data, sharedOpen, readOnly);
  uint8_t updateFlag = 0;
  if (Status().ok) ReadKeyHeader(f, 0, &updateFlag);
  if (Status().ok && f->keyCount > 0) {
    FileOpen(f->index, sharedOpen, readOnly);
    // An index file refused access stays what it is (9905), like the other
    // files of the set.
    if (!Status().ok && Status().code != code::kTooManyOpenFiles &&
        Status().code != code::kDriveNotReady && Status().code != code::kAccessDenied)
      Status().code = code::kIndexUnusable;
  }
  // The IndexHeaders lie one after another in row 0, each at the end of the
  // page before it; the start of the row is read once, and only a header
  // beyond it (long keys, many indexes) is read on its own.
  uint8_t rowStart[kHeaderWindow];
  uint32_t rowStartRead = 0;
  if (Status().ok && f->keyCount > 0) rowStartRead = ReadUpTo(f->index, 0, rowStart, kHeaderWindow);
  if (Status().ok) {
    f->rowSize = 0;
    f->rowCount = 0;
    f->keys[0].fromFreeChain = false;
    f->keys[0].headerDirty = false;
    for (int k = 1; k <= f->keyCount && Status().ok; ++k) {
      KeyState& s = f->keys[k];
      s.slotOffset = f->rowSize;
      if (static_cast<uint64_t>(s.slotOffset) + kIndexHeaderSize <= rowStartRead) {
        TakeIndexHeader(f, k, rowStart + s.slotOffset);
      } else {
        ReadKeyHeader(f, k);
      }
      if (!Status().ok) break;
      int64_t rest = static_cast<int64_t>(s.pageSize) - 6;
      if (rest % 62 != 0) {
        Fail(code::kPageSizeNotWhole);
        break;
      }
      int64_t length = rest / 62 - 9;
      if (length < 1 || length > kMaxKeyLength) {
        Fail(code::kPageSizeKeyLength);
        break;
      }
      s.keyLength = static_cast<uint8_t>(length);
      f->rowSize += static_cast<uint32_t>(s.pageSize);
      f->rowCount = std::max(f->rowCount, static_cast<uint32_t>(s.highWater));
      s.headerDirty = false;
      s.fromFreeChain = false;
      s.positionValid = false;
      s.depth = 0;
    }
  }
  if (Status().ok && updateFlag != 0) {
    Fail(code::kIndexUnusable);
    NoteRefusal(code::kIndexUnusable, f->data.name.data());
  }
  if (Status().ok) {
    f->modified = false;
    try {
      GetEngine().openFiles.push_back(f);
    } catch (const std::bad_alloc&) {
      Fail(code::kNoMemoryOpen);
    }
  }
  if (!Status().ok) {
    DiscardSet(f);
    return nullptr;
  }
  return f;
}

enum class DiaState { kNone, kClean, kSlots, kRecover };

// Closes one open set, in this order:
//   1. a handle that is no open set is refused (10080);
//   2. a journal group left open is abandoned;
//   3. a shared set releases its locks;
//   4. a writable, unjournaled set that commits its own files writes its
//      pages and headers, the update flag cleared unless an update failed;
//   5. the lock state is freed and the DIA file closed;
//   6. the set's pages are dropped and its index and data files closed;
//   7. the set leaves the open list and is freed; a failed close gives 10160.
// True when the set is closed (and freed); false when the close stopped early
// (steps 1, 3 or 4) and it stays open.
bool CloseSet(IsamFile* f) {
  if (!IsOpenSet(f)) {
    Fail(code::kNotOpenSet);
    return false;
  }
  // A run that ends inside a command's journal group (a fatal error raised
  // outside the group's own failure paths) leaves half a command: undo it.
  if (JournalGroupOpen(f)) AbandonJournalGroup(f);
  if (f->lock != nullptr) {
    ReleaseLocksForClose(f);
    if (!Status().ok) return false;
  }
  // A shared set on a network published its headers when its write lock was
  // released; a journaled set wrote them after every update.
  if (CommitsApply(f) && !f->journaled && !f->readOnly) {
    if (f->keyCount > 0) FlushFile(f, true);
    if (Status().ok) WriteKeyHeader(f, 0, f->updateFailed ? 1 : 0);
    if (!Status().ok) return false;
  }
  FreeLockState(f);
  FileClose(f->dia);
  DropFilePages(f);
  if (f->keyCount > 0) FileClose(f->index);
  FileClose(f->data);
  RemoveFromOpenList(f);
  f->signature1 = 0;
  f->signature2 = 0;
  delete f;
  if (!Status().ok) Fail(code::kCloseError);
  return true;
}

}  // namespace

SetRefusal LastRefusal() {
  const Engine& e = GetEngine();
  SetRefusal refusal;
  refusal.code = e.refusalCode;
  refusal.name = e.refusalName;
  return refusal;
}

// ---- File sets -----------------------------------------------------------

namespace {

// Every check of CreateIsamFile's arguments, made before any file is
// touched, so bad arguments lose nothing. False with the code of the last
// check that failed.
bool CreateArgumentsValid(int32_t recordLength, uint16_t keyCount, const KeyDescriptors& keys) {
  if (recordLength < 21) Fail(code::kRecordTooShort);
  if (keyCount > kMaxKeys) {
    Fail(code::kTooManyKeys);
  } else {
    for (int k = 0; k < keyCount; ++k) {
      int length = static_cast<int8_t>(keys[k].keyLength);
      if (length < 1 || length > kMaxKeyLength) {
        Fail(code::kBadKeyLength);
        break;
      }
    }
  }
  return Status().ok;
}

// The index file of the old set goes, and its DIA file is emptied in place.
// The data file is not deleted first: creating it truncates it, and it never
// vanishes in between, so a program that claimed the making of the set by
// creating its data file keeps the claim.
void ClearOldSet(const FileNames& names) {
  DeleteQuietly(names.index.data());
  CutDiaQuietly(names.dia.data());
}

// The record of the new set: its names, an empty data file of records of
// `recordLength`, and `keyCount` empty indexes with the given key lengths and
// duplicates, every header to be written.
void DescribeNewSet(IsamFile& f, const FileNames& names, int32_t recordLength, uint16_t keyCount,
                    const KeyDescriptors& keys) {
  CopyName(names.data.data(), f.data);
  CopyName(names.index.data(), f.index);
  CopyName(names.dia.data(), f.dia);
  f.keyCount = static_cast<uint8_t>(keyCount);
  KeyState& s0 = f.keys[0];
  s0.freeHead = -1;
  s0.freeCount = 0;
  s0.highWater = 0;
  s0.pageSize = recordLength;
  s0.headerDirty = true;
  f.rowSize = 0;
  f.rowCount = 0;
  for (int k = 1; k <= keyCount; ++k) {
    KeyState& s = f.keys[k];
    s.keyLength = keys[k - 1].keyLength;
    s.pageSize = static_cast<int32_t>(PageSizeFor(s.keyLength));
    s.slotOffset = f.rowSize;
    f.rowSize += static_cast<uint32_t>(s.pageSize);
    s.entryCount = 0;
    s.freeHead = -1;
    s.freeCount = 0;
    s.highWater = 0;
    s.root = 0;
    s.duplicates = keys[k - 1].duplicates;
    s.headerDirty = true;
  }
}

// The data file: record 0 as zeros, then its header; closed again.
void WriteDataFile(IsamFile& f) {
  FileCreate(f.data);
  if (!Status().ok) return;
  WriteZerosAt(f.data, 0, static_cast<uint32_t>(f.keys[0].pageSize));
  WriteKeyHeader(&f, 0, 0);
  FileClose(f.data);
}

// The index file: row 0 as zeros, then every index header; closed again.
void WriteIndexFile(IsamFile& f) {
  FileCreate(f.index);
  if (!Status().ok) return;
  WriteZerosAt(f.index, 0, f.rowSize);
  FlushFile(&f, false);
  FileClose(f.index);
}

// After a failure: the files this create made are closed and deleted, and
// the failure's status stands.
void RemoveMadeFiles(IsamFile& f, const FileNames& names) {
  IsamStatus saved = Status();
  FileClose(f.data);
  FileClose(f.index);
  Status() = saved;
  DeleteQuietly(names.data.data());
  if (f.keyCount > 0) DeleteQuietly(names.index.data());
}

}  // namespace

void CreateIsamFile(std::string_view name, int32_t recordLength, uint16_t keyCount,
                    const KeyDescriptors& keys) {
  BeginCallNoFile();
  if (Status().ok && CreateArgumentsValid(recordLength, keyCount, keys)) {
    FileNames names;
    BuildFileNames(name, names);
    ClearOldSet(names);
    IsamFile f;
    DescribeNewSet(f, names, recordLength, keyCount, keys);
    WriteDataFile(f);
    if (Status().ok && keyCount > 0) WriteIndexFile(f);
    if (!Status().ok) RemoveMadeFiles(f, names);
  }
  EndCallNoFile();
}

namespace {

// One open in progress: what the switches and the names made of the
// caller's options, and what each step has done so far (so that Undo knows
// what to take back).
struct OpenRun {
  OpenOptions opt;          // after the switches
  bool sharedOpen = false;  // shared on a network: files opened deny-none
  bool gateNeeded = false;  // the DIA gate is held throughout the open
  bool diaNeeded = false;   // the set keeps its DIA file open
  FileNames names;
  FileRef dia;              // the DIA file until AttachDia hands it to the set
  bool diaExisted = true;   // found (or made by another program), not made here
  bool diaCreated = false;  // made by this open
  bool gateLocked = false;
  uint32_t slotFileSize = 0;  // the size of the set's node-slot area
  DiaState state = DiaState::kNone;
  IsamFile* f = nullptr;  // the set, from OpenSetFiles on
};

// Applies the switches (no locking implies read-only; read-only turns
// journaling off) and builds the names.
OpenRun StartOpen(std::string_view name, const OpenOptions& options) {
  OpenRun run;
  run.opt = options;
  if (run.opt.noLocking) run.opt.readOnly = true;
  if (run.opt.readOnly) run.opt.journaled = false;
  run.sharedOpen = run.opt.shared && GetEngine().networkType != 0;
  run.gateNeeded = run.sharedOpen && !run.opt.noLocking;
  run.diaNeeded = run.opt.shared ? !run.opt.noLocking : run.opt.journaled;
  BuildFileNames(name, run.names);
  CopyName(run.names.dia.data(), run.dia);
  return run;
}

// The DIA file as it is: one byte (clean), a valid node-slot area (slots),
// or anything else (recover: a journal left by an interrupted update, or
// damage). False when it cannot be measured or read.
bool MeasureDia(FileRef& file, uint32_t slotFileSize, DiaState& out) {
  const uint32_t size = FileSizeOf(file);
  if (!Status().ok) return false;
  out = DiaState::kRecover;
  if (size == 1) {
    out = DiaState::kClean;
  } else if (size == slotFileSize) {
    uint8_t marker[2] = {0, 0};
    ReadAt(file, 1, marker, 2);
    if (!Status().ok) return false;
    if (dos::GetU16(marker) == kSlotMarker) out = DiaState::kSlots;
  }
  return true;
}

// Opens the DIA file if there is one. A set that needs one and has none
// makes it (one placeholder byte), unless the open is read-only (10440).
bool OpenOrMakeDia(OpenRun& run) {
  constexpr int kMaxDiaRaces = 3;
  int madeElsewhere = 0;  // DIA files another program made as this open tried to
  for (;;) {
    FileOpen(run.dia, run.sharedOpen, run.opt.readOnly);
    if (Status().ok) return true;
    if (Status().code != code::kFileNotFound || run.diaCreated) return false;
    run.diaExisted = false;
    if (!run.diaNeeded) {
      ResetStatus();
      return true;
    }
    if (run.opt.readOnly) {
      Fail(code::kReadOnlyNeedsDia);
      return false;
    }
    ResetStatus();
    // Another program opening the set at this moment may make the DIA file
    // first, and may already lock through it and build its node-slot area
    // there: it is never truncated, only made when no file is there.
    if (!FileCreateNew(run.dia)) {
      // Made by another program just now: open that one. A name that
      // cannot be opened and yet cannot be made stays not found.
      if (++madeElsewhere <= kMaxDiaRaces) {
        run.diaExisted = true;  // its area is taken as found, not built anew
        continue;
      }
      Fail(code::kFileNotFound);
      return false;
    }
    if (!Status().ok) return false;
    run.diaCreated = true;
    uint8_t placeholder = 0;
    WriteExact(run.dia, &placeholder, 1);
    FileClose(run.dia);
    if (!Status().ok) return false;
  }
}

// A shared open on a network takes the DIA gate before it opens the data
// file, within the gate's retry window (10355 when another program holds it
// longer).
bool TakeGate(OpenRun& run) {
  if (!run.gateNeeded) return true;
  if (!TakeGateForOpen(run.dia)) {
    Fail(code::kOpenGateBusy);
    return false;
  }
  run.gateLocked = true;
  return true;
}

// The data file, its header, the index file and every index header
// (OpenDataAndIndex).
bool OpenSetFiles(OpenRun& run) {
  run.f = OpenDataAndIndex(run.names, run.sharedOpen, run.opt.readOnly);
  return run.f != nullptr;
}

// The state of the DIA file. A read-only open refuses a journal it would
// have to roll back, and a missing node-slot area it would have to build
// (10440).
bool ReadDiaState(OpenRun& run) {
  run.slotFileSize = SlotFileSizeFor(run.f->keyCount);
  if (!run.diaExisted) {
    run.state = run.diaNeeded ? DiaState::kClean : DiaState::kNone;
    return true;
  }
  if (!MeasureDia(run.dia, run.slotFileSize, run.state)) return false;
  if (run.opt.readOnly &&
      (run.state == DiaState::kRecover || (run.state == DiaState::kClean && run.diaNeeded))) {
    Fail(code::kReadOnlyNeedsDia);
    return false;
  }
  return true;
}

// The set takes over the DIA file and the switches; a shared set gets its
// LockState.
bool AttachDia(OpenRun& run) {
  IsamFile* f = run.f;
  f->dia = run.dia;
  f->readOnly = run.opt.readOnly;
  f->journaled = run.opt.journaled;
  f->noLocking = run.opt.noLocking;
  f->lock = nullptr;
  run.dia.handle = dos::kNoHandle;  // the set owns it now (Undo closes it through f)
  return !run.opt.shared || CreateLockState(f);
}

// A journal left by an interrupted update is rolled back; on a network the
// opener first makes sure that no other program reads the set.
bool Recover(OpenRun& run) {
  if (run.state != DiaState::kRecover) return true;
  if (run.gateNeeded) {
    ProbeSlotArea(run.f);
    if (!Status().ok) return false;
  }
  RollBack(run.f);
  // The roll-back cuts the journal back to one byte, or to the node-slot
  // area that an unshared journaled writer kept in front of its journal.
  if (!Status().ok || !MeasureDia(run.f->dia, run.slotFileSize, run.state)) return false;
  if (run.state != DiaState::kSlots) run.state = DiaState::kClean;
  return true;
}

// An unshared journaled set keeps a node-slot area it finds: the area holds
// the ChangeSets the nodes that share the set have not taken in yet, so it
// stays as it is, and the journal goes behind it. Never fails.
bool PlaceJournal(OpenRun& run) {
  if (run.state == DiaState::kSlots && run.opt.journaled && !run.opt.shared)
    run.f->journalStart = run.slotFileSize;
  return true;
}

// A clean DIA file of a shared set gets its node-slot area.
bool BuildArea(OpenRun& run) {
  if (!run.opt.shared || !run.diaNeeded || run.state != DiaState::kClean) return true;
  BuildSlotArea(run.f);
  if (Status().ok && run.opt.journaled && CommitsApply(run.f)) CommitJournal(run.f);
  return Status().ok;
}

// The gate is let go once the set is ready (10342 when it cannot be).
bool ReleaseGate(OpenRun& run) {
  if (!run.gateLocked) return true;
  run.gateLocked = false;
  if (!UnlockGate(run.f->dia)) {
    Fail(code::kGateUnlockFailed);
    return false;
  }
  return true;
}

// A DIA file the set does not need is closed, and deleted unless the open
// is read-only; the journal of one it keeps appends at its end.
bool SettleDia(OpenRun& run) {
  IsamFile* f = run.f;
  if (!run.diaNeeded) {
    FileClose(f->dia);
    if (Status().ok && !run.opt.readOnly && run.diaExisted) FileDelete(f->dia.name.data());
  } else {
    FileSizeOf(f->dia);  // the journal appends at the end
  }
  return Status().ok;
}

// The open is kept: nothing is left to undo.
IsamFile* Keep(OpenRun& run) {
  IsamFile* f = run.f;
  run.f = nullptr;
  f->signature1 = kSignature1;
  f->signature2 = kSignature2;
  return f;
}

// Undoes the open in reverse order: LockState, data and index files, the
// gate, the DIA file (whoever holds it now), a DIA file this open created.
// The status of the failure stands.
void Undo(OpenRun& run) {
  IsamStatus saved = Status();
  FileRef diaRef = run.dia;
  if (run.f != nullptr) {
    if (run.f->dia.handle != dos::kNoHandle) diaRef = run.f->dia;
    DiscardSet(run.f);
    run.f = nullptr;
  }
  if (run.gateLocked) UnlockGate(diaRef);
  FileClose(diaRef);
  // A DIA file this open made is deleted again, except on a shared open:
  // another program may have opened it meanwhile and lock through it, and
  // deleting it would let the next opener make a second one whose locks
  // keep nobody out. Left behind it reads as clean or is rebuilt.
  if (run.diaCreated && !run.sharedOpen) FileDelete(diaRef.name.data());
  if (run.opt.shared && saved.code == code::kDosError) saved.code = code::kOpenGateBusy;
  Status() = saved;
}

}  // namespace

void OpenIsamFile(IsamFile*& handle, std::string_view name, const OpenOptions& options) {
  BeginCallNoFile();
  if (Status().ok) {
    OpenRun run = StartOpen(name, options);
    const bool opened = OpenOrMakeDia(run) && TakeGate(run) && OpenSetFiles(run) &&
                        ReadDiaState(run) && AttachDia(run) && Recover(run) && PlaceJournal(run) &&
                        BuildArea(run) && ReleaseGate(run) && SettleDia(run);
    if (opened) {
      handle = Keep(run);
    } else {
      Undo(run);
    }
  }
  EndCallNoFile();
}

void CloseIsamFile(IsamFile*& handle) {
  BeginCall(handle, 0);
  if (Status().ok && CloseSet(handle)) handle = nullptr;
  EndCallNoFile();
}

void CloseAllIsamFiles() {
  BeginCallNoFile();
  if (!Status().ok) {
    EndCallNoFile();
    return;
  }
  IsamStatus first;
  auto& list = GetEngine().openFiles;
  size_t i = 0;
  while (i < list.size()) {
    ResetStatus();
    bool closed = CloseSet(list[i]);
    if (!Status().ok && first.ok) first = Status();
    if (!closed) ++i;
  }
  Status() = first;
  EndCallNoFile();
}

}  // namespace isam