// The three file names of a set, built from the name its caller gives: the
// data file (".DAT"), the index file (".IX") and the DIA file (".DIA").
// Names only: nothing here touches a file or the engine status.
#pragma once

#include <array>
#include <string_view>

namespace isam {

inline constexpr int kMaxNameLength = 192;     // the name given by the caller
inline constexpr int kMaxFileNameLength = 64;  // each built file name

struct FileNames {
  std::array<char, kMaxFileNameLength + 1> data{};  // zero-terminated
  std::array<char, kMaxFileNameLength + 1> index{};
  std::array<char, kMaxFileNameLength + 1> dia{};
};

// Spaces removed; "DATA;INDEX" splits the base names (a second ";" ends the
// index part); the extension of each base name is replaced (a "." followed
// by a directory separator is no extension); each name is cut to 64
// characters. A name longer than 192 characters is cut to 192 first.
// False when a name was cut (the caller's name does not name this set).
bool BuildFileNames(std::string_view name, FileNames& out);

}  // namespace isam
