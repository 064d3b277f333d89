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

}  // namespace faulthost
