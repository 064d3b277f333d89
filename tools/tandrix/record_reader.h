// Reading a host database's records as the utilities read them: the engine
// started and the set opened through the host database layer (network type,
// database mode and node of the host; read-write with locking, journaled in
// mode 2, shared on a network, so a pending journal is rolled back as the
// utilities would), lock conflicts retried as they are retried.
//
// Consistency. On a shared set every record is read under the set's read
// lock, in stretches: a stretch takes the read lock, reads at most
// kStretchRecords index entries with their records (each record and its
// whole chain), or for at most kStretchMs, and releases it. Between two
// stretches writers on other nodes get their turn: the reader stays away
// for half as long as its stretch lasted, so a writer's lock retries (every
// 500..999 ms) find the set free. The walk goes on after the last entry it
// returned, found again by its key and record number; a record that a writer
// moved meanwhile (a changed key) may be missed or returned twice, but no
// record is ever seen half written. A snapshot holds the read lock for the
// whole walk instead: the records are those of one moment, and writers wait
// (they retry as long as the utilities do, then fail) until it ends.
//
// A set that is not shared (network type 0) takes no lock at all, as the
// utilities take none there.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "tools/tandrix/target.h"

namespace tandrix {

inline constexpr int kStretchRecords = 256;
inline constexpr int kStretchMs = 4;

// The engine and one open set; closed and stopped when it goes. Throws
// Failure: 1 when the set is not there (not made yet), 99 when the engine
// cannot open it or its record length does not suit its kind.
class OpenSet {
 public:
  OpenSet(const Target& target, const Database& db);
  ~OpenSet();
  OpenSet(const OpenSet&) = delete;
  OpenSet& operator=(const OpenSet&) = delete;

  isam::IsamFile* file() const { return file_; }
  const Database& database() const { return db_; }
  bool shared() const { return shared_; }
  int32_t recordLength() const { return recordLength_; }

 private:
  void Close();

  Database db_;
  isam::IsamFile* file_ = nullptr;
  bool shared_ = false;
  int32_t recordLength_ = 0;
};

// The read lock of a shared set, taken (retrying on conflicts) and released
// by the reader; nothing on a set that is not shared.
class ReadLock {
 public:
  explicit ReadLock(OpenSet& set) : set_(set) {}
  ~ReadLock() { Release(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
  void Take();
  void Release();
  bool held() const { return held_; }

 private:
  OpenSet& set_;
  bool held_ = false;
};

// A record read whole: a user record of the set's record length, or a
// chained record (file entry, message) of up to 65520 bytes.
class RecordBuffer {
 public:
  // Reads record `ref` into the buffer; false when the engine could not
  // read it (the status tells why). REQUIRES: the caller holds what the
  // set's reading needs (a ReadLock on a shared set).
  bool ReadPlain(OpenSet& set, int32_t ref);
  bool ReadChain(OpenSet& set, int32_t ref);
  std::span<const uint8_t> bytes() const { return {data_.data(), length_}; }

 private:
  std::vector<uint8_t> data_ = std::vector<uint8_t>(isam::kChainedReadMax);
  size_t length_ = 0;
};

struct WalkOptions {
  int key = 1;
  // Where the walk starts: the first entry at or after `from` (length 0:
  // the first entry of the index).
  isam::Key from{};
  bool snapshot = false;
};

// Walks index `key` of the set in key order. `visit` is called with each
// entry's record number and key while the lock is held, reads what it needs
// of the record and returns false to end the walk. Throws Failure (99) when
// the index cannot be read.
void WalkIndex(OpenSet& set, const WalkOptions& options,
               const std::function<bool(int32_t ref, const isam::Key& key)>& visit);

// The record number of the entry with exactly `key` in index `index`, read
// with `read` under one hold of the read lock; false when there is none.
bool LookupAndRead(OpenSet& set, int index, const isam::Key& key,
                   const std::function<void(int32_t ref)>& read);

// The engine's last code and its class, for messages: "code 10250".
std::string EngineCodeText();
// "the set cannot be opened (engine code N); ..." with what to run next.
std::string CannotOpenText();

}  // namespace tandrix
