// The host databases as dump and load reach them (set_access.h).
#include "tools/tandrix/set_access.h"

#include <algorithm>

#include "dos/bytes.h"
#include "dos/clock.h"
#include "hostdb/change.h"
#include "hostdb/database.h"
#include "hostdb/file_db.h"
#include "hostdb/message_base.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "isam/isam.h"
#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/record_reader.h"

namespace tandrix {

namespace {

// Blocks of these kinds hold a link in their last four bytes; in other kinds those bytes are data
// and must not be followed or changed.
bool Chained(DbKind kind) {
  return kind == DbKind::kFiles || kind == DbKind::kMessages;
}

// The part of a base name before its last component `last` (its directory as
// the host writes it, separator included); where the name does not end with
// it, up to the last separator.
std::string DirectoryPart(const std::string& base, std::string_view last) {
  // The comparison ignores case: for base "D:\HOST\AllUsers" and last "ALLUSERS" the result is
  // "D:\HOST\".
  if (base.size() >= last.size()) {
    const std::string tail = base.substr(base.size() - last.size());
    if (std::equal(tail.begin(), tail.end(), last.begin(), last.end(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) ==
                 std::toupper(static_cast<unsigned char>(b));
        }))
      return base.substr(0, base.size() - last.size());
  }
  const size_t slash = base.find_last_of("/\\:");
  return slash == std::string::npos ? "" : base.substr(0, slash + 1);
}

std::string EngineCode() {
  return "engine code " + std::to_string(isam::Status().code);
}

}  // namespace

DatabaseSession::DatabaseSession(const Target& target) {
  hostdb::DatabaseSettings settings;
  settings.networkType = target.networkType;
  settings.databaseMode = target.databaseMode;
  settings.conferenceSlots = target.conferenceSlots;
  settings.nodeNumber = target.node;
  // Installed before the engine starts, so the engine never runs in this session without the hook.
  hostdb::InstallDatabaseExitHook();
  hostdb::StartDatabases(settings);
}

DatabaseSession::~DatabaseSession() {
  // The sets are closed while the engine still runs; stopping it comes last.
  hostdb::CloseAllDatabases();
  hostdb::StopDatabases();
}

void CloseDatabaseOf(const Database& db) {
  hostdb::CloseDatabase(HostKindOf(db.kind));
}

isam::IsamFile* OpenExisting(const Database& db) {
  const hostdb::DbKind kind = HostKindOf(db.kind);
  // A kind has one handle, so the set open under it is closed before another takes its place, as
  // when one message base follows another.
  hostdb::CloseDatabase(kind);
  isam::IsamFile* f = nullptr;
  hostdb::RetryOpenIsamFile(f, db.baseName);
  if (!isam::Status().ok) throw Failure(kExitFatal, db.label + ": " + CannotOpenText());
  hostdb::MarkDatabaseOpen(kind, f);
  return f;
}

isam::IsamFile* OpenOrMake(const Database& db, int32_t recordLength) {
  // A set that is there keeps its own layout; `recordLength` is not looked at for it.
  if (db.present) return OpenExisting(db);
  const hostdb::DbKind kind = HostKindOf(db.kind);
  hostdb::CloseDatabase(kind);
  // A reference to the layer's live settings, not a copy: the user and file open calls take no
  // arguments and get the directory this way. What is set here stays set for the rest of the
  // session.
  hostdb::DatabaseSettings& settings = hostdb::Databases().settings;
  switch (db.kind) {
    case DbKind::kUsers:
      settings.userDbDirectory = DirectoryPart(db.baseName, hostdb::kUserDbName);
      // Each conference slot takes four bytes after the fixed part: a record 40 bytes longer than
      // kUserRecordBaseLength gives 10 slots. `recordLength` must not be below that base, or the
      // cast would wrap to a large count.
      settings.conferenceSlots =
          static_cast<uint16_t>((recordLength - hostdb::kUserRecordBaseLength) / 4);
      hostdb::OpenUserDatabase();
      break;
    case DbKind::kFiles:
      settings.fileDbDirectory = DirectoryPart(db.baseName, hostdb::kFileDbName);
      hostdb::OpenFileDatabase();
      break;
    case DbKind::kMessages:
      hostdb::OpenMessageBase(DirectoryPart(db.baseName, db.label), db.conference, "");
      break;
    case DbKind::kOther:
      throw Failure(kExitUsage, db.label + ": not a host database (ALLUSERS, ALLFILES, MSGnnn)");
  }
  return hostdb::DatabaseHandle(kind);
}

void LockForRebuildRetried(isam::IsamFile* f, const std::string& label, std::ostream& err) {
  constexpr int kLockRetries = 50;  // as the utilities' retries of a lock conflict
  for (int retry = 0;; ++retry) {
    isam::LockForRebuild(f);
    // Only class 2, the lock conflict, is worth another try; any other error leaves the loop and
    // throws below. There are at most 51 tries with 50 waits of 500 to 999 ms between them, so
    // giving up takes from 25 to about 50 seconds.
    if (isam::Status().ok || isam::ClassifyError() != 2) break;
    if (retry == 0) err << label << ": waiting for the write lock (another program holds it)\n";
    if (retry >= kLockRetries)
      throw Failure(kExitFatal, label + ": the write lock could not be had (" + EngineCode() + ")");
    dos::Delay(500 + dos::RandomBelow(500));
  }
  if (!isam::Status().ok)
    throw Failure(kExitFatal, label + ": cannot be locked (" + EngineCode() + ")");
}

SetLayout LayoutOf(isam::IsamFile* f) {
  SetLayout layout;
  layout.recordLength = isam::RecordLength(f);
  // Index numbers start at 1, so keyLengths[0] belongs to index 1.
  for (int k = 1; k <= isam::IndexCount(f); ++k)
    layout.keyLengths.push_back(isam::IndexKeyLength(f, k));
  return layout;
}

// Use `out` only when this returns true: after a failure it may still hold blocks of this record
// mixed with those of an earlier one.
bool ReadStored(isam::IsamFile* f, DbKind kind, int32_t ref, StoredRecord& out, std::string& why) {
  const int32_t length = isam::RecordLength(f);
  const int32_t highWater = isam::RecordHighWater(f);
  // The longest chain a reader takes: kChainedReadMax bytes in pieces of
  // L - 7 after the first block.
  const size_t maxBlocks = length > 7 ? isam::kChainedReadMax / (length - 7) + 2 : 1;
  size_t used = 0;
  int32_t at = ref;
  do {
    // Checked before the engine is asked to read, for `ref` as well as for each link. Zero ends a
    // chain only as a link; as the starting record it is refused.
    if (at < 1 || at > highWater) {
      why = "its chain links to record " + std::to_string(at) + ", outside the data file";
      return false;
    }
    // A continuation block carries L - 7 bytes, so for records of 107 bytes and a limit of 65520
    // the bound is 655 + 2 = 657 blocks. Links that run in a circle stop here.
    if (used == maxBlocks) {
      why = "its chain is longer than any record (a cycle?)";
      return false;
    }
    // Blocks left from the last call are filled again, which spares an allocation per record; the
    // resize after the loop drops the surplus.
    if (out.blocks.size() <= used) out.blocks.emplace_back();
    Block& b = out.blocks[used++];
    b.resize(static_cast<size_t>(length));
    isam::ReadRecord(f, at, b.data(), true);
    if (!isam::Status().ok) {
      why = "record " + std::to_string(at) + " cannot be read (" + EngineCode() + ")";
      return false;
    }
    at = Chained(kind) ? dos::GetI32(b.data() + length - 4) : 0;
  } while (at != 0);
  out.blocks.resize(used);
  return true;
}

// A link can be written only once the next block has its number. If three blocks land in records
// 40, 41 and 42, the last gets link 0, the middle one 40 and the first 41, and 42 is returned.
int32_t AddStored(isam::IsamFile* f, DbKind kind, const StoredRecord& record, int& reused,
                  int32_t highWater) {
  static Block block;  // one block buffer for the run
  int32_t next = 0;
  for (size_t i = record.blocks.size(); i-- > 0;) {
    block = record.blocks[i];
    // A record of one block is stored untouched. For a user record this matters, as its last four
    // bytes are no link.
    if (record.blocks.size() > 1) dos::PutI32(block.data() + block.size() - 4, next);
    int32_t r = 0;
    isam::AddRecord(f, r, block.data());
    if (!isam::Status().ok) {
      hostdb::FatalErrorInChange(HostKindOf(kind), isam::Status().code,
                                 "Unable to add a loaded record");
    }
    // `highWater` has to be the value from before the adding began: with 100, a block put in
    // record 57 counts as reused and one in 101 does not. The count is added to, never reset here.
    if (r <= highWater) ++reused;
    next = r;
  }
  return next;
}

namespace {

// Every key of the record, in key order, each given to `each(key, text)`.
template <class Each>
void ForEachKey(isam::IsamFile* f, DbKind kind, const StoredRecord& record, Each&& each) {
  // Keys are built from the first block alone, so the record needs at least one. The copies below
  // take the shorter of block and structure, as their sizes may differ.
  const Block& first = record.blocks.front();
  switch (kind) {
    case DbKind::kUsers: {
      hostdb::UserRecord r;
      std::copy_n(first.begin(), std::min(first.size(), r.bytes.size()), r.bytes.begin());
      for (int k = 1; k <= hostdb::kUserKeyCount; ++k) each(k, hostdb::BuildUserKey(k, r));
      return;
    }
    case DbKind::kFiles: {
      hostdb::FileRecord r;
      std::copy_n(first.begin(), std::min(first.size(), r.bytes.size()), r.bytes.begin());
      // Each index but the last gets one key per record; the last takes the keyword keys, of which
      // a record may give several or none.
      for (int k = 1; k < hostdb::kFileKeyCount; ++k) each(k, hostdb::FileKey(r, k));
      const hostdb::KeywordKeys keywords = hostdb::KeywordKeySet(r);
      for (int i = 0; i < keywords.count; ++i) each(hostdb::kFileKeyCount, keywords.keys[i]);
      return;
    }
    case DbKind::kMessages: {
      hostdb::MessageHeader h;
      std::copy_n(first.begin(), std::min(first.size(), h.bytes.size()), h.bytes.begin());
      // The form of key 4 follows the key length of this set's own index, so the keys built match
      // those the index holds.
      const hostdb::Key4Form form =
          hostdb::Key4FormFor(static_cast<uint8_t>(isam::IndexKeyLength(f, 4)));
      for (int k = 1; k <= hostdb::kMessageKeyCount; ++k) each(k, hostdb::MessageKey(h, k, form));
      return;
    }
    case DbKind::kOther:
      return;
  }
}

}  // namespace

void CollectKeys(isam::IsamFile* f, DbKind kind, const StoredRecord& record, int32_t ref,
                 std::vector<KeyEntry>& out) {
  ForEachKey(f, kind, record, [&](int k, const isam::Key& key) {
    // Empty keys are never put in an index. RemoveKeysOf must skip the same ones, or it would fail
    // on an entry that was never there.
    if (key.length > 0) out.push_back(KeyEntry{k, key, ref});
  });
}

void InsertKeys(isam::IsamFile* f, DbKind kind, std::vector<KeyEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const KeyEntry& a, const KeyEntry& b) {
    if (a.index != b.index) return a.index < b.index;
    // The record numbers take part in the comparison, so that equal keys of different records are
    // ordered too.
    const int c = isam::CompareKeys(a.key, a.ref, b.key, b.ref, true);
    return c < 0;
  });
  for (const KeyEntry& e : entries)
    if (!isam::InsertKey(f, e.index, e.ref, e.key))
      hostdb::FatalErrorInChange(
          HostKindOf(kind), isam::Status().code,
          "Unable to add key #" + std::to_string(e.index) + " of a loaded record");
  entries.clear();
}

// The keys are worked out again from the bytes given, so `record` must be as it was when its keys
// were inserted; call this with the old contents, not the changed ones.
void RemoveKeysOf(isam::IsamFile* f, DbKind kind, const StoredRecord& record, int32_t ref) {
  ForEachKey(f, kind, record, [&](int k, const isam::Key& key) {
    if (key.length == 0) return;
    if (!isam::RemoveKey(f, k, ref, key))
      hostdb::FatalErrorInChange(HostKindOf(kind), isam::Status().code,
                                 "Unable to delete key #" + std::to_string(k) + " of a record");
  });
}

void JoinPieces(DbKind kind, const StoredRecord& record, std::vector<uint8_t>& out) {
  out.clear();
  if (!Chained(kind)) {
    out = record.blocks.front();
    return;
  }
  for (size_t i = 0; i < record.blocks.size(); ++i) {
    const Block& b = record.blocks[i];
    // Continuation blocks have one byte ahead of their data, which is not part of the joined
    // record.
    const size_t skip = i == 0 ? 0 : 1;
    // The piece's length stands in the two bytes before the link. It is capped at what the block
    // can hold: in a block of 107 bytes, 101 for the first and 100 for the others, so a damaged
    // length cannot run into the trailer.
    const size_t piece =
        std::min<size_t>(dos::GetU16(b.data() + b.size() - 6), b.size() - 6 - skip);
    out.insert(out.end(), b.begin() + static_cast<long>(skip),
               b.begin() + static_cast<long>(skip + piece));
  }
}

}  // namespace tandrix
