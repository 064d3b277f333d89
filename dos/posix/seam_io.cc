// The test seam's primitives on POSIX (dos/internal.h, DOS_FAULT_SEAM only):
// fstat for a file's device, inode and size, pread and pwrite for its old
// bytes, ftruncate for its old size, raise for a break, _exit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/internal.h"

namespace dos::internal {

namespace {

bool ReadAll(int fd, uint8_t* buf, size_t count, off_t offset) {
  while (count > 0) {
    ssize_t n = pread(fd, buf, count, offset);
    if (n <= 0) return false;
    buf += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

void WriteAll(int fd, const uint8_t* buf, size_t count, off_t offset) {
  while (count > 0) {
    ssize_t n = pwrite(fd, buf, count, offset);
    if (n <= 0) return;
    buf += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
}

}  // namespace

bool IdentifyFile(NativeFile file, FileIdentity& id) {
  struct stat st {};
  if (fstat(static_cast<int>(file), &st) != 0) return false;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  return true;
}

void ReadOldBytes(NativeFile file, const std::string& path, uint8_t* bytes, size_t count,
                  uint64_t offset) {
  if (ReadAll(static_cast<int>(file), bytes, count, static_cast<off_t>(offset))) return;
  // A write-only descriptor: read the old bytes through a fresh one.
  int rfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd >= 0) {
    ReadAll(rfd, bytes, count, static_cast<off_t>(offset));
    close(rfd);
  }
}

void PutBack(const std::string& path, const FileIdentity& id, const uint8_t* bytes, size_t count,
             uint64_t offset, uint64_t oldSize) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;  // the file is gone: nothing to put back
  FileIdentity now;
  if (IdentifyFile(fd, now) && now.SameFile(id)) {
    WriteAll(fd, bytes, count, static_cast<off_t>(offset));
    if (ftruncate(fd, static_cast<off_t>(oldSize)) != 0) {
      // Nothing more can be put back for this file.
    }
  }
  close(fd);  // a description of its own: no lock of another one is dropped
}

void RaiseBreak(int signal) {
  raise(signal);
}

void ExitAtOnce(int code) {
  _exit(code);
}

}  // namespace dos::internal
