// The host databases as dump and load reach them: through the host database
// layer (hostdb), opened, locked and changed exactly as the utilities do it,
// and their records as stored bytes (a record, or a chained record's blocks).
//
// One database at a time is open under its kind's handle; a host's message
// bases are opened one after the other. A failure of the engine that the
// utilities would end on ends the run the same way (FatalError, exit code
// 99, a journal group open on the set undone first).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "isam/isam.h"

#include "hostdb/state.h"
#include "tools/tandrix/dump_format.h"
#include "tools/tandrix/target.h"

namespace tandrix {

// The host database layer started for one run with the target's network
// type, database mode and node (and the host's conference slots); every set
// closed and the engine stopped at the end.
class DatabaseSession {
 public:
  explicit DatabaseSession(const Target& target);
  ~DatabaseSession();
  DatabaseSession(const DatabaseSession&) = delete;
  DatabaseSession& operator=(const DatabaseSession&) = delete;
};

// Opens the database, which must be there, as the utilities open it
// (read-write, shared on a network, journaled in mode 2; a pending journal
// is rolled back) and records it as open under its kind, closing a set open
// under that kind before. Throws Failure when it cannot be opened.
isam::IsamFile* OpenExisting(const Database& db);
// The same, making it first when its data file is missing, as the utilities
// make it (a user database with `recordLength`, which must fit the host's
// conference slots; a message base with its status record).
isam::IsamFile* OpenOrMake(const Database& db, int32_t recordLength);
// Closes the set open under the kind of `db`.
void CloseDatabaseOf(const Database& db);

// The write lock of a set opened for a rebuild (isam/isam.h), retried as the
// utilities retry a lock conflict (as tandrix rebuild takes it); `err` is
// told once when it waits. Throws Failure when it cannot be had.
void LockForRebuildRetried(isam::IsamFile* f, const std::string& label, std::ostream& err);

// The layout of an open set as the engine holds it.
SetLayout LayoutOf(isam::IsamFile* f);

// Reads record `ref` as stored, and for a chained kind the blocks of its
// chain (links checked to lie in the data file, the chain to end within the
// longest record). REQUIRES: the caller holds a lock of the set when it is
// shared. False, with `why`, when the record or its chain cannot be read
// whole.
bool ReadStored(isam::IsamFile* f, DbKind kind, int32_t ref, StoredRecord& out, std::string& why);

// Adds the record: its continuation blocks last first, each with its link
// set to the block added before it, then the first block. Every other byte
// of every block is as given. The RecRef of the first block; `reused`
// counts the blocks that took a record that existed before (the free
// chain). REQUIRES: the write lock, inside a change (FatalError otherwise).
int32_t AddStored(isam::IsamFile* f, DbKind kind, const StoredRecord& record, int& reused,
                  int32_t highWater);

// One index entry: key number, key, RecRef.
struct KeyEntry {
  int index = 0;
  isam::Key key;
  int32_t ref = 0;
};
// Appends every non-empty key the record gives, as the utilities build them.
void CollectKeys(isam::IsamFile* f, DbKind kind, const StoredRecord& record, int32_t ref,
                 std::vector<KeyEntry>& out);
// Inserts the entries in index and key order (neighbouring inserts meet the
// same pages), and empties `entries`. The first failure ends the run
// through FatalError.
void InsertKeys(isam::IsamFile* f, DbKind kind, std::vector<KeyEntry>& entries);
// Removes every key the record gives. The first failure ends the run
// through FatalError.
void RemoveKeysOf(isam::IsamFile* f, DbKind kind, const StoredRecord& record, int32_t ref);

// The logical record of `record`: its pieces joined (for a set without
// chains, the record itself).
void JoinPieces(DbKind kind, const StoredRecord& record, std::vector<uint8_t>& out);

}  // namespace tandrix
