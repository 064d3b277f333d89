// What the tests know of the platform they run on: whether it is Windows
// (the cross-built tests run under Wine), the suffix of a built program's
// file, and the few C library calls whose names differ (the environment, the
// local time). Tests ask kWindows to skip what only a POSIX system offers
// (fork, signals, terminals under tmux, strace) and say so; the platform
// switch itself stays here and in the support library's sources.
#pragma once

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

// The POSIX signal numbers Windows lacks, so that the cases which send them
// (and skip on Windows) still compile there.
#ifdef _WIN32
#define SIGHUP 1
#define SIGQUIT 3
#define SIGKILL 9
#define SIGCONT 18
#define SIGSTOP 19
#define SIGXFSZ 25
#endif

namespace testsupport {

#ifdef _WIN32
inline constexpr bool kWindows = true;
inline constexpr const char* kExeSuffix = ".EXE";
#else
inline constexpr bool kWindows = false;
inline constexpr const char* kExeSuffix = "";
#endif

// The end of a line a program writes to standard output (the C runtime of
// Windows writes CR LF in text mode).
#ifdef _WIN32
inline constexpr const char* kNewline = "\r\n";
#else
inline constexpr const char* kNewline = "\n";
#endif

// Why a test is skipped on Windows, as its skip message begins.
inline constexpr const char* kNotOnWindows = "not on Windows: ";

// Sets an environment variable of this process (to "" where given so).
inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // _putenv_s with an empty value removes the variable; a test that sets ""
  // gets it removed, which the programs read the same as empty.
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

// The local time of `t`.
inline std::tm LocalTime(std::time_t t) {
  std::tm local{};
#ifdef _WIN32
  ::localtime_s(&local, &t);
#else
  ::localtime_r(&t, &local);
#endif
  return local;
}

}  // namespace testsupport

// Skips the running test on Windows, saying why (in a test's body, where
// GTEST_SKIP may return).
#define TANDRIX_SKIP_ON_WINDOWS(why) \
  if (::testsupport::kWindows) GTEST_SKIP() << ::testsupport::kNotOnWindows << (why)
