// The console: the 80x25 screen model and its rendering on standard error
// (dos/console.h). The model is the truth for tests; rendering follows every
// change, as ANSI drawing on a terminal, as the Windows console API's own
// drawing on a Windows console without terminal sequences, or as plain lines
// otherwise. The platform writes the bytes and draws natively
// (dos/posix/console.cc, dos/win32/console.cc).
#include "dos/console.h"

#include <new>

#include "dos/internal.h"
#include "dos/process.h"

namespace dos {

namespace {

// Unicode code point of every CP437 byte; control bytes as their glyphs.
constexpr uint16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// CGA colour number (0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta,
// 6 brown, 7 grey) to the ANSI colour number (red 1, green 2, blue 4).
constexpr int kCgaToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The one screen of the process. Cells are indexed from 0 while row and column count from 1, hence
// the "- 1" at each access. The column exceeds 80 only inside WriteConsoleLine, which wraps before
// storing the next character.
struct Console {
  ScreenCell cells[kScreenRows][kScreenColumns];
  int row = 1, column = 1;
  uint8_t attr = 0x07;
  Rendering mode = Rendering::kPlain;
  std::string* sink = nullptr;
  Rendering sinkMode = Rendering::kPlain;
};
Console gConsole;

// An installed sink brings its own mode, so tests can exercise any rendering whatever StartConsole
// chose.
Rendering ActiveMode() {
  return gConsole.sink != nullptr ? gConsole.sinkMode : gConsole.mode;
}

void Emit(std::string_view bytes) {
  if (gConsole.sink != nullptr) {
    gConsole.sink->append(bytes);
    return;
  }
  internal::WriteConsoleBytes(bytes, ActiveMode() == Rendering::kAnsi);
}

// Three bytes are enough because the table holds 16-bit code points. Byte 0x80 maps to 0x00C7 and
// becomes C3 87; the escape byte 0x1B maps to 0x2190 and becomes E2 86 90, an arrow the terminal
// merely prints.
void AppendUtf8(std::string& out, unsigned char c) {
  uint32_t cp = kCp437[c];
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bit 3 of the foreground selects the bright codes from 90. Attribute 0x1F, bright white on blue,
// gives 90 + 7 = 97 and 40 + 4 = 44. The leading 0 clears what an earlier sequence set.
void AppendSgr(std::string& out, uint8_t attr) {
  int fg = attr & 0x0F;
  int bg = (attr >> 4) & 0x07;  // the blink bit is not shown
  int fgCode = (fg & 8 ? 90 : 30) + kCgaToAnsi[fg & 7];
  out += "\x1b[0;" + std::to_string(fgCode) + ";" + std::to_string(40 + kCgaToAnsi[bg]) + "m";
}

void AppendMove(std::string& out, int row, int column) {
  out += "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// Redraws cells [first, last] of a model row on the terminal, keeping the
// terminal's cursor where it was.
void DrawRow(int row, int first, int last) {
  if (first > last) return;
  if (ActiveMode() == Rendering::kConsoleApi) {
    internal::DrawCellsNative(row, first, &gConsole.cells[row - 1][first - 1], last - first + 1);
    return;
  }
  // ESC 7 saves the terminal's cursor and ESC 8 at the end restores it. The literals are split
  // because "\x1b7" would be read as one longer hex escape.
  std::string out =
      "\x1b"
      "7";
  AppendMove(out, row, first);
  // No 8-bit attribute equals -1, so the first cell always emits its colours; after that only a
  // change of attribute does.
  int current = -1;
  for (int c = first; c <= last; ++c) {
    const ScreenCell& cell = gConsole.cells[row - 1][c - 1];
    if (cell.attr != current) {
      AppendSgr(out, cell.attr);
      current = cell.attr;
    }
    AppendUtf8(out, cell.ch);
  }
  out +=
      "\x1b[0m\x1b"
      "8";
  Emit(out);
}

// Moves the model only and draws nothing: a terminal scrolls by itself when the line break reaches
// it. Rows are copied from the top down, so each is read before it is overwritten.
void ScrollUp() {
  for (int r = 1; r < kScreenRows; ++r) {
    for (int c = 0; c < kScreenColumns; ++c) gConsole.cells[r - 1][c] = gConsole.cells[r][c];
  }
  for (int c = 0; c < kScreenColumns; ++c) {
    gConsole.cells[kScreenRows - 1][c] = ScreenCell{' ', gConsole.attr};
  }
}

// On the last row the cursor stays on row 25 and the contents move up instead.
void LineFeed() {
  gConsole.column = 1;
  if (gConsole.row < kScreenRows) {
    ++gConsole.row;
  } else {
    ScrollUp();
  }
}

int ClampRow(int r) {
  return r < 1 ? 1 : (r > kScreenRows ? kScreenRows : r);
}
int ClampColumn(int c) {
  return c < 1 ? 1 : (c > kScreenColumns ? kScreenColumns : c);
}

}  // namespace

void StartConsole() {
  gConsole.mode = internal::ChooseRendering();
  InstallBreakHandling();
}

void ClearScreen() {
  for (auto& row : gConsole.cells) {
    for (auto& cell : row) cell = ScreenCell{' ', gConsole.attr};
  }
  gConsole.row = gConsole.column = 1;
  if (ActiveMode() == Rendering::kAnsi) {
    std::string out;
    // The colours go out before the erase because terminals commonly fill erased cells with the
    // current background.
    AppendSgr(out, gConsole.attr);
    out += "\x1b[2J\x1b[H\x1b[0m";
    Emit(out);
  } else if (ActiveMode() == Rendering::kConsoleApi) {
    internal::ClearNative(gConsole.attr);
  }
}

void WriteAt(int row, int column, uint8_t attribute, std::string_view text) {
  int first = 0, last = -1;  // model columns written
  if (row >= 1 && row <= kScreenRows) {
    for (size_t i = 0; i < text.size(); ++i) {
      // The sum is made in 64 bits so that a column near the int limit cannot overflow. Text
      // starting left of the screen loses its leading characters: "ABCDE" at column -2 puts D in
      // column 1 and E in column 2.
      int64_t c = static_cast<int64_t>(column) + static_cast<int64_t>(i);
      if (c < 1) continue;
      if (c > kScreenColumns) break;
      gConsole.cells[row - 1][c - 1] = ScreenCell{static_cast<unsigned char>(text[i]), attribute};
      if (last < 0) first = static_cast<int>(c);
      last = static_cast<int>(c);
    }
  }
  if (ActiveMode() != Rendering::kPlain) {
    // If everything was clipped, last is still -1 and nothing is drawn.
    if (last >= 0) DrawRow(row, first, last);
  } else {
    // Plain output works from the text, not from the cells, so even a text on a row outside the
    // screen is written.
    size_t end = text.find_last_not_of(' ');
    if (end != std::string_view::npos) {
      std::string out(text.substr(0, end + 1));
      out += '\n';
      Emit(out);
    }
  }
}

void WriteConsoleLine(std::string_view text) {
  for (unsigned char ch : text) {
    // Wrapping waits for the next character, so a text of exactly 80 characters takes one row and
    // not a second blank one; the 81st character starts a new row.
    if (gConsole.column > kScreenColumns) LineFeed();
    gConsole.cells[gConsole.row - 1][gConsole.column - 1] = ScreenCell{ch, gConsole.attr};
    ++gConsole.column;
  }
  LineFeed();
  std::string out;
  // Only the ANSI mode converts to UTF-8 here. The console API mode shares the other branch and
  // hands over the CP437 bytes unchanged.
  if (ActiveMode() == Rendering::kAnsi) {
    out = Cp437ToUtf8(text);
    out += "\r\n";
  } else {
    out.assign(text);
    out += '\n';
  }
  Emit(out);
}

bool SaveArea(int top, int left, int bottom, int right, SavedArea& out) {
  top = ClampRow(top);
  bottom = ClampRow(bottom);
  left = ClampColumn(left);
  right = ClampColumn(right);
  out.top = top;
  out.left = left;
  out.bottom = bottom;
  out.right = right;
  out.cells.clear();
  // Reversed bounds succeed with no cells, and RestoreArea ignores such an area by the same test.
  if (top > bottom || left > right) return true;  // an empty area
  try {
    // This is the only allocation: with the full size reserved (2000 cells for the whole screen),
    // the push_back calls below cannot run out of memory.
    out.cells.reserve(static_cast<size_t>((bottom - top + 1) * (right - left + 1)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) out.cells.push_back(gConsole.cells[r - 1][c - 1]);
  }
  return true;
}

void RestoreArea(const SavedArea& area) {
  // The bounds are checked before any size is computed or cell indexed. A default SavedArea, all
  // zeros, stops here.
  if (area.top < 1 || area.left < 1 || area.bottom > kScreenRows || area.right > kScreenColumns ||
      area.top > area.bottom || area.left > area.right) {
    return;
  }
  size_t width = static_cast<size_t>(area.right - area.left + 1);
  size_t height = static_cast<size_t>(area.bottom - area.top + 1);
  if (area.cells.size() != width * height) return;  // not an area that SaveArea made
  size_t i = 0;
  // Row by row, left to right, the order in which SaveArea stored the cells.
  for (int r = area.top; r <= area.bottom; ++r) {
    for (int c = area.left; c <= area.right; ++c) gConsole.cells[r - 1][c - 1] = area.cells[i++];
  }
  if (ActiveMode() != Rendering::kPlain) {
    for (int r = area.top; r <= area.bottom; ++r) DrawRow(r, area.left, area.right);
  }
}

// The reference points into the live model, so later writes show through it; copy the cell to keep
// its value.
const ScreenCell& CellAt(int row, int column) {
  return gConsole.cells[ClampRow(row) - 1][ClampColumn(column) - 1];
}

// The characters are raw CP437 bytes; Cp437ToUtf8 makes them printable.
std::string RowText(int row) {
  std::string text;
  const auto& cells = gConsole.cells[ClampRow(row) - 1];
  for (const ScreenCell& cell : cells) text += static_cast<char>(cell.ch);
  return text;
}

void Wait(uint32_t milliseconds) {
  internal::WaitInterruptibly(milliseconds);
}

// Cells already on the screen keep their attribute, and WriteAt takes its own instead of this one.
void SetTextAttribute(uint8_t attribute) {
  gConsole.attr = attribute;
}
uint8_t TextAttribute() {
  return gConsole.attr;
}
int CursorRow() {
  return gConsole.row;
}
int CursorColumn() {
  return gConsole.column;
}

// Only the pointer is kept, so the string must outlive its use as sink. The cells, the cursor and
// the mode chosen by StartConsole stay untouched.
void RenderToString(std::string* sink, Rendering mode) {
  gConsole.sink = sink;
  gConsole.sinkMode = mode;
}

// Unlike ClearScreen, this also resets the current attribute. An installed sink stays in place.
void ResetScreen() {
  for (auto& row : gConsole.cells) {
    for (auto& cell : row) cell = ScreenCell{};
  }
  gConsole.row = gConsole.column = 1;
  gConsole.attr = 0x07;
}

std::string Cp437ToUtf8(std::string_view text) {
  std::string out;
  // A lower bound only, since one byte can grow to three; the string grows further when needed.
  out.reserve(text.size());
  for (unsigned char c : text) AppendUtf8(out, c);
  return out;
}

namespace internal {
uint16_t Cp437CodePoint(unsigned char c) {
  return kCp437[c];
}
}  // namespace internal

}  // namespace dos
