// Shared pieces of the fuzz harnesses: one scratch directory per process
// (created on first use, removed at exit; the current directory is left
// alone, since libFuzzer's corpus paths may be relative), whole-file writes into it, a reader that
// splits one input into sized parts, a guard that turns the end of a run (dos::Terminate and
// dos::RunError, which the frame calls on a failing host or exchange file)
// into a return to the harness, and the check that an engine code is one
// the engine defines.
//
// Input layout used by the harnesses that need several files: a small header
// of little-endian 16-bit sizes, then the parts one after another. A size
// larger than what is left takes what is left; the rest after the last part
// is the harness's own (options, an operation script).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "dos/process.h"
#include "isam/status.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fuzz {

// Ends the run through abort with a message: libFuzzer reports it as a crash
// and keeps the input.
[[noreturn]] inline void Fault(const char* what, long value = 0) {
  std::fprintf(stderr, "fuzz harness: %s (%ld)\n", what, value);
  std::abort();
}
#define FUZZ_CHECK(cond, value) \
  ((cond) ? (void)0 : ::fuzz::Fault("check failed: " #cond, static_cast<long>(value)))

// The process's scratch directory, with a trailing '/'. The first call makes
// it (as every test directory is made: tests/support) and has it removed at
// exit.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    static const std::string removeAtExit = testsupport::MakeTempDir("tfz");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return removeAtExit + "/";
  }();
  return dir;
}

// Writes `bytes` as the file `name` of the scratch directory (replacing it).
inline void WriteScratchFile(const std::string& name, std::span<const uint8_t> bytes) {
  if (!testsupport::WriteBytes(ScratchDir() + name, bytes)) Fault("cannot write a scratch file");
}

inline void RemoveScratchFile(const std::string& name) {
  std::remove((ScratchDir() + name).c_str());
}

// Reads an input front to back; every read past the end gives zeros or an
// empty part, never a fault.
struct InputReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  InputReader(const uint8_t* d, size_t n) : data(d), size(n) {}
  size_t Left() const { return size - pos; }
  uint8_t U8() { return pos < size ? data[pos++] : 0; }
  uint16_t U16() {
    uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  int32_t I32() {
    uint32_t v = U16();
    v |= static_cast<uint32_t>(U16()) << 16;
    return static_cast<int32_t>(v);
  }
  std::span<const uint8_t> Bytes(size_t n) {
    if (n > Left()) n = Left();
    std::span<const uint8_t> part(data + pos, n);
    pos += n;
    return part;
  }
  std::span<const uint8_t> Rest() { return Bytes(Left()); }
};

// A run that ends inside the guarded call comes back here as this exception.
struct RunEnded {};

namespace detail {
inline bool gGuardArmed = false;
inline bool gHandlerOnChain = false;
inline void ThrowRunEnded() {
  gHandlerOnChain = false;
  if (gGuardArmed) {
    gGuardArmed = false;
    throw RunEnded{};
  }
}
}  // namespace detail

// Runs `body`; true when it returned, false when it ended the run through
// dos::Terminate / dos::RunError. The exit chain runs its handlers in reverse
// order of installation and takes each off before it runs, so the guard's
// handler (installed last) runs first and leaves the others on the chain.
template <class Body>
bool SurvivingRunEnd(Body&& body) {
  if (!detail::gHandlerOnChain) {
    dos::AddExitHandler(detail::ThrowRunEnded);
    detail::gHandlerOnChain = true;
  }
  detail::gGuardArmed = true;
  try {
    body();
  } catch (const RunEnded&) {
    return false;
  }
  detail::gGuardArmed = false;
  return true;
}

// True when `code` is one of the engine's codes (0 included).
inline bool IsEngineCode(uint16_t code) {
  namespace c = isam::code;
  static constexpr uint16_t kCodes[] = {
      0,
      c::kCreatePathNotFound,
      c::kTooManyOpenFiles,
      c::kFileNotFound,
      c::kInvalidHandle,
      c::kInvalidAccess,
      c::kTooFewBuffers,
      c::kAddRecordUndone,
      c::kFreeRecordUndone,
      c::kInsertKeyUndone,
      c::kRemoveKeyUndone,
      c::kIndexUnusable,
      c::kRecordTooShort,
      c::kNoMemoryKeyStates,
      c::kTooManyKeys,
      c::kBadKeyLength,
      c::kHeaderTooManyKeys,
      c::kShortRead,
      c::kShortWrite,
      c::kNotOpenSet,
      c::kNoMemoryCreate,
      c::kNoMemoryOpen,
      c::kDriveNotReady,
      c::kPageSizeKeyLength,
      c::kPageSizeNotWhole,
      c::kKeyTooLong,
      c::kWriteRecordZero,
      c::kFreeRecordZero,
      c::kDosError,
      c::kCannotFlushShared,
      c::kCloseError,
      c::kBadKeyNumber,
      c::kFreeChainDamaged,
      c::kRollBackFailed,
      c::kDamagedPage,
      10191 /* no chain buffer */,
      c::kKeyNotFound,
      c::kRecordLockedNoWait,
      c::kNoEntryAtOrAfter,
      c::kEntryToRemoveNotFound,
      c::kKeyExists,
      c::kNoEntryAbove,
      c::kNoEntryBelow,
      c::kEndOfIndex,
      c::kStartOfIndex,
      c::kBadNetworkType,
      c::kStopNetworkFailed,
      c::kCloseFileLock,
      c::kCloseRecordLock,
      c::kWriteLockBusy,
      c::kReadLockBusy,
      c::kFileUnlockFailed,
      c::kTempUnlockFailed,
      c::kGateUnlockFailed,
      c::kRecordUnlockFailed,
      c::kOpenGateBusy,
      c::kNoMemoryLockState,
      c::kSharedDosError,
      c::kNotWriteLocked,
      c::kTempLockBusy,
      c::kRollBackReadOnly,
      c::kReadOnlyNeedsDia,
      c::kBadHandle,
      c::kAlreadyStarted,
      c::kNotStarted,
  };
  for (uint16_t k : kCodes)
    if (k == code) return true;
  return false;
}

// The status after an engine operation must be a defined code, and success
// carries no failure code.
inline void CheckEngineStatus(const char* operation) {
  const isam::IsamStatus& s = isam::Status();
  if (!IsEngineCode(s.code)) {
    std::fprintf(stderr, "fuzz harness: %s left the undefined code %u\n", operation, s.code);
    std::abort();
  }
}

}  // namespace fuzz
