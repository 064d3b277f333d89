// The command letter: the second character of parameter 1, upper-cased; the
// first character is a switch character and is ignored ("/u" and "-U" both
// give "U").
#pragma once

namespace frame {

// The command letter among the running program's letters. A parameter 1
// shorter than two characters, or a letter the program does not know, takes
// the usage path (ShowUsage, exit code 1) and does not return.
char CommandLetter();

}  // namespace frame
