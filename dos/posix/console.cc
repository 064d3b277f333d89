// The console's platform side on POSIX (dos/internal.h): bytes to standard
// error with write(2), terminals told by isatty. No native drawing: the POSIX
// side never chooses Rendering::kConsoleApi.
#include <unistd.h>

#include <cerrno>

#include "dos/console.h"
#include "dos/internal.h"

namespace dos {

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

bool StandardOutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

namespace internal {

Rendering ChooseRendering() {
  return StandardErrorIsTerminal() ? Rendering::kAnsi : Rendering::kPlain;
}

void WriteConsoleBytes(std::string_view bytes, bool /*utf8*/) {
  while (!bytes.empty()) {
    ssize_t n = write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the console does not fail visibly
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void DrawCellsNative(int, int, const ScreenCell*, int) {}
void ClearNative(uint8_t) {}

}  // namespace internal

}  // namespace dos
