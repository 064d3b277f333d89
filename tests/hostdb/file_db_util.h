// Checks of a closed ALLFILES file set that do not go through the engine:
// the structure checker reads the files, the first blocks and chains of the
// file entries are read straight from the data file here, and the keys that
// the stored records give are compared with what the six indexes hold.
// Shared by the host database tests and the TANDRIX1 process tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostdb/file_db.h"
#include "hostdb/file_record.h"
#include "tests/support/files.h"
#include "tools/check/check.h"

namespace filedbtest {

using IndexKeys = std::vector<std::pair<std::string, int32_t>>;
constexpr uint32_t kBlock = 297;

struct FileSetView {
  check::Report report;
  std::string dataPath;
  // First blocks named by key 1, by RecRef: the fixed part as stored.
  std::map<int32_t, hostdb::FileRecord> records;
  std::vector<IndexKeys> actual;    // index k - 1, sorted
  std::vector<IndexKeys> expected;  // from the stored records, sorted
};

inline std::string KeyString(const isam::Key& k) {
  return std::string(reinterpret_cast<const char*>(k.bytes.data()), k.length);
}

// Block `ref` of the data file; zeros where the file ends first.
inline std::vector<uint8_t> ReadBlock(const std::string& dataPath, int32_t ref) {
  std::vector<uint8_t> block =
      testsupport::ReadAt(dataPath, static_cast<uint64_t>(ref) * kBlock, kBlock);
  block.resize(kBlock, 0);
  return block;
}

inline uint32_t Le(const std::vector<uint8_t>& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// The logical record of the chain at `first`, read block by block from the
// data file (piece length at 291, link at 293; continuation blocks carry a
// marker byte first). `blocks` receives the RecRefs of the chain.
inline std::vector<uint8_t> RawChain(const std::string& dataPath, int32_t first,
                                     std::vector<int32_t>* blocks = nullptr) {
  std::vector<uint8_t> out;
  int32_t at = first;
  for (int n = 0; at != 0 && n < 1000; ++n) {
    if (blocks) blocks->push_back(at);
    const std::vector<uint8_t> b = ReadBlock(dataPath, at);
    const uint32_t piece = std::min<uint32_t>(Le(b, 291, 2), n == 0 ? 291 : 290);
    const size_t skip = n == 0 ? 0 : 1;
    out.insert(out.end(), b.begin() + static_cast<long>(skip),
               b.begin() + static_cast<long>(skip + piece));
    at = static_cast<int32_t>(Le(b, 293, 4));
  }
  return out;
}

// The keys a stored record gives: keys 1..5 (none for an empty key 5) and
// one key-6 entry per distinct keyword key.
inline std::vector<IndexKeys> KeysOf(const hostdb::FileRecord& r, int32_t ref) {
  std::vector<IndexKeys> keys(6);
  for (int k = 1; k <= 5; ++k) {
    const isam::Key key = hostdb::FileKey(r, k);
    if (key.length) keys[k - 1].push_back({KeyString(key), ref});
  }
  for (int j = 0; j < hostdb::kKeywordSlots; ++j) {
    const isam::Key key = hostdb::KeywordKey(hostdb::Keyword(r, j));
    if (!key.length) continue;
    auto entry = std::make_pair(KeyString(key), ref);
    if (std::find(keys[5].begin(), keys[5].end(), entry) == keys[5].end()) keys[5].push_back(entry);
  }
  return keys;
}

// Checks the closed set `base` (no finding) and collects its records and keys.
inline FileSetView ViewFileSet(const std::string& base) {
  FileSetView v;
  check::Options options;
  options.collectKeys = true;
  v.report = check::CheckFileSet(base, options);
  EXPECT_TRUE(v.report.ok()) << v.report.Summary() << "\n"
                             << (v.report.findings.empty()
                                     ? std::string()
                                     : check::FormatFinding(v.report.findings[0]));
  v.dataPath = check::PathsForName(base).data;
  v.actual.resize(6);
  v.expected.resize(6);
  for (size_t k = 0; k < v.report.keys.size() && k < 6; ++k) {
    v.actual[k].assign(v.report.keys[k].begin(), v.report.keys[k].end());
    std::sort(v.actual[k].begin(), v.actual[k].end());
  }
  for (const auto& [key, ref] : v.actual[0]) {
    hostdb::FileRecord r;
    const std::vector<uint8_t> block = ReadBlock(v.dataPath, ref);
    std::copy_n(block.begin(), hostdb::kFileFixedLength, r.bytes.begin());
    v.records[ref] = r;
    const std::vector<IndexKeys> keys = KeysOf(r, ref);
    for (int k = 0; k < 6; ++k)
      v.expected[k].insert(v.expected[k].end(), keys[k].begin(), keys[k].end());
  }
  for (auto& e : v.expected) std::sort(e.begin(), e.end());
  return v;
}

// The six indexes hold exactly the keys the stored records give.
inline void ExpectKeysMatchRecords(const FileSetView& v) {
  for (int k = 0; k < 6; ++k) EXPECT_EQ(v.actual[k], v.expected[k]) << "index " << (k + 1);
}

inline std::string FileNameAt(const FileSetView& v, int32_t ref) {
  return hostdb::FileName(v.records.at(ref));
}

}  // namespace filedbtest
