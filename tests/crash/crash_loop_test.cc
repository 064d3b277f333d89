// Crash loop: the three utilities run as a front end runs them, from several
// nodes of one shared host at once (network type 2, each node its own
// WCNODEID and its own current directory with its exchange files), while
// runs are ended at random moments: SIGKILL from outside, and, where the
// fault-seam builds of the programs exist, a simulated crash at a chosen
// write (TANDRIX_FAULT=crash:N), a failing or short write or read, or a
// power loss. One more journaled round runs single-user (network type 0, no
// locks): one node, its runs one after the other.
//
// Every node works on names of its own (users N<n>USER<k>, file entries
// N<n>F<k>.ZIP), so the commands on one name form one sequence whose order
// this test knows, while all nodes share every index, page, free chain and
// lock of the three databases. Each node keeps the set of database states
// its commands may have produced: a command that answered narrows the set to
// the states that give that answer (an export also to the states that show
// what it exported) and moves them on; a command ended before it answered
// may have happened or not, so both stay. A run that ends with "Unable to
// lock" (exit 99) must have changed nothing. Posts carry a tag of their own
// in subject and text. Some posts go to a second conference that keeps three
// messages, so each of them rolls an older one off; they carry an
// attachment: a file of their own made in the attachment directory (which is
// the host directory, with the host files and the databases), or a name that
// names a host file or a file of a database set, in mixed case.
//
// At the end every file set is recovered by a plain run (a journal left by
// a killed run is rolled back at open), then read without the engine: the
// structure checker walks data, index and DIA files (and the contents of
// the host databases against their keys); the records are read from the
// data files here, and the users and file entries of each node must equal
// one of the states its node may have produced, field by field; every post
// that answered 0 is stored (in the second conference: unless rolled off),
// once, with its own content; no message holds a tag that no post to its
// conference carried. Records in use must all be named by key 1 (no
// record without its keys, none twice). No host file and no data or index
// file of a set ever vanishes or is made anew (checked by file identity
// after every post with such a name and at the end), and an attachment file
// is gone only when its message is gone.
//
// DatabaseMode 2 (journaled): all of the above, always, power losses
// included. A share of the fault runs loses power as a chosen write begins
// (TANDRIX_FAULT=power:N) or just after a chosen commit
// (power-after-commit:N): every write of that run not yet safe on disk is
// put back, newest first, sizes too, and the run ends at once as a crash
// does. That is the loss of one node's writes while the other nodes run on.
// On the network it models a node of a network that loses power: a write is
// safe once committed, or once the node's client has sent it to the server,
// which a network client does before every lock call and at every close
// (TANDRIX_FAULT_CLIENT_FLUSH), so the node loses what it wrote since then,
// under the locks it still holds, while the server and the other nodes keep
// everything else. Single-user it models the machine losing power while its
// one program runs; some runs lose it just after they answered
// (power-at-exit, changing commands only: an export's exchange file would go
// too), and what they answered must still be there. Neither takes what an
// earlier run left unsafe: each run keeps track of its own writes only.
// Every journaled round must land power losses (single-user, losses after an
// answer too), so the arms cannot silently stop firing.
//
// DatabaseMode 0: an update interrupted while it had changed the set leaves
// the update flag set; the set is then refused at open (10010) by every
// later run, which is the intended outcome, and the check is that it is
// refused, by every program, and not used silently. So for mode 0 "nothing
// lost" means: while the sets still open, every answered command is in them
// exactly; once an interrupted update has left a set flagged, it is refused
// and nothing is read from it as if it were sound. Each mode-0 round runs
// until a set is flagged (or its budget ends), is checked, and a fresh host
// starts the next.
//
// Budget: the journaled rounds stop after 700 commands on the network and
// 400 single-user (or after 25 s and 15 s), the mode-0 rounds after 20 s;
// about 25 to 40 s in all. TANDRIX_SOAK=1 runs ten times as long with four
// nodes (ctest label "slow"). TANDRIX_SEED=n repeats a run (the moments of
// the kills still vary with the machine).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "isam/engine.h"
#include "isam/isam.h"
#include "isam/status.h"
#include "tests/programs/run_program.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"

extern char** environ;

namespace {

using programtest::BinPath;
using programtest::Bytes;
using programtest::Exists;
using programtest::JoinCrLf;
using programtest::Lines;
using programtest::ReadBytes;
using programtest::ReadText;
using programtest::TempDir;
using programtest::WriteText;
using Clock = std::chrono::steady_clock;

// ---- Small helpers -------------------------------------------------------------

// Lines of a DOS text file (CR LF or CR).
Lines SplitLines(const std::string& s) {
  Lines out;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back(cur);
      cur.clear();
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      cur += s[i];
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}
std::string Line(const Lines& l, size_t n) {
  return n >= 1 && n <= l.size() ? l[n - 1] : std::string();
}
std::string Counted(const Bytes& b, size_t at, size_t capacity) {
  if (at >= b.size()) return {};
  const size_t n = std::min<size_t>(b[at], capacity);
  if (at + 1 + n > b.size()) return {};
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 1),
                     b.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
}
uint16_t U16(const Bytes& b, size_t at) {
  return at + 1 < b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}

// ---- One run of a program --------------------------------------------------------
//
// A run is forked here rather than through RunProgram, which waits for the
// end: the loop kills a run from outside after a chosen delay, and ends one
// that hangs.

enum class Ending { kExited, kKilled, kCrashed, kHung };

struct RunOutcome {
  Ending ending = Ending::kExited;
  int code = -1;
  std::string err;  // standard error (the console)
  std::string out;  // standard output (run-time error reports, console lines)
  std::chrono::microseconds took{0};
  std::string fault;  // the TANDRIX_FAULT the run was armed with (findings name it)
};

struct RunSpec {
  std::string program;  // path
  Lines args;
  std::string cwd;
  int node = 0;
  std::string fault;                                   // TANDRIX_FAULT, empty: none
  std::optional<std::chrono::microseconds> killAfter;  // SIGKILL after this delay
  // A seam run takes no pauses (TANDRIX_FAULT_NOPAUSE), so a fault run ends
  // fast; one that must wait for other programs as any run does keeps them.
  bool seamPauses = false;
  // A power loss of one node of a network (TANDRIX_FAULT_CLIENT_FLUSH): what
  // it sent the server at a lock call or a close stays.
  bool clientFlush = false;
};

constexpr int kSeamCrashCode = 137;
constexpr auto kHangLimit = std::chrono::seconds(90);

#ifdef _WIN32
// Windows cannot fork: a run that is killed at a chosen moment is a started
// program terminated from outside (its output is not kept), any other run
// goes through RunProgram with its output in files beside it. A run that
// hangs is left to ctest's time limit.
RunOutcome RunOnce(const RunSpec& s) {
  testsupport::EnvChanges env{{"WCNODEID", std::to_string(s.node)},
                              {"TANDRIX_FAULT", std::nullopt},
                              {"TANDRIX_FAULT_NOPAUSE", std::nullopt},
                              {"TANDRIX_FAULT_CLIENT_FLUSH", std::nullopt}};
  if (!s.fault.empty()) {
    env["TANDRIX_FAULT"] = s.fault;
    if (!s.seamPauses) env["TANDRIX_FAULT_NOPAUSE"] = "1";
    if (s.clientFlush) env["TANDRIX_FAULT_CLIENT_FLUSH"] = "1";
  }
  RunOutcome o;
  const auto start = Clock::now();
  if (s.killAfter) {
    testsupport::ChildProcess run(s.program, s.args, {.cwd = s.cwd, .env = env, .quiet = true});
    std::this_thread::sleep_for(*s.killAfter);
    run.Signal(SIGKILL);
    const testsupport::ChildResult r = run.Join();
    o.code = r.exitCode;
    o.ending = r.exitCode == 128 + SIGKILL ? Ending::kKilled : Ending::kExited;
  } else {
    const testsupport::RunResult r = testsupport::RunProgram(s.program, s.args, s.cwd, env);
    o.code = r.exitCode;
    o.out = r.out;
    o.err = r.err;
    o.ending = !s.fault.empty() && o.code == kSeamCrashCode ? Ending::kCrashed : Ending::kExited;
  }
  o.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  return o;
}
#else
// Its own fork, not tests/support's: a run is killed at a chosen moment or on a hang.
RunOutcome RunOnce(const RunSpec& s) {
  // Everything the child needs is built before fork: the test is threaded.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "WCNODEID=", 9) == 0 || std::strncmp(*e, "TANDRIX_FAULT", 13) == 0)
      continue;
    env.emplace_back(*e);
  }
  env.push_back("WCNODEID=" + std::to_string(s.node));
  if (!s.fault.empty()) {
    env.push_back("TANDRIX_FAULT=" + s.fault);
    if (!s.seamPauses) env.push_back("TANDRIX_FAULT_NOPAUSE=1");
    if (s.clientFlush) env.push_back("TANDRIX_FAULT_CLIENT_FLUSH=1");
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{s.program};
  argStore.insert(argStore.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string errPath = s.cwd + "/stderr.txt";
  const std::string outPath = s.cwd + "/stdout.txt";

  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(s.cwd.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  RunOutcome o;
  if (pid < 0) {
    o.code = -2;
    return o;
  }
  int status = 0;
  bool hung = false;
  if (s.killAfter) {
    std::this_thread::sleep_for(*s.killAfter);
    kill(pid, SIGKILL);  // a child that has ended is a zombie until reaped: no other process
    waitpid(pid, &status, 0);
  } else {
    for (;;) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (Clock::now() - start > kHangLimit) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        hung = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  o.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  o.err = ReadText(errPath);
  o.out = ReadText(outPath);
  if (hung) {
    o.ending = Ending::kHung;
  } else if (WIFSIGNALED(status)) {
    o.ending = Ending::kKilled;
  } else if (WIFEXITED(status)) {
    o.code = WEXITSTATUS(status);
    o.ending = !s.fault.empty() && o.code == kSeamCrashCode ? Ending::kCrashed : Ending::kExited;
  }
  return o;
}
#endif

constexpr uint16_t kConference = 1;
// The conference whose posts carry attachments: it keeps 3 messages, so its
// posts roll older ones off. The attachment directory is the host directory
// (makehost's default), where the host files and the databases lie too.
constexpr uint16_t kRollConference = 2;
constexpr int kRollMaxMessages = 3;
// Attachment names that name a host file or a file of a database set of
// this host, in mixed case: a roll-off must never delete one.
const char* kProtectedNames[] = {"allusers.dat", "AllUsers.IX",  "ALLFILES.dat", "allfiles.ix",
                                 "Msg001.DAT",   "msg001.ix",    "MSG002.dat",   "msg002.IX",
                                 "msg002.dia",   "MakeWild.dat", "nodeinfo.DAT", "ConfDesc.dat",
                                 "SecLevel.DAT", "filearea.dat"};
// The files behind those names that a run never replaces (a DIA file may
// come and go), by identity: a file deleted and made anew by a later run has
// another inode.
const char* kProtectedFiles[] = {"ALLUSERS.DAT", "ALLUSERS.IX",  "ALLFILES.DAT", "ALLFILES.IX",
                                 "MSG001.DAT",   "MSG001.IX",    "MSG002.DAT",   "MSG002.IX",
                                 "MAKEWILD.DAT", "NODEINFO.DAT", "CONFDESC.DAT", "SECLEVEL.DAT",
                                 "FILEAREA.DAT"};

// ---- The model -------------------------------------------------------------------

struct UserVer {
  int tag = 0;
  std::string level;
  std::string second;
  auto operator<=>(const UserVer&) const = default;
};
using UserWorld = std::map<std::string, UserVer>;

struct FileVer {
  int tag = 0;
  uint16_t area = 1;
  std::string date;  // mm/dd/yy
  std::array<std::string, 6> keywords;
  uint16_t flags = 0;
  std::string uploader;
  auto operator<=>(const FileVer&) const = default;
};
using FileWorld = std::map<std::string, FileVer>;

struct Post {
  int tag = 0;
  int node = 0;
  std::string to;
  uint16_t flags = 0;
  bool answered0 = false;  // ended with exit code 0
  bool unknown = false;    // ended before it answered
  uint16_t conference = kConference;
  std::string attachment;  // AttachmentName (line 23)
  bool realFile = false;   // the attachment is a file the test made in the host directory
};

enum class Prog { kFiles, kMessages, kUsers };

struct Command {
  int id = 0;
  int node = 0;
  Prog prog = Prog::kUsers;
  char letter = '1';
  std::string target;
  std::string newName;
  UserVer user;
  FileVer file;
  uint16_t messageNumber = 0;
  uint16_t conference = kConference;
};

std::string Describe(const Command& c) {
  std::ostringstream s;
  s << "#" << c.id << " node " << c.node << " TANDRIX"
    << (c.prog == Prog::kFiles      ? 1
        : c.prog == Prog::kMessages ? 2
                                    : 3)
    << " /" << c.letter;
  if (!c.target.empty()) s << " " << c.target;
  if (!c.newName.empty() && c.newName != c.target) s << " -> " << c.newName;
  if (c.prog == Prog::kMessages) s << " conference " << c.conference;
  if (c.prog == Prog::kMessages && c.letter == '1') s << " number " << c.messageNumber;
  return s.str();
}

struct UserStep {
  int code;
  UserWorld next;
  std::optional<std::pair<std::string, UserVer>> shown;
};

bool SecondTaken(const UserWorld& w, const std::string& second, const std::string& self) {
  if (second.empty()) return false;
  for (const auto& [name, v] : w)
    if (name != self && v.second == second) return true;
  return false;
}

UserStep ApplyUser(const UserWorld& w, const Command& c) {
  const bool present = w.count(c.target) != 0;
  switch (c.letter) {
    case 'A': {
      if (present) return {3, w, {}};
      if (SecondTaken(w, c.user.second, "")) return {1, w, {}};
      UserWorld n = w;
      n[c.target] = c.user;
      return {0, n, {}};
    }
    case 'U': {
      if (!present) return {2, w, {}};
      if (c.newName != c.target && w.count(c.newName)) return {1, w, {}};
      if (SecondTaken(w, c.user.second, c.target)) return {1, w, {}};
      UserWorld n = w;
      n.erase(c.target);
      n[c.newName] = c.user;
      return {0, n, {}};
    }
    case 'D': {
      if (!present) return {2, w, {}};
      UserWorld n = w;
      n.erase(c.target);
      return {0, n, {}};
    }
    case '1':
      if (!present) return {2, w, {}};
      return {0, w, std::make_pair(c.target, w.at(c.target))};
    default:  // 'N': the node's own user, never one of the names changed here
      return {0, w, {}};
  }
}

struct FileStep {
  int code;
  FileWorld next;
  std::optional<std::pair<std::string, FileVer>> shown;
};

FileStep ApplyFile(const FileWorld& w, const Command& c) {
  const auto it = w.find(c.target);
  const bool present = it != w.end();
  switch (c.letter) {
    case 'A': {
      if (present) return {3, w, {}};
      FileWorld n = w;
      n[c.target] = c.file;
      return {0, n, {}};
    }
    case 'U': {
      if (!present) return {2, w, {}};
      if (c.newName != c.target && w.count(c.newName)) return {1, w, {}};
      FileWorld n = w;
      n.erase(c.target);
      n[c.newName] = c.file;
      return {0, n, {}};
    }
    case 'D': {
      if (!present) return {2, w, {}};
      FileWorld n = w;
      n.erase(c.target);
      return {0, n, {}};
    }
    case '1':
      if (!present) return {2, w, {}};
      return {0, w, std::make_pair(c.target, it->second)};
    default:  // 'N': the GOLD level may use area 1 only
      if (!present) return {2, w, {}};
      return {it->second.area == 1 ? 0 : 5, w, {}};
  }
}

// What an export run showed, parsed from its exchange file.
std::optional<std::pair<std::string, UserVer>> ShownUser(const Lines& l) {
  if (l.size() < 17) return std::nullopt;
  UserVer v;
  const std::string tag = Line(l, 3);
  if (tag.size() < 2 || tag[0] != 'T') return std::make_pair(Line(l, 2), UserVer{-1, "", ""});
  v.tag = std::atoi(tag.c_str() + 1);
  v.second = Line(l, 17);
  return std::make_pair(Line(l, 2), v);
}
bool SameShownUser(const std::pair<std::string, UserVer>& shown,
                   const std::pair<std::string, UserVer>& model) {
  // Line 8 is the node's level, not the stored one.
  return shown.first == model.first && shown.second.tag == model.second.tag &&
         shown.second.second == model.second.second;
}

constexpr uint16_t kFlagBits[8] = {0x0020, 0x0004, 0x0001, 0x0008, 0x0002, 0x0010, 0x0040, 0x0080};

std::optional<std::pair<std::string, FileVer>> ShownFile(const Lines& l) {
  if (l.size() < 24) return std::nullopt;
  FileVer v;
  const std::string tag = Line(l, 6);
  v.tag = tag.size() >= 2 && tag[0] == 'T' ? std::atoi(tag.c_str() + 1) : -1;
  v.date = Line(l, 2);
  v.uploader = Line(l, 5);
  for (int j = 0; j < 6; ++j)
    v.keywords[static_cast<size_t>(j)] = Line(l, 7 + static_cast<size_t>(j));
  v.area = static_cast<uint16_t>(std::atoi(Line(l, 13).c_str()));
  for (int i = 0; i < 8; ++i)
    if (Line(l, 17 + static_cast<size_t>(i)) == "YES") v.flags |= kFlagBits[i];
  if (Line(l, 14) != "D" + std::to_string(v.tag) + " description") v.tag = -2;
  return std::make_pair(Line(l, 1), v);
}

// ---- The host and the exchange files ------------------------------------------

constexpr int kNames = 6;        // names per node and database
constexpr int kSecondNames = 4;  // second names per node (collisions are refusals)
const char* kKeywords[] = {"ALPHA", "BETA", "GAMMA", "DELTA", "", "", "alpha"};
const char* kDates[] = {"01/02/90", "03/04/91", "12/31/99", "06/15/95"};

std::string UserName(int node, int k) {
  return "N" + std::to_string(node) + "USER" + std::to_string(k);
}
std::string FileName(int node, int k) {
  return "N" + std::to_string(node) + "F" + std::to_string(k) + ".ZIP";
}
std::string NodeUser(int node) {
  return "NODE" + std::to_string(node);
}

Lines UserLines(const std::string& name, const UserVer& v, const std::string& date) {
  Lines l(61);
  l[0] = "0";
  l[1] = name;
  l[2] = "T" + std::to_string(v.tag);
  for (int i = 4; i <= 7; ++i) l[static_cast<size_t>(i - 1)] = "x" + std::to_string(i);
  l[7] = v.level;
  l[16] = v.second;
  l[20] = "Male";
  l[21] = "Line Editor";
  l[22] = "EraseLine";
  l[23] = "Novice";
  l[25] = "Single line";
  l[26] = "0";
  for (int i = 28; i <= 33; ++i) l[static_cast<size_t>(i - 1)] = date;
  for (int i = 34; i <= 44; ++i) l[static_cast<size_t>(i - 1)] = "NO";
  for (int i = 45; i <= 57; ++i) l[static_cast<size_t>(i - 1)] = "0";
  for (int i = 58; i <= 61; ++i) l[static_cast<size_t>(i - 1)] = "For Future Use";
  return l;
}

Lines FileLines(const std::string& name, const FileVer& v) {
  Lines l(29);
  l[0] = name;
  l[1] = v.date;
  l[2] = v.date;
  l[3] = "0";
  l[4] = v.uploader;
  l[5] = "T" + std::to_string(v.tag);
  for (size_t j = 0; j < 6; ++j) l[6 + j] = v.keywords[j];
  l[12] = std::to_string(v.area);
  l[13] = "D" + std::to_string(v.tag) + " description";
  l[14] = "0";
  l[15] = "0";
  for (int i = 0; i < 8; ++i)
    l[static_cast<size_t>(16 + i)] = v.flags & kFlagBits[i] ? "YES" : "NO";
  return l;
}

Lines PostLines(const Post& p) {
  Lines l = {"0",
             "NODE" + std::to_string(p.node),
             "FROMX",
             p.to,
             "TOX",
             "M" + std::to_string(p.tag),
             "01/01/90 10:00:00",
             "01/01/90 11:00:00"};
  for (int b = 0; b < 11; ++b) l.push_back((p.flags >> b) & 1 ? "YES" : "NO");
  l.insert(l.end(), {"0", "0", "AUX", p.attachment, "ignored"});
  l.push_back("post " + std::to_string(p.tag) + " from node " + std::to_string(p.node));
  return l;
}

// ---- Figures ------------------------------------------------------------------------

struct Figures {
  std::atomic<int> commands{0}, answered{0}, kills{0}, killsLanded{0}, crashes{0}, powerLosses{0},
      powerAtExit{0}, faultRunsCompleted{0}, lockFailures{0}, refusedAtOpen{0}, hung{0};
  std::atomic<int64_t> runMicros{0};
};

struct Findings {
  std::mutex m;
  std::vector<std::string> list;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    if (list.size() < 200) list.push_back(s);
  }
  std::string Joined() {
    std::lock_guard<std::mutex> g(m);
    std::string all;
    for (const std::string& f : list) all += "\n" + f;
    return all;
  }
};

std::atomic<int> refusedRounds{0};  // mode-0 rounds that ended with a set refused at open

struct Settings {
  int mode = 2;
  int network = 2;  // 0: one node (no locks), its runs one after the other
  int nodes = 3;
  std::chrono::milliseconds budget{20000};
  int maxCommands = 600;
  uint64_t seed = 1;
  double killChance = 0.12;
  double faultChance = 0.12;
  double powerShare = 0.3;     // of the fault runs, mode 2: a power loss
  bool stopAtRefusal = false;  // mode 0: end the round when a set is refused at open
};

struct Seam {
  std::string files, messages, users;
  bool present() const { return !files.empty() && !messages.empty() && !users.empty(); }
};

Seam FindSeam() {
  Seam s;
  const char* names[3] = {"TANDRIX1_seam", "TANDRIX2_seam", "TANDRIX3_seam"};
  std::string* slots[3] = {&s.files, &s.messages, &s.users};
  for (int i = 0; i < 3; ++i)
    for (const std::string& dir :
         {std::string("programs/"), std::string("tests/"), std::string("")})
      if (Exists(BinPath(dir + names[i]))) {
        *slots[i] = BinPath(dir + names[i]);
        break;
      }
  return s;
}

// Whether the seam builds offer a power loss ("power:N"): a run armed with
// one beyond its writes, of a command that ends before the databases are
// opened. An unknown fault kind is refused (exit 125) before anything runs.
bool SeamOffersPowerLoss(const Seam& seam, const std::string& host, const std::string& cwd) {
  if (!seam.present()) return false;
  for (const char* arm : {"power:1000000", "power-after-commit:1000000"}) {
    const RunOutcome o = RunOnce({seam.users, {"/Z", host}, cwd, 1, arm, {}});
    if (o.ending != Ending::kExited || o.code == 125) return false;
  }
  return true;
}

// ---- One round on one host ------------------------------------------------------

class Round {
 public:
  Round(const Settings& s, Figures& fig, Findings& found, const Seam& seam, int roundNo)
      : s_(s), fig_(fig), found_(found), seam_(seam), roundNo_(roundNo) {}

  bool Run();  // false: setup failed

 private:
  struct NodeState {
    int node = 0;
    std::unique_ptr<TempDir> dir;
    std::mt19937_64 rng;
    std::set<UserWorld> users{UserWorld{}};
    std::set<FileWorld> files{FileWorld{}};
    int64_t avgMicros = 1500;
  };

  void NodeLoop(NodeState& n);
  void CrashTheMaking();
  RunOutcome Execute(NodeState& n, const Command& c, const std::string& program);
  // Counts a run that a crash or power arm ended.
  void CountCrash(const RunSpec& r, const RunOutcome& o);
  void Verify();
  // Notes every protected file that is missing or not the file it was at
  // the start of the round.
  void CheckProtectedFiles(const std::string& when);
  void Note(const std::string& s) {
    found_.Add("mode " + std::to_string(s_.mode) + " network " + std::to_string(s_.network) +
               " round " + std::to_string(roundNo_) + ": " + s);
  }

  const Settings& s_;
  Figures& fig_;
  Findings& found_;
  const Seam& seam_;
  int roundNo_;
  TempDir root_;
  std::string host_;
  std::vector<std::unique_ptr<NodeState>> nodes_;
  std::atomic<int> nextId_{1};
  std::atomic<int> commandsLeft_{0};
  std::atomic<bool> stop_{false};
  std::mutex postsMutex_;
  std::map<int, Post> posts_;                 // by tag
  std::map<uint16_t, int> exportedMessages_;  // number -> tag seen by an export
  bool powerLoss_ = false;                    // the fault runs of this round include power losses
  std::atomic<int> powerLanded_{0};           // runs that lost power
  std::atomic<int> powerAtExit_{0};           // runs that answered, then lost power
  Clock::time_point deadline_;
  std::map<std::string, std::pair<dev_t, ino_t>> protected_;  // file -> identity at the start
  std::set<std::string> emptySets_;  // sets that held no record of their own at the start
};

bool FileIdentity(const std::string& path, std::pair<dev_t, ino_t>& out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  out = {st.st_dev, st.st_ino};
  return true;
}

// The base name of a set's file ("ALLFILES" of "ALLFILES.IX"), or empty.
std::string SetOfFile(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string base = name.substr(0, dot);
  return base == "ALLUSERS" || base == "ALLFILES" || base.rfind("MSG", 0) == 0 ? base : "";
}

// The high-water of a set's data file (offset 8 of its header); -1 when it
// cannot be read.
int64_t HighWater(const std::string& dataFile) {
  const Bytes b = ReadBytes(dataFile);
  if (b.size() < 12) return -1;
  return static_cast<int64_t>(b[8] | b[9] << 8 | b[10] << 16 | static_cast<uint32_t>(b[11]) << 24);
}

void Round::CheckProtectedFiles(const std::string& when) {
  for (const auto& [name, identity] : protected_) {
    std::pair<dev_t, ino_t> now;
    if (!FileIdentity(host_ + name, now)) {
      Note(name + " vanished " + when);
    } else if (now != identity) {
      // A set that held no record may be made again by a program that finds
      // it left half changed by a run killed in its first change: nothing is
      // lost, and the model checks every answered change of the round.
      if (emptySets_.count(SetOfFile(name)) == 0) Note(name + " was deleted and made anew " + when);
    }
  }
}

std::string ProgramPath(Prog p, const Seam& seam, bool useSeam) {
  if (useSeam)
    return p == Prog::kFiles ? seam.files : p == Prog::kMessages ? seam.messages : seam.users;
  return BinPath(p == Prog::kFiles      ? "programs/TANDRIX1"
                 : p == Prog::kMessages ? "programs/TANDRIX2"
                                        : "programs/TANDRIX3");
}

bool Round::Run() {
  host_ = root_.Path() + "/host/";
  std::vector<std::string> options = {
      "--network",      std::to_string(s_.network),
      "--mode",         std::to_string(s_.mode),
      "--slots",        "4",
      "--default-node", "1",
      "--level",        "GOLD:1:9",
      "--level",        "NEW:0:",
      "--area",         "Area One",
      "--area",         "Area Two",
      "--conf",         std::to_string(kConference) + "::0",
      "--conf",         std::to_string(kRollConference) + "::" + std::to_string(kRollMaxMessages)};
  for (int node = 1; node <= s_.nodes; ++node)
    options.insert(options.end(), {"--node", std::to_string(node) + ":GOLD:" + NodeUser(node)});
  if (!programtest::MakeHost(root_.Path() + "/host", options)) return false;

  for (int node = 1; node <= s_.nodes; ++node) {
    auto n = std::make_unique<NodeState>();
    n->node = node;
    n->dir = std::make_unique<TempDir>();
    n->rng.seed(s_.seed * 1000003u + static_cast<uint64_t>(roundNo_) * 7919u +
                static_cast<uint64_t>(s_.network) * 104729u + static_cast<uint64_t>(node));
    nodes_.push_back(std::move(n));
  }
  // A journaled round's fault runs include power losses; the seam builds
  // must offer them, or the round would silently test none.
  powerLoss_ = s_.mode == 2 && SeamOffersPowerLoss(seam_, host_, nodes_[0]->dir->Path());
  if (s_.mode == 2 && seam_.present() && !powerLoss_)
    Note("the seam builds offer no power loss (TANDRIX_FAULT=power:N)");
  // Some rounds begin with the making of the databases crashed and killed;
  // the runs below must then succeed all the same.
  if (roundNo_ <= 1 || (s_.seed + static_cast<uint64_t>(roundNo_)) % 2 == 0) CrashTheMaking();
  // The node users, added before the race (they create ALLUSERS, ALLFILES
  // and the base) and never changed by a command but the new-mail bit.
  for (auto& n : nodes_) {
    WriteText(n->dir->Path() + "/TANDRIX3.NAM", JoinCrLf({NodeUser(n->node)}));
    WriteText(n->dir->Path() + "/TANDRIX3.TXT",
              JoinCrLf(UserLines(NodeUser(n->node), UserVer{0, "GOLD", ""}, "01/01/90")));
    RunSpec r{
        ProgramPath(Prog::kUsers, seam_, false), {"/A", host_}, n->dir->Path(), n->node, "", {}};
    const RunOutcome o = RunOnce(r);
    if (o.ending != Ending::kExited || o.code != 0) {
      Note("setup: adding the node user failed: " + std::to_string(o.code) + " " + o.err);
      return false;
    }
  }
  {
    RunSpec r{ProgramPath(Prog::kMessages, seam_, false),
              {"/1", host_, std::to_string(kConference), "1"},
              nodes_[0]->dir->Path(),
              1,
              "",
              {}};
    RunOnce(r);  // creates the message base
    r.args[2] = std::to_string(kRollConference);
    RunOnce(r);  // and the one that rolls messages off
  }
  for (const char* name : kProtectedFiles) {
    std::pair<dev_t, ino_t> identity;
    if (!FileIdentity(host_ + name, identity)) {
      Note(std::string("setup: ") + name + " was not made");
      return false;
    }
    protected_[name] = identity;
    const std::string set = SetOfFile(name);
    // A message base's making adds its status record (record 1).
    const int64_t made = set.rfind("MSG", 0) == 0 ? 1 : 0;
    const int64_t high = set.empty() ? -1 : HighWater(host_ + set + ".DAT");
    if (high >= 0 && high <= made) emptySets_.insert(set);
  }
  commandsLeft_ = s_.maxCommands;
  deadline_ = Clock::now() + s_.budget;
  std::vector<std::thread> threads;
  for (auto& n : nodes_) threads.emplace_back([this, &n] { NodeLoop(*n); });
  for (std::thread& t : threads) t.join();
  if (powerLoss_ && powerLanded_ == 0) Note("no power loss landed in the round");
  if (powerLoss_ && s_.network == 0 && powerAtExit_ == 0)
    Note("no run lost power after it answered");
  Verify();
  return true;
}

// A crash during the making: on the new host, waves of nodes start at once
// with reading commands (which make ALLUSERS, ALLFILES and the message base)
// and are killed at random moments or crashed at a random write; a node's
// maker may die, and so may the node that takes its making over. A run that
// ends by itself must succeed: it waits for a live maker and makes a set
// again whose maker died. The node users added next must succeed too.
void Round::CrashTheMaking() {
  std::mt19937_64 rng(s_.seed * 31u + static_cast<uint64_t>(roundNo_));
  std::uniform_int_distribution<int> write(1, 40);
  std::uniform_int_distribution<int64_t> delay(0, 3000);
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::thread> runs;
    for (auto& n : nodes_) {
      runs.emplace_back([&, which = rng(), at = write(rng), after = delay(rng)] {
        const Prog prog = which % 3 == 0   ? Prog::kUsers
                          : which % 3 == 1 ? Prog::kFiles
                                           : Prog::kMessages;
        const bool crash = seam_.present() && which % 2 == 0;
        RunSpec r{ProgramPath(prog, seam_, crash), {}, n->dir->Path(), n->node, "", {}};
        r.args = prog == Prog::kUsers   ? Lines{"/N", host_}
                 : prog == Prog::kFiles ? Lines{"/N", "NONE.ZIP", host_}
                                        : Lines{"/1", host_, std::to_string(kConference), "1"};
        if (crash) {
          // In a journaled round a third of them lose power instead.
          const bool power = powerLoss_ && (which >> 8) % 3 == 0;
          r.fault = (power ? "power:" : "crash:") + std::to_string(at);
          r.clientFlush = power && s_.network != 0;
          // A run whose crash lies beyond its writes ends by itself and must
          // succeed: it waits for a live maker with the lock retries' pauses,
          // which a run without them (50 retries at once) cannot.
          r.seamPauses = true;
        } else if (which % 4 != 1) {
          r.killAfter = std::chrono::microseconds(after);
          ++fig_.kills;
        }
        const RunOutcome o = RunOnce(r);
        CountCrash(r, o);
        if (o.ending == Ending::kKilled && r.killAfter) ++fig_.killsLanded;
        // A lock that stayed busy through every retry is a defined outcome,
        // as in the commands' loop (the test builds' retries do not pause,
        // and a journaled writer on the network holds its lock through its
        // commits); any other failure is the making's.
        if (o.ending == Ending::kExited && o.code == 99 &&
            o.err.find("Unable to lock") != std::string::npos) {
          ++fig_.lockFailures;
        } else if (o.ending == Ending::kExited && o.code == 99) {
          Note("making crashed: a run that ended by itself failed" +
               (r.fault.empty() ? std::string() : " (" + r.fault + ")") + ": " + o.err);
        }
      });
    }
    for (std::thread& t : runs) t.join();
  }
}

void Round::CountCrash(const RunSpec& r, const RunOutcome& o) {
  if (r.fault == "power-at-exit" && o.ending == Ending::kExited) {
    ++fig_.powerAtExit;
    ++powerAtExit_;
  }
  if (o.ending != Ending::kCrashed) return;
  if (r.fault.rfind("power", 0) == 0) {
    ++fig_.powerLosses;
    ++powerLanded_;
  } else {
    ++fig_.crashes;
  }
}

RunOutcome Round::Execute(NodeState& n, const Command& c, const std::string& program) {
  std::uniform_real_distribution<double> u(0, 1);
  RunSpec r;
  r.program = program;
  r.cwd = n.dir->Path();
  r.node = n.node;
  const std::string letter = std::string("/") + c.letter;
  switch (c.prog) {
    case Prog::kUsers:
      r.args = {letter, host_};
      break;
    case Prog::kFiles:
      r.args = {letter, c.target, host_};
      break;
    case Prog::kMessages:
      r.args = {letter, host_, std::to_string(c.conference)};
      if (c.letter == '1') r.args.push_back(std::to_string(c.messageNumber));
      break;
  }
  const double roll = u(n.rng);
  const bool seamRun = program != ProgramPath(c.prog, seam_, false);
  if (seamRun) {
    // A run makes about 20 writes: most arms land inside it. A power loss
    // is aimed at the first 20 writes or the first 5 commits (a journaled
    // command commits up to 4 times per set it changes), which most
    // changing runs reach.
    std::uniform_int_distribution<int> write(1, 30);
    std::uniform_int_distribution<int> powerWrite(1, 20);
    std::uniform_int_distribution<int> commit(1, 5);
    const std::string at = std::to_string(write(n.rng));
    const double kind = u(n.rng);
    if (powerLoss_ && kind < s_.powerShare) {
      // On the network a node's power loss takes what it had not yet sent
      // the server: its flushes (a lock call, a close) count as commits, so
      // its closes at the end leave nothing for a loss at exit. A loss at
      // exit is for changing commands: it would take an export's exchange
      // file, which a front end has read by then.
      const double when = u(n.rng);
      r.clientFlush = s_.network != 0;
      const bool changing = c.letter == 'A' || c.letter == 'U' || c.letter == 'D';
      if (when < 0.45)
        r.fault = "power:" + std::to_string(powerWrite(n.rng));
      else if (when < 0.7 || r.clientFlush || !changing)
        r.fault = "power-after-commit:" + std::to_string(commit(n.rng));
      else
        r.fault = "power-at-exit";
    } else if (kind < 0.65)
      r.fault = "crash:" + at;
    else if (kind < 0.8)
      r.fault = "write:" + at + ":39";  // disk full
    else if (kind < 0.9 && s_.network != 0)
      // Single-user, a journaled command's last write is the cut of its
      // journal: a short count there is a cut silently not made, which no
      // program can tell from success (DOS reports a write of 0 bytes
      // whole), and the next open rolls the finished command back.
      r.fault = "write:" + at + ":short";
    else if (kind < 0.9)
      r.fault = "write:" + at + ":39";
    else
      r.fault = "read:" + at + ":30";  // read fault
  } else if (roll < s_.killChance) {
    std::uniform_int_distribution<int64_t> delay(0, n.avgMicros * 3 / 2);
    r.killAfter = std::chrono::microseconds(delay(n.rng));
    ++fig_.kills;
  }
  RunOutcome o = RunOnce(r);
  o.fault = r.fault;
  if (!r.killAfter && !seamRun && o.ending == Ending::kExited)
    n.avgMicros = (n.avgMicros * 7 + o.took.count()) / 8;
  fig_.runMicros += o.took.count();
  if (o.ending == Ending::kKilled && r.killAfter) ++fig_.killsLanded;
  CountCrash(r, o);
  if (seamRun && o.ending == Ending::kExited) ++fig_.faultRunsCompleted;
  if (o.ending == Ending::kHung) {
    ++fig_.hung;
    Note(Describe(c) + ": no end after " + std::to_string(kHangLimit.count()) + " s");
  }
  return o;
}

// The classes of an ending, for the model.
enum class Answer { kAnswered, kUnknown, kNoChange };

Answer Classify(const RunOutcome& o, bool faultRun, bool& refusedAtOpen, bool& lockFailure) {
  refusedAtOpen = lockFailure = false;
  if (o.ending != Ending::kExited) return Answer::kUnknown;
  // A fault that fired ends the run with a fatal error or a run-time error
  // report: whatever it had done by then may or may not be in the files.
  if (faultRun && (o.out.find("Runtime error") != std::string::npos ||
                   (o.code != 0 && o.code != 1 && o.code != 2 && o.code != 3 && o.code != 5)))
    return Answer::kUnknown;
  // A read fault on a host file (MAKEWILD.DAT, NODEINFO.DAT, SECLEVEL.DAT...)
  // ends the run with exit code 1 and no message, as a host file that cannot
  // be read does: the command never ran. A read fault on the exchange file
  // ends it with 1 too (the console may show a lock retry from before): the
  // command refused before it changed anything. Exit 1 as an answer (a new
  // name that is taken) changes nothing either.
  if (faultRun && o.code == 1) return Answer::kNoChange;
  if (o.code == 99) {
    if (o.err.find("10010") != std::string::npos) {
      refusedAtOpen = true;
      return Answer::kNoChange;
    }
    if (o.err.find("Unable to lock") != std::string::npos) {
      lockFailure = true;
      return Answer::kNoChange;
    }
    return Answer::kUnknown;
  }
  return Answer::kAnswered;
}

void Round::NodeLoop(NodeState& n) {
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> name(0, kNames - 1);
  std::uniform_int_distribution<int> second(0, kSecondNames);
  std::uniform_int_distribution<int> kw(0, static_cast<int>(std::size(kKeywords)) - 1);
  std::uniform_int_distribution<int> date(0, static_cast<int>(std::size(kDates)) - 1);
  const std::string dir = n.dir->Path();
  while (!stop_ && Clock::now() < deadline_ && commandsLeft_.fetch_sub(1) > 0) {
    Command c;
    c.id = nextId_++;
    c.node = n.node;
    const double p = u(n.rng);
    c.prog = p < 0.4 ? Prog::kUsers : p < 0.8 ? Prog::kFiles : Prog::kMessages;
    const double l = u(n.rng);
    for (const char* f : {"TANDRIX1.TXT", "TANDRIX2.TXT", "TANDRIX3.TXT", "TANDRIX3.NAM"})
      std::filesystem::remove(dir + "/" + f);

    Post post;
    if (c.prog == Prog::kUsers) {
      c.letter = l < 0.3 ? 'A' : l < 0.55 ? 'U' : l < 0.7 ? 'D' : l < 0.92 ? '1' : 'N';
      c.target = UserName(n.node, name(n.rng));
      c.newName = c.letter == 'U' && u(n.rng) < 0.3 ? UserName(n.node, name(n.rng)) : c.target;
      c.user.tag = c.id;
      c.user.level = u(n.rng) < 0.7 ? "GOLD" : "NEW";
      const int s2 = second(n.rng);
      c.user.second = s2 == 0 ? "" : "S" + std::to_string(n.node) + "X" + std::to_string(s2);
      WriteText(dir + "/TANDRIX3.NAM", JoinCrLf({c.target}));
      if (c.letter == 'A' || c.letter == 'U')
        WriteText(dir + "/TANDRIX3.TXT", JoinCrLf(UserLines(c.letter == 'A' ? c.target : c.newName,
                                                            c.user, kDates[date(n.rng)])));
    } else if (c.prog == Prog::kFiles) {
      c.letter = l < 0.3 ? 'A' : l < 0.55 ? 'U' : l < 0.7 ? 'D' : l < 0.9 ? '1' : 'N';
      c.target = FileName(n.node, name(n.rng));
      c.newName = c.letter == 'U' && u(n.rng) < 0.3 ? FileName(n.node, name(n.rng)) : c.target;
      c.file.tag = c.id;
      c.file.area = u(n.rng) < 0.6 ? 1 : 2;
      c.file.date = kDates[date(n.rng)];
      for (auto& k : c.file.keywords) k = kKeywords[kw(n.rng)];
      for (int i = 0; i < 8; ++i)
        if (u(n.rng) < 0.3) c.file.flags |= kFlagBits[i];
      const double up = u(n.rng);
      c.file.uploader = up < 0.3   ? ""
                        : up < 0.6 ? "SYSOP"
                                   : "N" + std::to_string(n.node) + " UPLOADER";
      if (c.letter == 'A' || c.letter == 'U')
        WriteText(dir + "/TANDRIX1.TXT",
                  JoinCrLf(FileLines(c.letter == 'A' ? c.target : c.newName, c.file)));
    } else {
      c.letter = l < 0.75 ? 'A' : '1';
      if (c.letter == 'A') {
        post.tag = c.id;
        post.node = n.node;
        const double t = u(n.rng);
        post.to = t < 0.4
                      ? NodeUser(1 + static_cast<int>(n.rng() % static_cast<uint64_t>(s_.nodes)))
                  : t < 0.8 ? UserName(n.node, name(n.rng))
                            : "NOBODY HERE";
        for (uint16_t bit : {0x0002, 0x0004, 0x0080, 0x0200})
          if (u(n.rng) < 0.3) post.flags |= bit;
        // Posts to the rolling conference carry an attachment: a name that
        // names a protected file, or a file of their own made here.
        if (u(n.rng) < 0.4) {
          post.conference = c.conference = kRollConference;
          const double a = u(n.rng);
          if (a < 0.3) {
            post.attachment = kProtectedNames[n.rng() % std::size(kProtectedNames)];
          } else if (a < 0.8) {
            post.attachment = "A" + std::to_string(post.tag) + ".TXT";
            post.realFile = true;
            WriteText(host_ + post.attachment, "attachment of post " + std::to_string(post.tag));
          }
        }
        WriteText(dir + "/TANDRIX2.TXT", JoinCrLf(PostLines(post)));
        std::lock_guard<std::mutex> g(postsMutex_);
        posts_[post.tag] = post;
      } else {
        std::lock_guard<std::mutex> g(postsMutex_);
        c.messageNumber = static_cast<uint16_t>(1 + n.rng() % (posts_.size() + 2));
      }
    }

    const bool seam = seam_.present() && u(n.rng) < s_.faultChance;
    const RunOutcome o = Execute(n, c, ProgramPath(c.prog, seam_, seam));
    ++fig_.commands;
    bool refusedAtOpen = false, lockFailure = false;
    const Answer a = Classify(o, seam, refusedAtOpen, lockFailure);
    if (refusedAtOpen) {
      ++fig_.refusedAtOpen;
      if (s_.mode == 2)
        Note(Describe(c) + ": a journaled set refused at open: " + o.err);
      else if (s_.stopAtRefusal)
        stop_ = true;
    }
    if (lockFailure) ++fig_.lockFailures;
    if (a == Answer::kAnswered) ++fig_.answered;
    if (a == Answer::kUnknown && o.ending == Ending::kExited && !seam)
      Note(Describe(c) + ": ended with " + std::to_string(o.code) + ": " + o.err + o.out);
    const Lines exported =
        a == Answer::kAnswered
            ? SplitLines(ReadText(dir + (c.prog == Prog::kFiles      ? "/TANDRIX1.TXT"
                                         : c.prog == Prog::kMessages ? "/TANDRIX2.TXT"
                                                                     : "/TANDRIX3.TXT")))
            : Lines{};

    if (c.prog == Prog::kMessages) {
      std::lock_guard<std::mutex> g(postsMutex_);
      if (c.letter == 'A') {
        Post& p = posts_[c.id];
        if (!p.attachment.empty() && !p.realFile)
          CheckProtectedFiles("after " + Describe(c) + " (attachment " + p.attachment + ")");
        if (a == Answer::kAnswered) {
          if (o.code == 0)
            p.answered0 = true;
          else
            Note(Describe(c) + ": post ended with " + std::to_string(o.code) + ": " + o.err +
                 o.out);
        } else if (a == Answer::kUnknown) {
          p.unknown = true;
        }
      } else if (a == Answer::kAnswered) {
        if (o.code != 1) Note(Describe(c) + ": export ended with " + std::to_string(o.code));
        if (!exported.empty()) {
          const std::string subject = Line(exported, 6);
          const int tag =
              subject.size() > 1 && subject[0] == 'M' ? std::atoi(subject.c_str() + 1) : -1;
          if (Line(exported, 1) != std::to_string(c.messageNumber))
            Note(Describe(c) + ": exported message number " + Line(exported, 1));
          auto [it, fresh] = exportedMessages_.emplace(c.messageNumber, tag);
          if (!fresh && it->second != tag)
            Note(Describe(c) + ": message shown with tag " + std::to_string(tag) + ", before " +
                 std::to_string(it->second));
        }
      }
      continue;
    }

    if (c.prog == Prog::kUsers) {
      std::set<UserWorld> next;
      std::set<UserWorld> any;
      const auto shown = c.letter == '1' && a == Answer::kAnswered && o.code == 0
                             ? ShownUser(exported)
                             : std::nullopt;
      for (const UserWorld& w : n.users) {
        const UserStep st = ApplyUser(w, c);
        any.insert(st.next);
        if (a == Answer::kNoChange) {
          next.insert(w);
        } else if (a == Answer::kUnknown) {
          next.insert(w);
          next.insert(st.next);
        } else if (st.code == o.code &&
                   (!st.shown || (shown && SameShownUser(*shown, *st.shown)))) {
          next.insert(st.next);
        }
      }
      if (next.empty()) {
        std::ostringstream m;
        m << Describe(c) << ": answer " << o.code << " fits none of " << n.users.size()
          << " possible states";
        if (shown) m << " (shown " << shown->first << " tag " << shown->second.tag << ")";
        if (!o.fault.empty()) m << " (TANDRIX_FAULT=" << o.fault << ")";
        m << "; " << o.err << o.out;
        Note(m.str());
        next = any;  // carry on from where the command would have led
        next.insert(n.users.begin(), n.users.end());
      }
      n.users = std::move(next);
    } else {
      std::set<FileWorld> next;
      std::set<FileWorld> any;
      const auto shown = c.letter == '1' && a == Answer::kAnswered && o.code == 0
                             ? ShownFile(exported)
                             : std::nullopt;
      for (const FileWorld& w : n.files) {
        const FileStep st = ApplyFile(w, c);
        any.insert(st.next);
        if (a == Answer::kNoChange) {
          next.insert(w);
        } else if (a == Answer::kUnknown) {
          next.insert(w);
          next.insert(st.next);
        } else if (st.code == o.code && (!st.shown || (shown && *shown == *st.shown))) {
          next.insert(st.next);
        }
      }
      if (next.empty()) {
        std::ostringstream m;
        m << Describe(c) << ": answer " << o.code << " fits none of " << n.files.size()
          << " possible states";
        if (shown) m << " (shown " << shown->first << " tag " << shown->second.tag << ")";
        if (!o.fault.empty()) m << " (TANDRIX_FAULT=" << o.fault << ")";
        m << "; " << o.err << o.out;
        Note(m.str());
        next = any;
        next.insert(n.files.begin(), n.files.end());
      }
      n.files = std::move(next);
    }
    if (n.users.size() > 4096 || n.files.size() > 4096) {
      Note("node " + std::to_string(n.node) + ": too many possible states; round ended early");
      stop_ = true;
    }
  }
}

// ---- The check at the end -------------------------------------------------------

struct Stored {
  check::Report report;
  std::vector<std::pair<int32_t, Bytes>> records;  // by key 1, in key order
};

Stored ReadSet(const std::string& base, size_t recordLength) {
  Stored s;
  check::Options opt;
  opt.collectKeys = true;
  s.report = check::CheckFileSet(base, opt);
  const Bytes data = ReadBytes(base + ".DAT");
  if (!s.report.keys.empty())
    for (const auto& [key, ref] : s.report.keys[0]) {
      const size_t at = static_cast<size_t>(ref) * recordLength;
      if (ref <= 0 || at + recordLength > data.size()) continue;
      s.records.emplace_back(ref,
                             Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                   data.begin() + static_cast<std::ptrdiff_t>(at + recordLength)));
    }
  return s;
}

std::string FindingText(const check::Report& r) {
  std::string s = r.Summary();
  for (size_t i = 0; i < r.findings.size() && i < 8; ++i)
    s += "\n    " + r.findings[i].where + ": " + r.findings[i].what;
  return s;
}

void Round::Verify() {
  const std::string cwd = nodes_[0]->dir->Path();
  // Recovery: a plain run opens each set (a journal is rolled back there).
  for (const char* f : {"TANDRIX3.NAM", "TANDRIX1.TXT"}) std::filesystem::remove(cwd + "/" + f);
  WriteText(cwd + "/TANDRIX3.NAM", JoinCrLf({NodeUser(1)}));
  const RunOutcome r3 =
      RunOnce({ProgramPath(Prog::kUsers, seam_, false), {"/N", host_}, cwd, 1, "", {}});
  const RunOutcome r1 =
      RunOnce({ProgramPath(Prog::kFiles, seam_, false), {"/N", "NONE.ZIP", host_}, cwd, 1, "", {}});
  const RunOutcome r2 = RunOnce({ProgramPath(Prog::kMessages, seam_, false),
                                 {"/1", host_, std::to_string(kConference), "1"},
                                 cwd,
                                 1,
                                 "",
                                 {}});
  const RunOutcome r2roll = RunOnce({ProgramPath(Prog::kMessages, seam_, false),
                                     {"/1", host_, std::to_string(kRollConference), "1"},
                                     cwd,
                                     1,
                                     "",
                                     {}});
  CheckProtectedFiles("at the end of the round");

  const size_t userLength = 870 + 4 * 4;
  Stored users = ReadSet(host_ + "ALLUSERS", userLength);
  Stored files = ReadSet(host_ + "ALLFILES", 297);
  Stored msgs = ReadSet(host_ + "MSG001", 512);
  Stored rolled = ReadSet(host_ + "MSG002", 512);
  // An attachment file is gone only when its message is gone: a message the
  // base still holds (as its files show it after the recovery runs) keeps
  // its file. Checked unless the base is left flagged (mode 0).
  if (rolled.report.updateFlag == 0) {
    for (const auto& [ref, b] : rolled.records) {
      const std::string subject = Counted(b, 102, 72);
      const int tag = subject.size() > 1 && subject[0] == 'M' ? std::atoi(subject.c_str() + 1) : -1;
      auto p = posts_.find(tag);
      if (p == posts_.end() || !p->second.realFile) continue;
      if (!Exists(host_ + p->second.attachment))
        Note("message " + std::to_string(U16(b, 4)) + " of post " + std::to_string(tag) +
             " is stored, its attachment " + p->second.attachment + " is gone");
    }
  }

  if (s_.mode == 0) {
    // A set left flagged by an interrupted update must be refused by every
    // program; nothing of it is compared (it is not readable as sound).
    const bool baseFlagged = msgs.report.updateFlag != 0;
    const bool rolledFlagged = rolled.report.updateFlag != 0;
    const bool dbFlagged = users.report.updateFlag != 0 || files.report.updateFlag != 0;
    const bool flagged = dbFlagged || baseFlagged || rolledFlagged;
    if (flagged) {
      ++refusedRounds;
      auto refused = [](const RunOutcome& o) {
        return o.ending == Ending::kExited && o.code == 99 &&
               o.err.find("10010") != std::string::npos;
      };
      if (dbFlagged && (!refused(r3) || !refused(r1) || !refused(r2) || !refused(r2roll)))
        Note("a flagged ALLUSERS/ALLFILES was not refused by every program: " +
             std::to_string(r3.code) + "/" + std::to_string(r1.code) + "/" +
             std::to_string(r2.code) + "/" + std::to_string(r2roll.code));
      if (!dbFlagged && baseFlagged && !refused(r2))
        Note("a flagged message base was not refused: " + std::to_string(r2.code) + " " + r2.err);
      if (!dbFlagged && rolledFlagged && !refused(r2roll))
        Note("a flagged message base was not refused: " + std::to_string(r2roll.code) + " " +
             r2roll.err);
      // The sets that are not flagged must still be sound.
      for (const Stored* st : {&users, &files, &msgs, &rolled}) {
        if (st->report.updateFlag != 0) continue;
        if (!st->report.ok())
          Note("unflagged set beside a flagged one: " + FindingText(st->report));
      }
      return;
    }
  }

  auto expectOk = [&](const RunOutcome& o, int code, const char* what) {
    if (o.ending != Ending::kExited || o.code != code)
      Note(std::string("recovery run ") + what + " ended with " + std::to_string(o.code) + ": " +
           o.err);
  };
  expectOk(r3, 0, "TANDRIX3 /N");
  expectOk(r1, 2, "TANDRIX1 /N");
  expectOk(r2, 1, "TANDRIX2 /1");
  expectOk(r2roll, 1, "TANDRIX2 /1 (conference 2)");
  for (const auto& [st, name] : {std::pair{&users, "ALLUSERS"}, std::pair{&files, "ALLFILES"},
                                 std::pair{&msgs, "MSG001"}, std::pair{&rolled, "MSG002"}}) {
    if (!st->report.ok()) Note(std::string(name) + ": " + FindingText(st->report));
    if (st->report.dia == check::DiaState::kJournal) Note(std::string(name) + ": journal left");
    // Every record in use is named once by key 1 (status record: +1).
    const int64_t inUse = st->report.dataHighWater - st->report.dataFreeCount;
    const int64_t named =
        st->report.keys.empty() ? 0 : static_cast<int64_t>(st->report.keys[0].size());
    const int64_t expected = named + (st == &msgs || st == &rolled ? 1 : 0);
    if (inUse != expected)
      Note(std::string(name) + ": " + std::to_string(inUse) + " records in use, " +
           std::to_string(named) + " named by key 1");
  }

  // Users: per node, one of the possible states; node users present.
  std::map<int, UserWorld> storedUsers;
  std::set<std::string> seenNames;
  for (const auto& [ref, b] : users.records) {
    const std::string name = Counted(b, 4, 25);
    if (!seenNames.insert(name).second) Note("user " + name + " stored twice");
    if (name.rfind("NODE", 0) == 0) continue;
    int node = 0, k = 0;
    if (std::sscanf(name.c_str(), "N%dUSER%d", &node, &k) != 2 || node < 1 || node > s_.nodes) {
      Note("user " + name + " that no command wrote");
      continue;
    }
    const std::string tag = Counted(b, 30, 30);
    UserVer v{tag.size() > 1 && tag[0] == 'T' ? std::atoi(tag.c_str() + 1) : -1,
              Counted(b, 124, 10), Counted(b, 310, 25)};
    storedUsers[node][name] = v;
  }
  for (int node = 1; node <= s_.nodes; ++node) {
    if (!seenNames.count(NodeUser(node))) Note("node user " + NodeUser(node) + " lost");
    const NodeState& n = *nodes_[static_cast<size_t>(node - 1)];
    if (!n.users.count(storedUsers[node])) {
      std::ostringstream m;
      m << "node " << node << " users: stored {";
      for (const auto& [name, v] : storedUsers[node]) m << " " << name << ":T" << v.tag;
      m << " } is none of the " << n.users.size() << " possible states, e.g. {";
      for (const auto& [name, v] : *n.users.begin()) m << " " << name << ":T" << v.tag;
      m << " }";
      Note(m.str());
    }
  }

  // File entries (one block each: no further data is ever written here).
  std::map<int, FileWorld> storedFiles;
  std::set<std::string> seenFiles;
  for (const auto& [ref, b] : files.records) {
    const std::string name = Counted(b, 8, 12);
    if (!seenFiles.insert(name).second) Note("file entry " + name + " stored twice");
    int node = 0, k = 0;
    if (std::sscanf(name.c_str(), "N%dF%d.ZIP", &node, &k) != 2 || node < 1 || node > s_.nodes) {
      Note("file entry " + name + " that no command wrote");
      continue;
    }
    FileVer v;
    const std::string tag = Counted(b, 21, 14);
    v.tag = tag.size() > 1 && tag[0] == 'T' ? std::atoi(tag.c_str() + 1) : -1;
    if (Counted(b, 74, 60) != "D" + std::to_string(v.tag) + " description") v.tag = -2;
    v.area = U16(b, 143);
    v.flags = U16(b, 137);
    v.uploader = Counted(b, 48, 25);
    for (size_t j = 0; j < 6; ++j) v.keywords[j] = Counted(b, 145 + 11 * j, 10);
    storedFiles[node][name] = v;
  }
  for (int node = 1; node <= s_.nodes; ++node) {
    const NodeState& n = *nodes_[static_cast<size_t>(node - 1)];
    // The date is compared through the exports only (its stored form is a
    // day count); everything else field by field.
    bool match = false;
    for (const FileWorld& w : n.files) {
      if (w.size() != storedFiles[node].size()) continue;
      bool same = true;
      for (const auto& [name, v] : w) {
        auto it = storedFiles[node].find(name);
        FileVer a = v;
        a.date.clear();
        if (it == storedFiles[node].end() || !(it->second == a)) {
          same = false;
          break;
        }
      }
      if (same) {
        match = true;
        break;
      }
    }
    if (!match) {
      std::ostringstream m;
      m << "node " << node << " file entries: stored {";
      for (const auto& [name, v] : storedFiles[node]) m << " " << name << ":T" << v.tag;
      m << " } is none of the " << n.files.size() << " possible states, e.g. {";
      for (const auto& [name, v] : *n.files.begin()) m << " " << name << ":T" << v.tag;
      m << " }";
      Note(m.str());
    }
  }

  // Messages. Conference 1 keeps every post; conference 2 rolls them off, so
  // a post of it that answered 0 may be gone.
  std::map<int, uint16_t> storedTags;  // tag -> number, conference 1
  std::set<int> rolledTags;            // conference 2
  for (const auto& [stored, conference] :
       {std::pair{&msgs, kConference}, std::pair{&rolled, kRollConference}}) {
    for (const auto& [ref, b] : stored->records) {
      const uint16_t number = U16(b, 4);
      const std::string where =
          "message " + std::to_string(number) + " of conference " + std::to_string(conference);
      const std::string subject = Counted(b, 102, 72);
      const int tag = subject.size() > 1 && subject[0] == 'M' ? std::atoi(subject.c_str() + 1) : -1;
      auto p = posts_.find(tag);
      if (p == posts_.end() || p->second.conference != conference) {
        Note(where + " with subject '" + subject + "' that no post to it wrote");
        continue;
      }
      const bool fresh = conference == kConference ? storedTags.emplace(tag, number).second
                                                   : rolledTags.insert(tag).second;
      if (!fresh) Note("post " + std::to_string(tag) + " stored twice");
      const std::string text =
          "post " + std::to_string(tag) + " from node " + std::to_string(p->second.node);
      const std::string body(
          b.begin() + 247,
          b.begin() + 247 + static_cast<std::ptrdiff_t>(std::min<size_t>(text.size(), 250)));
      if (body != text || Counted(b, 54, 36) != p->second.to ||
          Counted(b, 208, 12) != p->second.attachment)
        Note(where + " does not hold what post " + std::to_string(tag) + " wrote");
      if (conference != kConference) continue;
      auto e = exportedMessages_.find(number);
      if (e != exportedMessages_.end() && e->second != tag)
        Note(where + " was exported with tag " + std::to_string(e->second) + " but holds " +
             std::to_string(tag));
    }
  }
  for (const auto& [tag, p] : posts_)
    if (p.conference == kConference && p.answered0 && !storedTags.count(tag))
      Note("post " + std::to_string(tag) + " answered 0 but is not stored");
  for (const auto& [number, tag] : exportedMessages_)
    if (!storedTags.count(tag)) Note("exported message " + std::to_string(number) + " is gone");
}

// ---- A crash at every write of one command ----------------------------------------
//
// One node, DatabaseMode 2: the command runs in the seam build with a crash
// at write 1, 2, ... until a run finishes without reaching its crash. After
// each crash a plain run recovers the set; then the set must be clean for the
// structure checker (contents against keys included), every record in use
// named by key 1, and its records exactly those before the command or those
// after it: nothing in between.

struct WriteCase {
  const char* what;
  Prog prog;
  char letter;
  std::string target;                                // user name / file name
  std::vector<std::pair<Prog, std::string>> before;  // names added first
  std::string newName;                               // for U
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.what;
}

std::string SetState(const std::string& host, Prog prog, std::string& findings) {
  const std::string base = host + (prog == Prog::kUsers   ? "ALLUSERS"
                                   : prog == Prog::kFiles ? "ALLFILES"
                                                          : "MSG001");
  const size_t length = prog == Prog::kUsers ? 886 : prog == Prog::kFiles ? 297 : 512;
  Stored st = ReadSet(base, length);
  findings.clear();
  if (!st.report.ok()) findings += FindingText(st.report) + "\n";
  const int64_t inUse = st.report.dataHighWater - st.report.dataFreeCount;
  const int64_t named = st.report.keys.empty() ? 0 : static_cast<int64_t>(st.report.keys[0].size());
  if (inUse != named + (prog == Prog::kMessages ? 1 : 0))
    findings +=
        std::to_string(inUse) + " records in use, " + std::to_string(named) + " named by key 1\n";
  std::vector<std::string> items;
  for (const auto& [ref, b] : st.records) {
    if (prog == Prog::kUsers)
      items.push_back(Counted(b, 4, 25) + ":" + Counted(b, 30, 30) + ":" + Counted(b, 124, 10) +
                      ":" + Counted(b, 310, 25));
    else if (prog == Prog::kFiles)
      items.push_back(Counted(b, 8, 12) + ":" + Counted(b, 21, 14) + ":" +
                      std::to_string(U16(b, 143)));
    else
      items.push_back(std::to_string(U16(b, 4)) + ":" + Counted(b, 102, 72));
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& i : items) out += i + " ";
  return out;
}

class CrashAtEveryWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(CrashAtEveryWrite, LeavesTheStateBeforeOrAfter) {
  const WriteCase& wc = GetParam();
  const Seam seam = FindSeam();
  if (!seam.present()) GTEST_SKIP() << "the seam builds TANDRIX1_seam..3_seam are not built";
  auto runCase = [&](const std::string& fault, std::string& state, std::string& findings,
                     RunOutcome& o) {
    TempDir root;
    TempDir work;
    const std::string host = root.Path() + "/host/";
    ASSERT_TRUE(programtest::MakeHost(
        root.Path() + "/host",
        {"--network", "2", "--mode", "2", "--slots", "4", "--level", "GOLD:1:9", "--area",
         "Area One", "--conf", "1::0", "--node", "1:GOLD:NODE1"}));
    const std::string dir = work.Path();
    auto plain = [&](Prog p, Lines args) {
      return RunOnce({ProgramPath(p, seam, false), args, dir, 1, "", {}});
    };
    WriteText(dir + "/TANDRIX3.NAM", JoinCrLf({NodeUser(1)}));
    WriteText(dir + "/TANDRIX3.TXT",
              JoinCrLf(UserLines(NodeUser(1), UserVer{0, "GOLD", ""}, "01/01/90")));
    ASSERT_EQ(plain(Prog::kUsers, {"/A", host}).code, 0);
    plain(Prog::kMessages, {"/1", host, "1", "1"});
    int tag = 1;
    for (const auto& [p, name] : wc.before) {
      if (p == Prog::kUsers) {
        WriteText(dir + "/TANDRIX3.NAM", JoinCrLf({name}));
        WriteText(dir + "/TANDRIX3.TXT",
                  JoinCrLf(UserLines(name, UserVer{tag++, "GOLD", "SEC" + name}, "01/02/90")));
        ASSERT_EQ(plain(Prog::kUsers, {"/A", host}).code, 0);
      } else if (p == Prog::kFiles) {
        FileVer v{tag++, 1, "01/02/90", {"ALPHA", "BETA", "", "", "", ""}, 0x0008, "SYSOP"};
        WriteText(dir + "/TANDRIX1.TXT", JoinCrLf(FileLines(name, v)));
        ASSERT_EQ(plain(Prog::kFiles, {"/A", name, host}).code, 0);
      } else {
        Post post{tag++, 1, NodeUser(1), 0x0002, false, false, kConference, "", false};
        WriteText(dir + "/TANDRIX2.TXT", JoinCrLf(PostLines(post)));
        ASSERT_EQ(plain(Prog::kMessages, {"/A", host, "1"}).code, 0);
      }
    }
    // The command under test, with new key values everywhere.
    Lines args;
    if (wc.prog == Prog::kUsers) {
      WriteText(dir + "/TANDRIX3.NAM", JoinCrLf({wc.target}));
      WriteText(dir + "/TANDRIX3.TXT",
                JoinCrLf(UserLines(wc.newName.empty() ? wc.target : wc.newName,
                                   UserVer{99, "NEW", "OTHER"}, "05/06/93")));
      args = {std::string("/") + wc.letter, host};
    } else if (wc.prog == Prog::kFiles) {
      FileVer v{99, 2, "05/06/93", {"GAMMA", "ALPHA", "DELTA", "", "", ""}, 0, "N1 UPLOADER"};
      WriteText(dir + "/TANDRIX1.TXT",
                JoinCrLf(FileLines(wc.newName.empty() ? wc.target : wc.newName, v)));
      args = {std::string("/") + wc.letter, wc.target, host};
    } else {
      Post post{99, 1, NodeUser(1), 0x0202, false, false, kConference, "", false};
      WriteText(dir + "/TANDRIX2.TXT", JoinCrLf(PostLines(post)));
      args = {"/A", host, "1"};
    }
    o = RunOnce({ProgramPath(wc.prog, seam, !fault.empty()), args, dir, 1, fault, {}});
    // Recovery by plain runs, then the files.
    WriteText(dir + "/TANDRIX3.NAM", JoinCrLf({NodeUser(1)}));
    plain(Prog::kUsers, {"/N", host});
    plain(Prog::kMessages, {"/1", host, "1", "1"});
    state = SetState(host, wc.prog, findings);
  };

  std::string before, after, findings;
  RunOutcome o;
  runCase("crash:1", before, findings, o);  // the first write is the command's own
  ASSERT_EQ(o.ending, Ending::kCrashed);
  ASSERT_EQ(findings, "");
  runCase("", after, findings, o);
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  ASSERT_EQ(findings, "");
  ASSERT_NE(before, after);
  int crashes = 0;
  for (int n = 2; n < 200; ++n) {
    std::string state;
    runCase("crash:" + std::to_string(n), state, findings, o);
    if (o.ending != Ending::kCrashed) {
      EXPECT_EQ(o.code, 0) << o.err << o.out;
      EXPECT_EQ(state, after);
      break;
    }
    ++crashes;
    EXPECT_TRUE(findings.empty() && (state == before || state == after))
        << wc.what << ": crash at write " << n << " leaves\n  " << state << "\nbefore: " << before
        << "\nafter:  " << after << "\n"
        << findings;
  }
  EXPECT_GT(crashes, 0);
}

std::string CaseName(const testing::TestParamInfo<WriteCase>& i) {
  std::string s;
  for (const char* c = i.param.what; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) s += *c;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Journaled, CrashAtEveryWrite,
    testing::Values(
        WriteCase{"TANDRIX3 add", Prog::kUsers, 'A', "N1USER1", {{Prog::kUsers, "N1USER0"}}, ""},
        WriteCase{"TANDRIX3 update with rename",
                  Prog::kUsers,
                  'U',
                  "N1USER1",
                  {{Prog::kUsers, "N1USER0"}, {Prog::kUsers, "N1USER1"}},
                  "N1USER2"},
        WriteCase{"TANDRIX3 delete",
                  Prog::kUsers,
                  'D',
                  "N1USER1",
                  {{Prog::kUsers, "N1USER0"}, {Prog::kUsers, "N1USER1"}},
                  ""},
        WriteCase{"TANDRIX1 add", Prog::kFiles, 'A', "N1F1.ZIP", {{Prog::kFiles, "N1F0.ZIP"}}, ""},
        WriteCase{"TANDRIX1 update with rename",
                  Prog::kFiles,
                  'U',
                  "N1F1.ZIP",
                  {{Prog::kFiles, "N1F0.ZIP"}, {Prog::kFiles, "N1F1.ZIP"}},
                  "N1F2.ZIP"},
        WriteCase{"TANDRIX1 delete",
                  Prog::kFiles,
                  'D',
                  "N1F1.ZIP",
                  {{Prog::kFiles, "N1F0.ZIP"}, {Prog::kFiles, "N1F1.ZIP"}},
                  ""},
        WriteCase{"TANDRIX2 post", Prog::kMessages, 'A', "", {{Prog::kMessages, ""}}, ""}),
    CaseName);

// ---- DatabaseMode 0: a node that was open before another node's update broke --------
//
// A node opens ALLUSERS (shared, unjournaled) and waits; another node's
// TANDRIX3 add crashes in the middle of its update, leaving the update flag
// set. When the waiting node then takes the write lock, the set it would
// change is the broken one: the sound outcomes are a refusal (10010, as at
// an open) or at least a flag that stays set, so that the next open still
// refuses the set. A flag cleared by the waiting node's own flush would hand
// the broken set to every later run as sound.
TEST(CrashLoopMode0, OpenNodeDoesNotClearTheFlagOfABrokenUpdate) {
  const Seam seam = FindSeam();
  if (!seam.present()) GTEST_SKIP() << "the seam builds are not built";
  TempDir root;
  TempDir work;
  const std::string host = root.Path() + "/host/";
  ASSERT_TRUE(programtest::MakeHost(
      root.Path() + "/host", {"--network", "2", "--mode", "0", "--slots", "4", "--level",
                              "GOLD:1:9", "--node", "1:GOLD:NODE1", "--node", "3:GOLD:NODE3"}));
  const std::string dir = work.Path();
  WriteText(dir + "/TANDRIX3.NAM", JoinCrLf({NodeUser(1)}));
  WriteText(dir + "/TANDRIX3.TXT",
            JoinCrLf(UserLines(NodeUser(1), UserVer{0, "GOLD", ""}, "01/01/90")));
  ASSERT_EQ(RunOnce({ProgramPath(Prog::kUsers, seam, false), {"/A", host}, dir, 1, "", {}}).code,
            0);

  isam::SetIsamNode(3);
  isam::StartEngine(2, isam::kMinimalPool);
  ASSERT_TRUE(isam::Status().ok) << isam::Status().code;
  isam::SetIsamNode(3);
  isam::IsamFile* f = nullptr;
  isam::OpenIsamFile(f, host + "ALLUSERS", {.shared = true});
  ASSERT_TRUE(isam::Status().ok) << isam::Status().code;

  // Node 1's add ends at its 9th write, in the middle of its update (the
  // update flag is on disk, the keys are not all there).
  WriteText(dir + "/TANDRIX3.NAM", JoinCrLf({"N1USER1"}));
  WriteText(dir + "/TANDRIX3.TXT",
            JoinCrLf(UserLines("N1USER1", UserVer{5, "GOLD", "SEC1"}, "01/02/90")));
  const RunOutcome o =
      RunOnce({ProgramPath(Prog::kUsers, seam, true), {"/A", host}, dir, 1, "crash:9", {}});
  ASSERT_EQ(o.ending, Ending::kCrashed) << o.code << o.err;
  ASSERT_EQ(ReadBytes(host + "ALLUSERS.DAT").at(20), 1) << "the crashed add left no update flag";

  isam::WriteLockFile(f);
  const bool refused = !isam::Status().ok;
  if (!refused) {
    std::vector<uint8_t> record(886, 0);
    int32_t ref = 0;
    isam::AddRecord(f, ref, record.data());
    isam::FreeRecord(f, ref);
    isam::UnlockFile(f);
  }
  isam::CloseIsamFile(f);
  isam::StopEngine();
  const Bytes data = ReadBytes(host + "ALLUSERS.DAT");
  EXPECT_TRUE(refused || data.at(20) == 1)
      << "the waiting node took the write lock of the broken set and its flush cleared the update "
         "flag: the next open takes the set as sound";
  const RunOutcome next =
      RunOnce({ProgramPath(Prog::kUsers, seam, false), {"/N", host}, dir, 1, "", {}});
  EXPECT_EQ(next.code, 99) << "a later run opened the broken set: " << next.err;
}

// ---- The test ---------------------------------------------------------------------

bool Soak() {
  const char* v = std::getenv("TANDRIX_SOAK");
  return v && *v && std::string(v) != "0";
}

uint64_t Seed() {
  if (const char* v = std::getenv("TANDRIX_SEED")) return std::strtoull(v, nullptr, 10);
  return static_cast<uint64_t>(Clock::now().time_since_epoch().count()) % 1000000;
}

void RunCrashLoop(bool soak) {
  const Seam seam = FindSeam();
  const uint64_t seed = Seed();
  const int scale = soak ? 10 : 1;
  Figures fig;
  Findings found;
  int rounds0 = 0;
  const auto started = Clock::now();

  // Journaled, shared on the network: the nodes at once.
  Settings journaled;
  journaled.mode = 2;
  journaled.nodes = soak ? 4 : 3;
  journaled.budget = std::chrono::milliseconds(25000 * scale);
  journaled.maxCommands = 700 * scale;
  journaled.faultChance = 0.18;
  journaled.seed = seed;
  {
    Round r(journaled, fig, found, seam, 0);
    ASSERT_TRUE(r.Run()) << "host setup failed: " << found.Joined();
  }
  const int commands2 = fig.commands;
  const int power2 = fig.powerLosses;
  const auto ended2 = Clock::now();

  // Journaled, single-user (network type 0, no locks): one node, its runs
  // one after the other, more of them faulted, half of those power losses
  // (so that some of each kind land in every run of the test).
  Settings single = journaled;
  single.network = 0;
  single.nodes = 1;
  // 400 commands take under 2 s here, the budget is for slow builds
  // (sanitizers, a busy machine of two cores).
  single.budget = std::chrono::milliseconds(15000 * scale);
  single.maxCommands = 400 * scale;
  single.faultChance = 0.4;
  single.powerShare = 0.5;
  {
    Round r(single, fig, found, seam, 0);
    ASSERT_TRUE(r.Run()) << "host setup failed: " << found.Joined();
  }
  const int commands0 = fig.commands - commands2;
  const int power0 = fig.powerLosses - power2;
  const auto ended0 = Clock::now();

  // Mode 0: rounds on fresh hosts until the budget is used.
  Settings plain = journaled;
  plain.mode = 0;
  plain.faultChance = Settings{}.faultChance;
  plain.stopAtRefusal = true;
  plain.maxCommands = 250;
  const auto end0 = Clock::now() + std::chrono::milliseconds(20000 * scale);
  while (Clock::now() < end0) {
    plain.budget = std::chrono::duration_cast<std::chrono::milliseconds>(end0 - Clock::now());
    ++rounds0;
    Round r(plain, fig, found, seam, rounds0);
    ASSERT_TRUE(r.Run()) << "host setup failed: " << found.Joined();
  }

  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  std::ostringstream s;
  s << "crash loop seed " << seed << (soak ? " (soak)" : "") << ": " << fig.commands
    << " commands (" << commands2 << " journaled on the network, " << commands0
    << " journaled single-user, " << fig.commands - commands2 - commands0 << " in " << rounds0
    << " mode-0 rounds, " << refusedRounds << " ended refused at open), " << fig.answered
    << " answered; kills " << fig.kills << " (" << fig.killsLanded << " while running), crashes "
    << fig.crashes << ", power losses " << fig.powerLosses << " (" << power2 << " on the network, "
    << power0 << " single-user) and " << fig.powerAtExit
    << " after the answer, fault runs that finished " << fig.faultRunsCompleted
    << (seam.present() ? "" : " (no seam builds found)") << "; lock failures " << fig.lockFailures
    << ", refused at open " << fig.refusedAtOpen << "; mean run "
    << (fig.commands ? fig.runMicros / fig.commands : 0) << " us; " << secs << " s ("
    << std::chrono::duration<double>(ended2 - started).count() << " + "
    << std::chrono::duration<double>(ended0 - ended2).count() << " + "
    << std::chrono::duration<double>(Clock::now() - ended0).count() << "); findings "
    << found.list.size();
  std::cout << s.str() << "\n";
  testing::Test::RecordProperty("figures", s.str());
  for (const std::string& f : found.list) ADD_FAILURE() << f;
}

TEST(CrashLoop, RandomCommandsKillsAndCrashes) {
  if (Soak()) GTEST_SKIP() << "TANDRIX_SOAK set: the soak runs in CrashLoop.Soak";
  RunCrashLoop(false);
}

TEST(CrashLoop, Soak) {
  if (!Soak()) GTEST_SKIP() << "set TANDRIX_SOAK=1 (ctest label slow)";
  RunCrashLoop(true);
}

}  // namespace
