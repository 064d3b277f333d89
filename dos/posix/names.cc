// DOS names on Linux (dos/names.h): the drive table, the exact translation
// and the case-insensitive walk. Names on disk are taken as CP437 bytes; how
// two names compare (FoldNameByte, NamesMatch) is in dos/names.cc.
#include "dos/names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "dos/console.h"
#include "dos/counters.h"

namespace dos {

namespace {

struct ParsedName {
  std::string root;  // "" relative, "/" absolute, or a drive's directory
  std::vector<std::string_view> components;
  bool trailingSeparator = false;
};

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

DosError ParseName(std::string_view name, ParsedName& out) {
  out = ParsedName{};
  if (name.empty()) return kFileNotFound;
  if (name.find('\0') != std::string_view::npos) return kPathNotFound;
  bool drive = false;
  if (name.size() >= 2 && name[1] == ':') {
    unsigned char letter = static_cast<unsigned char>(name[0]);
    if (letter >= 'a' && letter <= 'z') letter = static_cast<unsigned char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return kPathNotFound;
    const char variable[] = {
        'D', 'O', 'S', '_', 'D', 'R', 'I', 'V', 'E', '_', static_cast<char>(letter), '\0'};
    const char* root = std::getenv(variable);
    if (root == nullptr || *root == '\0') return kPathNotFound;
    out.root = root;
    while (out.root.size() > 1 && out.root.back() == '/') out.root.pop_back();
    name.remove_prefix(2);
    drive = true;
  } else if (IsSeparator(name[0])) {
    out.root = "/";
  }
  out.trailingSeparator = !name.empty() && IsSeparator(name.back());
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (end > start) {
      std::string_view component = name.substr(start, end - start);
      if (drive && component == ".") {
        // nothing: the same directory
      } else if (drive && component == "..") {
        // A drive has a root that no name climbs above, as on DOS.
        if (out.components.empty()) return kPathNotFound;
        out.components.pop_back();
      } else {
        out.components.push_back(component);
      }
    }
    start = end + 1;
  }
  if (out.components.empty() && out.root.empty()) return kFileNotFound;
  return kOk;
}

std::string Join(const std::string& base, std::string_view name) {
  std::string path = base;
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
  return path;
}

std::string BuildPath(const ParsedName& parsed) {
  std::string path = parsed.root;
  for (std::string_view c : parsed.components) path = Join(path, c);
  if (parsed.trailingSeparator && !path.empty() && path.back() != '/') path += '/';
  return path;
}

// The names state of the run: what the last search found out, and the
// ambiguous names already reported.
struct NameState {
  // Set by a search whose last component matched several entries and none
  // exactly; cleared at the start of every search.
  bool lastNameAmbiguous = false;
  // Directory and folded name of every ambiguity already shown. A run looks
  // the same name up many times (an open is retried, a set's three files are
  // probed), and one line says all there is to say. Filled only on the
  // ambiguity path, which is rare; a handful of entries at most.
  std::vector<std::string> reported;
};

NameState& State() {
  static NameState state;
  return state;
}

// True the first time a (directory, name) pair is met in the run.
bool FirstReport(const std::string& directory, std::string_view wanted) {
  std::string key = directory;
  key += '\0';
  for (char c : wanted) key += static_cast<char>(FoldNameByte(static_cast<unsigned char>(c)));
  std::vector<std::string>& reported = State().reported;
  if (std::find(reported.begin(), reported.end(), key) != reported.end()) return false;
  reported.push_back(std::move(key));
  return true;
}

void ReportAmbiguous(const std::string& directory, std::string_view wanted,
                     const std::vector<std::string>& matches) {
  if (!FirstReport(directory, wanted)) return;
  std::string line = "Name \"";
  line.append(wanted);
  line += "\" is ambiguous in ";
  line += directory.empty() ? std::string(".") : directory;
  line += ": ";
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) line += ", ";
    line += matches[i];
  }
  line += " differ only in case; none is used";
  WriteConsoleLine(line);
}

}  // namespace

DosError TranslateName(std::string_view dosName, std::string& linuxPath) {
  ParsedName parsed;
  DosError e = ParseName(dosName, parsed);
  if (e != kOk) return e;
  linuxPath = BuildPath(parsed);
  return kOk;
}

bool LastNameWasAmbiguous() {
  return State().lastNameAmbiguous;
}

void ResetNameState() {
  State() = NameState{};
}

DosError SearchName(std::string_view dosName, NameUse use, std::string& linuxPath) {
  State().lastNameAmbiguous = false;
  ParsedName parsed;
  DosError e = ParseName(dosName, parsed);
  if (e != kOk) return e;
  if (use == NameUse::kCreate && (parsed.trailingSeparator || parsed.components.empty())) {
    return kPathNotFound;
  }
  std::string base = parsed.root;
  for (size_t i = 0; i < parsed.components.size(); ++i) {
    std::string_view component = parsed.components[i];
    bool last = i + 1 == parsed.components.size() && !parsed.trailingSeparator;
    DosError missing = last ? kFileNotFound : kPathNotFound;
    std::string candidate = Join(base, component);
    if (component == "." || component == "..") {
      base = std::move(candidate);
      continue;
    }
    struct stat st {};
    ++Counters().exists;
    if (stat(candidate.c_str(), &st) == 0) {
      base = std::move(candidate);
      continue;
    }
    int err = errno;
    if (err == ENOTDIR) return kPathNotFound;
    if (err != ENOENT) return FromErrno(err);
    // The exact name is missing: look for the one entry that matches.
    ++Counters().nameSearches;
    DIR* dir = opendir(base.empty() ? "." : base.c_str());
    if (dir == nullptr) {
      err = errno;
      return err == ENOENT || err == ENOTDIR ? kPathNotFound : FromErrno(err);
    }
    std::vector<std::string> matches;
    while (dirent* entry = readdir(dir)) {
      std::string_view entryName(entry->d_name);
      if (entryName == "." || entryName == "..") continue;
      if (NamesMatch(entryName, component)) matches.emplace_back(entryName);
    }
    closedir(dir);
    if (matches.size() > 1) {
      std::sort(matches.begin(), matches.end());
      ReportAmbiguous(base, component, matches);
      State().lastNameAmbiguous = last;
      return missing;
    }
    if (matches.empty()) {
      if (!(last && use == NameUse::kCreate)) return missing;
      base = std::move(candidate);  // a new file keeps the case it was given
    } else {
      base = Join(base, matches.front());
    }
  }
  if (parsed.trailingSeparator && !base.empty() && base.back() != '/') base += '/';
  if (base.empty()) base = ".";
  linuxPath = std::move(base);
  return kOk;
}

DosError ResolveName(std::string_view dosName, NameUse use, std::string& linuxPath) {
  std::string exact;
  DosError e = TranslateName(dosName, exact);
  if (e != kOk) return e;
  struct stat st {};
  ++Counters().exists;
  if (stat(exact.c_str(), &st) == 0) {
    if (use == NameUse::kCreate && exact.back() == '/') return kPathNotFound;
    linuxPath = std::move(exact);
    return kOk;
  }
  int err = errno;
  if (err != ENOENT && err != ENOTDIR) return FromErrno(err);
  return SearchName(dosName, use, linuxPath);
}

}  // namespace dos
