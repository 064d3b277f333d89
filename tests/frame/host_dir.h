// A temporary host directory for the frame's tests, with a tiny writer of
// host records that knows the field offsets on its own (apart from the
// frame's record code), so a read checks the frame against bytes it did not
// write itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace frametest {

// One record of `size` bytes filled with a recognisable pattern, so a test
// can tell the bytes the frame keeps from zeros.
inline std::vector<uint8_t> PatternRecord(size_t size, uint8_t seed) {
  std::vector<uint8_t> r(size);
  for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>(seed + i * 7);
  return r;
}

inline void PutText(std::vector<uint8_t>& r, size_t offset, const std::string& s) {
  r[offset] = static_cast<uint8_t>(s.size());
  for (size_t i = 0; i < s.size(); ++i) r[offset + 1 + i] = static_cast<uint8_t>(s[i]);
}

inline void PutWord(std::vector<uint8_t>& r, size_t offset, uint16_t v) {
  r[offset] = static_cast<uint8_t>(v & 0xFF);
  r[offset + 1] = static_cast<uint8_t>(v >> 8);
}

class HostDir {
 public:
  // The directory with a trailing separator, as the host stores directories.
  std::string Prefix() const { return dir_.Prefix(); }

  // The file `name` made of `records` one after another, then `extraBytes`
  // bytes 0x5A (a partial record).
  void Write(const std::string& name, const std::vector<std::vector<uint8_t>>& records,
             size_t extraBytes = 0) const {
    std::vector<uint8_t> bytes;
    for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
    bytes.insert(bytes.end(), extraBytes, 0x5A);
    testsupport::WriteBytes(dir_ / name, bytes);
  }

  // MAKEWILD.DAT with the node directory pointing here.
  std::vector<uint8_t> WriteHostConfig(uint8_t defaultNode = 1, uint16_t slots = 10) const {
    std::vector<uint8_t> r = PatternRecord(5379, 0x11);
    PutText(r, 95, Prefix() + "files/");
    PutText(r, 163, Prefix() + "users/");
    PutText(r, 231, Prefix());
    PutText(r, 299, Prefix() + "attach/");
    r[380] = 2;
    r[381] = 2;
    r[794] = defaultNode;
    PutWord(r, 803, slots);
    Write("MAKEWILD.DAT", {r});
    return r;
  }

  // NODEINFO.DAT with `count` records; record n names user "USER n".
  std::vector<std::vector<uint8_t>> WriteNodeInfo(int count) const {
    std::vector<std::vector<uint8_t>> records;
    for (int n = 0; n < count; ++n) {
      std::vector<uint8_t> r = PatternRecord(238, static_cast<uint8_t>(0x20 + n));
      PutText(r, 0, "LEVEL" + std::to_string(n));
      PutText(r, 15, "USER " + std::to_string(n));
      records.push_back(r);
    }
    Write("NODEINFO.DAT", records);
    return records;
  }

 private:
  testsupport::TempDir dir_{"framehost"};
};

}  // namespace frametest
