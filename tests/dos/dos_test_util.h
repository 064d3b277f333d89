// Helpers of the dos/ tests: a fixture with a temporary directory that is
// removed again, and raw access to files (independent of the layer under
// test), both from the shared test support.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <direct.h>
#else
#include <sys/stat.h>
#endif

#include "dos/counters.h"
#include "dos/fault.h"
#include "dos/files.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace dostest {

// Writes a whole file; the test stops if it cannot.
inline void PutFile(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(testsupport::WriteText(path, bytes)) << path;
}

// The bytes of a file, or "<missing>" when it cannot be opened.
inline std::string GetFile(const std::string& path) {
  return testsupport::ReadIfPresent(path).value_or("<missing>");
}

// A new directory (0755 on POSIX); 0 on success, as mkdir.
inline int MakeDir(const std::string& path) {
#ifdef _WIN32
  return _mkdir(path.c_str());
#else
  return mkdir(path.c_str(), 0755);
#endif
}

// Sets or removes an environment variable of this process.
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}
inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// Windows cannot fork: a case that runs a piece of itself in a forked child
// (tests/support RunChild) skips there, saying so.
#ifdef _WIN32
#define DOS_SKIP_WITHOUT_FORK() \
  GTEST_SKIP() << "runs a piece of the test in a forked child; Windows cannot fork"
#else
#define DOS_SKIP_WITHOUT_FORK() \
  do {                          \
  } while (0)
#endif

// Closes every DOS handle that a test left open.
inline void CloseAllHandles() {
  for (int h = 0; h < 256; ++h) dos::CloseFile(static_cast<dos::Handle>(h));
}

// A fixture with a fresh directory, fresh counters and a disarmed seam.
class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dos::ResetCounters();
    dos::fault::Reset();
  }
  void TearDown() override {
    CloseAllHandles();
    dos::fault::Reset();
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  testsupport::TempDir tmp_{"dos_test"};  // removed after TearDown
  std::string dir_ = tmp_.Path();
};

}  // namespace dostest
