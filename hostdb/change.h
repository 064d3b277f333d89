// One change of one host database, the same for ALLUSERS, ALLFILES and the
// message base: the record and key changes of one operation made as one
// unit for other programs, for break signals and for the journal.
//
// The scope of a change, in order:
//   1. construction: the write lock of the database (LockDatabase), unless
//      the program holds it already; then only a lock taken here is
//      released at the end;
//   2. the checks that change nothing (lookups, reads), under that lock;
//   3. Begin: breaks held to the end of the run (dos::HoldBreaksToEnd: from
//      here the command finishes), and on a journaled set one journal group
//      (nested in a group of the same set that is open already: a post
//      deletes the oldest message inside its own group);
//   4. the changes;
//   5. Commit: the change's commit point (the end of its journal group);
//   6. the end of the scope: the lock released if it was taken here.
// A scope that only guards a change under the lock (the message base's
// status record) has no Begin and no Commit.
//
// Every failure ends the run through FatalError, with the engine code taken
// before anything else runs: from Begin, from Commit or from Fail. A failure
// inside a journal group undoes the whole group first (a failing engine
// operation has undone it already). The destructor ends no change: it only
// releases what the scope took (the lock, whose release is retried on a
// conflict like any lock call).
#pragma once

#include <cstdint>
#include <string_view>

#include "hostdb/database.h"

namespace hostdb {

class ChangeScope {
 public:
  // Where break signals stop cutting the run short.
  enum class Breaks : uint8_t {
    // At Begin.
    kHeldFromBegin,
    // Held from the lock on as well, across the checks before Begin: a break
    // that comes then ends the run at Begin, or at the end of a scope that
    // changed nothing.
    kHeldFromLock,
  };

  explicit ChangeScope(DbKind kind, Breaks breaks = Breaks::kHeldFromBegin);
  // Releases what the scope took. REQUIRES: a begun change was committed
  // (one that was not is a bug of the caller: its group is undone).
  ~ChangeScope();
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;

  // The change begins. FatalError(failureMessage) when its journal group
  // cannot be begun.
  void Begin(std::string_view failureMessage);
  // The commit point. FatalError(failureMessage) when the group cannot be
  // ended (the engine has rolled it back then).
  void Commit(std::string_view failureMessage);
  // Ends the run with the code of the last engine operation, or `code`.
  [[noreturn]] void Fail(std::string_view message);
  [[noreturn]] void Fail(int32_t code, std::string_view message);

 private:
  DbKind kind_;
  bool tookLock_;
  bool heldBreaks_;
  bool begun_ = false;  // between Begin and Commit
};

// Ends the run from inside a change of `kind` or outside any: a journal
// group open on the kind's set is undone first, then FatalError(code,
// message). REQUIRES: `code` was taken before any other engine call.
[[noreturn]] void FatalErrorInChange(DbKind kind, int32_t code, std::string_view message);

}  // namespace hostdb
