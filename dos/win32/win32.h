// Glue of the Windows side of this layer; not for use outside dos/win32/.
//
// Names and environment text are the C runtime's narrow strings (the ANSI
// code page, as main's argv and getenv give them); Widen turns one into the
// UTF-16 that the wide Windows calls take.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The layer's own services have these names; the wide calls are named as such.
#undef CreateFile
#undef DeleteFile

#include <string>
#include <string_view>

#include "dos/errors.h"

namespace dos::win32 {

std::wstring Widen(std::string_view text);

// The Windows error table (dos/win32/errors.cc): the one place where a
// Windows error code becomes a DOS error number. ERROR_IO_DEVICE and its kind
// depend on what failed, as EIO does on POSIX.
DosError FromWindowsError(DWORD error, IoContext context = IoContext::kOther);
inline DosError LastError(IoContext context = IoContext::kOther) {
  return FromWindowsError(GetLastError(), context);
}

}  // namespace dos::win32
