// Shared helpers of the engine tests: a fixture that runs each case in a
// fresh temporary directory (the current directory while the case runs) with
// the engine started single-user on the minimal pool, status macros that print
// the engine code, and byte helpers for reading and crafting files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "dos/bytes.h"
#include "dos/counters.h"
#include "dos/fault.h"
#include "isam/engine.h"
#include "isam/isam.h"
#include "isam/status.h"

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

inline std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Overwrites bytes of an existing file at `offset` (the byte poker for
// crafted damaged files).
inline void PokeBytes(const fs::path& p, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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
  std::vector<uint8_t> all = ReadBytes(p);
  if (offset + 4 > all.size()) return INT32_MIN;
  return dos::GetI32(all.data() + offset);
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
    oldDir_ = fs::current_path();
    // The process id keeps the test processes that ctest runs side by side
    // apart (addresses and seeds repeat between them, in the sanitizer build
    // above all).
    dir_ = fs::temp_directory_path() /
           ("isam-" + std::to_string(::getpid()) + "-" +
            std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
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
    fs::current_path(oldDir_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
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
  fs::path dir_;
  fs::path oldDir_;
  static inline int counter_ = 0;
};

}  // namespace isam::testing
