// isamcheck: checks one file set of the engine (data file, index file, DIA
// file) by reading the files itself, and prints one line per finding and a
// summary line. Read-only: it opens every file for reading only and takes no
// lock. For ALLUSERS, ALLFILES and the message bases, recognised by their
// layout, it also checks that the indexes hold exactly the keys of the stored
// records and that every chained record is well formed.
//
//   isamcheck [--allow-journal] [--node-limit N] [--structure-only] NAME
//
// NAME is the set's path without extension (or with one, which is replaced as
// the engine does). Exit code: 0 clean, 1 findings, 2 wrong command line.
// Notes ("note: where: what") tell of what the engine ignores by the file
// format, such as a partial record after the high-water; they leave the set
// clean and the exit code 0.
#include <cstdio>
#include <string>

#include "tools/check/check.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr,
               "isamcheck: %s\n"
               "usage: isamcheck [--allow-journal] [--node-limit N] [--structure-only] NAME\n"
               "  NAME          file set path without extension (or with .DAT)\n"
               "  --allow-journal  a journal awaiting roll-back is not a finding\n"
               "  --node-limit N   node limit that sizes the node-slot area (0..250, default 250)\n"
               "  --structure-only  no key and chain check of the host databases\n"
               "exit code: 0 clean (notes of what the engine ignores may be shown),\n"
               "  1 findings, 2 usage\n",
               why);
  return 2;
}

bool ParseNodeLimit(const std::string& s, int& out) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 250) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  check::Options options;
  std::string name;
  bool haveName = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--allow-journal") {
      options.allowJournal = true;
    } else if (arg == "--structure-only") {
      options.checkContent = false;
    } else if (arg == "--node-limit") {
      if (i + 1 >= argc) return Usage("--node-limit needs a number");
      if (!ParseNodeLimit(argv[++i], options.nodeLimit))
        return Usage("--node-limit takes a number from 0 to 250");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(("unknown option " + arg).c_str());
    } else if (haveName) {
      return Usage("only one NAME may be given");
    } else {
      name = arg;
      haveName = true;
    }
  }
  if (!haveName || name.empty()) return Usage("NAME is missing");

  const check::Report report = check::CheckFileSet(name, options);
  for (const std::string& line : check::ReportLines(report)) std::printf("%s\n", line.c_str());
  return report.ok() ? 0 : 1;
}
