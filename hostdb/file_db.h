// The file database ALLFILES: finding, reading, adding, updating and
// deleting one file entry, each change keeping all six indexes in step with
// the record (layout and keys in hostdb/file_record.h).
//
// A file entry is a chained record (isam/chain.h): the 291-byte fixed part
// fills the first 297-byte block, further data follows in continuation
// blocks. The indexes hold the RecRef of the first block.
//
// Every changing operation runs under the file database's write lock
// (LockDatabase; released at the end only when it was taken there) and with
// break signals held, so a record and its keys change as one section. Any
// engine failure after the lookups ends the run through FatalError with the
// message of the step; a false result only ever means "not found" or
// "already present", with nothing changed.
//
// Key 6 holds the distinct keyword keys of the six slots: two slots with the
// same keyword (case folded, as KeywordKey packs it) give one key-6 entry,
// inserted once and removed once, so such an entry can be added, updated and
// deleted. An update removes the keyword keys the old set has and the new one
// lacks and inserts the reverse; a keyword that moves to another slot keeps
// its entry.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "hostdb/file_record.h"
#include "isam/isam.h"

namespace hostdb {

// The key-6 entries of a record: the distinct non-empty KeywordKeys of its
// six slots, in slot order of first appearance.
struct KeywordKeys {
  std::array<isam::Key, kKeywordSlots> keys{};
  int count = 0;
  bool Contains(const isam::Key& k) const;
};
KeywordKeys KeywordKeySet(const FileRecord& r);

// Looks FileNameKey(first 12 characters of `name`) up in key 1 (retrying on
// lock conflicts). True and `ref` set when found; false when the name is not
// there. A failure other than "not found" (a damaged index) ends the run
// through FatalError: it must not be taken for a missing entry.
bool FindFileRef(std::string_view name, int32_t& ref);

// Reads the entry at `ref` into `r`, at most the 2339 bytes of the buffer
// (a longer record written by another program is cut there, never read past
// the buffer). The buffer is cleared first, so bytes the chain does not
// deliver are zero. True on success; `delivered` receives the byte count.
bool ReadFileRecord(int32_t ref, FileRecord& r, uint32_t* delivered = nullptr);
// The 291-byte fixed part only (the rest of `r` is cleared).
bool ReadFileHeader(int32_t ref, FileRecord& r);

// AreaNumber of the named entry, read through ReadFileHeader; 0 when the name
// is not found. A read failure ends the run through FatalError.
uint16_t FileAreaOf(std::string_view name);

// Adds `r` (its FileName is upper-cased and cut to 12 characters first).
// False, nothing changed, when key 1 already holds the name, or when r's
// ExtraLength is above 2048 (the buffer does not hold that much).
bool AddFileRecord(FileRecord& r);

// Rewrites the entry named `oldName` with `n` (whose FileName may differ: a
// rename). False, nothing changed, when the old name is not found or the new
// name belongs to another entry. Only the keys whose content changed are
// removed and inserted. The record is stored with its ExtraLength bytes of
// further data. An ExtraLength above 2048 (a record of another program that
// the buffer could not hold whole) is refused with false before anything is
// changed: writing it back would cut its further data.
bool UpdateFileRecord(FileRecord& n, std::string_view oldName);

// Deletes the entry named by r's FileName: every key, then every block of
// its chain. The record is reloaded into `r` first. False when the name is
// not found.
bool DeleteFileRecord(FileRecord& r);

// True when the record's further data fits the buffer (ExtraLength <= 2048),
// so that it can be written back whole.
bool FileRecordFitsBuffer(const FileRecord& r);

}  // namespace hostdb
