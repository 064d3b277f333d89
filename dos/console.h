// The console: an 80-column text screen model (rows and columns from 1,
// characters with attributes, a cursor) and its rendering. All console output
// goes to standard error, so it is seen even when standard output is
// redirected. On a terminal, positioned writes are drawn with ANSI cursor moves
// and the attribute's colours (CP437 shown as UTF-8); otherwise each
// positioned text is written as a plain line.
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

// Takes over the console for the run: decides on rendering, holds break
// signals (see dos/process.h). Called once at program start.
void StartConsole();

void ClearScreen();  // blanks in the current attribute, cursor to 1,1
void WriteAt(int row, int column, uint8_t attribute, std::string_view text);
void WriteConsoleLine(std::string_view text);  // at the cursor, then a line break

struct SavedArea {
  int top = 0, left = 0, bottom = 0, right = 0;
  std::vector<ScreenCell> cells;
};
// Saves a rectangle (inclusive bounds); false when no memory is left for it.
bool SaveArea(int top, int left, int bottom, int right, SavedArea& out);
void RestoreArea(const SavedArea& area);

// The screen model, for tests.
const ScreenCell& CellAt(int row, int column);
std::string RowText(int row);  // the 80 characters of a row

void Wait(uint32_t milliseconds);

}  // namespace dos
