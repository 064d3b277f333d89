// The commands of TANDRIX3 (see user_commands.h).
#include "programs/usertool/user_commands.h"

#include <vector>

#include "dos/process.h"
#include "frame/exchange_file.h"
#include "frame/host_records.h"
#include "frame/run_state.h"
#include "hostdb/database.h"
#include "hostdb/user_record.h"
#include "hostdb/users.h"
#include "programs/usertool/node_level.h"
#include "programs/usertool/user_exchange.h"

namespace usertool {

namespace {

using hostdb::DbKind;
using hostdb::UserRecord;

constexpr size_t kNodeUserNameCharacters = 25;
constexpr int kLevelLine = 8;

// Finds `name` or ends the run with exit code 2.
int32_t FindOrEnd(const std::string& name) {
  int32_t ref = 0;
  if (!hostdb::FindUserByName(name, ref)) dos::Terminate(kExitNoSuchUser);
  return ref;
}

// Reads the user found at `ref`. A user that was just found but cannot be
// read (a damaged database) must not be rewritten or exported from whatever
// the area held before: the run ends through FatalError.
void ReadFoundUser(int32_t ref, UserRecord& user) {
  hostdb::ReadUser(ref, user, "Unable to read user record");
}

// The lines of TANDRIX3.TXT, at most 61; exit code 1 when it cannot be
// opened. A failing read is the run-time error report.
std::vector<std::string> ReadUserExchangeFile() {
  frame::ExchangeFile file;
  if (!frame::OpenExchangeFile(kUserExchangeFileName, file)) dos::Terminate(kExitRefused);
  std::vector<std::string> lines;
  while (!file.ended && lines.size() < static_cast<size_t>(kImportLines))
    lines.push_back(frame::ReadExchangeLine(file));
  frame::CloseExchangeFile(file);
  return lines;
}

}  // namespace

void ExportUser(const std::string& name) {
  const int32_t ref = FindOrEnd(name);
  UserRecord user;
  ReadFoundUser(ref, user);
  const std::string nodeLevel = frame::NodeLevel(frame::Run().nodeRecord);
  frame::WriteExchangeFile(kUserExchangeFileName,
                           JoinExportLines(ExportUserLines(user, ref, nodeLevel)));
}

void ImportUpdate(const std::string& name) {
  hostdb::LockDatabase(DbKind::kUsers);
  const int32_t ref = FindOrEnd(name);
  UserRecord user;
  ReadFoundUser(ref, user);
  const std::vector<std::string> lines = ReadUserExchangeFile();
  ImportUserLines(lines, frame::StartDate(), user);
  WriteNodeLevel(lines.size() >= kLevelLine ? lines[kLevelLine - 1] : std::string());
  dos::Terminate(hostdb::UpdateUser(user, name) ? kExitDone : kExitRefused);
}

void RemoveUser(const std::string& name) {
  hostdb::LockDatabase(DbKind::kUsers);
  const int32_t ref = FindOrEnd(name);
  UserRecord user;
  ReadFoundUser(ref, user);
  if (!hostdb::DeleteUser(user)) dos::Terminate(kExitRefused);
}

void ImportAdd(const std::string& name) {
  hostdb::LockDatabase(DbKind::kUsers);
  int32_t ref = 0;
  if (hostdb::FindUserByName(name, ref)) dos::Terminate(kExitUserExists);
  const std::vector<std::string> lines = ReadUserExchangeFile();
  UserRecord user;  // all zero: an add leaves the host's bytes 0
  ImportUserLines(lines, frame::StartDate(), user);
  dos::Terminate(hostdb::AddUser(user) ? kExitDone : kExitRefused);
}

void CheckNodeLevel(const std::string&) {
  const frame::RunState& run = frame::Run();
  const std::string name = frame::NodeUserName(run.nodeRecord).substr(0, kNodeUserNameCharacters);
  hostdb::LockDatabase(DbKind::kUsers);
  FindOrEnd(name);
  const uint8_t levelClass = frame::LevelClass(run.securityLevel);
  dos::Terminate(levelClass == 1 || levelClass == 2 ? kExitDone : kExitOtherClass);
}

}  // namespace usertool
