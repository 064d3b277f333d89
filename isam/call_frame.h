// The frame of every public operation (BeginCall / EndCall): it resets the
// status, admits the call, and settles what the call left behind.
#pragma once

#include <cstdint>

#include "isam/engine.h"

namespace isam {

// BeginCall flags.
inline constexpr uint16_t kCheckKey = 0x0400;  // plus the key number in the low 8 bits
inline constexpr uint16_t kTempReadLock = 0x0200;
inline constexpr uint16_t kNeedWriteLock = 0x0100;

// The frame of every public operation. A nil handle, or one that no longer
// carries the open-file signature, is refused with 10445. Operations without
// a file (create, open, close all) use the NoFile forms.
void BeginCall(IsamFile* file, uint16_t flags);
void EndCall(IsamFile* file);
void BeginCallNoFile();
void EndCallNoFile();

}  // namespace isam
