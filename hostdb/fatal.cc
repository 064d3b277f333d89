// The fatal-error screen and the end of the run (see fatal.h).
#include "hostdb/fatal.h"

#include <string>

#include "dos/console.h"
#include "dos/process.h"
#include "hostdb/state.h"
#include "isam/isam.h"
#include "text/text.h"

namespace hostdb {

namespace {

constexpr uint8_t kErrorAttribute = 0x0C;
constexpr uint8_t kMessageAttribute = 0x0F;
constexpr int kErrorRow = 20;
constexpr int kMessageColumn = 7;

// What the engine found wrong with a set when the failure that ends the run
// is its refusal, said so the sysop can act: which set is marked as left
// half changed and the tool that repairs it, or which file was refused
// access. Empty for every other failure.
std::string RefusalDetail(int32_t code) {
  const isam::SetRefusal refusal = isam::LastRefusal();
  if (code == 0 || refusal.code != code) return "";
  std::string name(refusal.name.data());
  if (code == isam::code::kIndexUnusable) {
    // The set by its base name: the data file's name without ".DAT".
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.find_first_of("\\/", dot) == std::string::npos)
      name.resize(dot);
    return ": " + name +
           " was left half changed (update flag set); repair it with tandrix rebuild " + name;
  }
  if (code == isam::code::kAccessDenied) return ": access denied to " + name;
  return "";
}

}  // namespace

void FatalError(int32_t code, std::string_view message) {
  dos::ClearScreen();
  dos::WriteAt(kErrorRow, 1, kErrorAttribute, "Error");
  std::string line(message);
  line += RefusalDetail(code);
  line += "  ";
  line += text::NumberToText(code);
  // Columns 7..80 take 74 characters; the rest continues from column 1 of
  // the rows below.
  const size_t firstWidth = dos::kScreenColumns - kMessageColumn + 1;
  dos::WriteAt(kErrorRow, kMessageColumn, kMessageAttribute,
               std::string_view(line).substr(0, firstWidth));
  size_t at = firstWidth;
  for (int row = kErrorRow + 1; at < line.size() && row <= dos::kScreenRows; ++row) {
    dos::WriteAt(row, 1, kMessageAttribute, std::string_view(line).substr(at, dos::kScreenColumns));
    at += dos::kScreenColumns;
  }
  PauseFor(kFatalPauseMs);
  isam::CloseAllIsamFiles();
  // Every set is closed now: no handle of this layer may be used again (an
  // exit handler that closes the databases finds none open).
  Databases().handles = {};
  Databases().open = {};
  Databases().locked = {};
  dos::Terminate(kFatalExitCode);
}

int32_t LastEngineCode() {
  return isam::Status().code;
}

}  // namespace hostdb
