// The key builders of record_keys.h, from the record layouts and keys below.
//
// Keys (W = EncodeWordKey, NK(s) = PackName(first 25 characters of s, 19)):
//   ALLUSERS, record 870 + 4 x slots, fields: 4 UserName (text 25),
//     124 SecurityLevel (text 10), 310 SecondName (text 25), 804 IndexDate.
//     1 PackName(NameKeyOrder(UserName), 19)       2 PackName(level, 8) + key 1
//     3 W(IndexDate)                               4 PackName(SecondName, 19), none if empty
//   ALLFILES, 291-byte fixed part of a chain, fields: 8 FileName (text 12),
//     36 Date1, 38 Time1 (i32), 48 FileUserName (text 25), 135 ExtraLength,
//     137 FileFlags, 143 AreaNumber, 145 six keyword slots of 11 (text 10).
//     FNK = PackName(FileName padded with NUL to 12, 9).
//     1 FNK   2 W(area) + FNK   3 W(area) + W(Date1) + EncodeLongKey(Time1)
//     4 '1' or '0' (FileFlags bit 0x0008) + FNK   5 PackName(FileUserName, 19), none if empty
//     6 PackName(first 10 characters of the slot, 8) for each non-empty slot;
//       slots that pack alike give one entry (an index holds a pair once)
//   Message base, 247-byte header of a chain, fields: 4 Number, 6 FromName
//     (text 36), 54 ToName (text 36), 102 Subject (text 72), 187 MessageFlags,
//     189 ToUserNumber, 193 TextLength. N = W(Number).
//     1 N   2 NK(from) + N   3 NK(to) + N
//     4 (key length 4) W(ToUserNumber) + N, or N + W(0) when ToUserNumber is 0;
//       (otherwise) PackName(Subject, 19) + N
//     5 NK(to) + N when flag 0x0002 is set and 0x0004 clear   6 N when flag 0x0200 is set
// A text field is a length byte and that many characters, the length taken
// at most up to the field's capacity.
#include "tools/check/record_keys.h"

#include <algorithm>

#include "dos/bytes.h"

namespace check {
namespace {

constexpr int kNameCharacters = 25;
constexpr int kNameKeyLength = 19;
constexpr int kLevelKeyLength = 8;

uint8_t PackCode(uint8_t c) {
  if (c >= 0x21 && c <= 0x5F) return static_cast<uint8_t>(c - 0x20);
  if (c >= 0x61 && c <= 0x7A) return static_cast<uint8_t>(c - 0x40);
  return 0;
}

}  // namespace

using internal::kFileFixed;
using internal::kMessageHeader;
using internal::kUserFixed;
using internal::Text;

KeyBytes PackName(std::string_view text, int length) {
  if (length < 0) length = 0;
  KeyBytes out(static_cast<size_t>(length), '\0');
  const int64_t totalBits = 8 * static_cast<int64_t>(length);
  int64_t bit = 0;
  for (char ch : text) {
    const uint8_t code = PackCode(static_cast<uint8_t>(ch));
    for (int b = 5; b >= 0; --b) {
      if (bit >= totalBits) return out;
      if ((code >> b) & 1) out[bit / 8] = static_cast<char>(out[bit / 8] | (0x80 >> (bit % 8)));
      ++bit;
    }
  }
  return out;
}

KeyBytes EncodeWordKey(uint16_t n) {
  return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

KeyBytes EncodeLongKey(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v) ^ 0x80000000u;
  return {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF),
          static_cast<char>((u >> 8) & 0xFF), static_cast<char>(u & 0xFF)};
}

std::string NameKeyOrder(std::string_view name) {
  const std::string_view s = name.substr(0, kNameCharacters);
  size_t i = s.size();  // 1-based place of the last space
  while (i > 0 && s[i - 1] != ' ') --i;
  if (i == 0) return std::string(s);
  return std::string(s.substr(i)) + " " + std::string(s.substr(0, i - 1));
}

std::vector<RecordKey> UserRecordKeys(std::span<const uint8_t> rec) {
  if (rec.size() < kUserFixed) return {};
  const std::string name = NameKeyOrder(Text(rec, 4, 25));
  const KeyBytes nameKey =
      PackName(std::string_view(name).substr(0, kNameCharacters), kNameKeyLength);
  std::vector<RecordKey> out;
  out.push_back({1, nameKey});
  out.push_back({2, PackName(Text(rec, 124, 10), kLevelKeyLength) + nameKey});
  out.push_back({3, EncodeWordKey(dos::GetU16(rec.data() + 804))});
  const std::string second = Text(rec, 310, 25);
  if (!second.empty()) out.push_back({4, PackName(second, kNameKeyLength)});
  return out;
}

std::vector<RecordKey> FileRecordKeys(std::span<const uint8_t> rec) {
  if (rec.size() < kFileFixed) return {};
  std::string name = Text(rec, 8, 12);
  name.resize(12, '\0');
  const KeyBytes fnk = PackName(name, 9);
  const uint16_t area = dos::GetU16(rec.data() + 143);
  const uint16_t flags = dos::GetU16(rec.data() + 137);
  std::vector<RecordKey> out;
  out.push_back({1, fnk});
  out.push_back({2, EncodeWordKey(area) + fnk});
  out.push_back({3, EncodeWordKey(area) + EncodeWordKey(dos::GetU16(rec.data() + 36)) +
                        EncodeLongKey(dos::GetI32(rec.data() + 38))});
  out.push_back({4, std::string(1, (flags & 0x0008) ? '1' : '0') + fnk});
  const std::string user = Text(rec, 48, 25);
  if (!user.empty()) out.push_back({5, PackName(user, kNameKeyLength)});
  for (int j = 0; j < 6; ++j) {
    const std::string word = Text(rec, 145 + 11 * static_cast<size_t>(j), 10);
    if (word.empty()) continue;
    // An index never holds one (key, RecRef) twice: two slots packing alike
    // give one entry.
    const KeyBytes k = PackName(std::string_view(word).substr(0, 10), 8);
    if (std::none_of(out.begin(), out.end(),
                     [&](const RecordKey& e) { return e.key == 6 && e.bytes == k; }))
      out.push_back({6, k});
  }
  return out;
}

std::vector<RecordKey> MessageKeys(std::span<const uint8_t> h, bool key4ByUserNumber) {
  if (h.size() < kMessageHeader) return {};
  const uint16_t number = dos::GetU16(h.data() + 4);
  const KeyBytes n = EncodeWordKey(number);
  auto nameKey = [](const std::string& s) {
    return PackName(std::string_view(s).substr(0, kNameCharacters), kNameKeyLength);
  };
  const std::string to = Text(h, 54, 36);
  const uint16_t flags = dos::GetU16(h.data() + 187);
  const uint16_t toUser = dos::GetU16(h.data() + 189);
  std::vector<RecordKey> out;
  out.push_back({1, n});
  out.push_back({2, nameKey(Text(h, 6, 36)) + n});
  out.push_back({3, nameKey(to) + n});
  if (key4ByUserNumber)
    out.push_back({4, toUser == 0 ? n + EncodeWordKey(0) : EncodeWordKey(toUser) + n});
  else
    out.push_back({4, PackName(Text(h, 102, 72), kNameKeyLength) + n});
  if ((flags & 0x0002) && !(flags & 0x0004)) out.push_back({5, nameKey(to) + n});
  if (flags & 0x0200) out.push_back({6, n});
  return out;
}

namespace internal {

std::string Text(std::span<const uint8_t> rec, size_t offset, size_t capacity) {
  size_t n = std::min<size_t>(rec[offset], capacity);
  return std::string(reinterpret_cast<const char*>(rec.data() + offset + 1), n);
}

}  // namespace internal
}  // namespace check
