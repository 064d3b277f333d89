// Lock conflicts and the retrying forms of the engine's reading operations
// (see retry.h).
#include "hostdb/retry.h"

#include <algorithm>
#include <string>

#include "dos/clock.h"
#include "dos/console.h"
#include "hostdb/fatal.h"
#include "isam/isam.h"
#include "text/text.h"

namespace hostdb {

// Judges the engine status left by the last attempt. True means stop trying, which covers success
// and also every failure that is not a lock conflict, so the caller still has to check the status.
// False means the pause is over and the operation should be repeated.
bool RetryOnLock() {
  DatabaseState& state = Databases();
  const isam::IsamStatus status = isam::Status();
  const bool conflict = !status.ok && isam::ClassifyCode(status.code) == 2;
  if (!conflict) {
    // Starting again from 0 gives the next operation its full number of retries.
    state.retryCounter = 0;
    if (state.retryLineShown) RemoveRetryLine();
    return true;
  }
  // Tested before the counter rises: kMaxLockRetries conflicts are each followed by a pause, and
  // the next one in a row ends the run.
  if (state.retryCounter >= kMaxLockRetries) {
    const std::string& name = state.lockName.empty() ? state.retryName : state.lockName;
    FatalError(status.code, "Unable to lock file " + name);
  }
  // If the screen area cannot be saved, no line is drawn, since it could not be removed again; the
  // retries go on without it.
  if (!state.retryLineShown &&
      dos::SaveArea(kRetryRow, kRetryColumn, kRetryRow, dos::kScreenColumns, state.retryArea)) {
    state.retryLineShown = true;
  }
  if (state.retryLineShown) ShowRetryLine(state.retryCounter);
  ++state.retryCounter;
  // The random part keeps programs waiting for the same lock from retrying in step.
  PauseFor(kRetryPauseMs + dos::RandomBelow(kRetryPauseMs));
  return false;
}

void ShowRetryLine(int retry) {
  dos::WriteAt(kRetryRow, kRetryColumn, kRetryAttribute,
               "Lock retry #" + text::NumberToText(static_cast<int32_t>(retry)));
}

// Needs an area saved by RetryOnLock, which calls this only while retryLineShown is set.
void RemoveRetryLine() {
  DatabaseState& state = Databases();
  dos::RestoreArea(state.retryArea);
  state.retryArea = dos::SavedArea{};  // the saved copy is freed
  state.retryLineShown = false;
}

namespace detail {

// A file that matches no database kind leaves the earlier name in place. Without the null test, a
// null `f` could match a kind that has no open handle.
void NoteRetryFile(const isam::IsamFile* f) {
  for (int k = 0; k < kDbKinds; ++k) {
    DbKind kind = static_cast<DbKind>(k);
    if (f != nullptr && DatabaseHandle(kind) == f) {
      NoteRetryName(LockNameOf(kind));
      return;
    }
  }
}

// While lockName is set, RetryOnLock reports that name instead, so retryName is left alone.
void NoteRetryName(std::string_view name) {
  if (Databases().lockName.empty()) Databases().retryName = name;
}

}  // namespace detail

int32_t RetryKeyCount(isam::IsamFile* f, int key) {
  int32_t count = 0;
  RetryOn(f, [&] { count = isam::KeyCount(f, key); });
  return count;
}

void RetryResetKeyPosition(isam::IsamFile* f, int key) {
  RetryOn(f, [&] { isam::ResetKeyPosition(f, key); });
}

// These three take a key in and give one back: a failed attempt may have
// changed it (KeyAbove leaves the key it counted up to), so each attempt
// starts from the caller's key.
void RetryNextKeyEntry(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k) {
  const isam::Key given = k;
  RetryOn(f, [&] {
    k = given;
    isam::NextKeyEntry(f, key, ref, k);
  });
}

void RetryKeyAbove(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k) {
  const isam::Key given = k;
  RetryOn(f, [&] {
    k = given;
    isam::KeyAbove(f, key, ref, k);
  });
}

void RetrySeekKey(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k) {
  const isam::Key given = k;
  RetryOn(f, [&] {
    k = given;
    isam::SeekKey(f, key, ref, k);
  });
}

void RetryLookupKey(isam::IsamFile* f, int key, int32_t& ref, const isam::Key& k) {
  // An overlong key is shortened in a copy, because the caller's key is const.
  isam::Key cut = k;
  cut.length = std::min<uint8_t>(cut.length, isam::kMaxKeyLength);
  RetryOn(f, [&] { isam::LookupKey(f, key, ref, cut); });
}

void RetryReadRecord(isam::IsamFile* f, int32_t ref, uint8_t* record) {
  RetryOn(f, [&] { isam::ReadRecord(f, ref, record, false); });
}

void RetryCloseIsamFile(isam::IsamFile*& handle) {
  RetryOn(handle, [&] { isam::CloseIsamFile(handle); });
}

}  // namespace hostdb
