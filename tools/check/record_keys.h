// Keys of the host databases, built from the records: the index entries that
// a stored user record, file entry or message gives. Written here once more
// from the record layouts and key encodings, apart from the host database
// code, so that the two can be compared. The layouts and keys are listed at
// the top of record_keys.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/check/report.h"

namespace check {

// 6-bit character codes, most significant bit first, cut or zero-padded to
// `length` bytes.
KeyBytes PackName(std::string_view text, int length);
KeyBytes EncodeWordKey(uint16_t n);  // high byte first
KeyBytes EncodeLongKey(int32_t v);   // top bit inverted, high byte first
// The last word of the first 25 characters moved to the front.
std::string NameKeyOrder(std::string_view name);

struct RecordKey {
  int key;  // key number
  KeyBytes bytes;
};
// The index entries a record gives, in key order (empty keys left out). A
// user record needs its first 870 bytes, a file record its 291-byte fixed
// part, a message its 247-byte header; a shorter span gives nothing. Keyword
// slots that pack alike give one key-6 entry.
std::vector<RecordKey> UserRecordKeys(std::span<const uint8_t> record);
std::vector<RecordKey> FileRecordKeys(std::span<const uint8_t> record);
std::vector<RecordKey> MessageKeys(std::span<const uint8_t> header, bool key4ByUserNumber);

namespace internal {

// The part of a record that its keys are built from (see above); the content
// check measures a chain's first block against it too.
inline constexpr size_t kUserFixed = 870;
inline constexpr size_t kFileFixed = 291;
inline constexpr size_t kMessageHeader = 247;

// A counted string of the given capacity at `offset`.
std::string Text(std::span<const uint8_t> rec, size_t offset, size_t capacity);

}  // namespace internal
}  // namespace check
