// What the file services of every platform share (dos/files.h): the DOS
// version the layer reports. The services themselves are the platform's
// (dos/posix/files.cc, dos/win32/files.cc).
#include "dos/files.h"

#include "dos/internal.h"

namespace dos {

namespace internal {
DosVersion& CurrentDosVersion() {
  static DosVersion version{6, 22};
  return version;
}
}  // namespace internal

DosVersion GetDosVersion() {
  return internal::CurrentDosVersion();
}

}  // namespace dos
