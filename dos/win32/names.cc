// DOS names on Windows (dos/names.h). A DOS name is a native Windows path:
// a drive letter (a mapped drive letter is the share), "\" or "/" between
// directories, matched case-insensitively by the file system itself. So
// there is no drive table and no directory walk here: the translation is the
// name itself, and a search only finds out whether the file, or the
// directory it is to be made in, is there (one attribute query each). Names
// are the C runtime's narrow strings in the ANSI code page (dos/win32/win32.h).
// Windows never holds two names that differ only in case in one directory,
// so no name is ambiguous.
#include "dos/names.h"
#include "dos/counters.h"
#include "dos/win32/win32.h"

namespace dos {

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// Attributes of the path, or INVALID_FILE_ATTRIBUTES.
DWORD AttributesOf(const std::string& path) {
  ++Counters().exists;
  return GetFileAttributesW(win32::Widen(path).c_str());
}

// The directory part of a path ("" for a bare name in the current one).
std::string DirectoryOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && !IsSeparator(path[end - 1]) && !(end == 2 && path[1] == ':')) --end;
  std::string directory = path.substr(0, end);
  // "C:\" and "\" stay as they are; "C:\DIR\" loses its separator.
  while (directory.size() > 1 && IsSeparator(directory.back()) &&
         !(directory.size() == 3 && directory[1] == ':')) {
    directory.pop_back();
  }
  return directory;
}

}  // namespace

DosError TranslateName(std::string_view dosName, std::string& nativePath) {
  if (dosName.empty()) return kFileNotFound;
  if (dosName.find('\0') != std::string_view::npos) return kPathNotFound;
  nativePath.assign(dosName);
  return kOk;
}

DosError SearchName(std::string_view dosName, NameUse use, std::string& nativePath) {
  std::string path;
  if (DosError e = TranslateName(dosName, path)) return e;
  const bool directoryName = IsSeparator(path.back());
  if (use == NameUse::kCreate && directoryName) return kPathNotFound;
  const DWORD attributes = AttributesOf(path);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    nativePath = std::move(path);
    return kOk;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    return win32::FromWindowsError(error);
  }
  // Missing: is it the last component, or a directory of the path?
  const std::string directory = DirectoryOf(path);
  if (!directory.empty()) {
    const DWORD parent = AttributesOf(directory);
    if (parent == INVALID_FILE_ATTRIBUTES || (parent & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return kPathNotFound;
    }
  }
  if (use == NameUse::kExisting) return directoryName ? kPathNotFound : kFileNotFound;
  nativePath = std::move(path);  // a new file keeps the case it was given
  return kOk;
}

DosError ResolveName(std::string_view dosName, NameUse use, std::string& nativePath) {
  return SearchName(dosName, use, nativePath);
}

bool LastNameWasAmbiguous() {
  return false;
}

void ResetNameState() {}

}  // namespace dos
