// The decoded fields a dump line carries beside the stored bytes, for the
// reader's eye and for scripts: what a record of each kind says, as one JSON
// object. A dump is read back from the bytes alone; nothing here is ever
// parsed again.
//
// For now the fields that name a record (those its keys are built from);
// the whole decoding of every field is to take their place through this one
// function.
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
