// The file database's record operations (see hostdb/file_db.h).
#include "hostdb/file_db.h"

#include <string>

#include "dos/process.h"
#include "text/text.h"
#include "hostdb/database.h"
#include "hostdb/layout.h"
#include "hostdb/retry.h"
#include "isam/chain.h"
#include "isam/journal.h"
#include "isam/keys.h"
#include "isam/status.h"

namespace hostdb {

namespace {

constexpr size_t kFileNameCharacters = 12;

isam::IsamFile* Files() {
  return DatabaseHandle(DbKind::kFiles);
}

// The write lock of the file database for one changing operation, released
// at the end only when this operation took it; break signals held for the
// same span, so a break never leaves a record with half of its keys.
class FileChange {
 public:
  FileChange() : tookLock_(LockDatabase(DbKind::kFiles)) { dos::HoldBreaks(); }
  ~FileChange() {
    dos::ReleaseBreaks();
    if (tookLock_) UnlockDatabase(DbKind::kFiles);
  }
  FileChange(const FileChange&) = delete;
  FileChange& operator=(const FileChange&) = delete;

 private:
  bool tookLock_;
};

// The record and key changes of one operation on a journaled ALLFILES as one
// journal group (nothing on an unjournaled set): a failure, or a run ended
// half-way, undoes the whole operation. Opened after the checks and reads
// that change nothing; a fatal error inside it undoes what was made first.
class FileGroup {
 public:
  FileGroup();
  ~FileGroup() { gOpen = false; }
  FileGroup(const FileGroup&) = delete;
  FileGroup& operator=(const FileGroup&) = delete;
  void Commit();
  static bool gOpen;
};
bool FileGroup::gOpen = false;

[[noreturn]] void FatalCode(int32_t code, std::string_view message) {
  if (FileGroup::gOpen) isam::AbandonJournalGroup(Files());
  FatalError(code, message);
}
[[noreturn]] void Fatal(std::string_view message) {
  FatalCode(isam::Status().code, message);
}
[[noreturn]] void FatalKey(std::string_view message, int key) {
  FatalCode(isam::Status().code,
            std::string(message) + text::NumberToText(static_cast<uint16_t>(key)));
}

FileGroup::FileGroup() {
  dos::HoldBreaksToEnd();  // the change begins: from here the command finishes
  isam::BeginJournalGroup(Files());
  if (!isam::Status().ok) Fatal("Unable to update file database");
  gOpen = true;
}
void FileGroup::Commit() {
  gOpen = false;
  isam::EndJournalGroup(Files());
  if (!isam::Status().ok) Fatal("Unable to update file database");
}

std::string NormalName(std::string_view name) {
  return text::UpcaseText(name.substr(0, kFileNameCharacters));
}

void InsertFileKey(int32_t ref, int key, const isam::Key& k) {
  if (!isam::InsertKey(Files(), key, ref, k)) FatalKey("Unable to add file key #", key);
}
void RemoveFileKey(int32_t ref, int key, const isam::Key& k) {
  if (!isam::RemoveKey(Files(), key, ref, k)) FatalKey("Unable to delete file key #", key);
}

uint16_t StoredLength(const FileRecord& r) {
  return static_cast<uint16_t>(kFileFixedLength + ExtraLength(r));
}

}  // namespace

bool KeywordKeys::Contains(const isam::Key& k) const {
  for (int i = 0; i < count; ++i)
    if (SameKey(keys[i], k)) return true;
  return false;
}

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
  uint16_t length = static_cast<uint16_t>(kFileRecordBufferSize);
  RetryReadChained(Files(), ref, r.bytes.data(), length);
  if (delivered) *delivered = isam::Status().ok ? length : 0;
  return isam::Status().ok;
}

bool ReadFileHeader(int32_t ref, FileRecord& r) {
  r.bytes.fill(0);
  uint16_t length = static_cast<uint16_t>(kFileFixedLength);
  RetryReadChained(Files(), ref, r.bytes.data(), length);
  return isam::Status().ok;
}

uint16_t FileAreaOf(std::string_view name) {
  int32_t ref = 0;
  if (!FindFileRef(name, ref)) return 0;
  FileRecord header;
  if (!ReadFileHeader(ref, header)) Fatal("Unable to load file record");
  return AreaNumber(header);
}

bool AddFileRecord(FileRecord& r) {
  FileChange change;
  int32_t existing = 0;
  if (!FileRecordFitsBuffer(r) || FindFileRef(FileName(r), existing)) return false;
  SetFileName(r, NormalName(FileName(r)));

  FileGroup group;
  int32_t ref = 0;
  isam::AddChained(Files(), r.bytes.data(), StoredLength(r), ref);
  if (!isam::Status().ok) Fatal("Unable to add file record");
  for (int key = 1; key < kFileKeyCount; ++key) {
    const isam::Key k = FileKey(r, key);
    if (k.length != 0) InsertFileKey(ref, key, k);
  }
  const KeywordKeys keywords = KeywordKeySet(r);
  for (int i = 0; i < keywords.count; ++i) InsertFileKey(ref, kFileKeyCount, keywords.keys[i]);
  group.Commit();
  return true;
}

bool UpdateFileRecord(FileRecord& n, std::string_view oldName) {
  FileChange change;
  const std::string oldUpper = NormalName(oldName);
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
  if (!ReadFileRecord(ref, old)) Fatal("Unable to load file record");
  const KeywordKeys oldWords = KeywordKeySet(old);
  const KeywordKeys newWords = KeywordKeySet(n);
  FileGroup group;

  for (int key = 1; key < kFileKeyCount; ++key) {
    const isam::Key was = FileKey(old, key);
    if (was.length != 0 && !SameKey(was, FileKey(n, key))) RemoveFileKey(ref, key, was);
  }
  for (int i = 0; i < oldWords.count; ++i)
    if (!newWords.Contains(oldWords.keys[i])) RemoveFileKey(ref, kFileKeyCount, oldWords.keys[i]);

  isam::UpdateChained(Files(), ref, n.bytes.data(), StoredLength(n));
  if (!isam::Status().ok) Fatal("Unable to update file record");

  for (int key = 1; key < kFileKeyCount; ++key) {
    const isam::Key now = FileKey(n, key);
    if (now.length != 0 && !SameKey(now, FileKey(old, key))) InsertFileKey(ref, key, now);
  }
  for (int i = 0; i < newWords.count; ++i)
    if (!oldWords.Contains(newWords.keys[i])) InsertFileKey(ref, kFileKeyCount, newWords.keys[i]);
  group.Commit();
  return true;
}

bool DeleteFileRecord(FileRecord& r) {
  FileChange change;
  int32_t ref = 0;
  if (!FindFileRef(FileName(r), ref)) return false;
  if (!ReadFileRecord(ref, r)) Fatal("Unable to load file record");

  FileGroup group;
  for (int key = 1; key < kFileKeyCount; ++key) {
    const isam::Key k = FileKey(r, key);
    if (k.length != 0) RemoveFileKey(ref, key, k);
  }
  const KeywordKeys keywords = KeywordKeySet(r);
  for (int i = 0; i < keywords.count; ++i) RemoveFileKey(ref, kFileKeyCount, keywords.keys[i]);

  isam::FreeChain(Files(), ref);
  if (!isam::Status().ok) Fatal("Unable to delete file record");
  group.Commit();
  return true;
}

}  // namespace hostdb
