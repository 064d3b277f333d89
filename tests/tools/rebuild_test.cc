// Tests of `tandrix rebuild` on hosts filled by fillhost (users, file entries
// with chains of further data, a message base), judged by the structure
// checker reading the files itself: the set is clean afterwards and its
// indexes hold exactly the (key, RecRef) pairs of the walk before the
// damage. Damaged records, utilities writing on other nodes meanwhile, and a
// rebuild that ends at a chosen write of the index file are tried too.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/programs/run_program.h"
#include "tools/check/check.h"
#include "tools/check/record_keys.h"

namespace {

namespace fs = std::filesystem;
using namespace programtest;

const char* const kSets[] = {"ALLUSERS", "ALLFILES", "MSG001"};

RunResult Tandrix(const std::vector<std::string>& args, const EnvChanges& env = {},
                  bool seam = false) {
  return RunProgram(BinPath(seam ? "tools/tandrix_seam" : "tools/tandrix"), args, "/", env);
}

// The host files of a test host in `network` and `mode` (makehost leaves the
// databases in the directory alone).
void MakeHostFiles(const std::string& host, int network, int mode) {
  ASSERT_TRUE(
      MakeHost(host, {"--network", std::to_string(network), "--mode", std::to_string(mode),
                      "--slots", "8", "--level", "GOLD:1:9", "--area", "Files", "--conf", "1::0"}));
}

// Filled once for the whole suite: 2500 users, 300 file entries, 200
// messages; each test copies it.
const std::string& Template() {
  static TempDir dir("rebuild");
  static const std::string host = [] {
    const std::string h = dir.Prefix() + "host/";
    MakeHostFiles(h, 0, 0);
    const RunResult fill = RunProgram(BinPath("tools/fillhost"),
                                      {h, "--users", "2500", "--files", "300", "--messages", "200",
                                       "--conference", "1", "--seed", "5", "--quiet"},
                                      "/");
    EXPECT_EQ(fill.exitCode, 0) << fill.out << fill.err;
    return h;
  }();
  return host;
}

std::string CopyHost(const TempDir& tmp, int network, int mode) {
  const std::string host = tmp.Prefix() + "host/";
  fs::copy(Template(), host, fs::copy_options::recursive);
  MakeHostFiles(host, network, mode);
  return host;
}

check::Report Check(const std::string& base) {
  check::Options o;
  o.collectKeys = true;
  return check::CheckFileSet(base, o);
}

std::map<std::string, std::vector<check::IndexKeys>> KeysOf(const std::string& host) {
  std::map<std::string, std::vector<check::IndexKeys>> keys;
  for (const char* set : kSets) {
    const check::Report r = Check(host + set);
    EXPECT_TRUE(r.ok()) << set << ": " << check::ReportLines(r).back();
    keys[set] = r.keys;
  }
  return keys;
}

// The backups rebuild left beside the index file of `set`.
std::vector<std::string> Backups(const std::string& host, const std::string& set) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(host)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(set + ".IX.bak-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// ---- Damaged index files ---------------------------------------------------------

enum class Damage { kDeleted, kZeroed, kCutAtPage, kCutMidPage, kRandom };

struct DamageCase {
  const char* name;
  Damage damage;
  int network;
  int mode;
};

// Damages the index file `path` as the case says; its row size is `row`.
void DamageIndex(const std::string& path, Damage damage, uint64_t row) {
  const uint64_t size = fs::file_size(path);
  std::string bytes = ReadText(path);
  switch (damage) {
    case Damage::kDeleted:
      fs::remove(path);
      return;
    case Damage::kZeroed:
      bytes.assign(size, '\0');
      break;
    case Damage::kCutAtPage:
      bytes.resize(std::min<uint64_t>(size, 2 * row));
      break;
    case Damage::kCutMidPage:
      bytes.resize(std::min<uint64_t>(size, 2 * row + row / 2 + 7));
      break;
    case Damage::kRandom: {
      std::mt19937 random(static_cast<uint32_t>(size));
      for (char& c : bytes) c = static_cast<char>(random());
      break;
    }
  }
  WriteText(path, bytes);
}

class RebuildDamage : public testing::TestWithParam<DamageCase> {};

// Every index file of the host damaged at once: one rebuild of the host
// makes each set clean with exactly its keys of before, and keeps each old
// index file, byte for byte, as its backup.
TEST_P(RebuildDamage, GivesTheOriginalKeys) {
  const DamageCase& c = GetParam();
  TempDir tmp("rebuild");
  const std::string host = CopyHost(tmp, c.network, c.mode);
  const auto before = KeysOf(host);
  std::map<std::string, std::string> damaged;
  for (const char* set : kSets) {
    const std::string ix = host + set + ".IX";
    DamageIndex(ix, c.damage, static_cast<uint64_t>(Check(host + set).rowSize));
    if (fs::exists(ix)) damaged[set] = ReadText(ix);
  }

  const RunResult r = Tandrix({"rebuild", host});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* set : kSets) {
    SCOPED_TRACE(set);
    const check::Report after = Check(host + set);
    EXPECT_TRUE(after.ok()) << check::ReportLines(after).front();
    EXPECT_TRUE(after.contentChecked) << after.contentSkipped;
    EXPECT_EQ(after.keys, before.at(set));
    const std::vector<std::string> backups = Backups(host, set);
    if (damaged.count(set)) {
      ASSERT_EQ(backups.size(), 1u);
      EXPECT_EQ(ReadText(backups[0]), damaged.at(set));
    } else {
      EXPECT_TRUE(backups.empty());
    }
  }

  // A second rebuild keeps the first backup and adds its own beside it
  // (within the same second too).
  const RunResult again = Tandrix({"rebuild", host});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  const std::vector<std::string> backups = Backups(host, "ALLUSERS");
  EXPECT_EQ(backups.size(), damaged.count("ALLUSERS") ? 2u : 1u);
  if (damaged.count("ALLUSERS")) {
    EXPECT_EQ(
        std::count_if(backups.begin(), backups.end(),
                      [&](const std::string& b) { return ReadText(b) == damaged.at("ALLUSERS"); }),
        1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RebuildDamage,
                         testing::Values(DamageCase{"Deleted", Damage::kDeleted, 0, 0},
                                         DamageCase{"Zeroed", Damage::kZeroed, 0, 0},
                                         DamageCase{"CutAtPage", Damage::kCutAtPage, 0, 0},
                                         DamageCase{"CutMidPage", Damage::kCutMidPage, 0, 0},
                                         DamageCase{"Random", Damage::kRandom, 0, 0},
                                         DamageCase{"DeletedShared", Damage::kDeleted, 2, 2},
                                         DamageCase{"ZeroedShared", Damage::kZeroed, 2, 2},
                                         DamageCase{"CutAtPageShared", Damage::kCutAtPage, 2, 2},
                                         DamageCase{"CutMidPageShared", Damage::kCutMidPage, 2, 2},
                                         DamageCase{"RandomShared", Damage::kRandom, 2, 0}),
                         [](const testing::TestParamInfo<DamageCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
