// The end of a run on a failure the host layer cannot handle: the
// fatal-error screen, and the engine code that a caller names on it.
#pragma once

#include <cstdint>
#include <string_view>

namespace hostdb {

// The error screen: "Error" and `message` with `code` on row 20, a pause of
// 2000 ms, every file set closed, the end of the run (kFatalExitCode).
[[noreturn]] void FatalError(int32_t code, std::string_view message);

// The code of the last engine operation (0 when it succeeded): what a
// caller shows with FatalError after an operation of this layer failed.
int32_t LastEngineCode();

}  // namespace hostdb
