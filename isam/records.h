// Data records of a file set: reading, writing, adding and freeing the
// fixed-length records of the data file, and the record free chain.
//
// Record r (RecRef, 32-bit signed) lies at r * R of the data file, R the
// record length; record 0 is the header record, and RecRef 0 means no record.
// A record on the free chain is not marked otherwise: its first 4 bytes hold
// the next free RecRef (-1 ends the chain), the rest keeps what it last held.
// The data-file header's free head names the record freed last, so freed
// records are reused last-freed first before the file grows.
//
// Every operation here is public: BeginCall, the body, EndCall; the outcome
// is in Status(). Buffers are R bytes (RecordLength).
#pragma once

#include <cstdint>

#include "isam/engine.h"

namespace isam {

// Reads record r into `buffer`. On a shared set the record's 4-byte lock is
// taken around the read unless the program holds it (`waiveTempLock` skips
// the call's temporary read lock of the file, not the record lock).
void ReadRecord(IsamFile* f, int32_t r, uint8_t* buffer, bool waiveTempLock);
// As ReadRecord without any file lock; when another program holds the
// record's lock: 10205, and only bytes 5..R of the buffer are filled.
void ReadRecordNoWait(IsamFile* f, int32_t r, uint8_t* buffer);
// Replaces record r (r = 0: 10130, nothing written). A journaled set commits
// the data file afterwards. `waiveLockCheck` skips the write-lock check.
void WriteRecord(IsamFile* f, int32_t r, const uint8_t* buffer, bool waiveLockCheck);
// A new record holding `buffer`: the last freed one if any, else high-water
// + 1. On success r is its RecRef; on failure r is unchanged and no number is
// handed out (a journaled set reports 10001 when its roll-back succeeded).
void AddRecord(IsamFile* f, int32_t& r, const uint8_t* buffer);
// Puts record r on the free chain (r = 0: 10135). A journaled set reports
// 10002 when a failure was rolled back.
void FreeRecord(IsamFile* f, int32_t r);
// R, or 0 when the call is refused.
int32_t RecordLength(IsamFile* f);

}  // namespace isam
