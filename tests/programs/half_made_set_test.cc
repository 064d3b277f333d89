// A node killed while it makes a new database: the first post on a new host
// (which makes ALLUSERS, ALLFILES and the conference's message base with its
// status record) crashes at write 1, 2, ... of the making, through the test
// build's seam. Each crash is followed by normal runs, from one node or from
// six nodes started at once, that add a user, a file entry and a post: every
// run ends 0, every set is clean for the structure checker, and every user,
// file entry and post is there (each post exactly once, the crashed one
// never). Before this was mended a crash at any of these writes left the set
// refused for good ("Unable to open user database" 10070, 10190 or 10121).
//
// The writes of the making are those that the first post shares with a
// reading run on a new host (the export of message 1): the creation, the
// first opens and the status record. A crash in the post's own change
// after that is the journal's business (mode 2) or an interrupted update
// that is refused (mode 0), tested elsewhere.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"

namespace {

using namespace programtest;

constexpr int kNodes = 6;

struct MakingCase {
  const char* name;
  int network;
  int mode;
  bool race;  // six nodes at once after the crash (else one node)
};

void PrintTo(const MakingCase& c, std::ostream* os) {
  *os << c.name;
}

// One host directory with a front-end directory per node.
class MakingHost {
 public:
  explicit MakingHost(const MakingCase& c) {
    std::vector<std::string> options = {"--network", std::to_string(c.network),
                                        "--mode",    std::to_string(c.mode),
                                        "--slots",   "4",
                                        "--level",   "GOLD:1:9",
                                        "--area",    "Area One",
                                        "--conf",    "1::0"};
    for (int n = 1; n <= kNodes; ++n)
      options.insert(options.end(),
                     {"--node", std::to_string(n) + ":GOLD:NODE" + std::to_string(n)});
    made_ = MakeHost(root_.Prefix() + "host", options);
    for (int n = 1; n <= kNodes; ++n) std::filesystem::create_directories(Front(n));
  }
  bool Made() const { return made_; }
  std::string Host() const { return root_.Prefix() + "host/"; }
  std::string Front(int node) const { return root_.Prefix() + "front" + std::to_string(node); }

  RunResult Run(int node, const std::string& program, std::vector<std::string> args,
                const EnvChanges& extra = {}) const {
    EnvChanges env = extra;
    env["WCNODEID"] = std::to_string(node);
    return RunProgram(BinPath("programs/" + program), args, Front(node), env);
  }
  RunResult Post(int node, const std::string& subject, const EnvChanges& extra = {},
                 const std::string& program = "TANDRIX2") const {
    Lines post = MessageHeaderLines("NODE1", subject);
    post.push_back("text of " + subject);
    WriteText(Front(node) + "/TANDRIX2.TXT", JoinCrLf(post));
    return Run(node, program, {"/A", Host(), "1"}, extra);
  }
  RunResult AddUser(int node, const std::string& name) const {
    WriteText(Front(node) + "/TANDRIX3.NAM", name + "\r\n");
    WriteText(Front(node) + "/TANDRIX3.TXT", JoinCrLf(UserLines(name, "GOLD", "")));
    return Run(node, "TANDRIX3", {"/A", Host()});
  }
  RunResult AddFile(int node, const std::string& name) const {
    WriteText(Front(node) + "/TANDRIX1.TXT", JoinCrLf(FileLines(name, "1", "A file")));
    return Run(node, "TANDRIX1", {"/A", name, Host()});
  }
  // The subject of message `number`, "" when there is none.
  std::string Subject(int number) const {
    std::filesystem::remove(Front(1) + "/TANDRIX2.TXT");
    Run(1, "TANDRIX2", {"/1", Host(), "1", std::to_string(number)});
    const Lines l = SplitCrLf(ReadText(Front(1) + "/TANDRIX2.TXT"));
    return l.size() >= 6 ? l[5] : std::string();
  }

 private:
  TempDir root_;
  bool made_ = false;
};

// The writes of a traced test-build run: file (within `host`), offset, length.
Lines WritesIn(const RunResult& r, const std::string& host) {
  Lines writes;
  for (const TracedWrite& w : TracedWrites(r)) {
    const size_t at = w.path.find(host);
    const std::string file = at == std::string::npos ? w.path : w.path.substr(at + host.size());
    writes.push_back(file + " " + std::to_string(w.offset) + " " + std::to_string(w.length));
  }
  return writes;
}

// The number of writes of the making: the first post and the export of
// message 1 on a new host do the same writes up to the end of the making.
size_t MakingWrites(const MakingCase& c) {
  const EnvChanges trace = {{"TANDRIX_FAULT_TRACE", "1"}};
  MakingHost a(c), b(c);
  if (!a.Made() || !b.Made()) return 0;
  const Lines post = WritesIn(a.Post(1, "CLEAN", trace, "TANDRIX2_seam"), a.Host());
  const Lines read =
      WritesIn(b.Run(1, "TANDRIX2_seam", {"/1", b.Host(), "1", "1"}, trace), b.Host());
  size_t n = 0;
  while (n < post.size() && n < read.size() && post[n] == read[n]) ++n;
  return n;
}

// One crash at write `n` and what follows it; the findings, "" when none.
std::string CrashAndGoOn(const MakingCase& c, size_t n) {
  MakingHost h(c);
  if (!h.Made()) return "makehost failed";
  std::string found;
  auto note = [&](const std::string& s) { found += "\n  " + s; };
  const RunResult crashed =
      h.Post(1, "CRASHED", {{"TANDRIX_FAULT", "crash:" + std::to_string(n)}}, "TANDRIX2_seam");
  if (crashed.exitCode != 137) note("the armed run ended " + std::to_string(crashed.exitCode));

  // What the next runs do: users, file entries and posts of their own.
  struct Step {
    int node;
    char what;  // 'U' user, 'F' file entry, 'P' post
  };
  std::vector<Step> steps;
  if (c.race) {
    steps = {{1, 'U'}, {2, 'U'}, {3, 'F'}, {4, 'F'}, {5, 'P'}, {6, 'P'}};
  } else {
    steps = {{1, 'U'}, {1, 'F'}, {1, 'P'}};
  }
  auto nameOf = [](const Step& s) {
    return s.what == 'U'   ? "USER " + std::to_string(s.node)
           : s.what == 'F' ? "FILE" + std::to_string(s.node) + ".ZIP"
                           : "POST " + std::to_string(s.node);
  };
  std::vector<RunResult> results(steps.size());
  auto run = [&](size_t i) {
    const Step& s = steps[i];
    results[i] = s.what == 'U'   ? h.AddUser(s.node, nameOf(s))
                 : s.what == 'F' ? h.AddFile(s.node, nameOf(s))
                                 : h.Post(s.node, nameOf(s));
  };
  if (c.race) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < steps.size(); ++i) threads.emplace_back(run, i);
    for (std::thread& t : threads) t.join();
  } else {
    for (size_t i = 0; i < steps.size(); ++i) run(i);
  }
  for (size_t i = 0; i < steps.size(); ++i)
    if (results[i].exitCode != 0)
      note(nameOf(steps[i]) + " ended " + std::to_string(results[i].exitCode) + ": " +
           results[i].err.substr(0, 300));

  for (const char* set : {"ALLUSERS", "ALLFILES", "MSG001"}) {
    const check::Report r = check::CheckFileSet(h.Host() + set, check::Options{});
    if (!r.ok()) note(std::string(set) + ": " + r.Summary());
  }
  // Every user and file entry is there; every post exactly once.
  std::map<std::string, int> subjects;
  size_t posts = 0;
  for (const Step& s : steps) {
    if (s.what == 'U') {
      WriteText(h.Front(1) + "/TANDRIX3.NAM", nameOf(s) + "\r\n");
      if (h.Run(1, "TANDRIX3", {"/1", h.Host()}).exitCode != 0) note(nameOf(s) + " is not there");
    } else if (s.what == 'F') {
      if (h.Run(1, "TANDRIX1", {"/1", nameOf(s), h.Host()}).exitCode != 0)
        note(nameOf(s) + " is not there");
    } else {
      ++posts;
    }
  }
  for (size_t m = 1; m <= posts + 1; ++m) ++subjects[h.Subject(static_cast<int>(m))];
  for (const Step& s : steps)
    if (s.what == 'P' && subjects[nameOf(s)] != 1)
      note(nameOf(s) + " is stored " + std::to_string(subjects[nameOf(s)]) + " times");
  if (subjects[""] != 1) note("messages beyond the posts, or a post missing");
  return found;
}

class HalfMadeSet : public testing::TestWithParam<MakingCase> {};

TEST_P(HalfMadeSet, CrashAtEveryWriteOfTheMakingThenTheNextRunsSucceed) {
  const MakingCase& c = GetParam();
  const size_t writes = MakingWrites(c);
  // Two sets made and opened, the base made with its status record.
  ASSERT_GT(writes, 20u);
  std::cout << c.name << ": " << writes << " writes of the making\n";
  std::mutex m;
  std::map<size_t, std::string> failures;
  std::atomic<size_t> next{1};
  std::vector<std::thread> workers;
  const unsigned parallel = 6;
  for (unsigned w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (size_t n = next++; n <= writes; n = next++) {
        const std::string found = CrashAndGoOn(c, n);
        if (!found.empty()) {
          std::lock_guard<std::mutex> g(m);
          failures[n] = found;
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  for (const auto& [n, found] : failures)
    ADD_FAILURE() << c.name << ": crash at write " << n << " of " << writes << found;
}

INSTANTIATE_TEST_SUITE_P(Making, HalfMadeSet,
                         testing::Values(MakingCase{"Network2Mode0", 2, 0, false},
                                         MakingCase{"Network2Mode2", 2, 2, false},
                                         MakingCase{"Network0Mode0", 0, 0, false},
                                         MakingCase{"Network0Mode2", 0, 2, false},
                                         MakingCase{"Network2Mode0Racing", 2, 0, true},
                                         MakingCase{"Network2Mode2Racing", 2, 2, true}),
                         [](const testing::TestParamInfo<MakingCase>& i) { return i.param.name; });

// A maker that is alive (the test itself, holding the making lock on a data
// file it has just created) is waited for: the program that finds the set
// half made touches none of its files, and opens the set once the maker has
// finished it.
TEST(HalfMadeSetMaker, ALiveMakerIsWaitedForAndNotReplaced) {
#ifdef _WIN32
  GTEST_SKIP() << testsupport::kNotOnWindows
               << "the test's own making lock is a POSIX open-file-description lock";
#else
  const MakingCase c{"Network2Mode0", 2, 0, false};
  MakingHost pristine(c), h(c);
  ASSERT_TRUE(pristine.Made() && h.Made());
  // The files of a complete new ALLUSERS, as its maker will have written them.
  WriteText(pristine.Front(1) + "/TANDRIX3.NAM", "NOBODY\r\n");
  ASSERT_EQ(pristine.Run(1, "TANDRIX3", {"/1", pristine.Host()}).exitCode, 2);
  const std::string dat = ReadText(pristine.Host() + "ALLUSERS.DAT");
  const std::string ix = ReadText(pristine.Host() + "ALLUSERS.IX");
  ASSERT_FALSE(dat.empty() || ix.empty());

  // The maker's claim: the data file made, and the making lock held through
  // it (an open-file-description lock on the last byte of 32-bit offsets).
  const std::string path = h.Host() + "ALLUSERS.DAT";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  struct flock making {};
  making.l_type = F_WRLCK;
  making.l_whence = SEEK_SET;
  making.l_start = 0xFFFFFFFFll;
  making.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &making), 0);

  RunResult added;
  std::thread run([&] { added = h.AddUser(1, "WAITING USER"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(std::filesystem::file_size(path), 0u) << "the set was made again under a live maker";
  EXPECT_FALSE(std::filesystem::exists(h.Host() + "ALLUSERS.IX"));
  // The maker finishes the set in place and releases the lock.
  WriteText(h.Host() + "ALLUSERS.IX", ix);
  ASSERT_EQ(pwrite(fd, dat.data(), dat.size(), 0), static_cast<ssize_t>(dat.size()));
  close(fd);
  run.join();
  EXPECT_EQ(added.exitCode, 0) << added.err;
  WriteText(h.Front(1) + "/TANDRIX3.NAM", "WAITING USER\r\n");
  EXPECT_EQ(h.Run(1, "TANDRIX3", {"/1", h.Host()}).exitCode, 0);
  EXPECT_TRUE(check::CheckFileSet(h.Host() + "ALLUSERS", check::Options{}).ok());
#endif
}

// A first maker that is slow to take the making lock after its claim: a
// node that finds the empty data file meanwhile takes the making over,
// makes the set, adds its user and lets the lock go. When the first maker
// then gets the lock it finds the set made and does not make it again (that
// would truncate the set with the other node's user in it). The first maker
// is stopped by the test build at its first lock call, the making lock's,
// and continued once the other node has ended.
TEST(HalfMadeSetMaker, AFirstMakerOvertakenByATakeOverLeavesTheSetAlone) {
#ifdef _WIN32
  GTEST_SKIP() << testsupport::kNotOnWindows
               << "the first maker is stopped (SIGSTOP) and continued, which Windows cannot do";
#else
  const MakingCase c{"Network2Mode0", 2, 0, false};
  MakingHost h(c);
  ASSERT_TRUE(h.Made());
  WriteText(h.Front(1) + "/TANDRIX3.NAM", "SLOW USER\r\n");
  WriteText(h.Front(1) + "/TANDRIX3.TXT", JoinCrLf(UserLines("SLOW USER", "GOLD", "")));
  const std::string program = BinPath("programs/TANDRIX3_seam");
  const std::string host = h.Host();
  const std::string front = h.Front(1);
  const std::string arm = "signal:1:" + std::to_string(SIGSTOP) + ":lock";
  ChildProcess slow(
      program, {"/A", host},
      {.cwd = front, .env = {{"WCNODEID", "1"}, {"TANDRIX_FAULT", arm}}, .quiet = true});
  ASSERT_GT(slow.Pid(), 0);
  ASSERT_TRUE(slow.WaitStopped()) << "the first maker did not stop at its making lock";
  EXPECT_EQ(std::filesystem::file_size(h.Host() + "ALLUSERS.DAT"), 0u);

  const RunResult other = h.AddUser(2, "QUICK USER");
  EXPECT_EQ(other.exitCode, 0) << other.err;
  slow.Signal(SIGCONT);
  const ChildResult ended = slow.Join();
  ASSERT_NE(ended.exitCode, -1) << "ended by signal " << ended.signal;
  EXPECT_EQ(ended.exitCode, 0);
  for (const char* user : {"SLOW USER", "QUICK USER"}) {
    WriteText(h.Front(1) + "/TANDRIX3.NAM", std::string(user) + "\r\n");
    EXPECT_EQ(h.Run(1, "TANDRIX3", {"/1", h.Host()}).exitCode, 0) << user << " is lost";
  }
  EXPECT_TRUE(check::CheckFileSet(h.Host() + "ALLUSERS", check::Options{}).ok());
#endif
}

}  // namespace
