// Whole files in and out for the tests on Windows (tests/support/files.h),
// through the C runtime's binary file calls. No immutable flag exists there:
// SetImmutable reports that the file system does not offer it.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "tests/support/files.h"

namespace testsupport {

namespace {

// The wide-character call takes path.c_str() as it is, since a Windows path holds wchar_t.
// _O_BINARY keeps the runtime from turning "\n" into "\r\n" or stopping a read at a Ctrl-Z byte,
// and _O_NOINHERIT keeps the descriptor out of child processes. The permission bits count only
// when `flags` has _O_CREAT.
int Open(const std::filesystem::path& path, int flags) {
  return ::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool WriteFrom(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    // _write takes an unsigned count and returns an int, so a size_t length goes out in pieces of
    // at most 1 MiB: 2.5 MiB takes at least three calls. An empty buffer skips the loop and counts
    // as written.
    const int n = ::_write(fd, at, static_cast<unsigned>(std::min<size_t>(left, 1 << 20)));
    if (n <= 0) break;
    at += n;
    left -= static_cast<size_t>(n);
  }
  return left == 0;
}

bool WriteWhole(const std::filesystem::path& path, const void* data, size_t size) {
  const int fd = Open(path, _O_WRONLY | _O_CREAT | _O_TRUNC);
  if (fd < 0) return false;
  const bool written = WriteFrom(fd, data, size);
  // Closed in a statement of its own, so that a failed write does not skip the close through the
  // short circuit of &&.
  const bool closed = ::_close(fd) == 0;
  return written && closed;
}

}  // namespace

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    // The end of the file and a read error both end the loop, and what came before either is
    // returned.
    const int n = ::_read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

std::optional<std::string> ReadIfPresent(const std::filesystem::path& path) {
  const int fd = Open(path, _O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string s = ReadAll(fd);
  ::_close(fd);
  return s;
}

std::string ReadText(const std::filesystem::path& path) {
  return ReadIfPresent(path).value_or(std::string());
}

Bytes ReadBytes(const std::filesystem::path& path) {
  const std::string s = ReadText(path);
  return Bytes(s.begin(), s.end());
}

bool WriteText(const std::filesystem::path& path, std::string_view contents) {
  return WriteWhole(path, contents.data(), contents.size());
}

bool WriteBytes(const std::filesystem::path& path, std::span<const uint8_t> contents) {
  return WriteWhole(path, contents.data(), contents.size());
}

Bytes ReadAt(const std::filesystem::path& path, uint64_t offset, size_t size) {
  const int fd = Open(path, _O_RDONLY);
  if (fd < 0) return {};
  // Sized for the full request, then cut to what arrived: 4 bytes asked at offset 8 of a 10-byte
  // file read 2, then 0, and leave 2. A failed seek leaves none.
  Bytes bytes(size);
  size_t got = 0;
  if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0) {
    while (got < size) {
      const int n = ::_read(fd, bytes.data() + got,
                            static_cast<unsigned>(std::min<size_t>(size - got, 1 << 20)));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::_close(fd);
  bytes.resize(got);
  return bytes;
}

bool WriteAt(const std::filesystem::path& path, uint64_t offset, std::span<const uint8_t> bytes) {
  // Without _O_CREAT a missing file makes this fail, and without _O_TRUNC the bytes around the
  // patch stay.
  const int fd = Open(path, _O_WRONLY);
  if (fd < 0) return false;
  bool written = false;
  if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0)
    written = WriteFrom(fd, bytes.data(), bytes.size());
  const bool closed = ::_close(fd) == 0;
  return written && closed;
}

// symlink_status looks at the link itself and not at its target. With the error code nothing is
// thrown for a failed lookup, which gives a status that counts as not existing.
bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool SetImmutable(const std::filesystem::path&, bool) {
  return false;
}

}  // namespace testsupport
