// Temporary directories of the tests, all made one way: mkdtemp under the
// system's temporary directory (TMPDIR, else /tmp), named after the caller's
// tag, this process's id and six random characters ("hostdb-4711-Qa83Zk").
// mkdtemp makes each directory afresh, so the test processes that ctest runs
// side by side never share one, and the process id tells which of them left
// a directory behind. Nothing here depends on GoogleTest, so the fuzz
// harnesses use it too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// Makes a fresh directory and returns its path (no trailing '/'). It is not
// removed again: the caller owns it. Ends the process through abort when the
// directory cannot be made, since no test can run without it.
std::string MakeTempDir(std::string_view tag);

// A fresh directory that is removed, with everything in it, when the object
// goes.
class TempDir {
 public:
  TempDir();  // tagged "tandrix"
  explicit TempDir(std::string_view tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The directory with a trailing '/', as the host writes directories.
  std::string Prefix() const { return path_ + "/"; }
  std::filesystem::path operator/(std::string_view name) const {
    return std::filesystem::path(path_) / name;
  }

 private:
  std::string path_;
};

// Makes `dir` the current directory until the object goes, then returns to
// the directory that was current before.
class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const std::filesystem::path& dir);
  ~ScopedCurrentPath();
  ScopedCurrentPath(const ScopedCurrentPath&) = delete;
  ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace testsupport
