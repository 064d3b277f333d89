// The test seam's primitives on Windows (dos/internal.h, DOS_FAULT_SEAM
// only): GetFileInformationByHandle for a file's volume, index and size,
// positioned ReadFile and WriteFile for its old bytes, FileEndOfFileInfo for
// its old size, the console control handler for a break, TerminateProcess.
//
// Locks are mandatory on Windows: putting old bytes back through a fresh
// handle fails where a handle of this process holds a lock over them, so
// PutBack then writes through this process's own handles of the file (one of
// them holds the lock). A lock of another process over the bytes keeps them
// as they are: the seam loses only this process's power.
#include <vector>

#include "dos/internal.h"
#include "dos/win32/win32.h"

namespace dos::internal {

std::vector<NativeFile> OpenHandlesOf(const FileIdentity& id);  // dos/files.cc
void DeliverBreak(DWORD event);                                 // dos/win32/process.cc

namespace {

HANDLE AsHandle(NativeFile file) {
  return reinterpret_cast<HANDLE>(file);
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

bool ReadAll(HANDLE file, uint8_t* buf, size_t count, uint64_t offset) {
  while (count > 0) {
    OVERLAPPED at = At(offset);
    DWORD n = 0;
    if (!::ReadFile(file, buf, static_cast<DWORD>(count), &n, &at) || n == 0) return false;
    buf += n;
    count -= n;
    offset += n;
  }
  return true;
}

bool WriteAll(HANDLE file, const uint8_t* buf, size_t count, uint64_t offset) {
  while (count > 0) {
    OVERLAPPED at = At(offset);
    DWORD n = 0;
    if (!::WriteFile(file, buf, static_cast<DWORD>(count), &n, &at) || n == 0) return false;
    buf += n;
    count -= n;
    offset += n;
  }
  return true;
}

bool Cut(HANDLE file, uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

HANDLE OpenPath(const std::string& path, DWORD access) {
  return CreateFileW(win32::Widen(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool IdentifyFile(NativeFile file, FileIdentity& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(AsHandle(file), &info)) return false;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

void ReadOldBytes(NativeFile file, const std::string& path, uint8_t* bytes, size_t count,
                  uint64_t offset) {
  if (ReadAll(AsHandle(file), bytes, count, offset)) return;
  // A write-only handle: read the old bytes through a fresh one.
  HANDLE reader = OpenPath(path, GENERIC_READ);
  if (reader != INVALID_HANDLE_VALUE) {
    ReadAll(reader, bytes, count, offset);
    CloseHandle(reader);
  }
}

void PutBack(const std::string& path, const FileIdentity& id, const uint8_t* bytes, size_t count,
             uint64_t offset, uint64_t oldSize) {
  HANDLE file = OpenPath(path, GENERIC_READ | GENERIC_WRITE);
  if (file == INVALID_HANDLE_VALUE) return;  // the file is gone: nothing to put back
  FileIdentity now;
  if (IdentifyFile(reinterpret_cast<NativeFile>(file), now) && now.SameFile(id)) {
    bool written = WriteAll(file, bytes, count, offset);
    for (NativeFile own : OpenHandlesOf(id)) {
      if (written) break;
      written = WriteAll(AsHandle(own), bytes, count, offset);
    }
    if (!Cut(file, oldSize)) {
      // Nothing more can be put back for this file.
    }
  }
  CloseHandle(file);  // a handle of its own: no lock of another one is dropped
}

void RaiseBreak(int signal) {
  // The Linux numbers of the break signals, as the tests name them, to the
  // console events that stand for them on Windows.
  switch (signal) {
    case 1:  // SIGHUP: the console window closed
      DeliverBreak(CTRL_CLOSE_EVENT);
      break;
    case 3:  // SIGQUIT
      DeliverBreak(CTRL_BREAK_EVENT);
      break;
    case 15:  // SIGTERM: the system shuts down
      DeliverBreak(CTRL_SHUTDOWN_EVENT);
      break;
    default:  // SIGINT
      DeliverBreak(CTRL_C_EVENT);
      break;
  }
}

void ExitAtOnce(int code) {
  // Nothing of the run's own runs any more, as with _exit on POSIX: no exit
  // chain, no flush of the C runtime's buffers.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));  // not reached
}

}  // namespace dos::internal
