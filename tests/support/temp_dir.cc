// Temporary directories of the tests (tests/support/temp_dir.h).
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace testsupport {

std::string MakeTempDir(std::string_view tag) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern =
      (base / (std::string(tag) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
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
