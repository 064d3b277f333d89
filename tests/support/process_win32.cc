// Other processes for the tests on Windows (tests/support/process.h): a
// program started through CreateProcess with its streams on inherited
// handles. Windows cannot fork, so a piece of the test cannot run as a child
// of its own: RunChild and ChildProcess(body) report that they could not
// start (exit code 127, a line on standard error), and the tests that need
// them skip on Windows. A process ended from outside (Signal, or the object
// going while it runs) is terminated with exit code 128 plus the signal
// asked for, as a shell reports a process a signal ended.
#include <windows.h>

#include <io.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace testsupport {

namespace {

// Handles are made inheritable only while a child is created, under this
// lock, so a child created by another thread at the same time never inherits
// a pipe end that is not its own (a pipe whose writer a stranger holds never
// ends).
std::mutex& CreationLock() {
  static std::mutex lock;
  return lock;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test support: %s: Windows error %lu\n", what, GetLastError());
  std::abort();
}

// One argument as the C runtime of the child splits its command line back.
std::string QuoteArgument(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) return a;
  std::string q = "\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < a.size() && a[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == a.size()) {
      q.append(backslashes * 2, '\\');
      break;
    }
    if (a[i] == '"') {
      q.append(backslashes * 2 + 1, '\\');
      q += '"';
    } else {
      q.append(backslashes, '\\');
      q += a[i];
    }
  }
  return q + "\"";
}

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteArgument(program);
  for (const std::string& a : args) line += " " + QuoteArgument(a);
  return line;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file to start: as given, else with ".exe" added; a name without a
// directory is looked for on PATH. What is not found stays as it is (and
// fails to start).
std::string ProgramPath(const std::string& name) {
  if (name.find_first_of("/\\:") == std::string::npos) {
    char found[MAX_PATH];
    if (SearchPathA(nullptr, name.c_str(), ".exe", MAX_PATH, found, nullptr) > 0) return found;
    return name;
  }
  std::string path = name;
  std::replace(path.begin(), path.end(), '/', '\\');
  if (!IsFile(path) && IsFile(path + ".exe")) path += ".exe";
  return path;
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// The child's environment block: this process's with `changes` applied
// (names compared without regard to case, as Windows does).
std::string EnvironmentBlock(const EnvChanges& changes) {
  std::string block;
  char* all = GetEnvironmentStringsA();
  for (const char* e = all; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
    const std::string entry(e);
    // Entries of the drives' current directories ("=C:=C:\...") begin with '='.
    const std::string name = entry.substr(0, entry.find('=', 1));
    bool changed = false;
    for (const auto& change : changes) changed = changed || SameName(change.first, name);
    if (!changed) block += entry + '\0';
  }
  if (all != nullptr) FreeEnvironmentStringsA(all);
  for (const auto& [name, value] : changes)
    if (value) block += name + "=" + *value + '\0';
  block += '\0';
  return block;
}

// A temporary file for a child's output, deleted when its handle closes.
HANDLE OutputFile() {
  char dir[MAX_PATH], name[MAX_PATH];
  if (GetTempPathA(MAX_PATH, dir) == 0 || GetTempFileNameA(dir, "out", 0, name) == 0)
    Fail("cannot name a file for a child's output");
  const HANDLE h = CreateFileA(
      name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("cannot make a file for a child's output");
  return h;
}

HANDLE NullDevice() {
  const HANDLE h =
      CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("cannot open NUL");
  return h;
}

std::string ReadHandle(HANDLE h) {
  std::string s;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  return s;
}

struct Started {
  HANDLE process = nullptr;
  DWORD id = 0;
  int failure = 0;  // 126: the directory could not be entered; 127: not started
};

// Starts `path` with the three standard handles given (each made inheritable
// for the child alone).
Started Start(const std::string& path, const std::vector<std::string>& args, const std::string& cwd,
              const EnvChanges& env, HANDLE in, HANDLE out, HANDLE err) {
  Started s;
  if (!cwd.empty() && !std::filesystem::is_directory(cwd)) {
    s.failure = 126;
    return s;
  }
  const std::string program = ProgramPath(path);
  std::string line = CommandLine(program, args);
  std::string environment = EnvironmentBlock(env);
  std::lock_guard<std::mutex> hold(CreationLock());
  // The child's handles: inheritable duplicates, closed again once it runs.
  HANDLE mine[3] = {in, out, err};
  HANDLE theirs[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    if (mine[i] == nullptr || mine[i] == INVALID_HANDLE_VALUE) continue;
    if (!DuplicateHandle(GetCurrentProcess(), mine[i], GetCurrentProcess(), &theirs[i], 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
      theirs[i] = nullptr;
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = theirs[0];
  si.hStdOutput = theirs[1];
  si.hStdError = theirs[2];
  PROCESS_INFORMATION pi{};
  // A program that is there but does not start (Wine now and then refuses a
  // start while many processes come and go) is tried again a few times; one
  // not found is not.
  BOOL ok = FALSE;
  DWORD error = 0;
  for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
    if (attempt > 0) Sleep(20 * attempt);
    ok = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, environment.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    error = ok ? 0 : GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) break;
  }
  for (HANDLE h : theirs)
    if (h != nullptr) CloseHandle(h);
  if (!ok) {
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      std::fprintf(stderr, "test support: cannot start %s: Windows error %lu\n", program.c_str(),
                   error);
    s.failure = 127;
    return s;
  }
  CloseHandle(pi.hThread);
  s.process = pi.hProcess;
  s.id = pi.dwProcessId;
  return s;
}

DWORD WaitExit(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

// A process terminated from outside ends with this code plus the signal
// asked for, as a shell reports a signal's end.
constexpr DWORD kTerminatedBase = 128;

}  // namespace

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::string& cwd, const EnvChanges& env, Output output) {
  const HANDLE in = NullDevice();
  const HANDLE out = OutputFile();
  const HANDLE err = output == Output::kMerged ? out : OutputFile();
  RunResult result;
  const Started s = Start(path, args, cwd, env, in, out, err);
  if (s.process == nullptr) {
    result.exitCode = s.failure;
  } else {
    result.exitCode = static_cast<int>(WaitExit(s.process));
    CloseHandle(s.process);
  }
  SetFilePointer(out, 0, nullptr, FILE_BEGIN);
  result.out = ReadHandle(out);
  if (err != out) {
    SetFilePointer(err, 0, nullptr, FILE_BEGIN);
    result.err = ReadHandle(err);
    CloseHandle(err);
  }
  CloseHandle(out);
  CloseHandle(in);
  return result;
}

std::string CommandOutput(const std::string& command, int* exitCode) {
  std::string out;
  if (exitCode != nullptr) *exitCode = -1;
  FILE* p = ::_popen(command.c_str(), "rb");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::_pclose(p);
  if (exitCode != nullptr && status != -1) *exitCode = status;
  return out;
}

ChildResult RunChild(const std::function<void()>& body) {
  return ChildProcess(body, {.watch = Watch::kOut}).Join();
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const StartOptions& options) {
  Start(&path, args, nullptr, options);
}

ChildProcess::ChildProcess(const std::function<void()>& body, const StartOptions& options) {
  Start(nullptr, {}, &body, options);
}

void ChildProcess::Start(const std::string* path, const std::vector<std::string>& args,
                         const std::function<void()>* body, const StartOptions& options) {
  if (path == nullptr) {
    (void)body;
    std::fprintf(stderr, "test support: a piece of the test cannot run in a child on Windows\n");
    ended_ = true;
    result_.exitCode = 127;
    return;
  }
  HANDLE inRead = nullptr, inWrite = nullptr, watchRead = nullptr, watchWrite = nullptr;
  if (options.input && !CreatePipe(&inRead, &inWrite, nullptr, 0)) Fail("cannot make a pipe");
  if (options.watch != Watch::kNone && !CreatePipe(&watchRead, &watchWrite, nullptr, 0))
    Fail("cannot make a pipe");
  const HANDLE devNull = NullDevice();
  const HANDLE other = options.quiet ? devNull : nullptr;
  HANDLE in = options.input ? inRead : devNull;
  HANDLE out = options.watch == Watch::kOut ? watchWrite : other;
  HANDLE err = options.watch == Watch::kErr ? watchWrite : other;
  if (out == nullptr) out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (err == nullptr) err = GetStdHandle(STD_ERROR_HANDLE);
  std::fflush(nullptr);
  const Started s = testsupport::Start(*path, args, options.cwd, options.env, in, out, err);
  for (HANDLE h : {inRead, watchWrite, devNull})
    if (h != nullptr) CloseHandle(h);
  input_ = inWrite != nullptr ? _open_osfhandle(reinterpret_cast<intptr_t>(inWrite), 0) : -1;
  watched_ = watchRead != nullptr ? _open_osfhandle(reinterpret_cast<intptr_t>(watchRead), 0) : -1;
  if (s.process == nullptr) {
    ended_ = true;
    result_.exitCode = s.failure;
    return;
  }
  process_ = s.process;
  pid_ = static_cast<pid_t>(s.id);
}

ChildProcess::~ChildProcess() {
  if (!ended_ && process_ != nullptr) {
    TerminateProcess(static_cast<HANDLE>(process_), kTerminatedBase + 9);
    WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
  }
  if (process_ != nullptr) CloseHandle(static_cast<HANDLE>(process_));
  CloseInput();
  if (watched_ >= 0) ::_close(watched_);
}

bool ChildProcess::ReadMore(int timeoutMs) {
  if (watched_ < 0) return false;
  const HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(watched_));
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // An anonymous pipe cannot be waited on with a time limit: it is looked
  // at every few milliseconds until something came, it ended, or time is up.
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) break;  // ended
    if (available > 0 || timeoutMs < 0) {
      char buf[4096];
      DWORD n = 0;
      if (!ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0) break;
      shown_.append(buf, n);
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    Sleep(2);
  }
  ::_close(watched_);
  watched_ = -1;
  return false;
}

namespace {

// The whole milliseconds left until `end`, rounded up: a wait of 1 ms that
// has begun still has 1 to go, not 0.
int MsLeft(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// A wait whose time is up still reads what the stream already holds, up to
// this many reads (a short wait never misses what was written before it).
constexpr int kLateReads = 16;

}  // namespace

// Both wait for text in pieces: each read may bring part of it, so the time
// left is measured against one deadline.
std::optional<std::string> ChildProcess::NextLine(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int lateReads = 0;
  for (;;) {
    const size_t nl = shown_.find('\n', lineStart_);
    if (nl != std::string::npos) {
      std::string line = shown_.substr(lineStart_, nl - lineStart_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lineStart_ = nl + 1;
      return line;
    }
    const int left = MsLeft(end);
    if ((left == 0 && ++lateReads > kLateReads) || !ReadMore(left)) break;
  }
  if (watched_ >= 0 || lineStart_ == shown_.size()) return std::nullopt;
  std::string last = shown_.substr(lineStart_);  // the stream ended without a '\n'
  lineStart_ = shown_.size();
  return last;
}

bool ChildProcess::Shows(const std::string& text, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int lateReads = 0;
  while (shown_.find(text) == std::string::npos) {
    const int left = MsLeft(end);
    if ((left == 0 && ++lateReads > kLateReads) || !ReadMore(left)) return false;
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::_close(input_);
  input_ = -1;
}

// Windows has no signals between processes: the process is terminated.
void ChildProcess::Signal(int sig) const {
  if (ended_ || process_ == nullptr) return;
  TerminateProcess(static_cast<HANDLE>(process_), kTerminatedBase + static_cast<DWORD>(sig));
}

// Nothing stops a Windows process from outside: this waits for its end.
bool ChildProcess::WaitStopped() {
  Join();
  return false;
}

ChildResult ChildProcess::Join() {
  CloseInput();
  while (ReadMore(-1)) {
  }
  if (!ended_) {
    ended_ = true;
    const DWORD code = WaitExit(static_cast<HANDLE>(process_));
    result_.exitCode = static_cast<int>(code);
  }
  result_.out = shown_;
  return result_;
}

bool HaveCommand(const std::string& name) {
  char found[MAX_PATH];
  return SearchPathA(nullptr, name.c_str(), ".exe", MAX_PATH, found, nullptr) > 0;
}

}  // namespace testsupport
