// The console: an 80-column text screen model (rows and columns from 1,
// characters with attributes, a cursor) and its rendering. All console output
// goes to standard error, so it is seen even when standard output is
// redirected. On a terminal, positioned writes are drawn with ANSI cursor moves
// and the attribute's colours (CP437 shown as UTF-8, or as UTF-16 characters
// on a Windows console); otherwise each positioned text is written as a plain
// line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;

struct ScreenCell {
  unsigned char ch = ' ';
  uint8_t attr = 0x07;
};

// Takes over the console for the run: decides on rendering and installs the
// break handling (see dos/process.h). Called once at program start.
void StartConsole();

void ClearScreen();  // blanks in the current attribute, cursor to 1,1
// Puts text at row/column without moving the cursor; whatever falls outside
// the screen (beyond column 80, a row outside 1..25) is clipped.
void WriteAt(int row, int column, uint8_t attribute, std::string_view text);
void WriteConsoleLine(std::string_view text);  // at the cursor, then a line break

struct SavedArea {
  int top = 0, left = 0, bottom = 0, right = 0;
  std::vector<ScreenCell> cells;
};
// Saves a rectangle (inclusive bounds, clipped to the screen); false only when
// no memory is left for it. RestoreArea puts the cells back and redraws them.
bool SaveArea(int top, int left, int bottom, int right, SavedArea& out);
void RestoreArea(const SavedArea& area);

// The screen model, for tests (row and column are clamped to the screen).
const ScreenCell& CellAt(int row, int column);
std::string RowText(int row);  // the 80 characters of a row

void Wait(uint32_t milliseconds);  // interruptible by a break (dos/process.h)

// The attribute that ClearScreen and console lines use (initially 0x07).
void SetTextAttribute(uint8_t attribute);
uint8_t TextAttribute();
int CursorRow();
int CursorColumn();

// Rendering. kAnsi: positioned writes are drawn with cursor moves and colours
// (foreground: low nibble, background: high nibble, CGA colours on ANSI
// 30-37/90-97 and 40-47), every byte shown as its CP437 glyph in UTF-8, so no
// control byte of a text reaches the terminal as such; console lines flow at
// the terminal's cursor. kPlain: each positioned text becomes a line of its
// own (trailing blanks trimmed, the whole text even beyond column 80, blank
// texts omitted), console lines are lines, clearing and restoring write
// nothing; bytes pass unchanged. kConsoleApi (Windows only): as kAnsi, but
// drawn through the console API for a console that takes no terminal
// sequences. StartConsole chooses kAnsi when standard error is a terminal
// (on Windows: a console that takes terminal sequences once asked to),
// kConsoleApi on any other Windows console, else kPlain. On a Windows
// console every text is shown as its CP437 characters in every mode.
enum class Rendering { kPlain, kAnsi, kConsoleApi };
// Tests: sends the rendering to `sink` (appended) in the given mode instead
// of standard error; nullptr goes back to standard error.
void RenderToString(std::string* sink, Rendering mode);
// Tests: a blank screen model (attribute 0x07), cursor at 1,1; renders nothing.
void ResetScreen();
// True when standard error, where the console goes, is a terminal: what
// StartConsole decides its rendering by, for a program that draws something
// of its own there (a progress bar) only on a terminal.
bool StandardErrorIsTerminal();
// True when standard output is a terminal (a tool's data and its progress
// bar then share one screen).
bool StandardOutputIsTerminal();
// CP437 text as UTF-8, control bytes as their CP437 glyphs (0x00 as a blank).
std::string Cp437ToUtf8(std::string_view text);

}  // namespace dos
