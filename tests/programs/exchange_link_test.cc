// How the exports write their exchange files in the front end's directory.
//
// They never write through a symbolic link planted at the exchange file's
// name: each exporting command, given a link to a file elsewhere or a
// dangling link, leaves the link's target exactly as it was (or not made at
// all) and ends as an export whose exchange file cannot be created does: the
// run-time error report of a denied create (exit code 5, as for a directory
// in the way), with a console line that names the file and says why.
//
// An old exchange file is written over in place and cut to the new length:
// whatever the old file's length, the bytes are those of an export into no
// file, and the file is the same file (its inode); one that cannot be written
// ends the run as a refused create and keeps its bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fault_host.h"
#include "tests/support/platform.h"

namespace {

using namespace faulthost;
using testsupport::SetImmutable;

struct Export {
  const char* exchange;  // the file the export writes
  Invocation run;
  int cleanExit;  // exit code of the export without a link (TANDRIX2's has four parameters)
};

class ExchangeLinkTest : public testing::Test {
 protected:
  void SetUp() override { host_.Make(); }
  std::string Front(const std::string& name) const { return host_.Front() + "/" + name; }
  std::string Outside(const std::string& name) const { return host_.HostDir() + "../" + name; }

  Host host_{0};
};

const Export kExports[] = {
    {"TANDRIX1.TXT", {"TANDRIX1", {"/1", "KEEP.ZIP", "%H"}, {}}, 0},
    {"TANDRIX2.TXT", {"TANDRIX2", {"/1", "%H", std::to_string(kConference), "1"}, {}}, 1},
    {"TANDRIX3.TXT", {"TANDRIX3", {"/1", "%H"}, {{"TANDRIX3.NAM", "JOHN SMITH\r\n"}}}, 0},
};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool IsLink(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

TEST_F(ExchangeLinkTest, EveryExportRefusesALinkAtItsExchangeFile) {
  if (HasFatalFailure()) return;
  TANDRIX_SKIP_ON_WINDOWS("a symbolic link at an exchange file is refused by the POSIX side");
  const std::string secret = "the sysop's own file\r\n";
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.exchange);
    const std::string exchange = Front(e.exchange);
    // The export works, and writes its file, without a link.
    RunResult r = host_.Run(e.run);
    ASSERT_EQ(r.exitCode, e.cleanExit) << r.out << r.err;
    ASSERT_TRUE(std::filesystem::is_regular_file(exchange));
    std::filesystem::remove(exchange);

    // A directory at the name: today's failed create, the reference.
    std::filesystem::create_directory(exchange);
    const RunResult blocked = host_.Run(e.run);
    std::filesystem::remove(exchange);
    EXPECT_EQ(blocked.exitCode, 5) << blocked.out << blocked.err;
    EXPECT_EQ(blocked.out, std::string("Runtime error 005 at creating ") + e.exchange + "\n");

    const Host::Snapshot hostBefore = host_.Take();
    struct Link {
      const char* what;
      std::string target;
      bool targetExists;
    } links[] = {
        {"link to a file", Outside("target.txt"), true},
        {"dangling link", Outside("nothing.txt"), false},
    };
    for (const Link& l : links) {
      SCOPED_TRACE(l.what);
      std::filesystem::remove(l.target);
      if (l.targetExists) WriteText(l.target, secret);
      std::error_code linked;
      std::filesystem::create_symlink(l.target, exchange, linked);
      ASSERT_FALSE(linked) << linked.message();
      r = host_.Run(e.run);
      EXPECT_EQ(r.exitCode, blocked.exitCode) << r.out << r.err;
      EXPECT_EQ(r.out, blocked.out);
      EXPECT_NE(r.err.find(std::string(e.exchange) +
                           " is a symbolic link; the exchange file is not written through it"),
                std::string::npos)
          << r.err;
      if (l.targetExists)
        EXPECT_EQ(ReadText(l.target), secret);
      else
        EXPECT_FALSE(std::filesystem::exists(l.target)) << "the dangling link's target was made";
      EXPECT_TRUE(IsLink(exchange));
      std::filesystem::remove(exchange);
    }
    EXPECT_TRUE(host_.Take() == hostBefore) << "an export changed the host's files";
  }
}

TEST_F(ExchangeLinkTest, EveryExportWritesOverItsOldFileInPlace) {
  if (HasFatalFailure()) return;
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.exchange);
    const std::string exchange = Front(e.exchange);
    std::filesystem::remove(exchange);
    RunResult r = host_.Run(e.run);
    ASSERT_EQ(r.exitCode, e.cleanExit) << r.out << r.err;
    const std::string fresh = ReadText(exchange);  // the export into no file
    ASSERT_FALSE(fresh.empty());

    const struct {
      const char* what;
      std::string old;
    } olds[] = {
        {"a longer old file", fresh + std::string(9000, 'z') + "\r\n"},
        {"a shorter old file", "x"},
        {"an old file of the same length", std::string(fresh.size(), 'q')},
    };
    for (const auto& o : olds) {
      SCOPED_TRACE(o.what);
      ASSERT_TRUE(WriteText(exchange, o.old));
      const ino_t inode = InodeOf(exchange);
      r = host_.Run(e.run);
      EXPECT_EQ(r.exitCode, e.cleanExit) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(ReadText(exchange), fresh);
      EXPECT_EQ(InodeOf(exchange), inode) << "written over, not made anew";
    }

    // An old file that cannot be opened for writing: the refused create's
    // report, and the file as it was.
    ASSERT_TRUE(WriteText(exchange, "the front end's old file\r\n"));
    if (!SetImmutable(exchange, true)) GTEST_SKIP() << "no immutable flag on this file system";
    r = host_.Run(e.run);
    SetImmutable(exchange, false);
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_EQ(r.out, std::string("Runtime error 005 at creating ") + e.exchange + "\n");
    EXPECT_EQ(ReadText(exchange), "the front end's old file\r\n");
  }
}

}  // namespace
