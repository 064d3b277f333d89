// The exit codes of tandrix, and the failure a command throws to end with
// one of them and a message on standard error.
//
//   0    done (stat, a clean check, a whole dump, a load)
//   1    findings (check; a record dump could not read whole; a dump that load
//        refused, or a set holding records without --replace), or what was
//        named is not there: a host without a readable MAKEWILD.DAT or
//        CONFDESC.DAT, a set without its data file
//   2    usage: a bad command line (the message and a hint on standard error)
//   99   fatal error: the engine failed (the utilities' code, kFatalExitCode),
//        or standard output could not be written whole (a full disk)
//   n    an I/O error reading a host or database file: n is the DOS error
//        number, as the utilities end with their run-time error report (5
//        access denied, 30 read fault, 100 read past the end of a file, ...);
//        a file or path that is not there is code 1 instead
#pragma once

#include <stdexcept>
#include <string>

namespace tandrix {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFindings = 1;
inline constexpr int kExitNotFound = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFatal = 99;

// The exit code of a failed read of a file: 1 for DOS errors 2 and 3 (not
// there), the error number for every other.
int ExitCodeForIoError(int dosError);

// Thrown by a command to end the run with `exitCode` and "tandrix: what()"
// on standard error.
class Failure : public std::runtime_error {
 public:
  Failure(int exitCode, const std::string& message)
      : std::runtime_error(message), exitCode_(exitCode) {}
  int ExitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

}  // namespace tandrix
