// A Windows program holding byte ranges of a file with LockFileEx, for the
// tests that show what a program under Wine and a Linux program see of each
// other's locks:
//
//     win_lock_holder PATH OFFSET LENGTH [OFFSET LENGTH ...]
//
// It opens PATH for reading and writing (shared), takes each range as an
// exclusive lock without waiting and prints "locked" once it holds them all,
// or "refused N" (N the Windows error, 33 for a lock another program holds)
// for the first it cannot have, and then ends with exit code 1. Holding, it
// waits for the end of its standard input, lets the ranges go, prints
// "released" and ends with 0. Every line is flushed at once.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: win_lock_holder PATH OFFSET LENGTH [OFFSET LENGTH ...]\n");
    return 2;
  }
  const HANDLE file =
      CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot open %lu\n", GetLastError());
    return 2;
  }
  struct Range {
    unsigned long long offset, length;
  };
  std::vector<Range> ranges;
  for (int i = 2; i + 1 < argc; i += 2)
    ranges.push_back(
        {std::strtoull(argv[i], nullptr, 10), std::strtoull(argv[i + 1], nullptr, 10)});
  for (const Range& r : ranges) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(r.offset);
    at.OffsetHigh = static_cast<DWORD>(r.offset >> 32);
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    static_cast<DWORD>(r.length), static_cast<DWORD>(r.length >> 32), &at)) {
      std::printf("refused %lu\n", GetLastError());
      std::fflush(stdout);
      return 1;
    }
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char buf[256];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
  }
  for (const Range& r : ranges) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(r.offset);
    at.OffsetHigh = static_cast<DWORD>(r.offset >> 32);
    UnlockFileEx(file, 0, static_cast<DWORD>(r.length), static_cast<DWORD>(r.length >> 32), &at);
  }
  CloseHandle(file);
  std::printf("released\n");
  std::fflush(stdout);
  return 0;
}
