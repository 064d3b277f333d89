// TANDRIX3.NAM, the name file: the front end writes the name of the user a
// command works on. Every line is read and the last one counts; it is
// upper-cased, blanks (0x20 and below) are trimmed from its end, and the
// commands use its first 25 characters. An empty file gives an empty name.
#pragma once

#include <string>

namespace usertool {

inline constexpr const char* kNameFileName = "TANDRIX3.NAM";

// The name from TANDRIX3.NAM in the current directory. A file that cannot be
// opened ends the run with exit code 1; a failing read, with the run-time
// error report.
std::string ReadNameFile();

}  // namespace usertool
