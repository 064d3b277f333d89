// The file database's record operations (see hostdb/file_db.h).
#include "hostdb/file_db.h"

#include <string>

#include "hostdb/change.h"
#include "hostdb/database.h"
#include "hostdb/layout.h"
#include "hostdb/retry.h"
#include "isam/isam.h"
#include "text/text.h"

namespace hostdb {

namespace {

// This matches the capacity of the FileName field, so a stored name and the name packed into key 1
// are cut at the same character.
constexpr size_t kFileNameCharacters = 12;

isam::IsamFile* Files() {
  return DatabaseHandle(DbKind::kFiles);
}

// Begin and Commit of a file change fail with this message.
constexpr std::string_view kUpdateFailed = "Unable to update file database";

// A change of the file database holds break signals from the lock on,
// across the lookups too.
constexpr ChangeScope::Breaks kFileBreaks = ChangeScope::Breaks::kHeldFromLock;

// The code comes from the engine's last status, so this must follow the failed operation directly,
// before another one replaces that status.
[[noreturn]] void Fatal(std::string_view message) {
  FatalErrorInChange(DbKind::kFiles, LastEngineCode(), message);
}
std::string Numbered(std::string_view message, int key) {
  return std::string(message) + text::NumberToText(static_cast<uint16_t>(key));
}

// The cut comes before the upper-casing: "longfilename.txt" becomes "LONGFILENAME".
std::string NormalName(std::string_view name) {
  return text::UpcaseText(name.substr(0, kFileNameCharacters));
}

void InsertFileKey(ChangeScope& change, int32_t ref, int key, const isam::Key& k) {
  if (!isam::InsertKey(Files(), key, ref, k))
    change.Fail(Numbered("Unable to add file key #", key));
}
void RemoveFileKey(ChangeScope& change, int32_t ref, int key, const isam::Key& k) {
  if (!isam::RemoveKey(Files(), key, ref, k))
    change.Fail(Numbered("Unable to delete file key #", key));
}

// Callers that store a record test FileRecordFitsBuffer first. The largest accepted sum is 291 +
// 2048 = 2339, while an ExtraLength of 65535 would wrap in 16 bits to 290.
uint16_t StoredLength(const FileRecord& r) {
  return static_cast<uint16_t>(kFileFixedLength + ExtraLength(r));
}

}  // namespace

bool KeywordKeys::Contains(const isam::Key& k) const {
  for (int i = 0; i < count; ++i)
    if (SameKey(keys[i], k)) return true;
  return false;
}

// Slots "GAME", "", "game", "DOOR" and two empty ones give two keys, GAME then DOOR. Each slot
// adds at most one key, so the array cannot overflow.
KeywordKeys KeywordKeySet(const FileRecord& r) {
  KeywordKeys set;
  for (int j = 0; j < kKeywordSlots; ++j) {
    const isam::Key k = KeywordKey(Keyword(r, j));
    if (k.length == 0 || set.Contains(k)) continue;
    set.keys[set.count++] = k;
  }
  return set;
}

bool FileRecordFitsBuffer(const FileRecord& r) {
  return ExtraLength(r) <= kMaxExtraLength;
}

bool FindFileRef(std::string_view name, int32_t& ref) {
  int32_t found = 0;
  // The engine fills a local, so the caller's `ref` keeps its value when the name is not found.
  RetryLookupKey(Files(), 1, found, FileNameKey(name.substr(0, kFileNameCharacters)));
  if (isam::Status().ok) {
    ref = found;
    return true;
  }
  // Only "not found" is an answer; a damaged index is not a missing entry.
  if (isam::ClassifyError() != 1) Fatal("Unable to search file index");
  return false;
}

bool ReadFileRecord(int32_t ref, FileRecord& r, uint32_t* delivered) {
  r.bytes.fill(0);
  // The length goes in as the room in the buffer and comes back as the number of bytes read.
  uint16_t length = static_cast<uint16_t>(kFileRecordBufferSize);
  RetryReadChained(Files(), ref, r.bytes.data(), length);
  if (delivered) *delivered = isam::Status().ok ? length : 0;
  return isam::Status().ok;
}

// ExtraLength is still the stored value here although the bytes it counts were not read. A record
// loaded this way must not go to UpdateFileRecord, which would store zeros as its further data.
bool ReadFileHeader(int32_t ref, FileRecord& r) {
  r.bytes.fill(0);
  uint16_t length = static_cast<uint16_t>(kFileFixedLength);
  RetryReadChained(Files(), ref, r.bytes.data(), length);
  return isam::Status().ok;
}

uint16_t FileAreaOf(std::string_view name) {
  int32_t ref = 0;
  // An entry whose own AreaNumber is 0 gives the same result as a missing name.
  if (!FindFileRef(name, ref)) return 0;
  FileRecord header;
  if (!ReadFileHeader(ref, header)) Fatal("Unable to load file record");
  return AreaNumber(header);
}

bool AddFileRecord(FileRecord& r) {
  // The lock is taken before the lookup, so no other node can add the same name between the test
  // and the insertion.
  ChangeScope change(DbKind::kFiles, kFileBreaks);
  int32_t existing = 0;
  if (!FileRecordFitsBuffer(r) || FindFileRef(FileName(r), existing)) return false;
  SetFileName(r, NormalName(FileName(r)));

  change.Begin(kUpdateFailed);
  int32_t ref = 0;
  // The record goes in first because every key needs the `ref` that this call hands back.
  isam::AddChained(Files(), r.bytes.data(), StoredLength(r), ref);
  if (!isam::Status().ok) change.Fail("Unable to add file record");
  // This loop covers keys 1 to 5. kFileKeyCount, 6, then serves as the number of the keyword
  // index, which can take several entries for one record.
  for (int key = 1; key < kFileKeyCount; ++key) {
    const isam::Key k = FileKey(r, key);
    if (k.length != 0) InsertFileKey(change, ref, key, k);
  }
  const KeywordKeys keywords = KeywordKeySet(r);
  for (int i = 0; i < keywords.count; ++i)
    InsertFileKey(change, ref, kFileKeyCount, keywords.keys[i]);
  change.Commit(kUpdateFailed);
  return true;
}

bool UpdateFileRecord(FileRecord& n, std::string_view oldName) {
  ChangeScope change(DbKind::kFiles, kFileBreaks);
  const std::string oldUpper = NormalName(oldName);
  // The caller's record gets the normalized name even when the update is refused below.
  SetFileName(n, NormalName(FileName(n)));
  if (!FileRecordFitsBuffer(n)) return false;

  int32_t ref = 0;
  if (!FindFileRef(oldUpper, ref)) return false;
  // The new name is taken only by another entry: two names can pack to one
  // key (every character above 'z' packs as a blank), and then the "other"
  // entry is this one.
  int32_t other = 0;
  if (FileName(n) != oldUpper && FindFileRef(FileName(n), other) && other != ref) return false;

  FileRecord old;
  // The stored record is the only source of the keys now in the indexes, since `n` already carries
  // the new values.
  if (!ReadFileRecord(ref, old)) Fatal("Unable to load file record");
  const KeywordKeys oldWords = KeywordKeySet(old);
  const KeywordKeys newWords = KeywordKeySet(n);
  change.Begin(kUpdateFailed);

  for (int key = 1; key < kFileKeyCount; ++key) {
    const isam::Key was = FileKey(old, key);
    // Moving an entry from area 3 to area 5 changes keys 2 and 3 alone; keys 1, 4 and 5 compare
    // equal and stay.
    if (was.length != 0 && !SameKey(was, FileKey(n, key))) RemoveFileKey(change, ref, key, was);
  }
  for (int i = 0; i < oldWords.count; ++i)
    if (!newWords.Contains(oldWords.keys[i]))
      RemoveFileKey(change, ref, kFileKeyCount, oldWords.keys[i]);

  // The chain is rewritten under the same `ref`, so the keys left in place still lead to this
  // entry.
  isam::UpdateChained(Files(), ref, n.bytes.data(), StoredLength(n));
  if (!isam::Status().ok) change.Fail("Unable to update file record");

  for (int key = 1; key < kFileKeyCount; ++key) {
    const isam::Key now = FileKey(n, key);
    // A FileUserName that was empty and is now set has no old key 5 to remove, only this one to
    // insert.
    if (now.length != 0 && !SameKey(now, FileKey(old, key))) InsertFileKey(change, ref, key, now);
  }
  for (int i = 0; i < newWords.count; ++i)
    if (!oldWords.Contains(newWords.keys[i]))
      InsertFileKey(change, ref, kFileKeyCount, newWords.keys[i]);
  change.Commit(kUpdateFailed);
  return true;
}

bool DeleteFileRecord(FileRecord& r) {
  ChangeScope change(DbKind::kFiles, kFileBreaks);
  int32_t ref = 0;
  if (!FindFileRef(FileName(r), ref)) return false;
  // Only the caller's name counts. The keys to remove are built from the stored fields, as stale
  // values in `r` would name keys the indexes do not hold. The size test is not needed because
  // nothing is written back and all keys come from the fixed part.
  if (!ReadFileRecord(ref, r)) Fatal("Unable to load file record");

  change.Begin(kUpdateFailed);
  for (int key = 1; key < kFileKeyCount; ++key) {
    const isam::Key k = FileKey(r, key);
    if (k.length != 0) RemoveFileKey(change, ref, key, k);
  }
  const KeywordKeys keywords = KeywordKeySet(r);
  for (int i = 0; i < keywords.count; ++i)
    RemoveFileKey(change, ref, kFileKeyCount, keywords.keys[i]);

  // The blocks are freed after the last key is gone, so no index entry is left pointing at a freed
  // block.
  isam::FreeChain(Files(), ref);
  if (!isam::Status().ok) change.Fail("Unable to delete file record");
  change.Commit(kUpdateFailed);
  return true;
}

}  // namespace hostdb
