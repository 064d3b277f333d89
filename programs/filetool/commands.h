// The five commands of TANDRIX1, each on the file entry named on the command
// line (its first 12 characters). Each ends the run with its own exit code or
// returns to the frame (D and 1 on success), which applies the
// parameter-count rule.
//
//   Command                   Exit codes
//   A  FileAddCommand         0 added; 3 the name is already there;
//                             1 no exchange file, or line 1 names a taken entry
//   U  FileUpdateCommand      0 updated; 2 not found; 1 no exchange file, the new
//                             name belongs to another entry, or the stored
//                             record is too long to be written back whole
//   D  FileDeleteCommand      2 not found; 1 refused; returns when deleted
//   1  FileExportCommand      2 not found; returns when TANDRIX1.TXT is written
//   N  AreaAccessCommand      0 the node's user may use the entry's area;
//                             5 may not; 2 not found
//
// A, U, D and N take the file database's write lock first and hold it to the
// end of the run; 1 takes none (its reads retry on lock conflicts). Engine
// failures end the run through FatalError.
#pragma once

#include <cstdint>
#include <string>

#include "frame/host_records.h"

namespace filetool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitNotFound = 2;
inline constexpr int kExitAlreadyPresent = 3;
inline constexpr int kExitNoAccess = 5;

void FileAddCommand(const std::string& fileName);
void FileUpdateCommand(const std::string& fileName);
void FileDeleteCommand(const std::string& fileName);
void FileExportCommand(const std::string& fileName);
void AreaAccessCommand(const std::string& fileName);

// The FileAreaBits test of area `area` (0..65535): bit b = (area + 8) mod 256,
// i.e. bit (b mod 8) of byte (b div 8). Areas 0..247 are bit (area mod 8) of
// byte 1 + area div 8; areas 248..255 wrap to byte 0.
bool MayUseFileArea(const frame::SecurityLevelRecord& level, uint16_t area);

}  // namespace filetool
