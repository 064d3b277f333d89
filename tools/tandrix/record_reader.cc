// Reading records as the utilities read them (record_reader.h).
#include "tools/tandrix/record_reader.h"

#include <chrono>
#include <thread>

#include "hostdb/database.h"
#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "tools/tandrix/exit_codes.h"

namespace tandrix {

namespace {

using Clock = std::chrono::steady_clock;

// The code is read from the engine's status at the moment of the throw, so call this straight
// after the failed engine call, with no other engine call between.
[[noreturn]] void EngineFailure(const Database& db, const std::string& what) {
  throw Failure(kExitFatal, db.label + ": " + what + " (" + EngineCodeText() + ")");
}

}  // namespace

std::string EngineCodeText() {
  return "engine code " + std::to_string(isam::Status().code);
}

std::string CannotOpenText() {
  return "the set cannot be opened (" + EngineCodeText() +
         "); tandrix check names what is damaged, tandrix rebuild repairs damaged indexes";
}

// A constructor that throws never reaches the destructor, so each failure after StartDatabases has
// to stop the engine itself before it throws. The check for a missing set comes before the start
// and has nothing to undo.
OpenSet::OpenSet(const Target& target, const Database& db) : db_(db) {
  if (!db.present)
    throw Failure(kExitNotFound, db.label + ": not made yet (no " + db.files.data + ")");
  hostdb::DatabaseSettings s;
  s.networkType = target.networkType;
  s.databaseMode = target.databaseMode;
  s.conferenceSlots = target.conferenceSlots;
  s.nodeNumber = target.node;
  hostdb::StartDatabases(s);
  hostdb::RetryOpenIsamFile(file_, db.baseName);
  if (!isam::Status().ok) {
    // The code is read before the engine stops (which resets the status).
    const std::string why = db.label + ": " + CannotOpenText();
    file_ = nullptr;
    hostdb::StopDatabases();
    throw Failure(kExitFatal, why);
  }
  // Close() names the set by its kind, not by its handle, so the handle has to be recorded under
  // that kind first.
  hostdb::MarkDatabaseOpen(HostKindOf(db.kind), file_);
  shared_ = isam::IsShared(file_);
  recordLength_ = isam::RecordLength(file_);
  if (!RecordLengthFits(target, db.kind, recordLength_)) {
    const int32_t length = recordLength_;
    Close();
    throw Failure(kExitFatal, db.label + ": record length " + std::to_string(length) +
                                  " is not that of a " + DbKindName(db.kind) + " database");
  }
}

OpenSet::~OpenSet() {
  Close();
}

void OpenSet::Close() {
  if (file_ == nullptr) return;
  file_ = nullptr;
  hostdb::CloseDatabase(HostKindOf(db_.kind));
  hostdb::StopDatabases();
}

// On a set that is not shared held_ stays false, so held() says whether there is something to
// release, not whether reading is allowed.
void ReadLock::Take() {
  if (held_ || !set_.shared()) return;
  isam::IsamFile* f = set_.file();
  hostdb::RetryOn(f, [&] { isam::ReadLockFile(f); });
  if (!isam::Status().ok) EngineFailure(set_.database(), "the read lock cannot be taken");
  held_ = true;
}

void ReadLock::Release() {
  if (!held_) return;
  held_ = false;
  isam::UnlockFile(set_.file());
}

bool RecordBuffer::ReadPlain(OpenSet& set, int32_t ref) {
  // Emptied first, so that after a failed read bytes() is empty and does not show the record read
  // before.
  length_ = 0;
  hostdb::RetryReadRecord(set.file(), ref, data_.data());
  if (!isam::Status().ok) return false;
  length_ = static_cast<size_t>(set.recordLength());
  return true;
}

bool RecordBuffer::ReadChain(OpenSet& set, int32_t ref) {
  length_ = 0;
  // Goes in as the room in the buffer and comes back as the number of bytes read.
  uint16_t length = isam::kChainedReadMax;
  hostdb::RetryReadChained(set.file(), ref, data_.data(), length);
  if (!isam::Status().ok) return false;
  length_ = length;
  return true;
}

// The position is the pair ref and key, kept outside the loop: it outlives each release of the
// lock, and the next stretch goes on from it. The lock object releases on every way out, a throw
// from `visit` included.
void WalkIndex(OpenSet& set, const WalkOptions& options,
               const std::function<bool(int32_t ref, const isam::Key& key)>& visit) {
  isam::IsamFile* f = set.file();
  const int k = options.key;
  ReadLock lock(set);
  int32_t ref = 0;
  isam::Key key{};
  bool first = true;
  int inStretch = 0;
  Clock::time_point stretchStart{};
  for (;;) {
    if (!lock.held()) {
      lock.Take();
      stretchStart = Clock::now();
      inStretch = 0;
    }
    if (first) {
      first = false;
      // The first entry at or after `from`: the walk goes on after the last
      // entry below it, or from the start when there is none.
      bool below = false;
      if (options.from.length > 0) {
        key = options.from;
        // With entries A, C and D and a `from` of B, the seek stops at A and the first step below
        // returns C. Finding no entry below is an ordinary answer here, not a failure.
        hostdb::RetrySeekKey(f, k, ref, key);
        below = isam::Status().ok;
        if (!below && isam::Status().code != isam::code::kNoEntryBelow)
          EngineFailure(set.database(), "index " + std::to_string(k) + " cannot be read");
      }
      if (!below) {
        hostdb::RetryResetKeyPosition(f, k);
        ref = 0;
        key = {};
      }
    }
    hostdb::RetryNextKeyEntry(f, k, ref, key);
    if (!isam::Status().ok) {
      if (isam::Status().code == isam::code::kEndOfIndex) return;
      EngineFailure(set.database(), "index " + std::to_string(k) + " cannot be read");
    }
    if (!visit(ref, key)) return;
    // Without a lock there is no stretch to end, so an unshared set is walked without pauses, as a
    // snapshot is.
    if (options.snapshot || !lock.held()) continue;
    const Clock::duration took = Clock::now() - stretchStart;
    // Whichever limit is met first ends the stretch: the 256th entry after 1 ms does, and so does
    // the third entry after 5 ms. The time runs from when the lock was had, so waiting for it does
    // not count.
    if (++inStretch < kStretchRecords && took < std::chrono::milliseconds(kStretchMs)) continue;
    lock.Release();
    // A stretch of 4 ms is followed by a pause of 2 ms, one of 50 microseconds by the minimum of
    // 100.
    std::this_thread::sleep_for(
        std::max<Clock::duration>(took / 2, std::chrono::microseconds(100)));
  }
}

bool LookupAndRead(OpenSet& set, int index, const isam::Key& key,
                   const std::function<void(int32_t ref)>& read) {
  ReadLock lock(set);
  lock.Take();
  int32_t ref = 0;
  hostdb::RetryLookupKey(set.file(), index, ref, key);
  if (!isam::Status().ok) {
    if (isam::Status().code == isam::code::kKeyNotFound) return false;
    EngineFailure(set.database(), "index " + std::to_string(index) + " cannot be read");
  }
  // True means only that the entry was found. `read` returns nothing, so it must itself keep note
  // of a record it could not read.
  read(ref);
  return true;
}

}  // namespace tandrix
