// A small populated host for the fault and bad-input tests: users, file
// entries and a conference message base made by the shipped programs
// themselves, the exchange files of one changing command per program, a
// snapshot of every file that can be put back exactly, and the state of each
// database as the structure checker reads it from the files (never through
// the engine).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "tools/check/check.h"

namespace faulthost {

namespace fs = std::filesystem;
using programtest::BinPath;
using programtest::ConsoleText;
using programtest::CountOf;
using programtest::EnvChanges;
using programtest::FileLines;
using programtest::JoinCrLf;
using programtest::Lines;
using programtest::ReadText;
using programtest::RunProgram;
using programtest::RunResult;
using programtest::TracedWrite;
using programtest::TracedWrites;
using programtest::UserLines;
using programtest::WriteText;

constexpr int kSlots = 8;
constexpr int kConference = 5;
const char* const kSets[] = {"ALLUSERS", "ALLFILES", "MSG005"};

// TANDRIX2.TXT: the 24 header lines and a few text lines.
inline Lines MessageLines(const std::string& to, const std::string& subject, int textLines) {
  Lines l = programtest::MessageHeaderLines(to, subject);
  for (int i = 0; i < textLines; ++i)
    l.push_back("Line " + std::to_string(i) + " of the message text, long enough to fill.");
  return l;
}

// One program run as the front end makes it: the exchange files written into
// the front end's directory first.
struct Invocation {
  std::string program;                       // "TANDRIX1" ...
  std::vector<std::string> args;             // "%H" stands for the host directory
  std::map<std::string, std::string> files;  // exchange files: name -> contents
  std::string node = "1";                    // WCNODEID
};

// The host: host/ holds the configuration and the databases, front/ is the
// front end's current directory.
class Host {
 public:
  explicit Host(int databaseMode, int networkType = 0)
      : mode_(databaseMode), network_(networkType) {}

  std::string HostDir() const { return root_.Prefix() + "host/"; }
  std::string Front() const { return root_.Prefix() + "front"; }
  std::string SetBase(const std::string& set) const { return HostDir() + set; }

  // makehost, then the databases filled by the shipped programs.
  void Make() {
    fs::create_directories(Front());
    ASSERT_TRUE(programtest::MakeHost(root_.Prefix() + "host",
                                      {"--network",      std::to_string(network_),
                                       "--mode",         std::to_string(mode_),
                                       "--slots",        std::to_string(kSlots),
                                       "--default-node", "1",
                                       "--node",         "1:GOLD:JOHN SMITH",
                                       "--node",         "2:NEWUSER:MARY JONES",
                                       "--level",        "NEWUSER:0:",
                                       "--level",        "GOLD:1:9,10",
                                       "--area",         "General Files",
                                       "--area",         "Uploads",
                                       "--conf",         std::to_string(kConference) + "::0"}));
    const char* users[][3] = {{"JOHN SMITH", "GOLD", "Johnny"}, {"MARY JONES", "NEWUSER", ""},
                              {"PETER PAN", "NEWUSER", "Pete"}, {"WENDY DARLING", "GOLD", "W"},
                              {"JAMES HOOK", "NEWUSER", "Cap"}, {"TINKER BELL", "GOLD", ""}};
    for (const auto& u : users) {
      const RunResult r =
          Run(Invocation{"TANDRIX3",
                         {"/A", "%H"},
                         {{"TANDRIX3.NAM", std::string(u[0]) + "\r\n"},
                          {"TANDRIX3.TXT", JoinCrLf(UserLines(u[0], u[1], u[2]))}}});
      ASSERT_EQ(r.exitCode, 0) << u[0] << "\n" << r.out << r.err;
    }
    for (const char* f : {"OLD.ZIP", "KEEP.ZIP", "OTHER.ARJ", "ZED.LZH"}) {
      const RunResult r = Run(Invocation{
          "TANDRIX1", {"/A", f, "%H"}, {{"TANDRIX1.TXT", JoinCrLf(FileLines(f, "1", "A file"))}}});
      ASSERT_EQ(r.exitCode, 0) << f << "\n" << r.out << r.err;
    }
    for (int i = 0; i < 3; ++i) {
      const RunResult r = Run(
          Invocation{"TANDRIX2",
                     {"/A", "%H", std::to_string(kConference)},
                     {{"TANDRIX2.TXT",
                       JoinCrLf(MessageLines("mary jones", "Post " + std::to_string(i), 30))}}});
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
  }

  // Runs `inv` with the shipped program (seam = false) or its test build.
  RunResult Run(const Invocation& inv, const EnvChanges& extra = {}, bool seam = false) const {
    for (const auto& [name, contents] : inv.files)
      WriteText(root_.Prefix() + "front/" + name, contents);
    std::vector<std::string> args;
    for (const std::string& a : inv.args) args.push_back(a == "%H" ? HostDir() : a);
    EnvChanges env = extra;
    env["WCNODEID"] = inv.node;
    return RunProgram(BinPath("programs/" + inv.program + (seam ? "_seam" : "")), args, Front(),
                      env);
  }

  // Runs `inv` with the test build armed with `arm` (TANDRIX_FAULT) and
  // without the pauses of the error screen and the lock retries.
  RunResult RunArmed(const Invocation& inv, const std::string& arm) const {
    return Run(inv, {{"TANDRIX_FAULT", arm}, {"TANDRIX_FAULT_NOPAUSE", "1"}}, true);
  }

  // Every regular file of host/ (configuration and databases).
  using Snapshot = std::map<std::string, std::string>;
  Snapshot Take() const {
    Snapshot s;
    for (const auto& e : fs::directory_iterator(HostDir()))
      if (e.is_regular_file()) s[e.path().filename().string()] = ReadText(e.path().string());
    return s;
  }
  // Puts host/ back exactly as `s` (files the run made are removed).
  void PutBack(const Snapshot& s) const {
    for (const auto& e : fs::directory_iterator(HostDir()))
      if (!s.count(e.path().filename().string())) fs::remove_all(e.path());
    for (const auto& [name, bytes] : s) {
      const std::string path = HostDir() + name;
      chmod(path.c_str(), 0644);
      WriteText(path, bytes);
    }
  }

 private:
  int mode_;
  int network_;
  programtest::TempDir root_;
};

// One command of a test's table.
struct NamedRun {
  const char* name;
  Invocation run;
};

// The changing commands of the fault tests on the host Make builds, one for
// each change of each database: ALICE ADMIN added; MARY JONES, the user of
// node 2, updated (which also writes the node's level into NODEINFO.DAT,
// before the user record changes); PETER PAN deleted (a delete returns to
// the frame, whose finish gives the exit code); NEW.ZIP added; OLD.ZIP
// renamed and moved, and deleted; a post to mary jones under `postSubject`
// with `postLines` lines of text (which marks her new mail in ALLUSERS).
// With `only`, the commands of those names.
inline std::vector<NamedRun> ChangingCommands(const std::string& postSubject, int postLines,
                                              const std::vector<std::string>& only = {}) {
  const std::vector<NamedRun> all = {
      {"UserAdd",
       {"TANDRIX3",
        {"/A", "%H"},
        {{"TANDRIX3.NAM", "ALICE ADMIN\r\n"},
         {"TANDRIX3.TXT", JoinCrLf(UserLines("ALICE ADMIN", "GOLD", "Boss"))}}}},
      {"UserUpdate",
       {"TANDRIX3",
        {"/U", "%H"},
        {{"TANDRIX3.NAM", "MARY JONES\r\n"},
         {"TANDRIX3.TXT", JoinCrLf(UserLines("MARY JONES", "GOLD", "Changed"))}},
        "2"}},
      {"UserDelete", {"TANDRIX3", {"/D", "%H"}, {{"TANDRIX3.NAM", "PETER PAN\r\n"}}}},
      {"FileAdd",
       {"TANDRIX1",
        {"/A", "NEW.ZIP", "%H"},
        {{"TANDRIX1.TXT", JoinCrLf(FileLines("NEW.ZIP", "2", "Brand new"))}}}},
      {"FileUpdate",
       {"TANDRIX1",
        {"/U", "OLD.ZIP", "%H"},
        {{"TANDRIX1.TXT", JoinCrLf(FileLines("OLDER.ZIP", "2", "Renamed and moved"))}}}},
      {"FileDelete", {"TANDRIX1", {"/D", "OLD.ZIP", "%H"}, {}}},
      {"MessagePost",
       {"TANDRIX2",
        {"/A", "%H", std::to_string(kConference)},
        {{"TANDRIX2.TXT", JoinCrLf(MessageLines("mary jones", postSubject, postLines))}}}},
  };
  if (only.empty()) return all;
  std::vector<NamedRun> chosen;
  for (const NamedRun& c : all)
    if (std::find(only.begin(), only.end(), c.name) != only.end()) chosen.push_back(c);
  return chosen;
}

// Reading runs whose opens show what the next run of a program finds: the
// export of JOHN SMITH, of the file entry KEEP.ZIP and of message 1.
inline Invocation UserExport() {
  return {"TANDRIX3", {"/1", "%H"}, {{"TANDRIX3.NAM", "JOHN SMITH\r\n"}}};
}
inline Invocation FileExport() {
  return {"TANDRIX1", {"/1", "KEEP.ZIP", "%H"}, {}};
}
inline Invocation MessageExport() {
  return {"TANDRIX2", {"/1", "%H", std::to_string(kConference), "1"}, {}};
}
// The export of the program that `run` runs.
inline Invocation ExportOf(const Invocation& run) {
  return run.program == "TANDRIX3"   ? UserExport()
         : run.program == "TANDRIX1" ? FileExport()
                                     : MessageExport();
}

// The parameter of the fault tests: a command of the test's table (its
// index and name) on a host of a DatabaseMode, and of a NetworkType where
// the test runs more than one.
struct CommandParam {
  size_t command;
  std::string name;
  int mode;
  std::optional<int> network;
};
inline void PrintTo(const CommandParam& p, std::ostream* os) {
  *os << p.name << ", DatabaseMode " << p.mode;
  if (p.network) *os << ", NetworkType " << *p.network;
}
inline std::string CommandParamName(const testing::TestParamInfo<CommandParam>& info) {
  const CommandParam& p = info.param;
  return p.name + "Mode" + std::to_string(p.mode) +
         (p.network ? "Network" + std::to_string(*p.network) : std::string());
}
// Every command of `commands` in every mode, and on every network when
// `networks` names any.
template <typename Command>
std::vector<CommandParam> CommandParams(const std::vector<Command>& commands,
                                        const std::vector<int>& modes,
                                        const std::vector<int>& networks = {}) {
  std::vector<CommandParam> params;
  for (size_t c = 0; c < commands.size(); ++c)
    for (int mode : modes) {
      if (networks.empty()) params.push_back({c, commands[c].name, mode, std::nullopt});
      for (int network : networks) params.push_back({c, commands[c].name, mode, network});
    }
  return params;
}

// What a faulted run was and how it ended, for a failure message: `what`
// names the command and the host.
inline std::string Where(const std::string& what, const std::string& arm, const RunResult& r) {
  return what + " TANDRIX_FAULT=" + arm + " exit " + std::to_string(r.exitCode) + "\n" + r.out +
         r.err;
}

// A database as its files hold it: the checker's findings and a digest of
// what a reader of the database sees. Users and file entries: every index's
// (key, RecRef) pairs and the bytes of every record index 1 names. Message
// bases: index 1 (message numbers), the entry count of every index and the
// number of stored messages (a message holds the time of its post, which two
// runs do not share). File entries hold the time of day of the run in Time1
// and Time2 (offsets 38 and 44) and in the last four bytes of key 3: those
// bytes are left out.
struct SetState {
  check::Report report;
  std::string digest;
  bool Clean() const { return report.ok(); }
  std::string Findings() const {
    std::string s = report.Summary();
    for (size_t i = 0; i < report.findings.size() && i < 5; ++i)
      s += "\n  " + check::FormatFinding(report.findings[i]);
    return s;
  }
  // Clean but for a record or page row cut short at the end of a file, which
  // the engine does not read (a write that a full disk stopped part-way).
  bool CleanButForAPartialTail() const {
    return std::all_of(report.findings.begin(), report.findings.end(), [](const check::Finding& f) {
      return f.what.find("ends with a partial") != std::string::npos;
    });
  }
  bool HasFinding(const std::string& what) const {
    return std::any_of(
        report.findings.begin(), report.findings.end(),
        [&](const check::Finding& f) { return f.what.find(what) != std::string::npos; });
  }
};

inline SetState ReadSet(const std::string& base, bool allowJournal = false) {
  SetState s;
  check::Options options;
  options.collectKeys = true;
  options.allowJournal = allowJournal;
  s.report = check::CheckFileSet(base, options);
  const bool messages = base.find("MSG") != std::string::npos;
  const bool files = base.find("ALLFILES") != std::string::npos;
  std::string d;
  d += "hw=" + std::to_string(messages ? 0 : s.report.dataHighWater) + ";";
  const std::string dat = messages ? std::string() : ReadText(base + ".DAT");
  for (size_t k = 0; k < s.report.keys.size(); ++k) {
    d += "[" + std::to_string(k + 1) + ":" + std::to_string(s.report.keys[k].size());
    if (!messages || k == 0) {
      for (const auto& [stored, ref] : s.report.keys[k]) {
        std::string key = stored;
        if (files && k == 2 && key.size() >= 4) key.resize(key.size() - 4);
        d += "|" + key + "@" + std::to_string(messages ? 0 : ref);
        if (k == 0 && !messages) {
          const size_t r = static_cast<size_t>(s.report.recordLength);
          const size_t at = static_cast<size_t>(ref) * r;
          std::string record = at + r <= dat.size() ? dat.substr(at, r) : std::string("<outside>");
          if (files && record.size() >= 48) {
            record.replace(38, 4, 4, '*');
            record.replace(44, 4, 4, '*');
          }
          d += "=" + record;
        }
      }
    }
    d += "]";
  }
  if (messages) d += "stored=" + std::to_string(s.report.storedRecords);
  s.digest = d;
  return s;
}

// Every database of the host as its files hold it.
inline std::map<std::string, SetState> ReadSets(const Host& host) {
  std::map<std::string, SetState> sets;
  for (const char* set : kSets) sets[set] = ReadSet(host.SetBase(set));
  return sets;
}

// Every database is clean and holds what `expected` holds; `otherwise` says
// what it means when one does not.
inline void ExpectSetsAre(const Host& host, const std::map<std::string, SetState>& expected,
                          const std::string& otherwise, const std::string& where) {
  for (const char* set : kSets) {
    const SetState s = ReadSet(host.SetBase(set));
    EXPECT_TRUE(s.Clean()) << set << ": " << s.Findings() << "\n" << where;
    EXPECT_TRUE(s.digest == expected.at(set).digest) << set << ": " << otherwise << "\n" << where;
  }
}

// A clean run of a changing command by the test build, from the host's
// starting files: the files before it, every database before and after it,
// the calls it made (counted and traced) and NODEINFO.DAT after it.
struct CleanRun {
  Host::Snapshot start;
  std::map<std::string, SetState> before, after;
  RunResult result;
  long reads = 0, writes = 0, commits = 0;
  std::string nodeAfter;
};

// Runs `run` clean on the made host into `clean`, with `extra` in its
// environment. Asserts that it ends with 0, writes, and leaves every
// database clean.
inline void RunClean(const Host& host, const Invocation& run, CleanRun& clean,
                     const EnvChanges& extra = {}) {
  clean.start = host.Take();
  clean.before = ReadSets(host);
  EnvChanges env = extra;
  env["TANDRIX_FAULT_COUNT"] = "1";
  env["TANDRIX_FAULT_TRACE"] = "1";
  clean.result = host.Run(run, env, true);
  const RunResult& r = clean.result;
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  clean.reads = CountOf(r, "read");
  clean.writes = CountOf(r, "write");
  clean.commits = CountOf(r, "commit");
  ASSERT_GT(clean.writes, 0) << r.err;
  clean.after = ReadSets(host);
  for (const char* set : kSets)
    ASSERT_TRUE(clean.after[set].Clean()) << set << ": " << clean.after[set].Findings();
  clean.nodeAfter = ReadText(host.HostDir() + "NODEINFO.DAT");
}

}  // namespace faulthost
