// Fixture of the host database tests: each case runs in a fresh temporary
// directory with the engine and the database layer reset, the retry pause
// recorded instead of waited, and a blank screen model. Helpers read the
// index entries back with the independent structure checker.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dos/console.h"
#include "hostdb/database.h"
#include "isam/engine.h"
#include "isam/isam.h"
#include "isam/status.h"
#include "tests/support/temp_dir.h"
#include "tools/check/check.h"

namespace hostdb::testing {

namespace fs = std::filesystem;

inline std::vector<uint32_t>& Pauses() {
  static std::vector<uint32_t> pauses;
  return pauses;
}
inline void RecordPause(uint32_t ms) {
  Pauses().push_back(ms);
}

class HostDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("hostdb");
    dir_ = tmp_->Path();
    here_.emplace(dir_);
    isam::ResetEngineForTests();
    ResetDatabasesForTests();
    Databases().pause = &RecordPause;
    Pauses().clear();
    dos::ResetScreen();
    settings_.userDbDirectory = dir_.string() + "/";
    settings_.fileDbDirectory = dir_.string() + "/";
    settings_.networkType = 0;
    settings_.databaseMode = 0;
    settings_.conferenceSlots = 3;
    settings_.nodeNumber = 1;
  }

  void TearDown() override {
    isam::CloseAllIsamFiles();
    isam::StopEngine();
    isam::ResetEngineForTests();
    ResetDatabasesForTests();
    here_.reset();
    tmp_.reset();
  }

  // Starts and opens the databases as a program's start-up does.
  void StartAndOpen() {
    StartDatabases(settings_);
    OpenDatabases();
  }

  std::string Base(const char* name) const { return dir_.string() + "/" + name; }

  // The entries of every index of a closed set: index k -> (key bytes, RecRef).
  static std::vector<std::vector<std::pair<std::string, int32_t>>> IndexEntries(
      const std::string& base) {
    check::Options options;
    options.collectKeys = true;
    check::Report report = check::CheckFileSet(base, options);
    EXPECT_TRUE(report.ok()) << report.Summary() << "\n"
                             << (report.findings.empty()
                                     ? ""
                                     : check::FormatFinding(report.findings[0]));
    std::vector<std::vector<std::pair<std::string, int32_t>>> out;
    for (const auto& k : report.keys) out.emplace_back(k.begin(), k.end());
    return out;
  }

  // A fresh directory per SetUp (a case may run TearDown and SetUp again for
  // a clean start), the current directory until TearDown.
  std::optional<testsupport::TempDir> tmp_;
  fs::path dir_;
  std::optional<testsupport::ScopedCurrentPath> here_;
  DatabaseSettings settings_;
};

}  // namespace hostdb::testing
