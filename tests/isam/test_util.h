// Shared helpers of the engine tests: a fixture that runs each case in a
// fresh temporary directory (the current directory while the case runs) with
// the engine started single-user on the minimal pool, status macros that print
// the engine code, and byte helpers for reading and crafting files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dos/bytes.h"
#include "dos/counters.h"
#include "dos/fault.h"
#include "isam/engine.h"
#include "isam/isam.h"
#include "isam/status.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace isam::testing {

// Success of the last engine operation, printing the code, its name and its
// class.
inline ::testing::AssertionResult IsamOk() {
  const IsamStatus& s = Status();
  if (s.ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "engine failed with code " << s.code << " " << CodeName(s.code) << " (class "
         << ClassifyCode(s.code) << ")";
}

// Failure of the last engine operation with exactly `expected`.
inline ::testing::AssertionResult IsamCodeIs(uint16_t expected) {
  const IsamStatus& s = Status();
  if (!s.ok && s.code == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "engine status ok=" << s.ok << " code " << s.code << " " << CodeName(s.code)
         << " (class " << ClassifyCode(s.code) << "), expected code " << expected << " "
         << CodeName(expected);
}

}  // namespace isam::testing

// Each can take further "<< message" like any GoogleTest assertion.
#define ASSERT_ISAM_OK() ASSERT_TRUE(::isam::testing::IsamOk())
#define EXPECT_ISAM_OK() EXPECT_TRUE(::isam::testing::IsamOk())
#define EXPECT_ISAM_CODE(expected) \
  EXPECT_TRUE(::isam::testing::IsamCodeIs(static_cast<uint16_t>(expected)))
#define ASSERT_ISAM_CODE(expected) \
  ASSERT_TRUE(::isam::testing::IsamCodeIs(static_cast<uint16_t>(expected)))

namespace isam::testing {

namespace fs = std::filesystem;

// Key descriptors from a list of key lengths (duplicates off unless listed).
inline KeyDescriptors Keys(std::initializer_list<int> lengths,
                           std::initializer_list<bool> duplicates = {}) {
  KeyDescriptors d{};
  int i = 0;
  for (int l : lengths) d[i++].keyLength = static_cast<uint8_t>(l);
  i = 0;
  for (bool b : duplicates) d[i++].duplicates = b;
  return d;
}

// Whole files and bytes at an offset through the shared test support; the
// writers take a braced list of bytes too, and a write that fails fails the
// test.
using testsupport::ReadBytes;
using testsupport::ReadText;

inline void WriteBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  EXPECT_TRUE(testsupport::WriteBytes(p, bytes)) << "cannot write " << p;
}

// Overwrites bytes of an existing file at `offset` (the byte poker for
// crafted damaged files).
inline void PokeBytes(const fs::path& p, uint64_t offset, const std::vector<uint8_t>& bytes) {
  EXPECT_TRUE(testsupport::WriteAt(p, offset, bytes)) << "cannot poke " << p;
}
inline void PokeI32(const fs::path& p, uint64_t offset, int32_t v) {
  std::vector<uint8_t> b(4);
  dos::PutI32(b.data(), v);
  PokeBytes(p, offset, b);
}
inline void PokeU16(const fs::path& p, uint64_t offset, uint16_t v) {
  std::vector<uint8_t> b(2);
  dos::PutU16(b.data(), v);
  PokeBytes(p, offset, b);
}
inline int32_t PeekI32(const fs::path& p, uint64_t offset) {
  const std::vector<uint8_t> b = testsupport::ReadAt(p, offset, 4);
  if (b.size() < 4) return INT32_MIN;
  return dos::GetI32(b.data());
}

// Runs `child` in a forked process, which ends inside it or with 0 when it
// returns; its exit code, or 128 + the number of the signal that ended it.
inline int InChild(const std::function<void()>& child) {
  const testsupport::ChildResult r = testsupport::ChildProcess(child).Join();
  return r.signal != 0 ? 128 + r.signal : r.exitCode;
}

// In a child process: `powerGoes` runs as the Nth write from now begins,
// and the child ends with 5; or, when `op` makes fewer writes, after it
// (6).
[[noreturn]] inline void PowerGoesAtWrite(uint64_t n, const std::function<void()>& op,
                                          const std::function<void()>& powerGoes) {
  uint64_t seen = 0;
  dos::fault::SetWriteObserver([&](const std::string&, uint32_t, uint32_t) {
    if (++seen == n) {
      powerGoes();
      _exit(5);
    }
  });
  op();
  powerGoes();
  _exit(6);
}
// The same with what a power loss takes: every byte and size written from
// now on and not committed.
[[noreturn]] inline void LosePowerAtWrite(uint64_t n, const std::function<void()>& op) {
  dos::fault::TrackUncommitted(true);
  PowerGoesAtWrite(n, op, [] { dos::fault::PowerLoss(); });
}

inline uint64_t SizeOf(const fs::path& p) {
  std::error_code ec;
  uint64_t s = fs::file_size(p, ec);
  return ec ? UINT64_MAX : s;
}

// Each case runs in its own temporary directory, which is also the current
// directory, so the engine gets short relative names ("USERS"). The engine is
// started single-user with the minimal pool; every set still open at the end
// is closed, and the engine is put back to its program-start state.
class IsamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEngineForTests();
    dos::fault::Reset();
    tmp_.emplace("isam");
    dir_ = tmp_->Path();
    here_.emplace(dir_);
    if (startEngine_) {
      StartEngine(0, kMinimalPool);
      ASSERT_ISAM_OK();
    }
    dos::ResetCounters();
  }
  void TearDown() override {
    dos::fault::Reset();
    if (GetEngine().started) {
      CloseAllIsamFiles();
      StopEngine();
    }
    ResetEngineForTests();
    here_.reset();
    tmp_.reset();
  }

  // A path inside the case's directory.
  fs::path P(const std::string& name) const { return dir_ / name; }

  // Creates and opens a set; asserts success.
  IsamFile* CreateAndOpen(const std::string& name, int32_t recordLength,
                          std::initializer_list<int> keyLengths, bool journaled = false) {
    KeyDescriptors d = Keys(keyLengths);
    CreateIsamFile(name, recordLength, static_cast<uint16_t>(keyLengths.size()), d);
    EXPECT_ISAM_OK();
    IsamFile* f = nullptr;
    OpenIsamFile(f, name, {.journaled = journaled});
    EXPECT_ISAM_OK();
    return f;
  }

  bool startEngine_ = true;  // a derived fixture may clear it in its constructor
  // The case's directory, the current directory until TearDown removes it.
  std::optional<testsupport::TempDir> tmp_;
  fs::path dir_;
  std::optional<testsupport::ScopedCurrentPath> here_;
};

}  // namespace isam::testing
