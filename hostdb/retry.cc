// The retrying forms of the engine's reading operations (see retry.h).
#include "hostdb/retry.h"
#include "dos/clock.h"

#include <algorithm>

namespace hostdb {

namespace detail {

void NoteRetryFile(const isam::IsamFile* f) {
  for (int k = 0; k < kDbKinds; ++k) {
    DbKind kind = static_cast<DbKind>(k);
    if (f != nullptr && DatabaseHandle(kind) == f) {
      NoteRetryName(LockNameOf(kind));
      return;
    }
  }
}

void NoteRetryName(std::string_view name) {
  if (Databases().lockName.empty()) Databases().retryName = name;
}

}  // namespace detail

int32_t RetryKeyCount(isam::IsamFile* f, int key) {
  detail::NoteRetryFile(f);
  int32_t count = 0;
  do {
    count = isam::KeyCount(f, key);
  } while (!RetryOnLock());
  return count;
}

void RetryResetKeyPosition(isam::IsamFile* f, int key) {
  detail::NoteRetryFile(f);
  do {
    isam::ResetKeyPosition(f, key);
  } while (!RetryOnLock());
}

// These three take a key in and give one back: a failed attempt may have
// changed it (KeyAbove leaves the key it counted up to), so each attempt
// starts from the caller's key.
void RetryNextKeyEntry(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k) {
  detail::NoteRetryFile(f);
  const isam::Key given = k;
  do {
    k = given;
    isam::NextKeyEntry(f, key, ref, k);
  } while (!RetryOnLock());
}

void RetryKeyAbove(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k) {
  detail::NoteRetryFile(f);
  const isam::Key given = k;
  do {
    k = given;
    isam::KeyAbove(f, key, ref, k);
  } while (!RetryOnLock());
}

void RetrySeekKey(isam::IsamFile* f, int key, int32_t& ref, isam::Key& k) {
  detail::NoteRetryFile(f);
  const isam::Key given = k;
  do {
    k = given;
    isam::SeekKey(f, key, ref, k);
  } while (!RetryOnLock());
}

void RetryLookupKey(isam::IsamFile* f, int key, int32_t& ref, const isam::Key& k) {
  detail::NoteRetryFile(f);
  isam::Key cut = k;
  cut.length = std::min<uint8_t>(cut.length, isam::kMaxKeyLength);
  do {
    isam::LookupKey(f, key, ref, cut);
  } while (!RetryOnLock());
}

void RetryReadRecord(isam::IsamFile* f, int32_t ref, uint8_t* record) {
  detail::NoteRetryFile(f);
  do {
    isam::ReadRecord(f, ref, record, false);
  } while (!RetryOnLock());
}

void RetryOpenIsamFile(isam::IsamFile*& handle, std::string_view baseName, SetMaker* maker) {
  std::string_view name = baseName.substr(0, isam::kMaxNameLength);
  detail::NoteRetryName(name);
  const DatabaseSettings& s = Databases().settings;
  const bool journaled = s.databaseMode == 2;
  const bool shared = s.networkType != 0;
  // A set that another node is making at this moment has its data file but
  // not yet its header, index or DIA file: the open reads short (10070),
  // finds a header of zeros (10190), no index or the update of the making
  // under way (10010), an index header not yet written (10120, 10121) or
  // loses a file the maker replaces (9903). Such an open is tried again for
  // a short while before the failure stands; with the set's maker, a set
  // whose maker died half-way is made again and opened (see SetMaker).
  constexpr int kMakingTries = 20;
  constexpr uint32_t kMakingPauseMs = 100;
  int tries = 1;
  for (;;) {
    do {
      isam::OpenIsamFile(handle, name, {.journaled = journaled, .shared = shared});
    } while (!RetryOnLock());
    const uint16_t code = isam::Status().code;
    const bool making = code == isam::code::kShortRead || code == isam::code::kIndexUnusable ||
                        code == isam::code::kFileNotFound || code == isam::code::kDamagedPage ||
                        code == isam::code::kPageSizeKeyLength ||
                        code == isam::code::kPageSizeNotWhole;
    if (isam::Status().ok || !making) return;
    if (maker != nullptr) {
      // The open's failure is kept for the caller across the look at the
      // files (the making, when there is one, is followed by a new open).
      const isam::IsamStatus failed = isam::Status();
      if (maker->AfterFailedOpen() == SetMaker::Next::kOpenAgain) continue;
      isam::Status() = failed;
    }
    if (tries++ == kMakingTries) return;
    dos::Delay(kMakingPauseMs);
  }
}

void RetryCloseIsamFile(isam::IsamFile*& handle) {
  detail::NoteRetryFile(handle);
  do {
    isam::CloseIsamFile(handle);
  } while (!RetryOnLock());
}

}  // namespace hostdb
