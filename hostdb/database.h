// Database access: starting and stopping the engine, opening (and making)
// the host databases, the shared write lock, and closing. The layer's state
// (state.h), its fatal-error screen (fatal.h) and its lock retries
// (retry.h) come with this header.
//
// Policy. A change of a database is made only under its write lock, taken
// with LockDatabase (which reports whether this call took it, so operations
// nest: the one that took it releases it); change.h makes one change of a
// database under it. Reads take no lock of their own and rely on the
// engine's temporary read lock. A lock conflict is retried (retry.h). Every
// engine failure the caller cannot handle ends the run through FatalError.
//
// What the layer needs of the host configuration is handed over by the
// frame in DatabaseSettings when the databases are started.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/files.h"
#include "hostdb/fatal.h"
#include "hostdb/retry.h"
#include "hostdb/state.h"
#include "isam/isam.h"

namespace hostdb {

// Starts the engine with the host's network type and the minimal pool, then
// allocates the chain buffer; keeps `settings` for the opens. FatalError on
// failure; a network type above 8 is the run-time error report 201.
void StartDatabases(const DatabaseSettings& settings);
// Installs the engine's exit routine, which closes every open file set
// however the run ends. Called once, at the start of the run.
void InstallDatabaseExitHook();
// The mirror of StartDatabases at the end of a run: the engine stopped,
// then the chain buffer freed.
void StopDatabases();
// OpenUserDatabase unless ALLUSERS is open, then OpenFileDatabase unless
// ALLFILES is open.
void OpenDatabases();
// Open the database, creating it first when its data file is missing (or
// making it again when its maker died half-way, see SetMaker). FatalError
// on failure; ALLUSERS also when its record length is not 870 + 4 x
// conference slots.
void OpenUserDatabase();
void OpenFileDatabase();

// ---- Making a host database -------------------------------------------------------
//
// A host database is made by the first program that finds its data file
// missing: it creates the data file with "create new" (so of several nodes
// starting at once exactly one claims it) and, through the handle of that
// claim, holds the making lock for the whole making: one non-waiting write
// lock on the last byte of 32-bit file offsets of the data file
// (kMakingLockOffset). No record lock, read or write of a set ever reaches
// that byte (a record and its lock region end below it), so the lock keeps
// out nobody but another maker, and no engine access collides with it where
// locks are mandatory. Only the holder of the making lock writes a set being
// made; the lock is released when the set is complete (for a message base:
// with its status record), and the system releases it when the maker dies.
//
// Another program meanwhile finds the set half made: its open fails the way
// an unfinished set fails (a short or missing header, an index not yet
// there or not yet written, an update of the making under way). It looks at
// the files: a set that holds nothing of value (a data file no longer than
// its header and the records of the making, a header not yet written or the
// one of this making, an index file missing or no longer than its headers)
// is one being made or one whose maker died. It takes the making lock
// without waiting: when another program holds it the maker is alive, and it
// waits for the set as before; when it gets it the maker is gone, and with
// the lock held it opens the set once more (a node that finished the set
// meanwhile, or works in it, is found that way) and, when that fails the
// same way, makes the set again exactly as a first maker does. A set that
// holds a record or an index page is never made again: that is damage (or
// a failure that passes), and its open is tried as before until the failure
// stands. The first maker, too, makes the set only when it gets the lock
// and finds its data file still empty: a program that took its making over
// may have made the set and let the lock go already.
//
// Before any of this the names are checked: a set whose file names would be
// cut to the engine's 64 characters is refused (the cut names would all
// meet in one wrong file), and a missing data file beside an index file
// that holds pages is a lost data file, never a new database. Both end the
// run through FatalError and create nothing.

// The making lock: the last byte of 32-bit offsets of the data file.
inline constexpr uint32_t kMakingLockOffset = 0xFFFFFFFFu;
inline constexpr uint32_t kMakingLockLength = 1;

// What a host database is made with.
struct SetMaking {
  std::string base;  // base name, as the engine takes it
  int32_t recordLength = 0;
  uint16_t keyCount = 0;
  isam::KeyDescriptors keys{};
  // Records the making itself adds after the engine's create (the message
  // base's status record): a set holding no more is still of no value.
  int32_t madeRecords = 0;
  std::string openError;    // FatalError message of a failed open
  std::string createError;  // FatalError message of a failed making
};

// The making of one host database by this program; the making lock is held
// from the claim (or take-over) until Release or the end of the object.
class SetMaker {
 public:
  explicit SetMaker(SetMaking making);
  ~SetMaker();
  SetMaker(const SetMaker&) = delete;
  SetMaker& operator=(const SetMaker&) = delete;

  // The checks of the names and, when the data file is missing, the claim
  // and the making (FatalError when the set cannot be made).
  void MakeIfMissing();
  enum class Next {
    kOpenAgain,  // this program has made the set or taken over its making
    kWait,       // a live maker makes it, or it is not a set being made
  };
  // What an open that failed the way a half-made set fails is to do next.
  // REQUIRES: MakeIfMissing was called.
  Next AfterFailedOpen();
  // Releases the making lock (the set is complete).
  void Release();

 private:
  enum class Stage { kNone, kTaken, kMade };
  bool ClaimMissing();
  bool HoldsNothingOfValue() const;
  bool IndexHoldsNoPages() const;
  void Make();

  SetMaking making_;
  isam::FileNames names_{};
  bool namesWhole_ = false;
  Stage stage_ = Stage::kNone;
  dos::Handle lockHandle_ = dos::kNoHandle;
};

// Opens read-write, with locking, journaled when the database mode is 2 and
// shared when the network type is not 0; the name is cut to 192 characters.
// Lock conflicts are retried (retry.h). An open that fails the way a set
// being made fails is tried again for a while; with `maker`, a set left
// half made by a maker that died is made again (SetMaker). The outcome is
// left in the engine status for the caller.
void RetryOpenIsamFile(isam::IsamFile*& handle, std::string_view baseName,
                       SetMaker* maker = nullptr);

// True when this call took the write lock; false when the program already
// held it (then nothing is done).
bool LockDatabase(DbKind kind);
// Releases the write lock if the program holds it.
void UnlockDatabase(DbKind kind);

// Closes the file set of the kind if it is open; FatalError on failure.
void CloseDatabase(DbKind kind);
// CloseDatabase for kinds 0, 1 and 2 in this order.
void CloseAllDatabases();

}  // namespace hostdb
