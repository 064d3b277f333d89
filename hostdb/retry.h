// Lock conflicts and the retrying forms of the engine's reading operations.
//
// An engine failure of class 2 (another program holds a conflicting lock)
// is not an error: RetryOnLock waits 500..999 ms with the status line "Lock
// retry #n" shown, and the operation is repeated, up to 50 times; the 51st
// conflict of one operation ends the run through FatalError. Each retrying
// form calls its engine operation through RetryOn and leaves the engine
// status as its last attempt set it; the caller checks it.
//
// Operations that change a database (AddRecord, WriteRecord, FreeRecord,
// InsertKey, RemoveKey, AddChained, FreeChain) have no retrying form: their
// callers hold the write lock and send any failure to FatalError.
#pragma once

#include <cstdint>
#include <string_view>

#include "hostdb/state.h"
#include "isam/isam.h"

namespace hostdb {

// Reads the engine status of the last operation. True: the operation is
// finished (successfully or not). False: it failed on a lock conflict and
// must be repeated (after the pause, with the status line shown).
bool RetryOnLock();
void ShowRetryLine(int retry);
void RemoveRetryLine();

namespace detail {
// Names the database the retrying form works on, for the message of the
// final lock failure when no LockDatabase has named one.
void NoteRetryFile(const isam::IsamFile* f);
void NoteRetryName(std::string_view name);
}  // namespace detail

// Runs `attempt` (one engine operation) again after each lock conflict, with
// RetryOnLock's pause and status line; the engine status is the last
// attempt's.
template <class Attempt>
void RetryWhileLocked(Attempt&& attempt) {
  do {
    attempt();
  } while (!RetryOnLock());
}

// The same for an operation on the set `f`: the failure of the 51st
// conflict names f's database.
template <class Attempt>
void RetryOn(const isam::IsamFile* f, Attempt&& attempt) {
  detail::NoteRetryFile(f);
  RetryWhileLocked(attempt);
}

int32_t RetryKeyCount(isam::IsamFile* f, int key);
void RetryResetKeyPosition(isam::IsamFile* f, int key);
void RetryNextKeyEntry(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k);
void RetryKeyAbove(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k);
void RetrySeekKey(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k);
void RetryLookupKey(isam::IsamFile* f, int key, int32_t& ref, const isam::Key& k);
// With the temporary read lock of the engine (taken when the program holds
// no lock). REQUIRES: `record` holds the set's record length.
void RetryReadRecord(isam::IsamFile* f, int32_t ref, uint8_t* record);
void RetryCloseIsamFile(isam::IsamFile*& handle);

// The chained read; `length` as the engine's ReadChained takes it (in: most
// bytes accepted, out: bytes delivered). ReadChained sets the length to 0
// before it reads, so each attempt is given the accepted length again: a
// retry after a conflict would otherwise accept nothing and "succeed" with
// an empty record.
template <class Length>
void RetryReadChained(isam::IsamFile* f, int32_t ref, uint8_t* data, Length& length) {
  const Length accepted = length;
  RetryOn(f, [&] {
    length = accepted;
    isam::ReadChained(f, ref, data, length);
  });
}

}  // namespace hostdb
