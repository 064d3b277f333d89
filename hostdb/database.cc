// Database access: start and stop, open and make, the write lock and close
// (see database.h).
#include "hostdb/database.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "dos/bytes.h"
#include "dos/clock.h"
#include "dos/files.h"
#include "dos/process.h"
#include "hostdb/file_record.h"
#include "hostdb/user_record.h"
#include "isam/isam.h"
#include "text/text.h"

namespace hostdb {

namespace {

constexpr int Index(DbKind kind) {
  return static_cast<int>(kind);
}

constexpr uint8_t kLastNetworkType = 8;
constexpr int kRangeCheckError = 201;

// The programs' page pool. A journaled command is one journal group that
// keeps every page it changes dirty in the pool until its commit point; a
// dirty page the pool must reuse before then costs a commit of the journal
// (isam/journal.h), so the pool must hold every page a command touches. The
// most is a change of a file entry: five keys and up to six keywords, each
// insertion touching its path and, at a level where a page is full, a
// sibling and a new page (an update that changes every key removes and
// inserts each). On a base of 100,000 file entries (trees of three levels,
// four for the keywords) 800 adds and deletes touched at most 36 pages, 100
// updates of every key at most 48 (33 dirty); were every page on every path
// to split, an add would touch 5 x 9 + 6 x 12 = 117. 128 buffers hold even
// that, and cost little: an image is touched only once used (isam/pool.h).
constexpr int32_t kPoolBuffers = 128;

}  // namespace

// ---- Start and open ----------------------------------------------------------

void StartDatabases(const DatabaseSettings& settings) {
  Databases().settings = settings;
  isam::SetIsamNode(settings.nodeNumber);
  if (settings.networkType > kLastNetworkType)
    dos::RunError(kRangeCheckError, "StartDatabases network type");
  isam::StartEngine(settings.networkType, isam::MemoryFigureFor(kPoolBuffers));
  if (!isam::Status().ok) FatalError(LastEngineCode(), "Insufficient memory for pagestack ");
  isam::SetIsamNode(settings.nodeNumber);
  // The engine's ChainBuffer, through which every chained record passes, is
  // allocated once for the run.
  if (!isam::AllocChainBuffer(isam::kChainBufferSize))
    FatalError(LastEngineCode(), "Insufficient memory for record buffer ");
}

void InstallDatabaseExitHook() {
  isam::InstallExitHook();
}

void StopDatabases() {
  isam::StopEngine();
  isam::FreeChainBuffer();
}

void OpenDatabases() {
  if (!IsDatabaseOpen(DbKind::kUsers)) OpenUserDatabase();
  if (!IsDatabaseOpen(DbKind::kFiles)) OpenFileDatabase();
}

// ---- Making a host database ------------------------------------------------------

namespace {

constexpr uint32_t kDataHeaderSize = 21;
constexpr uint32_t kHeaderRecordLength = 12;  // offsets in the data-file header
constexpr uint32_t kHeaderKeyCount = 16;

// A file as found on disk: whether it is there, its size and its first
// bytes (up to `head` of them) when it could be read.
struct Found {
  bool exists = false;
  bool known = false;
  uint32_t size = 0;
  std::vector<uint8_t> head;
};

Found Look(const char* name, uint32_t head = 0) {
  Found f;
  if (!dos::FileExists(name)) return f;
  f.exists = true;
  dos::Handle h = dos::kNoHandle;
  if (dos::OpenFile(name, dos::Access::kRead, dos::Sharing::kDenyNone, h) != dos::kOk) return f;
  f.head.resize(head);
  uint32_t got = 0;
  f.known = dos::ReadFile(h, f.head.data(), head, got) == dos::kOk &&
            dos::FileSize(h, f.size) == dos::kOk;
  f.head.resize(got);
  dos::CloseFile(h);
  return f;
}

bool AllZero(const uint8_t* from, const uint8_t* to) {
  return std::all_of(from, to, [](uint8_t b) { return b == 0; });
}

// The size of row 0 of a new index file: the headers of its keys.
uint32_t IndexHeadersSize(const SetMaking& m) {
  uint32_t size = 0;
  for (int k = 0; k < m.keyCount; ++k) size += isam::PageSizeFor(m.keys[k].keyLength);
  return size;
}

}  // namespace

SetMaker::SetMaker(SetMaking making) : making_(std::move(making)) {
  namesWhole_ = isam::BuildFileNames(making_.base, names_);
}

SetMaker::~SetMaker() {
  Release();
}

void SetMaker::MakeIfMissing() {
  if (!namesWhole_)
    FatalError(0, making_.openError + ": the file names of " + making_.base + " are longer than " +
                      text::NumberToText(isam::kMaxFileNameLength) + " characters");
  ClaimMissing();
}

// The data file is missing: claims the making by creating it and makes the
// set. False when the data file is there (another program made it first, or
// took over the making of the file just made).
bool SetMaker::ClaimMissing() {
  const char* data = names_.data.data();
  if (dos::FileExists(data)) return false;
  // An index that holds pages belongs to a set whose data file was lost: a
  // new set over it would take its place for good. (The data file is looked
  // for again after the index: a set made meanwhile by another node has its
  // data file before its first page.)
  if (!IndexHoldsNoPages() && !dos::FileExists(data))
    FatalError(isam::code::kFileNotFound,
               making_.openError + ": data file " + data + " is missing");
  dos::Handle h = dos::kNoHandle;
  const dos::DosError e = dos::CreateNewFile(data, h);
  if (e == dos::kFileExists) return false;
  if (e == dos::kOk) {
    const dos::DosError locked = dos::LockRegion(h, kMakingLockOffset, kMakingLockLength);
    // Another program may have found the file just made and taken over its
    // making: it holds the lock now, or it has made the set and let the
    // lock go (the file is no longer empty). Either way it is not made here.
    uint32_t size = 0;
    if (locked == dos::kLockViolation ||
        (locked == dos::kOk && (dos::FileSize(h, size) != dos::kOk || size != 0))) {
      if (locked == dos::kOk) dos::UnlockRegion(h, kMakingLockOffset, kMakingLockLength);
      dos::CloseFile(h);
      return false;
    }
    // A file system without region locks: the making goes on unguarded
    // against a take-over, as the claim alone guards it.
    if (locked == dos::kOk) {
      lockHandle_ = h;
    } else {
      dos::CloseFile(h);
    }
  }
  // A data file that cannot be created at all is left to the engine's
  // create to report.
  Make();
  return true;
}

bool SetMaker::HoldsNothingOfValue() const {
  const uint32_t r = static_cast<uint32_t>(making_.recordLength);
  const Found data = Look(names_.data.data(), r);
  if (!data.exists || !data.known) return false;
  if (data.size > static_cast<uint64_t>(r) * static_cast<uint64_t>(1 + making_.madeRecords))
    return false;
  // Record 0 is what the making writes: zeros, and the header once it is
  // written (this making's record length and key count). Other bytes are
  // not a set being made but damage or another file under the name.
  const uint8_t* head = data.head.data();
  const uint8_t* end = head + data.head.size();
  if (data.head.size() < kDataHeaderSize) return AllZero(head, end) && IndexHoldsNoPages();
  const bool noHeader = AllZero(head, head + kDataHeaderSize);
  const bool thisHeader = dos::GetI32(head + kHeaderRecordLength) == making_.recordLength &&
                          head[kHeaderKeyCount] == making_.keyCount;
  return (noHeader || thisHeader) && AllZero(head + kDataHeaderSize, end) && IndexHoldsNoPages();
}

// The index file is missing or no longer than its headers.
bool SetMaker::IndexHoldsNoPages() const {
  const Found index = Look(names_.index.data());
  return !index.exists || (index.known && index.size <= IndexHeadersSize(making_));
}

void SetMaker::Make() {
  isam::CreateIsamFile(making_.base, making_.recordLength, making_.keyCount, making_.keys);
  if (!isam::Status().ok) FatalError(LastEngineCode(), making_.createError);
  stage_ = Stage::kMade;
}

SetMaker::Next SetMaker::AfterFailedOpen() {
  if (stage_ == Stage::kMade) return Next::kWait;
  if (!dos::FileExists(names_.data.data())) {
    Release();
    stage_ = Stage::kNone;
    return ClaimMissing() ? Next::kOpenAgain : Next::kWait;
  }
  // A set that holds records is damaged, or a transient failure of a
  // sound set: it is never made again, and its open is tried as before.
  if (!HoldsNothingOfValue()) return Next::kWait;
  if (stage_ == Stage::kTaken) {
    // The open under the making lock failed as well: the maker died with
    // the set half made. It is made again as the first maker makes it.
    Make();
    return Next::kOpenAgain;
  }
  dos::Handle h = dos::kNoHandle;
  if (dos::OpenFile(names_.data.data(), dos::Access::kReadWrite, dos::Sharing::kDenyNone, h) !=
      dos::kOk)
    return Next::kWait;
  if (dos::LockRegion(h, kMakingLockOffset, kMakingLockLength) != dos::kOk) {
    dos::CloseFile(h);  // the maker is alive
    return Next::kWait;
  }
  lockHandle_ = h;
  stage_ = Stage::kTaken;
  return Next::kOpenAgain;
}

void SetMaker::Release() {
  if (lockHandle_ == dos::kNoHandle) return;
  dos::UnlockRegion(lockHandle_, kMakingLockOffset, kMakingLockLength);
  dos::CloseFile(lockHandle_);
  lockHandle_ = dos::kNoHandle;
}

void OpenUserDatabase() {
  const std::string base = UserDbBaseName(Databases().settings.userDbDirectory);
  // The user record area holds 1000 conference slots at most: a host with
  // more cannot be served, and no database is created for it.
  const std::optional<uint32_t> length = UserRecordLength(Databases().settings.conferenceSlots);
  if (!length) FatalError(0, "User record size mismatch");
  SetMaker maker(SetMaking{base, static_cast<int32_t>(*length), kUserKeyCount, kUserKeyDescriptors,
                           0, "Unable to open user database", "Unable to create user database"});
  maker.MakeIfMissing();
  isam::IsamFile*& handle = Databases().handles[Index(DbKind::kUsers)];
  RetryOpenIsamFile(handle, base, &maker);
  if (!isam::Status().ok) FatalError(LastEngineCode(), "Unable to open user database");
  maker.Release();
  const int32_t stored = isam::RecordLength(handle);
  if (!isam::Status().ok || stored != static_cast<int32_t>(*length))
    FatalError(LastEngineCode(), "User record size mismatch");
  Databases().open[Index(DbKind::kUsers)] = true;
}

void OpenFileDatabase() {
  const std::string base = FileDbBaseName(Databases().settings.fileDbDirectory);
  SetMaker maker(SetMaking{base, kFileRecordLength, kFileKeyCount, kFileKeyDescriptors, 0,
                           "Unable to open file database", "Unable to create file database"});
  maker.MakeIfMissing();
  isam::IsamFile*& handle = Databases().handles[Index(DbKind::kFiles)];
  RetryOpenIsamFile(handle, base, &maker);
  if (!isam::Status().ok) FatalError(LastEngineCode(), "Unable to open file database");
  maker.Release();
  Databases().open[Index(DbKind::kFiles)] = true;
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
    RetryWhileLocked(
        [&] { isam::OpenIsamFile(handle, name, {.journaled = journaled, .shared = shared}); });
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

// ---- The write lock ------------------------------------------------------------

bool LockDatabase(DbKind kind) {
  if (Databases().locked[Index(kind)]) return false;
  Databases().lockName = LockNameOf(kind);
  // On an unshared set the engine's write lock succeeds and does nothing.
  RetryWhileLocked([&] { isam::WriteLockFile(DatabaseHandle(kind)); });
  // A failure other than a conflict (a set refused because a writer died in
  // the middle of an unjournaled update, 10010) ends the run here with its
  // own code, rather than at the next change with the misleading "not write
  // locked".
  if (!isam::Status().ok)
    FatalError(LastEngineCode(), "Unable to lock file " + Databases().lockName);
  Databases().locked[Index(kind)] = true;
  return true;
}

void UnlockDatabase(DbKind kind) {
  if (!Databases().locked[Index(kind)]) return;
  RetryWhileLocked([&] { isam::UnlockFile(DatabaseHandle(kind)); });
  Databases().locked[Index(kind)] = false;
}

// ---- Close -----------------------------------------------------------------------

void CloseDatabase(DbKind kind) {
  const int i = Index(kind);
  if (!Databases().open[i]) return;
  Databases().open[i] = false;
  // Closing ends the program's locks on the set; the mark goes with them, so
  // a later open and LockDatabase takes the lock again.
  Databases().locked[i] = false;
  RetryCloseIsamFile(Databases().handles[i]);
  if (!isam::Status().ok) FatalError(LastEngineCode(), "Error closing database");
  Databases().handles[i] = nullptr;
}

void CloseAllDatabases() {
  CloseDatabase(DbKind::kMessages);
  CloseDatabase(DbKind::kUsers);
  CloseDatabase(DbKind::kFiles);
}

}  // namespace hostdb
