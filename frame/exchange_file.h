// Exchange files and the name file on disk: read line by line with the DOS
// text-file rules of text::ReadLineFrom, written whole with CR LF lines.
// They carry no directory and live in the current directory.
//
// Failures: an import file that cannot be opened is the caller's outcome
// (OpenExchangeFile returns false; the commands end with exit code 1). A
// failing read of a line, and a failing create, write or close of an export
// file, end the run with the run-time error report (exit code = error
// number; 101 when a write is cut short, as on a full disk). An export never
// writes through a symbolic link at the exchange file's name: that is
// refused with a console line naming the file and the report of a create
// that was denied (exit code 5); the link's target is not touched or made.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dos/files.h"

namespace frame {

// An exchange file open for reading, read in blocks; no more than one block
// is held, however long the file or its lines.
struct ExchangeFile {
  std::string name;
  dos::Handle handle = dos::kNoHandle;
  std::array<char, 512> block{};
  uint32_t filled = 0;  // bytes of `block` read
  uint32_t next = 0;    // next byte of `block`
  bool physicalEnd = false;
  bool ended = false;  // Ctrl-Z met or every byte taken

  int Peek();  // the byte source of text::ReadLineFrom
  void Take() { ++next; }
};

// Opens `name` for reading (deny-none); false when it cannot be opened.
bool OpenExchangeFile(std::string_view name, ExchangeFile& file);
// The next line; empty once the file has ended.
std::string ReadExchangeLine(ExchangeFile& file);
// Closes an imported file; the outcome is not examined.
void CloseExchangeFile(ExchangeFile& file);

// Creates (or overwrites) `name`, never through a symbolic link: writes
// `contents` (CR LF lines, see text::AppendLine) in one write over the old
// bytes, cuts the file at their end, then closes it.
void WriteExchangeFile(std::string_view name, std::string_view contents);

}  // namespace frame
