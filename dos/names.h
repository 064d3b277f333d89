// DOS names on Linux. A DOS name uses "\" or "/" between directories, may
// start with a drive letter ("C:"), and is case-insensitive. The drive table
// comes from the environment (see README: DOS_DRIVE_C=/srv/bbs and so on).
//
// ResolveName turns a DOS name into the Linux path of an existing file, or, for
// a file about to be created, into the path in the directory that resolution
// found with the last component as given. The exact name is tried first (one
// system call); only when that does not exist is each directory searched for
// the one entry that matches case-insensitively (ASCII letters and the CP437
// letters that the frame's upper-casing folds). Several entries that differ only
// in case and none exact: not found, with a clear line on the console.
#pragma once

#include <string>
#include <string_view>

#include "dos/errors.h"

namespace dos {

enum class NameUse { kExisting, kCreate };

DosError ResolveName(std::string_view dosName, NameUse use, std::string& linuxPath);

// Upper-cases one byte the way DOS names fold (ASCII and the CP437 letters).
unsigned char FoldNameByte(unsigned char c);

}  // namespace dos
