// Temporary directories of the tests (tests/support/temp_dir.h).
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

namespace testsupport {

namespace {

// Replaces the trailing "XXXXXX" of `pattern` by random characters and makes
// the directory; tries again when the name is taken. mkdtemp on POSIX; the
// C runtime of Windows has none.
bool MakeUniqueDir(std::string& pattern) {
#ifdef _WIN32
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = pattern.size() - 6; i < pattern.size(); ++i)
      pattern[i] = kChars[random() % (sizeof kChars - 1)];
    std::error_code ec;
    if (std::filesystem::create_directory(pattern, ec)) return true;
    if (ec) return false;
  }
  errno = EEXIST;
  return false;
#else
  return ::mkdtemp(pattern.data()) != nullptr;
#endif
}

}  // namespace

std::string MakeTempDir(std::string_view tag) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern =
      (base / (std::string(tag) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!MakeUniqueDir(pattern)) {
    std::fprintf(stderr, "test support: cannot make a directory %s: %s\n", pattern.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  return pattern;
}

TempDir::TempDir() : TempDir("tandrix") {}

TempDir::TempDir(std::string_view tag) : path_(MakeTempDir(tag)) {}

TempDir::~TempDir() {
  std::error_code ec;
  if (std::filesystem::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // Windows does not remove a read-only file: every file gets its write
  // permission back and the removal is tried again.
  for (const auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedCurrentPath::ScopedCurrentPath(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCurrentPath::~ScopedCurrentPath() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace testsupport
