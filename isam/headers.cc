// The headers of a set's files (isam/headers.h).
#include "isam/headers.h"

#include "dos/bytes.h"
#include "isam/file_layer.h"
#include "isam/status.h"

namespace isam {

namespace {

constexpr uint32_t kIndexHeaderSize = 26;
constexpr uint32_t kDataHeaderSize = 21;
constexpr uint32_t kUpdateFlagOffset = 20;

}  // namespace

bool ValidKey(const IsamFile* f, int key, int lowest) {
  if (f == nullptr || key < lowest || key > f->keyCount) {
    RecordFailure(code::kDamagedPage);
    return false;
  }
  return true;
}

void ReadKeyHeader(IsamFile* f, int key, uint8_t* updateFlag) {
  if (!ValidKey(f, key, 0)) return;
  const bool open = f->signature1 == kSignature1 && f->signature2 == kSignature2;
  KeyState& s = f->keys[key];
  if (key == 0) {
    uint8_t h[kDataHeaderSize];
    ReadAt(f->data, 0, h, kDataHeaderSize);
    if (!Status().ok) return;
    const uint8_t keys = h[16];
    const int32_t recordLength = dos::GetI32(h + 12);
    if (keys > kMaxKeys) {
      RecordFailure(code::kHeaderTooManyKeys);
      return;
    }
    if (recordLength < 21 || dos::GetI32(h + 8) < 0 || dos::GetI32(h + 4) < 0 ||
        (open && (keys != f->keyCount || recordLength != s.pageSize))) {
      RecordFailure(code::kDamagedPage);
      return;
    }
    s.freeHead = dos::GetI32(h);
    s.freeCount = dos::GetI32(h + 4);
    s.highWater = dos::GetI32(h + 8);
    s.pageSize = recordLength;
    f->keyCount = keys;
    if (updateFlag != nullptr) *updateFlag = h[kUpdateFlagOffset];
    return;
  }
  uint8_t h[kIndexHeaderSize];
  ReadAt(f->index, s.slotOffset, h, kIndexHeaderSize);
  if (!Status().ok) return;
  const int32_t pageSize = dos::GetI32(h + 12);
  if (dos::GetI32(h + 8) < 0 || dos::GetI32(h + 4) < 0 || dos::GetI32(h + 22) < 0 ||
      (s.keyLength != 0 && pageSize != static_cast<int32_t>(PageSizeFor(s.keyLength)))) {
    RecordFailure(code::kDamagedPage);
    return;
  }
  s.freeHead = dos::GetI32(h);
  s.freeCount = dos::GetI32(h + 4);
  s.highWater = dos::GetI32(h + 8);
  s.pageSize = pageSize;
  s.root = dos::GetI32(h + 16);
  s.duplicates = h[20] != 0;
  s.entryCount = dos::GetI32(h + 22);
}

void WriteKeyHeader(IsamFile* f, int key, uint8_t updateFlag) {
  if (!ValidKey(f, key, 0)) return;
  const KeyState& s = f->keys[key];
  if (key == 0) {
    uint8_t h[kDataHeaderSize] = {};
    dos::PutI32(h, s.freeHead);
    dos::PutI32(h + 4, s.freeCount);
    dos::PutI32(h + 8, s.highWater);
    dos::PutI32(h + 12, s.pageSize);
    dos::PutU32(h + 16, f->keyCount);
    h[kUpdateFlagOffset] = updateFlag;
    WriteAt(f->data, 0, h, kDataHeaderSize);
    return;
  }
  uint8_t h[kIndexHeaderSize] = {};
  dos::PutI32(h, s.freeHead);
  dos::PutI32(h + 4, s.freeCount);
  dos::PutI32(h + 8, s.highWater);
  dos::PutI32(h + 12, s.pageSize);
  dos::PutI32(h + 16, s.root);
  h[20] = s.duplicates ? 1 : 0;
  h[21] = 0;
  dos::PutI32(h + 22, s.entryCount);
  WriteAt(f->index, s.slotOffset, h, kIndexHeaderSize);
}

void BeginUpdate(IsamFile* f) {
  Engine& e = GetEngine();
  e.updateBegun = true;
  if (f->modified) return;
  f->modified = true;
  if (!f->journaled) {
    // The flag itself changes nothing of the set's contents.
    const bool written = e.setWritten;
    const uint8_t one = 1;
    WriteAt(f->data, kUpdateFlagOffset, &one, 1);
    e.setWritten = written;
  }
}

}  // namespace isam
