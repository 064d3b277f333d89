// The console: the screen model (clipping, cursor, save and restore, console
// lines and scrolling), the plain and ANSI renderings through the test sink,
// the CP437 table against python3's codec, and the drawing on a real
// terminal (tmux).
#include <cstdio>
#include <sstream>

#include "dos/clock.h"
#include "dos/console.h"
#include "dos/process.h"
#include "dos_test_util.h"
#include "tests/support/process.h"

namespace {

using namespace dos;

// The screen model and the sink are shared by the whole process, so each test starts from a reset
// screen and collects its own output in rendered_.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetScreen();
    // Attached after the reset, so rendered_ holds output of the test body alone.
    RenderToString(&rendered_, Rendering::kPlain);
  }
  // The sink writes through the pointer to rendered_, which dies with the fixture, so it has to be
  // detached here.
  void TearDown() override { RenderToString(nullptr, Rendering::kPlain); }
  std::string rendered_;
};

std::string Blank(int n) {
  return std::string(static_cast<size_t>(n), ' ');
}

TEST_F(ConsoleTest, WriteAtClipsAtTheScreenEdgesAndKeepsTheCursor) {
  WriteConsoleLine("x");  // cursor to 2,1
  // Columns count from 1: A, B and C take 78 to 80, and the other three letters are dropped.
  WriteAt(1, 78, 0x1F, "ABCDEF");
  EXPECT_EQ(RowText(1), "x" + Blank(76) + "ABC");
  EXPECT_EQ(CellAt(1, 80).attr, 0x1F);
  EXPECT_EQ(CellAt(1, 77).attr, 0x07);
  EXPECT_EQ(RowText(2), Blank(80));  // nothing wrapped
  // u falls on column -1 and v on column 0, so w is the first letter visible, in column 1.
  WriteAt(3, -1, 0x0C, "uvwxyz");    // starts left of the screen
  EXPECT_EQ(RowText(3).substr(0, 5), "wxyz ");
  // Rows 0 and 26 and column 81 each lie one step outside the 25 by 80 screen.
  WriteAt(0, 1, 0x0F, "none");
  WriteAt(26, 1, 0x0F, "none");
  WriteAt(5, 81, 0x0F, "none");
  for (int r = 4; r <= 25; ++r) EXPECT_EQ(RowText(r), Blank(80)) << r;
  EXPECT_EQ(CursorRow(), 2);
  EXPECT_EQ(CursorColumn(), 1);
}

TEST_F(ConsoleTest, SaveAndRestoreGiveBackCharactersAndAttributes) {
  WriteAt(19, 1, 0x0F, "keep this line");
  WriteAt(20, 5, 0x1E, "status");
  SavedArea saved;
  ASSERT_TRUE(SaveArea(19, 1, 20, 80, saved));
  EXPECT_EQ(saved.cells.size(), 160u);
  WriteAt(19, 1, 0x1F, Blank(80));
  WriteAt(20, 1, 0x1F, "Retrying the lock ...");
  RestoreArea(saved);
  EXPECT_EQ(RowText(19), "keep this line" + Blank(66));
  EXPECT_EQ(RowText(20), Blank(4) + "status" + Blank(70));
  EXPECT_EQ(CellAt(19, 1).attr, 0x0F);
  EXPECT_EQ(CellAt(20, 5).attr, 0x1E);
  // This cell was blank when saved, so the restore must bring back its default attribute over the
  // 0x1F written since.
  EXPECT_EQ(CellAt(20, 1).attr, 0x07);

  // Bounds beyond the screen are clipped, not read out of bounds.
  ASSERT_TRUE(SaveArea(24, 70, 40, 200, saved));
  EXPECT_EQ(saved.bottom, 25);
  EXPECT_EQ(saved.right, 80);
  // Rows 24 to 25 and columns 70 to 80, both ends included.
  EXPECT_EQ(saved.cells.size(), 2u * 11u);
  // The bounds promise four cells but the vector is empty, so a restore that trusted the bounds
  // would read past its end.
  SavedArea bogus{1, 1, 2, 2, {}};  // cells missing: ignored
  RestoreArea(bogus);
  EXPECT_EQ(RowText(19).substr(0, 4), "keep");
}

TEST_F(ConsoleTest, ConsoleLinesWrapAndScroll) {
  WriteConsoleLine(std::string(85, 'w'));  // wraps onto row 2
  EXPECT_EQ(RowText(1), std::string(80, 'w'));
  EXPECT_EQ(RowText(2), "wwwww" + Blank(75));
  EXPECT_EQ(CursorRow(), 3);
  for (int i = 3; i <= 26; ++i) WriteConsoleLine("line " + std::to_string(i));
  EXPECT_EQ(RowText(1).substr(0, 7), "line 3 ");  // the two rows of w scrolled off
  EXPECT_EQ(RowText(24).substr(0, 8), "line 26 ");
  EXPECT_EQ(RowText(25), Blank(80));
  EXPECT_EQ(CursorRow(), 25);
}

TEST_F(ConsoleTest, ClearScreenBlanksInTheCurrentAttribute) {
  WriteAt(10, 10, 0x4F, "text");
  SetTextAttribute(0x17);
  ClearScreen();
  EXPECT_EQ(RowText(10), Blank(80));
  // The far corner was never written to, so its attribute can only come from the clear.
  EXPECT_EQ(CellAt(25, 80).attr, 0x17);
  EXPECT_EQ(CursorRow(), 1);
  EXPECT_EQ(CursorColumn(), 1);
  SetTextAttribute(0x07);
}

TEST_F(ConsoleTest, PlainRenderingWritesLinesOnly) {
  ClearScreen();
  WriteAt(20, 1, 0x0C, "Error");
  // The plain output drops trailing blanks and the column position.
  WriteAt(20, 7, 0x0F, "Cannot open ALLUSERS (10010)   ");
  WriteAt(21, 1, 0x1F, Blank(80));  // a blank status line shows nothing
  // The screen has room for just "beyond" in columns 75 to 80, yet the plain output carries the
  // text unclipped.
  WriteAt(22, 75, 0x0F, "beyond column eighty");
  WriteConsoleLine("TANDRIX3.EXE v1.6");
  // Unlike the blank status line above, an empty console line does produce a line end.
  WriteConsoleLine("");
  SavedArea a;
  SaveArea(1, 1, 25, 80, a);
  // Redrawing saved cells adds nothing to the plain output; otherwise the earlier messages would
  // appear twice.
  RestoreArea(a);
  EXPECT_EQ(rendered_,
            "Error\nCannot open ALLUSERS (10010)\nbeyond column eighty\nTANDRIX3.EXE v1.6\n\n");
}

TEST_F(ConsoleTest, AnsiRenderingMovesColoursAndShowsCp437AsUtf8) {
  RenderToString(&rendered_, Rendering::kAnsi);
  // Bytes 0x01, 0xC9 and 0x1B must come out as glyphs. The escape byte turns into a left arrow, so
  // the "[2J" after it is shown as text and does not clear the terminal.
  WriteAt(20, 5, 0x1F, "Hi\x01\xC9\x1b[2J");
  // Cursor saved, moved, bright white (97) on blue (44), glyphs, reset, back.
  EXPECT_EQ(rendered_,
            "\x1b"
            "7\x1b[20;5H\x1b[0;97;44mHi\u263A\u2554\u2190[2J\x1b[0m\x1b"
            "8");
  rendered_.clear();
  // The low digit is the foreground: 0x0C is the bright bit 8 plus red 4. ANSI numbers red 1 and
  // puts bright colours at 90, which gives 91.
  WriteAt(1, 1, 0x0C, "E");
  EXPECT_NE(rendered_.find("\x1b[0;91;40mE"), std::string::npos);  // light red on black
  rendered_.clear();
  // The high digit is the background: 6 is red 4 plus green 2, which ANSI numbers 1 + 2 = 3, hence
  // 43.
  WriteAt(1, 1, 0x62, "g");  // green on brown
  EXPECT_NE(rendered_.find("\x1b[0;32;43mg"), std::string::npos);
  rendered_.clear();
  SetTextAttribute(0x07);
  ClearScreen();
  EXPECT_NE(rendered_.find("\x1b[2J\x1b[H"), std::string::npos);
  rendered_.clear();
  WriteConsoleLine("caf\x82");
  EXPECT_EQ(rendered_, "caf\u00E9\r\n");
  rendered_.clear();
  WriteAt(2, 1, 0x0F, "AB");
  SavedArea a;
  ASSERT_TRUE(SaveArea(2, 1, 2, 2, a));
  WriteAt(2, 1, 0x0F, "xy");
  // Emptied after the overwrite, so that the comparison sees the redraw alone.
  rendered_.clear();
  RestoreArea(a);
  // The literal is split after each \x1b that precedes a digit, because a hex escape takes in all
  // hex digits that follow: "\x1b7" would be one character.
  EXPECT_EQ(rendered_,
            "\x1b"
            "7\x1b[2;1H\x1b[0;97;40mAB\x1b[0m\x1b"
            "8");
}

TEST(Cp437, MatchesPythonsCodecAndHidesControlBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "compares with python3's codec through a POSIX shell";
#endif
  std::string all;
  // Byte 0 is included, so the conversion has to go by the string's length and not stop at a
  // terminator.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string utf8 = Cp437ToUtf8(all);
  // No control byte reaches a terminal: every byte below 0x20 (and 0x7F) is
  // shown as a glyph.
  for (unsigned char b : utf8) EXPECT_TRUE(b >= 0x20 && b != 0x7F) << int(b);
  int status = -1;
  // Python's codec leaves 0x00 to 0x1F and 0x7F as control characters, so those are left out of
  // the comparison.
  std::string expected = testsupport::CommandOutput(
      "python3 -c \"import sys; sys.stdout.buffer.write("
      "bytes(range(0x20, 0x7f)).decode('cp437').encode('utf-8') + "
      "bytes(range(0x80, 0x100)).decode('cp437').encode('utf-8'))\"",
      &status);
  ASSERT_EQ(status, 0);
  // 0x5F bytes from 0x20 end at 0x7E, matching Python's half-open range.
  std::string ours = Cp437ToUtf8(all.substr(0x20, 0x5F)) + Cp437ToUtf8(all.substr(0x80));
  EXPECT_EQ(ours, expected);
  // Glyphs for control bytes, which the codec cannot confirm, are spelled out here.
  EXPECT_EQ(Cp437ToUtf8("\x03\x7f\x0d"), "\u2665\u2302\u266A");
}

// Run by the test below inside tmux: draws through the real terminal path.
TEST(ConsoleTerminal, DISABLED_DrawOnTerminal) {
  StartConsole();
  ClearScreen();
  WriteConsoleLine("first line");
  // Byte 0x07 must arrive as a bullet, not ring the bell.
  WriteAt(3, 10, 0x1F, "\xC9\xCD\xBB caf\x82 \x07");
  WriteAt(5, 75, 0x0F, "clipped here");
  WriteAt(25, 1, 0x0C, "bottom");
  // Must land on row 2 although the writes above went elsewhere, and comes last because the caller
  // polls for it.
  WriteConsoleLine("second line");
  std::fflush(nullptr);
  Delay(3000);  // the caller captures the pane meanwhile
}

#ifndef _WIN32
TEST(ConsoleTerminal, DrawsOnARealTerminal) {
  if (!testsupport::HaveCommand("tmux")) GTEST_SKIP() << "tmux missing";
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // A server socket named after the process keeps this run apart from other tmux servers.
  std::string socket = "dos_console_test_" + std::to_string(getpid());
  // Runs this same binary with the drawing test alone in a detached 80 by 25 pane. Its standard
  // output is discarded, which keeps the test runner's own messages off the screen. The sleep
  // holds the pane open after the test ends, since the session closes with its command.
  std::string command = "tmux -u -L " + socket + " new-session -d -x 80 -y 25 'LANG=C.UTF-8 " +
                        exe +
                        " --gtest_also_run_disabled_tests "
                        "--gtest_filter=ConsoleTerminal.DISABLED_DrawOnTerminal >/dev/null; "
                        "sleep 5'";
  ASSERT_EQ(system(command.c_str()), 0);
  std::string capture = "tmux -u -L " + socket + " capture-pane -p -t 0 2>/dev/null";
  std::string screen;
  // Polls for about four seconds at most; once the last text drawn is visible, the rest is too.
  for (int i = 0; i < 40; ++i) {
    usleep(100000);
    screen = testsupport::CommandOutput(capture);
    if (screen.find("second line") != std::string::npos) break;
  }
  // With -e the capture keeps the colour sequences. It must be taken before the server is killed.
  std::string colours =
      testsupport::CommandOutput("tmux -u -L " + socket + " capture-pane -e -p -t 0 2>/dev/null");
  system(("tmux -L " + socket + " kill-server 2>/dev/null").c_str());
  std::vector<std::string> rows;
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // An assertion that stops the test, since the rows are indexed up to 24 below.
  ASSERT_GE(rows.size(), 25u) << screen;
  EXPECT_EQ(rows[0], "first line");
  EXPECT_EQ(rows[1], "second line");  // console lines flow at the terminal's cursor
  EXPECT_EQ(rows[2], std::string(9, ' ') + "\u2554\u2550\u2557 caf\u00E9 \u2022");
  // From column 75 just six characters fit, and the rest must not wrap onto row 6.
  EXPECT_EQ(rows[4], std::string(74, ' ') + "clippe");
  EXPECT_EQ(rows[24], "bottom");
  EXPECT_NE(colours.find("44m"), std::string::npos) << colours;  // the blue background
}

#else
TEST(ConsoleTerminal, DrawsOnARealTerminal) {
  GTEST_SKIP() << "tmux and /proc/self/exe: a POSIX terminal";
}
#endif

}  // namespace
