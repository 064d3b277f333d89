// Console messages of the frame: the identification line, the usage path and
// the screen shown when the host's main configuration cannot be opened. The
// run-time error report itself is dos::RunError.
#pragma once

#include <cstdint>
#include <string>

namespace frame {

inline constexpr uint8_t kBrightWhite = 0x0F;

// "TANDRIX3.EXE v1.6" and the notice that follows it on the same line.
std::string IdentificationLine();

// The identification line as a console line, then exit code 1.
[[noreturn]] void ShowUsage();

// MAKEWILD.DAT cannot be opened: clear the screen, the identification line
// at row 1, column 1 in bright white, then exit code 1.
[[noreturn]] void ShowMissingHostConfig();

}  // namespace frame
