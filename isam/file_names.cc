// The names of a set's files (rules in isam/isam.h).
#include "isam/isam.h"

#include <cstddef>

namespace isam {

namespace {

// Base name with its extension replaced by `ext`, cut to 64 characters;
// false when it was cut.
bool WithExtension(std::string_view base, const char* ext,
                   std::array<char, kMaxFileNameLength + 1>& out) {
  size_t keep = base.size();
  size_t dot = base.rfind('.');
  // In "A.B\SET" the last dot is at 1 with a backslash after it, so keep stays 7 and the directory
  // survives.
  if (dot != std::string_view::npos && base.find_first_of("\\/", dot) == std::string_view::npos)
    keep = dot;
  size_t n = 0;
  bool whole = true;
  auto put = [&](char c) {
    // Once n is 64 further characters only clear whole; the array's extra element still holds the
    // terminator.
    if (n < kMaxFileNameLength)
      out[n++] = c;
    else
      whole = false;
  };
  for (size_t i = 0; i < keep; ++i) put(base[i]);
  put('.');
  for (const char* p = ext; *p; ++p) put(*p);
  out[n] = '\0';
  return whole;
}

}  // namespace

bool BuildFileNames(std::string_view name, FileNames& out) {
  char buffer[kMaxNameLength];
  size_t length = 0;
  // The limit counts spaces too, so length never passes i and buffer cannot overflow.
  for (size_t i = 0; i < name.size() && i < static_cast<size_t>(kMaxNameLength); ++i)
    if (name[i] != ' ') buffer[length++] = name[i];
  std::string_view all(buffer, length);
  std::string_view dataBase = all;
  std::string_view indexBase = all;
  size_t semi = all.find(';');
  // "A;B;C" gives A and B; "A;" leaves an empty index base, which becomes ".IX".
  if (semi != std::string_view::npos) {
    dataBase = all.substr(0, semi);
    indexBase = all.substr(semi + 1);
    size_t second = indexBase.find(';');
    if (second != std::string_view::npos) indexBase = indexBase.substr(0, second);
  }
  bool whole = name.size() <= static_cast<size_t>(kMaxNameLength);
  // The &= does not short-circuit, so all three names are built even after one was cut.
  whole &= WithExtension(dataBase, "DAT", out.data);
  whole &= WithExtension(indexBase, "IX", out.index);
  whole &= WithExtension(dataBase, "DIA", out.dia);
  return whole;
}

}  // namespace isam
