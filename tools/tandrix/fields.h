// The fields of a host record as tandrix shows them: every field that the
// utilities interpret, named after the record field and decoded, plus "ref",
// the record number. One table per record kind mirrors the record's layout
// (hostdb/user_record.h, file_record.h, message_record.h), in offset order:
//
//   texts      CP437 as UTF-8 (TextValue)
//   numbers    numbers (unsigned 8/16-bit, signed 32-bit as stored)
//   dates      "YYYY-MM-DD"; 0xFFFF (no date) is null
//   times      "HH:MM:SS" of the seconds since midnight; a negative one
//              (no time) is null
//   flag words the word as a number (every bit, those without a meaning
//              too) and each bit the utilities carry as a boolean named
//              after the word and the bit: UserFlag0001 .. UserFlag0400
//
// and, past the table, a user's new-mail marks (the conferences whose entry
// carries bit 0x0200, as a text of numbers), a file entry's further data
// and a message's text as strings. Opaque bytes are not shown; the record's
// exact bytes are the dump's business.
//
// A record is passed as the bytes read: a user record of the set's record
// length, a whole chained record (file entry, message). A record shorter
// than its fixed part (a damaged chain) reads as zeros beyond its end, and
// further data or text are cut to what was read, so no decoder reads past
// the bytes it was given.
#pragma once

#include <cstdint>
#include <span>

#include "tools/tandrix/output.h"

namespace tandrix {

enum class RecordKind { kUser, kFile, kMessage };

// "ref", then the fields of the record, always the same names in the same
// order for one kind.
Row FieldsOf(RecordKind kind, int32_t ref, std::span<const uint8_t> record);
Row UserFields(int32_t ref, std::span<const uint8_t> record);
Row FileFields(int32_t ref, std::span<const uint8_t> record);
Row MessageFields(int32_t ref, std::span<const uint8_t> record);

// A date stamp as "YYYY-MM-DD", null for 0xFFFF; a time stamp as
// "HH:MM:SS", null when negative.
Value DateValue(uint16_t stamp);
Value TimeValue(int32_t seconds);

}  // namespace tandrix
