// The retrying forms of the engine's reading operations: each calls its
// engine operation and repeats it while RetryOnLock reports a lock conflict.
// The engine status is left as the last call set it; the caller checks it.
//
// Operations that change a database (AddRecord, WriteRecord, FreeRecord,
// InsertKey, RemoveKey, AddChained, FreeChain) have no retrying form: their
// callers hold the write lock and send any failure to FatalError.
#pragma once

#include <cstdint>
#include <string_view>

#include "hostdb/database.h"
#include "isam/engine.h"
#include "isam/files.h"
#include "isam/keys.h"
#include "isam/records.h"
#include "isam/status.h"

#if __has_include("isam/chain.h")
#include "isam/chain.h"
#define HOSTDB_HAVE_CHAIN 1
#endif

namespace hostdb {

namespace detail {
// Names the database the retrying form works on, for the message of the
// final lock failure when no LockDatabase has named one.
void NoteRetryFile(const isam::IsamFile* f);
void NoteRetryName(std::string_view name);
}  // namespace detail

int32_t RetryKeyCount(isam::IsamFile* f, int key);
void RetryResetKeyPosition(isam::IsamFile* f, int key);
void RetryNextKeyEntry(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k);
void RetryKeyAbove(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k);
void RetrySeekKey(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k);
void RetryLookupKey(isam::IsamFile* f, int key, int32_t& ref, const isam::Key& k);
// With the temporary read lock of the engine (taken when the program holds
// no lock). REQUIRES: `record` holds the set's record length.
void RetryReadRecord(isam::IsamFile* f, int32_t ref, uint8_t* record);
// Opens read-write, with locking, journaled when the database mode is 2 and
// shared when the network type is not 0; the name is cut to 192 characters.
// An open that fails the way a set being made fails is tried again for a
// while; with `maker`, a set left half made by a maker that died is made
// again (SetMaker).
void RetryOpenIsamFile(isam::IsamFile*& handle, std::string_view baseName,
                       SetMaker* maker = nullptr);
void RetryCloseIsamFile(isam::IsamFile*& handle);

#ifdef HOSTDB_HAVE_CHAIN
// The chained reads; `length` as the engine's ReadChained takes it (in: most
// bytes accepted, out: bytes delivered). ReadChained sets the length to 0
// before it reads, so each attempt is given the accepted length again: a
// retry after a conflict would otherwise accept nothing and "succeed" with
// an empty record.
template <class Length>
void RetryReadChained(isam::IsamFile* f, int32_t ref, uint8_t* data, Length& length) {
  detail::NoteRetryFile(f);
  const Length accepted = length;
  do {
    length = accepted;
    isam::ReadChained(f, ref, data, length);
  } while (!RetryOnLock());
}
template <class Length>
void RetryReadChainedMax(isam::IsamFile* f, int32_t ref, uint8_t* data, Length& length) {
  detail::NoteRetryFile(f);
  do {
    isam::ReadChainedMax(f, ref, data, length);
  } while (!RetryOnLock());
}
#endif

}  // namespace hostdb
