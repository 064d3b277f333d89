// Fault arming for the test builds of the utilities (TANDRIX1_seam,
// TANDRIX2_seam, TANDRIX3_seam). This file is compiled only into those
// targets, which link the dos layer with its fault seam; the shipped
// programs link the plain dos layer and contain none of this.
//
// Its static initializer reads the environment before main runs:
//
//   TANDRIX_FAULT=ARM[,ARM...]   arms the seam, counted from program start
//     KIND:N:ERROR    the Nth call of KIND fails with DOS error ERROR
//     KIND:N:short    the Nth read or write transfers half of what was asked
//                     and reports success
//     crash:N[:CODE]  the Nth write ends the process at once (_exit CODE,
//                     default 137) before it reaches the file
//     power:N[:CODE]  the power goes as the Nth write begins: every write of
//                     this run not yet committed (every write is kept track
//                     of from program start) is put back, newest first, the
//                     file sizes too, and the process ends at once as a crash
//                     does (_exit CODE, default 137). The Nth write does not
//                     reach the file; not being committed, it would be put
//                     back all the same
//     power-after-commit:N[:CODE]  the same, once the Nth commit has
//                     succeeded: its file keeps what it was committed with.
//                     There is no "before a commit": a loss before the
//                     first commit after a write leaves what power: at
//                     that write leaves, a loss before a later one what
//                     power-after-commit: at the commit before it leaves
//     power-at-exit   the power goes as the run ends, in the exit chain
//                     after the program's own handlers (every database
//                     closed); the exit code is the run's own. What a run
//                     that answered left uncommitted is put back
//     signal:N:SIG[:KIND]  the Nth call of KIND (default write) raises
//                     signal SIG (INT, TERM, HUP, QUIT or a number) as it
//                     begins, and goes on: a break arriving during that call
//     KIND is one of read, write, lock, unlock, commit, open, create, close,
//     delete, size (as in dos/fault.h). Examples: "write:7:39" (disk full at
//     the 7th write), "write:7:29" (write fault), "write:7:short",
//     "crash:5", "power:12", "power-after-commit:3", "signal:9:TERM",
//     "signal:4:INT:read", "read:3:30", "commit:2:29", "lock:1:33".
//   TANDRIX_FAULT_COUNT=1        at the very end of the run (last handler of
//                                the exit chain, after every database is
//                                closed) one line on standard error:
//     "TANDRIX_FAULT_COUNT write=W read=R lock=L unlock=U commit=C open=O
//      create=K close=X delete=D size=S"
//   TANDRIX_FAULT_TRACE=1        one line on standard error before every
//                                write: "TANDRIX_FAULT_WRITE n path offset
//                                length" (n counted from 1), and one after
//                                every successful commit: "TANDRIX_FAULT_COMMIT
//                                n path", in the order they happen.
//   TANDRIX_FAULT_NOPAUSE=1      the database layer's pauses (the 2-second
//                                error screen, the lock-retry pauses) take no
//                                time, so a test can run many failing runs.
//   TANDRIX_FAULT_CLIENT_FLUSH=1 for the power arms: a lock or unlock call on
//                                a file, or a close of it, counts as a
//                                commit of what this run wrote to it so far,
//                                as a network client sends its cached
//                                writes of a file to the server, committed,
//                                before every lock call and at a close. The
//                                power loss is then that of one node of a
//                                network while the server and the other
//                                nodes run on (dos/fault.h, ClientFlushes).
//   TANDRIX_FAULT_TIME=YYYY-MM-DD hh:mm:ss   the local date and time of day
//                                the run reads throughout, so that two runs
//                                write the same bytes where a record keeps
//                                the time of its run (a post, a file entry).
//
// A malformed TANDRIX_FAULT or TANDRIX_FAULT_TIME ends the run at once with
// exit code 125 and a line on standard error, so a test never runs unarmed
// by mistake.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dos/fault.h"
#include "dos/process.h"
#include "hostdb/database.h"

namespace {

using dos::fault::Kind;

struct KindName {
  std::string_view name;
  Kind kind;
};
constexpr KindName kKindNames[] = {
    {"read", Kind::kRead},     {"write", Kind::kWrite},   {"lock", Kind::kLock},
    {"unlock", Kind::kUnlock}, {"commit", Kind::kCommit}, {"open", Kind::kOpen},
    {"create", Kind::kCreate}, {"close", Kind::kClose},   {"delete", Kind::kDelete},
    {"size", Kind::kSize},
};

[[noreturn]] void Malformed(std::string_view arm) {
  std::fprintf(stderr, "TANDRIX_FAULT: malformed arm '%.*s'\n", static_cast<int>(arm.size()),
               arm.data());
  dos::fault::ExitAtOnce(125);
}

bool ParseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(separator, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool FindKind(std::string_view name, Kind& kind) {
  for (const KindName& k : kKindNames)
    if (k.name == name) {
      kind = k.kind;
      return true;
    }
  return false;
}

struct SignalName {
  std::string_view name;
  int signal;
};
constexpr SignalName kSignalNames[] = {{"INT", dos::fault::kSignalInterrupt},
                                       {"TERM", dos::fault::kSignalTerminate},
                                       {"HUP", dos::fault::kSignalHangup},
                                       {"QUIT", dos::fault::kSignalQuit}};

// A signal by name or number; 0 when it is neither.
int ParseSignal(std::string_view s) {
  for (const SignalName& n : kSignalNames)
    if (n.name == s) return n.signal;
  uint64_t number = 0;
  return ParseNumber(s, number) && number >= 1 && number < 65 ? static_cast<int>(number) : 0;
}

// An exit handler installed before main, so it runs after the program's
// own: the run has closed every database and has its answer.
void PowerGoesAtExit() {
  dos::fault::PowerLoss();
}

void ArmOne(std::string_view arm) {
  if (arm == "power-at-exit") {
    dos::fault::TrackUncommitted(true);
    dos::AddExitHandler(&PowerGoesAtExit);
    return;
  }
  const std::vector<std::string_view> f = Split(arm, ':');
  uint64_t n = 0;
  if (f.size() < 2 || !ParseNumber(f[1], n) || n == 0) Malformed(arm);
  if (f[0] == "signal") {
    const int sig = f.size() == 3 || f.size() == 4 ? ParseSignal(f[2]) : 0;
    if (sig == 0) Malformed(arm);
    Kind kind = Kind::kWrite;
    if (f.size() == 4 && !FindKind(f[3], kind)) Malformed(arm);
    dos::fault::RaiseAt(kind, n, sig);
    return;
  }
  if (f[0] == "crash" || f[0] == "power" || f[0] == "power-after-commit") {
    uint64_t code = 137;
    if (f.size() > 3 || (f.size() == 3 && (!ParseNumber(f[2], code) || code > 255))) Malformed(arm);
    if (f[0] == "crash")
      dos::fault::CrashAtWrite(n, static_cast<int>(code));
    else if (f[0] == "power")
      dos::fault::PowerLossAtWrite(n, static_cast<int>(code));
    else
      dos::fault::PowerLossAfterCommit(n, static_cast<int>(code));
    return;
  }
  if (f.size() != 3) Malformed(arm);
  for (const KindName& k : kKindNames) {
    if (k.name != f[0]) continue;
    if (f[2] == "short") {
      if (k.kind != Kind::kRead && k.kind != Kind::kWrite) Malformed(arm);
      dos::fault::FailNth(k.kind, n, dos::kOk, true);
      return;
    }
    uint64_t error = 0;
    if (!ParseNumber(f[2], error) || error == 0 || error > 0xFFFF) Malformed(arm);
    dos::fault::FailNth(k.kind, n, static_cast<dos::DosError>(error));
    return;
  }
  Malformed(arm);
}

// "YYYY-MM-DD hh:mm:ss": a date DOS can hold (1980..2107) and a time of day.
void FixTime(std::string_view text) {
  const std::vector<std::string_view> halves = Split(text, ' ');
  const std::vector<std::string_view> date = Split(halves[0], '-');
  const std::vector<std::string_view> time =
      halves.size() == 2 ? Split(halves[1], ':') : std::vector<std::string_view>{};
  uint64_t v[6] = {};
  bool ok = date.size() == 3 && time.size() == 3;
  for (size_t i = 0; ok && i < 6; ++i) ok = ParseNumber(i < 3 ? date[i] : time[i - 3], v[i]);
  ok = ok && v[0] >= 1980 && v[0] <= 2107 && v[1] >= 1 && v[1] <= 12 && v[2] >= 1 && v[2] <= 31 &&
       v[3] <= 23 && v[4] <= 59 && v[5] <= 59;
  if (!ok) {
    std::fprintf(stderr, "TANDRIX_FAULT_TIME: malformed time '%.*s'\n",
                 static_cast<int>(text.size()), text.data());
    dos::fault::ExitAtOnce(125);
  }
  dos::fault::SetLocalTime(dos::DosDate{static_cast<uint16_t>(v[0]), static_cast<uint8_t>(v[1]),
                                        static_cast<uint8_t>(v[2])},
                           static_cast<uint32_t>(v[3] * 3600 + v[4] * 60 + v[5]));
}

void PrintCounts() {
  std::string line = "TANDRIX_FAULT_COUNT";
  for (const KindName& k : kKindNames) {
    line += ' ';
    line += k.name;
    line += '=';
    line += std::to_string(dos::fault::Seen(k.kind));
  }
  line += '\n';
  std::fflush(stderr);
  dos::fault::WriteStandardError(line);
}

void NoPause(uint32_t) {}

void TraceWrite(const std::string& path, uint32_t offset, uint32_t length) {
  // While a power arm keeps track of what was written, the seam also tells
  // of a create's truncation, which is no write of the count: it comes with
  // the number of the write before it and is left out.
  static uint64_t traced = 0;
  const uint64_t n = dos::fault::Seen(Kind::kWrite);
  if (n == traced) return;
  traced = n;
  const std::string line = "TANDRIX_FAULT_WRITE " + std::to_string(n) + " " + path + " " +
                           std::to_string(offset) + " " + std::to_string(length) + "\n";
  dos::fault::WriteStandardError(line);
}

void TraceCommit(const std::string& path) {
  const std::string line =
      "TANDRIX_FAULT_COMMIT " + std::to_string(dos::fault::Seen(Kind::kCommit)) + " " + path + "\n";
  dos::fault::WriteStandardError(line);
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

struct ArmAtStart {
  ArmAtStart() {
    if (IsSet("TANDRIX_FAULT_COUNT")) dos::AddExitHandler(&PrintCounts);
    if (IsSet("TANDRIX_FAULT_TRACE")) {
      dos::fault::SetWriteObserver(&TraceWrite);
      dos::fault::SetCommitObserver(&TraceCommit);
    }
    if (IsSet("TANDRIX_FAULT_NOPAUSE")) hostdb::Databases().pause = &NoPause;
    if (IsSet("TANDRIX_FAULT_CLIENT_FLUSH")) dos::fault::ClientFlushes(true);
    if (const char* time = std::getenv("TANDRIX_FAULT_TIME")) FixTime(time);
    const char* arms = std::getenv("TANDRIX_FAULT");
    if (arms == nullptr || *arms == '\0') return;
    for (std::string_view arm : Split(arms, ',')) ArmOne(arm);
  }
};

const ArmAtStart gArmAtStart;

}  // namespace
