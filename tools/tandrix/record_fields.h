// The decoded fields a dump line carries beside the stored bytes, for the
// reader's eye and for scripts: what a record of each kind says, as one JSON
// object. A dump is read back from the bytes alone; nothing here is ever
// parsed again.
//
// They are the fields `list` and `get` show (tools/tandrix/fields.h), without
// "ref": the line gives the record's number itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/tandrix/target.h"

namespace tandrix {

// The fields of the logical record `record` (a user record; a file entry's
// or a message's pieces joined, fixed part first) as one JSON object.
std::string DumpFieldsJson(DbKind kind, std::span<const uint8_t> record);

}  // namespace tandrix
