// Whole files in and out for the tests (tests/support/files.h).
#include "tests/support/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

// Creates the file or empties it before the first byte goes in, so a write that fails midway
// leaves a truncated file, not the old contents.
bool WriteWhole(const std::filesystem::path& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const char* at = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop resumes from where it stopped; EINTR just
    // retries.
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    left -= static_cast<size_t>(n);
  }
  // Some write errors surface only at close, so its result counts too.
  const bool closed = ::close(fd) == 0;
  return left == 0 && closed;
}

}  // namespace

// Reads from the descriptor's current position and leaves it open for the caller. An error ends
// the loop as end of file does, keeping what was read so far.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// An empty file gives an empty string; nullopt means the open failed, for whatever reason.
std::optional<std::string> ReadIfPresent(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string s = ReadAll(fd);
  ::close(fd);
  return s;
}

// A file that can't be opened reads the same as an empty one here.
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
  Bytes bytes(size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the unfilled tail: offset 8 and size 4 on a 10-byte file return 2 bytes.
  bytes.resize(got);
  return bytes;
}

// Without O_CREAT or O_TRUNC, the file must already exist and bytes outside the written range stay
// as they were.
bool WriteAt(const std::filesystem::path& path, uint64_t offset, std::span<const uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  return done == bytes.size() && closed;
}

// lstat doesn't follow a final symlink, so a dangling link still counts as existing.
bool Exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool SetImmutable(const std::filesystem::path& path, bool on) {
  // Read-only, because an immutable file refuses to open for writing, which would block clearing
  // the flag. O_NONBLOCK avoids waiting on a FIFO with no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Starts from the flags just read, since FS_IOC_SETFLAGS replaces the whole set.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace testsupport
