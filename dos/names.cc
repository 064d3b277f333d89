// DOS names on every platform (dos/names.h): how two names compare. The
// translation to the platform's paths is in dos/posix/names.cc (the drive
// table and the case-insensitive walk) and dos/win32/names.cc (native paths).
#include "dos/names.h"

namespace dos {

namespace {

// Upper case of the CP437 bytes 0x81..0xA7 (the letters that the frame's
// upper-casing folds, accents dropped where it drops them).
constexpr unsigned char kFoldHigh[0xA7 - 0x81 + 1] = {
    0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80,        // 81..87
    0x45, 0x45, 0x45, 0x49, 0x49, 0x49, 0x8E, 0x8F,  // 88..8F
    0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55,  // 90..97
    0x59, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,  // 98..9F
    0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0x41, 0x4F,  // A0..A7
};

}  // namespace

unsigned char FoldNameByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
  if (c >= 0x81 && c <= 0xA7) return kFoldHigh[c - 0x81];
  return c;
}

bool NamesMatch(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldNameByte(static_cast<unsigned char>(a[i])) !=
        FoldNameByte(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace dos
