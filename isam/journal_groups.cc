// The public journal group operations that begin and end a group
// (isam/isam.h): each one's call frame around its body in isam/journal.cc.
#include "isam/journal.h"

#include "isam/call_frame.h"
#include "isam/status.h"

namespace isam {

void BeginJournalGroup(IsamFile* f) {
  BeginCall(f, 0);
  if (Status().ok) OpenGroupLevel(f);
  EndCall(f);
}

void EndJournalGroup(IsamFile* f) {
  BeginCall(f, 0);
  if (Status().ok) CloseGroupLevel(f);
  EndCall(f);
}

}  // namespace isam
