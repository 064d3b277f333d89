// Runs a built program as its own process, as a front end would: in a chosen
// current directory, with chosen environment changes, stdout and stderr
// captured apart, and the exit code returned. Also what the process tests
// share around such a run: a temporary directory that removes itself, a
// host made by the fixture tool, whole files read and written as bytes or
// text, exchange files as CR LF lines (a full user, file entry and message
// header of the front end's layout), the console of a run as one text, and
// a real terminal under tmux whose screen is captured.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/platform.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace programtest {

// A built program's file (with ".EXE" on Windows).
inline std::string BinPath(const std::string& relative) {
  return std::string(TANDRIX_BIN_DIR) + "/" + relative + testsupport::kExeSuffix;
}

// The run of a program as its own process, temporary directories, whole
// files and a shell command's output are the shared test support's
// (tests/support); these names stay for the process tests.
using testsupport::Bytes;
using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::CommandOutput;
using testsupport::EnvChanges;
using testsupport::Exists;
using testsupport::HaveCommand;
using testsupport::ReadAll;
using testsupport::ReadBytes;
using testsupport::ReadIfPresent;
using testsupport::ReadText;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::Watch;
using testsupport::WriteAt;
using testsupport::WriteBytes;
using testsupport::WriteText;

// Makes a host directory with the fixture tool; true on success.
inline bool MakeHost(const std::string& dir, const std::vector<std::string>& options) {
  std::vector<std::string> args{dir};
  args.insert(args.end(), options.begin(), options.end());
  RunResult r = RunProgram(BinPath("tools/makehost"), args, "/");
  return r.exitCode == 0;
}

// ---- Text -----------------------------------------------------------------------

using Lines = std::vector<std::string>;

// ASCII upper case.
inline std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The console of a run as one text: standard output, then standard error,
// their rows joined. A console that is not a terminal writes each row as a
// line without its trailing blanks. The error screen shows its message from
// column 7 of the row of "Error" (74 characters) and continues it from
// column 1 of the rows below (80 each), so a row of the message that another
// row follows was full: it gets its blanks back before the rows are joined,
// and a message reads as written wherever the screen broke it (a long path
// in it breaks at a place that depends on the path's length). Lines after
// the last "Error" line are taken as rows of its message.
inline std::string ConsoleText(const RunResult& r) {
  constexpr size_t kFirstMessageRow = 74;
  constexpr size_t kRow = 80;
  Lines rows;
  const std::string all = r.out + r.err;
  for (size_t at = 0; at < all.size();) {
    const size_t end = std::min(all.find('\n', at), all.size());
    std::string row;
    for (size_t i = at; i < end; ++i)
      if (all[i] != '\r') row += all[i];
    rows.push_back(row);
    at = end + 1;
  }
  size_t error = rows.size();  // the last "Error" line
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i] == "Error") error = i;
  std::string text;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string row = rows[i];
    if (error < i && i + 1 < rows.size())
      row.resize(std::max(row.size(), i == error + 1 ? kFirstMessageRow : kRow), ' ');
    text += row;
  }
  return text;
}

// ---- Exchange files ---------------------------------------------------------------

inline std::string JoinCrLf(const Lines& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}
// The CR LF lines of `s`. A last line without CR LF is kept with
// "<no CR LF>" after it (markUnterminated), or left out.
inline Lines SplitCrLf(const std::string& s, bool markUnterminated = true) {
  Lines out;
  size_t at = 0;
  while (at < s.size()) {
    const size_t end = s.find("\r\n", at);
    if (end == std::string::npos) {
      if (markUnterminated) out.push_back(s.substr(at) + "<no CR LF>");
      break;
    }
    out.push_back(s.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// TANDRIX3.TXT for one user (62 lines, as the export writes them).
inline Lines UserLines(const std::string& name, const std::string& level,
                       const std::string& second) {
  Lines l(62);
  l[0] = "0";
  l[1] = name;
  for (int i = 3; i <= 20; ++i) l[i - 1] = "Text " + std::to_string(i);
  l[7] = level;
  l[16] = second;
  l[20] = "Female";
  l[21] = "Line Editor";
  l[22] = "EraseLine";
  l[23] = "Regular";
  l[24] = "Zmodem";
  l[25] = "Double line";
  l[26] = "27";
  const char* dates[] = {"01/02/93", "02/03/94", "03/04/95", "04/05/96", "05/06/97", "06/07/98"};
  for (int i = 0; i < 6; ++i) l[27 + i] = dates[i];
  for (int i = 34; i <= 44; ++i) l[i - 1] = i % 3 == 0 ? "YES" : "NO";
  for (int i = 45; i <= 50; ++i) l[i - 1] = std::to_string(i * 100);
  for (int i = 51; i <= 57; ++i) l[i - 1] = std::to_string(-i * 100000);
  for (int i = 58; i <= 62; ++i) l[i - 1] = "For Future Use";
  return l;
}

// TANDRIX1.TXT for one file entry (the 24 description lines; the rest of the
// 29 read are empty).
inline Lines FileLines(const std::string& name, const std::string& area,
                       const std::string& description) {
  return {name,    "01/15/93", "12/31/92", "42", "JOHN SMITH", "TEXT FOURTEEN", "ALPHA", "BETA",
          "GAMMA", "",         "",         "",   area,         description,     "7",     "8",
          "YES",   "NO",       "YES",      "NO", "NO",         "YES",           "NO",    "YES"};
}

// The 24 header lines of TANDRIX2.TXT: sender, recipient, subject, the flag
// lines 9..19 ("YES" for each bit of `flags`) and the attachment name.
inline Lines MessageHeaderLines(const std::string& to, const std::string& subject,
                                uint16_t flags = 0, const std::string& attachment = "") {
  Lines l = {
      "0", "john smith", "FROMX", to, "TOX", subject, "01/01/90 10:00:00", "01/01/90 11:00:00"};
  for (int b = 0; b < 11; ++b) l.push_back((flags >> b) & 1 ? "YES" : "NO");
  l.insert(l.end(), {"0", "7", "AUX", attachment, "ignored"});
  return l;
}

// ---- A real terminal ---------------------------------------------------------------

// One tmux session of 80 x 25 on a server of its own (the socket named
// `socketPrefix` and this process's id), running `sh script`. The script
// ends by printing "EXIT=<code>" and sleeping, so the screen stays to be read.
class Terminal {
 public:
  Terminal(const std::string& socketPrefix, const std::string& session)
      : tmux_("tmux -L " + socketPrefix + std::to_string(getpid()) + " -f /dev/null "),
        session_(session) {}
  ~Terminal() { Stop(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // True when the session started.
  bool Start(const std::string& script) {
    started_ = std::system((tmux_ + "new-session -d -s " + session_ + " -x 80 -y 25 'sh " + script +
                            "' >/dev/null 2>&1")
                               .c_str()) == 0;
    return started_;
  }
  // The screen as text; with `escapes`, with its colour and attribute codes.
  std::string Screen(bool escapes) const {
    return CommandOutput(tmux_ + "capture-pane -p " + (escapes ? "-e " : "") + "-t " + session_ +
                         " 2>/dev/null");
  }
  // The screen once "EXIT=" shows on it, or after 100 looks 100 ms apart.
  std::string ScreenAtExit(bool escapes) const {
    std::string screen;
    for (int tries = 0; tries < 100; ++tries) {
      screen = Screen(escapes);
      if (screen.find("EXIT=") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen;
  }
  // Ends the session's server (also at destruction).
  void Stop() {
    if (!started_) return;
    started_ = false;
    std::system((tmux_ + "kill-server >/dev/null 2>&1").c_str());
  }

 private:
  std::string tmux_;
  std::string session_;
  bool started_ = false;
};

// The count of `kind` calls ("read", "write", "commit") that a test-build
// run with TANDRIX_FAULT_COUNT reported on its console; -1 when it reported
// none.
inline long CountOf(const RunResult& r, const std::string& kind) {
  const size_t at = r.err.find("TANDRIX_FAULT_COUNT ");
  if (at == std::string::npos) return -1;
  const size_t k = r.err.find(" " + kind + "=", at);
  return k == std::string::npos ? -1 : std::stol(r.err.substr(k + kind.size() + 2));
}

// One write of a test-build run with TANDRIX_FAULT_TRACE=1, as its line
// "TANDRIX_FAULT_WRITE n path offset length" gives it.
struct TracedWrite {
  long n = 0;  // counted from 1
  std::string path;
  long offset = 0;
  long length = 0;
  // The file's name without its directory.
  std::string File() const {
    return path.substr(path.find_last_of(testsupport::kWindows ? "/\\" : "/") + 1);
  }
};

// The writes a traced run reported on its console, in their order.
inline std::vector<TracedWrite> TracedWrites(const RunResult& r) {
  const std::string tag = "TANDRIX_FAULT_WRITE ";
  std::vector<TracedWrite> writes;
  for (size_t at = r.err.find(tag); at != std::string::npos; at = r.err.find(tag, at + 1)) {
    const size_t from = at + tag.size();
    const std::string line = r.err.substr(from, r.err.find('\n', from) - from);
    // n first, offset and length last: the path between them may hold blanks.
    const size_t afterN = line.find(' ');
    const size_t beforeLength = line.rfind(' ');
    const size_t beforeOffset = beforeLength == std::string::npos || beforeLength == 0
                                    ? std::string::npos
                                    : line.rfind(' ', beforeLength - 1);
    if (afterN == std::string::npos || beforeOffset == std::string::npos || beforeOffset <= afterN)
      continue;
    TracedWrite w;
    w.n = std::atol(line.c_str());
    w.path = line.substr(afterN + 1, beforeOffset - afterN - 1);
    w.offset = std::atol(line.c_str() + beforeOffset + 1);
    w.length = std::atol(line.c_str() + beforeLength + 1);
    writes.push_back(w);
  }
  return writes;
}

}  // namespace programtest
