// The public journal group operations that begin and end a group
// (isam/isam.h): each one's call frame around its body in isam/journal.cc,
// and the group's commit point (isam/journal.h, "Deferred writes").
#include "isam/journal.h"

#include "isam/call_frame.h"
#include "isam/file_layer.h"
#include "isam/headers.h"
#include "isam/pages.h"
#include "isam/pool.h"
#include "isam/status.h"

namespace isam {
namespace {

// Steps 1 to 3 of the commit point: the journal is committed, the group's
// changes go to their files, and the index and data files are committed.
// Stops at the first failure (EndGroup then rolls the group back).
void CommitGroupChanges(IsamFile* f) {
  if (f->journalPending) CommitJournal(f);
  if (!Status().ok) return;
  ClearJournaledFlags();
  FlushFile(f, false);
  KeyState& s0 = f->keys[0];
  if (Status().ok && s0.headerDirty) {
    WriteKeyHeader(f, 0, 0);
    if (Status().ok) {
      s0.headerDirty = false;
      s0.headerWritten = true;
    }
  }
  WriteDeferredWrites(f);
  if (Status().ok && f->keyCount > 0) CommitWrites(f->index, OnNetwork(f));
  if (Status().ok) CommitWrites(f->data, OnNetwork(f));
}

}  // namespace

void BeginJournalGroup(IsamFile* f) {
  BeginCall(f, 0);
  if (Status().ok) OpenGroupLevel(f);
  EndCall(f);
}

void EndJournalGroup(IsamFile* f) {
  BeginCall(f, 0);
  if (Status().ok && CloseGroupLevel(f)) {
    CommitGroupChanges(f);
    EndGroup(f);
  }
  EndCall(f);
}

}  // namespace isam
