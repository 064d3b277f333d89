// DOS names on Linux. A DOS name uses "\" or "/" between directories, may
// start with a drive letter ("C:"), and is case-insensitive.
//
// Drive table: one environment variable per drive letter, DOS_DRIVE_<letter>
// (upper case) holding the Linux directory of that drive's root, for example
//   DOS_DRIVE_C=/srv/bbs      C:\WILDCAT\MAKEWILD.DAT -> /srv/bbs/WILDCAT/MAKEWILD.DAT
// A drive letter may be written in either case. A name on a drive that has no
// variable (or an empty one) fails like a missing path (DOS error 3). There is
// no current directory per drive: "C:NAME" is taken from the drive's root.
// A name without a drive letter is a Linux name: absolute when it starts with
// a separator, else relative to the current directory.
//
// Components: empty ones (doubled or leading separators) are skipped. On a
// drive, "." and ".." are taken as DOS takes them, by name: ".." drops the
// component before it and never climbs above the drive's root (DOS error 3),
// so a drive name always stays inside the drive's directory. Without a drive
// they keep their Linux meaning. A name ending in a separator names a
// directory, so it cannot be created as a file (DOS error 3).
//
// ResolveName turns a DOS name into the Linux path of an existing file, or, for
// a file about to be created, into the path in the directory that resolution
// found with the last component as given. The exact name is tried first (one
// system call); only when that does not exist is each directory searched for
// the one entry that matches case-insensitively (ASCII letters and the CP437
// letters that the frame's upper-casing folds). Several entries that differ only
// in case and none exact: not found, with a clear line on the console, shown
// once per directory and name in a run however often the name is looked up.
#pragma once

#include <string>
#include <string_view>

#include "dos/errors.h"

namespace dos {

enum class NameUse { kExisting, kCreate };

// kExisting: the path of the existing entry (the exact name costs one stat;
// DOS error 2 when the last component is missing, 3 when a directory is).
// kCreate: the path the new file is to get, or of the existing file that
// matches; only the directories need to exist.
DosError ResolveName(std::string_view dosName, NameUse use, std::string& linuxPath);

// The Linux path of a DOS name with every component taken exactly as written.
// Costs no system call; the file services try this path first and call
// SearchName only when it does not exist.
DosError TranslateName(std::string_view dosName, std::string& linuxPath);

// The case-insensitive walk: each component is tried exactly (one stat) and,
// when missing, its directory is scanned for the one entry that folds to the
// same bytes (each scan counts in Counters().nameSearches). Directories that
// exist exactly, or that the last search found, are not walked again.
// REQUIRES: the exact name (TranslateName) has just been found missing; the
// last component is then not tried exactly a second time.
DosError SearchName(std::string_view dosName, NameUse use, std::string& linuxPath);

// A name the caller was given and has changed in case before use (a host
// directory upper-cased, as the host does): `dosName` as it is used,
// `asGiven` as it was given; either may be a prefix that file names are
// appended to. Where the directory of `asGiven` (its part up to the last
// separator) exists exactly as given and the two match without regard to
// case, a name in dosName's directory that is not there exactly is searched
// in that directory alone, without the case-insensitive walk of every level
// (where case twins exist, the walk's choice among them was no better). Costs
// one stat, and none when the two are the same. On Windows, whose names are
// case-insensitive by the file system, it does nothing.
void NoteNameAsGiven(std::string_view dosName, std::string_view asGiven);

// True when the two names are equal after FoldNameByte on every byte.
bool NamesMatch(std::string_view a, std::string_view b);

// True when the last failed search failed because its final component
// matched several entries that differ only in case and none exactly: a file
// of that name exists, it just cannot be told which one is meant.
bool LastNameWasAmbiguous();

// Forgets what the names state of the run holds: the last search's
// ambiguity and the ambiguous names already reported (for tests, which look
// names up in one process as many runs would).
void ResetNameState();

// Upper-cases one byte the way DOS names fold (ASCII and the CP437 letters).
unsigned char FoldNameByte(unsigned char c);

}  // namespace dos
