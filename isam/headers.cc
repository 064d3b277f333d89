// The headers of a set's files (isam/headers.h).
#include "isam/headers.h"

#include "dos/bytes.h"
#include "isam/file_layer.h"
#include "isam/status.h"

namespace isam {

namespace {

// Moves header fields between the disk and the set's key states, with key 0 in the data file and
// the higher keys in the index file. Reads check the raw bytes first and store them only when they
// pass; index headers go through TakeIndexHeader, which also serves callers that already hold the
// bytes. Writes serialize the key state as it stands, unchecked, and leave headerDirty to the
// caller. BeginUpdate marks the set as changed.
constexpr int32_t kMinRecordLength = 21;  // the data-file header fits record 0

}  // namespace

bool ValidKey(const IsamFile* f, int key, int lowest) {
  if (f == nullptr || key < lowest || key > f->keyCount) {
    RecordFailure(code::kDamagedPage);
    return false;
  }
  return true;
}

// On failure the key state, the key count and *updateFlag keep their earlier values, because
// nothing is stored before the last check has passed.
void ReadKeyHeader(IsamFile* f, int key, uint8_t* updateFlag) {
  if (!ValidKey(f, key, 0)) return;
  const bool open = f->signature1 == kSignature1 && f->signature2 == kSignature2;
  KeyState& s = f->keys[key];
  if (key == 0) {
    uint8_t h[kDataHeaderSize];
    ReadAt(f->data, 0, h, kDataHeaderSize);
    if (!Status().ok) return;
    const uint8_t keys = h[kRootAt];
    const int32_t recordLength = dos::GetI32(h + kPageSizeAt);
    if (keys > kMaxKeys) {
      RecordFailure(code::kHeaderTooManyKeys);
      return;
    }
    // Once both signatures are in place, the key count and record length are fixed, so a header
    // that disagrees with them is refused. Before that there is nothing to compare with.
    if (recordLength < kMinRecordLength || dos::GetI32(h + kHighWaterAt) < 0 ||
        dos::GetI32(h + kFreeCountAt) < 0 ||
        (open && (keys != f->keyCount || recordLength != s.pageSize))) {
      RecordFailure(code::kDamagedPage);
      return;
    }
    s.freeHead = dos::GetI32(h + kFreeHeadAt);
    s.freeCount = dos::GetI32(h + kFreeCountAt);
    s.highWater = dos::GetI32(h + kHighWaterAt);
    s.pageSize = recordLength;
    f->keyCount = keys;
    if (updateFlag != nullptr) *updateFlag = h[kUpdateFlagAt];
    return;
  }
  uint8_t h[kIndexHeaderSize];
  // The slot offset comes from the key state, not from the header, so it must be set before this
  // call.
  ReadAt(f->index, s.slotOffset, h, kIndexHeaderSize);
  if (!Status().ok) return;
  TakeIndexHeader(f, key, h);
}

void TakeIndexHeader(IsamFile* f, int key, const uint8_t* h) {
  if (!ValidKey(f, key, 1)) return;
  KeyState& s = f->keys[key];
  const int32_t pageSize = dos::GetI32(h + kPageSizeAt);
  // A key length of 0 skips the page size check. Otherwise the size must match exactly: key length
  // 10 needs 62 * 10 + 564 = 1184.
  if (dos::GetI32(h + kHighWaterAt) < 0 || dos::GetI32(h + kFreeCountAt) < 0 ||
      dos::GetI32(h + kEntryCountAt) < 0 ||
      (s.keyLength != 0 && pageSize != static_cast<int32_t>(PageSizeFor(s.keyLength)))) {
    RecordFailure(code::kDamagedPage);
    return;
  }
  s.freeHead = dos::GetI32(h + kFreeHeadAt);
  s.freeCount = dos::GetI32(h + kFreeCountAt);
  s.highWater = dos::GetI32(h + kHighWaterAt);
  s.pageSize = pageSize;
  s.root = dos::GetI32(h + kRootAt);
  s.duplicates = h[kDuplicatesAt] != 0;
  s.entryCount = dos::GetI32(h + kEntryCountAt);
}

// For key 0 the flag byte is overwritten on each call, so passing 0 clears a flag that BeginUpdate
// set. Index headers ignore updateFlag.
void WriteKeyHeader(IsamFile* f, int key, uint8_t updateFlag) {
  if (!ValidKey(f, key, 0)) return;
  const KeyState& s = f->keys[key];
  if (key == 0) {
    uint8_t h[kDataHeaderSize] = {};
    dos::PutI32(h + kFreeHeadAt, s.freeHead);
    dos::PutI32(h + kFreeCountAt, s.freeCount);
    dos::PutI32(h + kHighWaterAt, s.highWater);
    dos::PutI32(h + kPageSizeAt, s.pageSize);
    dos::PutU32(h + kRootAt, f->keyCount);
    h[kUpdateFlagAt] = updateFlag;
    WriteAt(f->data, 0, h, kDataHeaderSize);
    return;
  }
  uint8_t h[kIndexHeaderSize] = {};
  dos::PutI32(h + kFreeHeadAt, s.freeHead);
  dos::PutI32(h + kFreeCountAt, s.freeCount);
  dos::PutI32(h + kHighWaterAt, s.highWater);
  dos::PutI32(h + kPageSizeAt, s.pageSize);
  dos::PutI32(h + kRootAt, s.root);
  h[kDuplicatesAt] = s.duplicates ? 1 : 0;
  h[kReservedAt] = 0;
  dos::PutI32(h + kEntryCountAt, s.entryCount);
  WriteAt(f->index, s.slotOffset, h, kIndexHeaderSize);
}

void BeginUpdate(IsamFile* f) {
  Engine& e = GetEngine();
  e.updateBegun = true;
  // The flag byte is written at most once while `modified` stays set; updateBegun is set on each
  // call.
  if (f->modified) return;
  f->modified = true;
  if (!f->journaled) {
    // The flag itself changes nothing of the set's contents.
    const bool written = e.setWritten;
    const uint8_t one = 1;
    WriteAt(f->data, kUpdateFlagAt, &one, 1);
    e.setWritten = written;
  }
}

}  // namespace isam
