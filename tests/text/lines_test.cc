// Exchange-file lines: the DOS text-file reading and writing rules.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/text.h"

namespace {

// Every line up to the end of the file.
std::vector<std::string> AllLines(const std::string& data) {
  text::LineReader r = text::StartLines(data);
  std::vector<std::string> lines;
  while (!text::AtEnd(r)) lines.push_back(text::ReadLine(r));
  return lines;
}

using Lines = std::vector<std::string>;

TEST(ReadLineTest, Table) {
  const std::string longLine(300, 'x');
  struct Case {
    std::string data;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"abc", {"abc"}},
      {"abc\r\n", {"abc"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb", {"a", "b"}},            // CR alone ends a line
      {"a\nb\r\n", {"a\nb"}},          // LF elsewhere is ordinary
      {"a\r\n\nb\r\n", {"a", "\nb"}},  // only the LF right after CR is skipped
      {"a\r\r\nb", {"a", "", "b"}},
      {"\r\n\r\n", {"", ""}},
      {"a\x1a"
       "b\r\n",
       {"a"}},  // Ctrl-Z ends the file
      {"a\r\n\x1a"
       "junk",
       {"a"}},
      {"\x1a", {}},
      {longLine + "\r\nnext", {std::string(255, 'x'), "next"}},
      {std::string(255, 'y') + "\r\n", {std::string(255, 'y')}},
      {longLine + "\x1a"
                  "more",
       {std::string(255, 'x')}},  // Ctrl-Z in the skipped rest
  };
  for (const Case& c : cases) EXPECT_EQ(AllLines(c.data), c.lines) << '"' << c.data << '"';
}

TEST(ReadLineTest, ReadingPastTheEndGivesEmptyLines) {
  text::LineReader r = text::StartLines("one\r\n");
  EXPECT_EQ(text::ReadLine(r), "one");
  EXPECT_TRUE(text::AtEnd(r));
  EXPECT_EQ(text::ReadLine(r), "");
  EXPECT_EQ(text::ReadLine(r), "");
}

TEST(AppendLineTest, EndsEachLineWithCrLfAndReadsBack) {
  std::string out;
  text::AppendLine(out, "first");
  text::AppendLine(out, "");
  text::AppendLine(out, "YES");
  EXPECT_EQ(out, "first\r\n\r\nYES\r\n");
  EXPECT_EQ(AllLines(out), (Lines{"first", "", "YES"}));
}

}  // namespace
