// Repeating a read of a set's files until no write overlapped it
// (settled_read.h).
#include "tools/tandrix/settled_read.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace tandrix {

namespace {

// The default mark stands for a file that cannot be read, so a file appearing or vanishing between
// two marks counts as a change.
struct FileMark {
  bool exists = false;
  uintmax_t size = 0;
  std::filesystem::file_time_type time{};
  bool operator==(const FileMark&) const = default;
};
using SetMark = std::array<FileMark, 3>;

FileMark MarkOf(const std::string& path) {
  FileMark m;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // An error here is not reported: the file counts as absent, and a set lacking its DIA file can
  // still settle.
  if (ec || !std::filesystem::is_regular_file(status)) return m;
  m.size = std::filesystem::file_size(path, ec);
  if (ec) return m;
  m.time = std::filesystem::last_write_time(path, ec);
  m.exists = !ec;
  return m;
}

SetMark MarkOf(const SetFiles& files) {
  return {MarkOf(files.data), MarkOf(files.index), MarkOf(files.dia)};
}

}  // namespace

bool ReadSettled(const SetFiles& files, const std::function<void()>& read) {
  for (int attempt = 1;; ++attempt) {
    // The mark is taken afresh on each pass, so a write that ended before this pass does not spoil
    // it.
    const SetMark before = MarkOf(files);
    read();
    if (MarkOf(files) == before) return true;
    // Tested after the comparison, so with 3 attempts `read` runs at most three times.
    if (attempt >= kSettleAttempts) return false;
  }
}

}  // namespace tandrix
