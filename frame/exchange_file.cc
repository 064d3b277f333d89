// Exchange files and the name file on disk.
#include "frame/exchange_file.h"

#include "dos/console.h"
#include "dos/process.h"
#include "text/text.h"

namespace frame {

namespace {

constexpr int kDiskWriteError = 101;

}  // namespace

int ExchangeFile::Peek() {
  if (next < filled) return static_cast<unsigned char>(block[next]);
  if (physicalEnd) return -1;
  uint32_t done = 0;
  if (dos::DosError e = dos::ReadFile(handle, block.data(), block.size(), done))
    dos::RunError(e, "reading " + name);
  filled = done;
  next = 0;
  // Only a read that gives nothing is the end of the file: a read may give
  // fewer bytes than asked in the middle of a file (a file on a network
  // drive), and what follows is read next.
  if (done == 0) {
    physicalEnd = true;
    return -1;
  }
  return static_cast<unsigned char>(block[0]);
}

bool OpenExchangeFile(std::string_view name, ExchangeFile& file) {
  file = ExchangeFile{};
  file.name = std::string(name);
  if (dos::OpenFile(name, dos::Access::kRead, dos::Sharing::kDenyNone, file.handle) != dos::kOk) {
    file.handle = dos::kNoHandle;
    return false;
  }
  file.ended = text::SourceEnded(file);
  return true;
}

std::string ReadExchangeLine(ExchangeFile& file) {
  if (file.ended || file.handle == dos::kNoHandle) return std::string();
  std::string line = text::ReadLineFrom(file);
  file.ended = text::SourceEnded(file);
  return line;
}

void CloseExchangeFile(ExchangeFile& file) {
  if (file.handle == dos::kNoHandle) return;
  dos::CloseFile(file.handle);
  file.handle = dos::kNoHandle;
}

// The file is written over in place and then cut at the end of the new
// bytes, never truncated to nothing first: that truncation frees the file's
// blocks and makes the file system write the file out at its close, the
// larger part of an export's cost. The bytes left are the same either way;
// a write that fails or is cut short cuts the file where the write stopped,
// so the file then holds just what was written, as after a truncation. A
// break is held from the open to the close: it would otherwise end the run
// between the write and the cut, with the old file's tail after the new
// bytes; so the file is left as it was or written whole.
void WriteExchangeFile(std::string_view name, std::string_view contents) {
  const std::string place(name);
  dos::Handle handle = dos::kNoHandle;
  dos::HoldBreaks();
  // A symbolic link planted at the name would make the run create or
  // overwrite whatever it points at: it is refused like a name that cannot
  // be written (DOS error 5, access denied), with a line that says why.
  bool symbolicLink = false;
  if (dos::DosError e = dos::OpenForRewriteNoFollow(name, handle, symbolicLink)) {
    if (symbolicLink)
      dos::WriteConsoleLine(place +
                            " is a symbolic link; the exchange file is not written through it");
    dos::RunError(e, "creating " + place);
  }
  uint32_t done = 0;
  const auto size = static_cast<uint32_t>(contents.size());
  if (size > 0) {
    const dos::DosError e = dos::WriteFile(handle, contents.data(), size, done);
    if (e != dos::kOk || done != size) {
      uint32_t ignored = 0;
      dos::WriteFile(handle, nullptr, 0, ignored);
      dos::RunError(e != dos::kOk ? e : kDiskWriteError, "writing " + place);
    }
  }
  if (dos::DosError e = dos::WriteFile(handle, nullptr, 0, done))
    dos::RunError(e, "writing " + place);
  if (dos::DosError e = dos::CloseFile(handle)) dos::RunError(e, "closing " + place);
  dos::ReleaseBreaks();
}

}  // namespace frame
