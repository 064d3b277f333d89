// The console's platform side on Windows (dos/internal.h). Standard error
// on a console: text goes out as UTF-16 through WriteConsoleW (CP437 bytes as
// the characters they stand for, the terminal rendering's UTF-8 converted),
// so code page 437 is shown right whatever the console's code page.
// Terminal sequences are used when the console takes them once asked to
// (ENABLE_VIRTUAL_TERMINAL_PROCESSING); else positioned text is drawn with
// the console API (WriteConsoleOutputCharacterW and its attributes, which
// are the CGA attributes themselves). Redirected, bytes pass unchanged, as on
// Linux.
#include <string>

#include "dos/console.h"
#include "dos/internal.h"
#include "dos/win32/win32.h"

namespace dos {

namespace {

HANDLE StandardError() {
  return GetStdHandle(STD_ERROR_HANDLE);
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

std::wstring FromUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

std::wstring FromCp437(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Line ends stay line ends on the console; every other byte is its glyph.
    out += c == '\n' || c == '\r' ? static_cast<wchar_t>(c)
                                  : static_cast<wchar_t>(internal::Cp437CodePoint(c));
  }
  return out;
}

// The top left of the console's window in its buffer: row 1, column 1.
COORD WindowOrigin(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(console, &info)) return COORD{0, 0};
  return COORD{info.srWindow.Left, info.srWindow.Top};
}

}  // namespace

bool StandardErrorIsTerminal() {
  return IsConsole(StandardError());
}

bool StandardOutputIsTerminal() {
  return IsConsole(GetStdHandle(STD_OUTPUT_HANDLE));
}

namespace internal {

Rendering ChooseRendering() {
  const HANDLE console = StandardError();
  DWORD mode = 0;
  if (console == nullptr || console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
    return Rendering::kPlain;
  }
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
      SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    return Rendering::kAnsi;
  }
  return Rendering::kConsoleApi;
}

void WriteConsoleBytes(std::string_view bytes, bool utf8) {
  const HANDLE out = StandardError();
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  if (IsConsole(out)) {
    const std::wstring text = utf8 ? FromUtf8(bytes) : FromCp437(bytes);
    const wchar_t* next = text.data();
    size_t left = text.size();
    while (left > 0) {
      DWORD n = 0;
      if (!WriteConsoleW(out, next, static_cast<DWORD>(left), &n, nullptr) || n == 0) return;
      next += n;
      left -= n;
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) {
      return;  // the console does not fail visibly
    }
    bytes.remove_prefix(n);
  }
}

void DrawCellsNative(int row, int first, const ScreenCell* cells, int count) {
  const HANDLE console = StandardError();
  if (count <= 0 || !IsConsole(console)) return;
  const COORD origin = WindowOrigin(console);
  const COORD at{static_cast<SHORT>(origin.X + first - 1), static_cast<SHORT>(origin.Y + row - 1)};
  std::wstring text;
  std::basic_string<WORD> attributes;
  for (int i = 0; i < count; ++i) {
    text += static_cast<wchar_t>(Cp437CodePoint(cells[i].ch));
    attributes += static_cast<WORD>(cells[i].attr);
  }
  DWORD n = 0;
  WriteConsoleOutputCharacterW(console, text.data(), static_cast<DWORD>(count), at, &n);
  WriteConsoleOutputAttribute(console, attributes.data(), static_cast<DWORD>(count), at, &n);
}

void ClearNative(uint8_t attribute) {
  const HANDLE console = StandardError();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!IsConsole(console) || !GetConsoleScreenBufferInfo(console, &info)) return;
  const COORD origin{info.srWindow.Left, info.srWindow.Top};
  const DWORD width = static_cast<DWORD>(info.srWindow.Right - info.srWindow.Left + 1);
  DWORD n = 0;
  for (SHORT y = info.srWindow.Top; y <= info.srWindow.Bottom; ++y) {
    const COORD line{origin.X, y};
    FillConsoleOutputCharacterW(console, L' ', width, line, &n);
    FillConsoleOutputAttribute(console, attribute, width, line, &n);
  }
  SetConsoleCursorPosition(console, origin);
}

}  // namespace internal

}  // namespace dos
