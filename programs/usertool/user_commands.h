// The five commands of TANDRIX3. Each works on the user named by the name
// file (the node-level check: on the user now on this node) and either ends
// the run with its own exit code or returns to the frame, which applies the
// parameter-count rule.
//
//   Letter  Command           Ends the run           Exit codes
//   "1"     ExportUser        returns when written   2 no such user
//   "U"     ImportUpdate      yes                    0 updated; 1 no TANDRIX3.TXT,
//                                                    the new name or second name
//                                                    taken, or the user vanished;
//                                                    2 no such user
//   "D"     RemoveUser        returns when deleted   1 refused; 2 no such user
//   "A"     ImportAdd         yes                    0 added; 1 no TANDRIX3.TXT,
//                                                    or line 2's name or second
//                                                    name taken; 3 the name
//                                                    file's name exists
//   "N"     CheckNodeLevel    yes                    0 LevelClass 1 or 2; 2 the
//                                                    node's user is missing;
//                                                    5 another class
//
// "U", "A", "N" and "D" take the user database's write lock at their start
// and keep it to the end of the run, whose close of the file set releases
// it. The export reads with the engine's temporary read lock only.
#pragma once

#include <string>

namespace usertool {

inline constexpr const char* kUserExchangeFileName = "TANDRIX3.TXT";

inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1;  // also: TANDRIX3.TXT cannot be opened
inline constexpr int kExitNoSuchUser = 2;
inline constexpr int kExitUserExists = 3;
inline constexpr int kExitOtherClass = 5;

void ExportUser(const std::string& name);
[[noreturn]] void ImportUpdate(const std::string& name);
void RemoveUser(const std::string& name);
[[noreturn]] void ImportAdd(const std::string& name);
[[noreturn]] void CheckNodeLevel(const std::string& name);

}  // namespace usertool
