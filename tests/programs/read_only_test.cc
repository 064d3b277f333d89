// A database that cannot be written: a read-only mount, files made immutable
// (chattr +i), or a refusal of access through the test build's fault seam.
// The programs open every database for reading and writing, so each run
// ends at once on the error screen (exit 99) with the refusal as it is:
// access denied, naming the file. It is no lock conflict: no "Lock retry"
// line and no waiting (it used to retry 50 times, some 40 s, and end
// "Unable to lock file ... 10355"). Tests run as root, for whom permission
// bits refuse nothing, hence the mount and the immutable flag; each is
// skipped where this machine does not offer it.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"
#include "tests/support/platform.h"

namespace {

using namespace faulthost;
using Clock = std::chrono::steady_clock;
using testsupport::SetImmutable;

// The database files of the host directory and the directory itself made
// immutable for the life of the guard.
class Immutable {
 public:
  explicit Immutable(const std::string& hostDir) {
    for (const auto& e : std::filesystem::directory_iterator(hostDir)) {
      const std::string name = e.path().filename().string();
      const bool database = name.rfind("ALLUSERS", 0) == 0 || name.rfind("ALLFILES", 0) == 0 ||
                            name.rfind("MSG", 0) == 0;
      if (database && Set(e.path().string())) continue;
      if (database) return;
    }
    applied_ = Set(hostDir);
  }
  ~Immutable() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) SetImmutable(*it, false);
  }
  bool Applied() const { return applied_; }

 private:
  bool Set(const std::string& path) {
    if (!SetImmutable(path, true)) return false;
    done_.push_back(path);
    return true;
  }
  std::vector<std::string> done_;
  bool applied_ = false;
};

struct Setting {
  int mode;
  int network;
};

class ReadOnlyDatabaseTest : public testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    host_.Make();
    if (HasFatalFailure()) return;
    // The first file of ALLUSERS an open touches: the DIA file wherever the
    // set keeps one (a network, or a journal), else the data file.
    const bool dia = GetParam().network != 0 || GetParam().mode == 2;
    firstFile_ = host_.SetBase("ALLUSERS") + (dia ? ".DIA" : ".DAT");
    ASSERT_TRUE(std::filesystem::exists(firstFile_)) << firstFile_;
  }

  struct Timed {
    RunResult r;
    double seconds = 0;
  };
  // A run of the test build of `inv`, the pauses of the error screen and of
  // lock retries taking no time. `wrap`: a command line the program and its
  // arguments go behind, in place of "--" (for the mount).
  Timed RunOnce(const Invocation& inv, const EnvChanges& extra,
                const std::vector<std::string>& wrap = {}) {
    EnvChanges env = extra;
    env["TANDRIX_FAULT_NOPAUSE"] = "1";
    env["WCNODEID"] = inv.node;
    for (const auto& [name, contents] : inv.files) WriteText(host_.Front() + "/" + name, contents);
    const std::string program = BinPath("programs/" + inv.program + "_seam");
    std::vector<std::string> args;
    for (const std::string& a : inv.args) args.push_back(a == "%H" ? host_.HostDir() : a);
    std::string path = program;
    if (!wrap.empty()) {
      path = wrap.front();
      std::vector<std::string> all(wrap.begin() + 1, wrap.end());
      for (std::string& a : all)
        if (a == "--") a = program;
      all.insert(all.end(), args.begin(), args.end());
      args = all;
    }
    const auto start = Clock::now();
    Timed t;
    t.r = RunProgram(path, args, host_.Front(), env);
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return t;
  }

  void ExpectRefusedAtOnce(const std::string& how, const std::string& program, const Timed& t,
                           std::string file = "") {
    if (file.empty()) file = firstFile_;
    const std::string console = ConsoleText(t.r);
    EXPECT_EQ(t.r.exitCode, 99) << console;
    EXPECT_EQ(console.find("Lock retry"), std::string::npos) << console;
    EXPECT_NE(console.find("Unable to open user database: access denied to " + file + "  9905"),
              std::string::npos)
        << console;
    EXPECT_LT(t.seconds, 0.5) << console;
    std::cout << "[ figures  ] " << how << ", " << program << ": refused in "
              << static_cast<int>(t.seconds * 1000) << " ms\n";
  }

  // One reading run of each program.
  const std::vector<Invocation> runs_ = {
      {"TANDRIX3", {"/1", "%H"}, {{"TANDRIX3.NAM", "JOHN SMITH\r\n"}}},
      {"TANDRIX1", {"/1", "KEEP.ZIP", "%H"}, {}},
      {"TANDRIX2", {"/1", "%H", std::to_string(kConference), "1"}, {}},
  };

  Host host_{GetParam().mode, GetParam().network};
  std::string firstFile_;
};

TEST_P(ReadOnlyDatabaseTest, ReadOnlyMount) {
  TANDRIX_SKIP_ON_WINDOWS("it runs a POSIX shell command");
  // In a mount namespace of its own (nothing outside sees the mount): the
  // host directory bound over itself read-only, then the program. 97: the
  // namespace or the mount cannot be had.
  const std::vector<std::string> wrap = {
      "/usr/bin/unshare",
      "-m",
      "/bin/sh",
      "-c",
      "mount --bind \"$0\" \"$0\" 2>/dev/null && "
      "mount -o remount,bind,ro \"$0\" 2>/dev/null || exit 97; exec \"$@\"",
      host_.HostDir(),
      "--"};
  if (access(wrap.front().c_str(), X_OK) != 0) GTEST_SKIP() << "no unshare here";
  for (const Invocation& inv : runs_) {
    SCOPED_TRACE(inv.program);
    const Timed t = RunOnce(inv, {}, wrap);
    if (t.r.exitCode == 97) GTEST_SKIP() << "no mount namespace or bind mount here";
    ExpectRefusedAtOnce("read-only mount", inv.program, t);
  }
}

TEST_P(ReadOnlyDatabaseTest, ImmutableFiles) {
  Immutable guard(host_.HostDir());
  if (!guard.Applied()) GTEST_SKIP() << "no immutable flag on this file system";
  for (const Invocation& inv : runs_) {
    SCOPED_TRACE(inv.program);
    ExpectRefusedAtOnce("immutable files", inv.program, RunOnce(inv, {}));
  }
}

// Where neither is available the seam stands in: the open of the first file
// of ALLUSERS refused with DOS error 5 (the host files are opened before it:
// the Nth open is looked for). That is the DIA file on every host: the open
// looks for one first.
TEST_P(ReadOnlyDatabaseTest, AccessRefusedThroughTheSeam) {
  for (const Invocation& inv : runs_) {
    SCOPED_TRACE(inv.program);
    bool found = false;
    for (int n = 1; n <= 20 && !found; ++n) {
      const Timed t = RunOnce(inv, {{"TANDRIX_FAULT", "open:" + std::to_string(n) + ":5"}});
      if (ConsoleText(t.r).find("Unable to open user database") == std::string::npos) continue;
      found = true;
      ExpectRefusedAtOnce("open " + std::to_string(n) + " refused (DOS 5)", inv.program, t,
                          host_.SetBase("ALLUSERS") + ".DIA");
    }
    EXPECT_TRUE(found);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, ReadOnlyDatabaseTest,
                         testing::Values(Setting{0, 2}, Setting{2, 2}, Setting{2, 0},
                                         Setting{0, 0}),
                         [](const testing::TestParamInfo<Setting>& info) {
                           return "Mode" + std::to_string(info.param.mode) + "Network" +
                                  std::to_string(info.param.network);
                         });

}  // namespace
