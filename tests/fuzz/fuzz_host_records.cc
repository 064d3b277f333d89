// Fuzz harness: the host-database records kept as raw bytes and the keys
// built from them (hostdb/user_record.h, file_record.h, message_record.h).
//
// Input: one selector byte, one number byte, then record bytes. The record
// buffer takes the input's bytes (the rest of the buffer stays zero), so any
// length byte, ExtraLength or flag a foreign program may have written shows
// up. Every key built must fit the key length of its index (a longer one
// would be refused by the engine, or be cut); the field accessors must read
// only inside the record; the record's bytes stay as read except where a
// setter wrote.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

void CheckKey(const isam::Key& k, uint8_t keyLength, int key) {
  if (k.length > keyLength) {
    std::fprintf(stderr, "fuzz harness: key %d has length %u, its index %u\n", key, k.length,
                 keyLength);
    std::abort();
  }
}

template <class Record>
Record Fill(std::span<const uint8_t> bytes) {
  Record r{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), r.bytes.size()), r.bytes.begin());
  return r;
}

void UserRecords(std::span<const uint8_t> bytes, uint16_t number) {
  hostdb::UserRecord r = Fill<hostdb::UserRecord>(bytes);
  for (int key = 0; key <= 5; ++key) {
    const isam::Key k = hostdb::BuildUserKey(key, r);
    if (key >= 1 && key <= 4)
      CheckKey(k, hostdb::kUserKeyDescriptors[key - 1].keyLength, key);
    else
      FUZZ_CHECK(k.length == 0, key);
  }
  const std::string name = hostdb::UserName(r);
  FUZZ_CHECK(name.size() <= 25, name.size());
  const std::string ordered = hostdb::NameKeyOrder(name);
  FUZZ_CHECK(ordered.size() <= std::max<size_t>(name.size(), 25), ordered.size());
  CheckKey(hostdb::UserNameKey(name), hostdb::kUserNameKeyLength, 1);
  CheckKey(hostdb::UserNameKey(
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
           hostdb::kUserNameKeyLength, 1);
  FUZZ_CHECK(hostdb::SecurityLevel(r).size() <= 10, 0);
  FUZZ_CHECK(hostdb::SecondName(r).size() <= 25, 0);

  // The new-mail bit of one conference: that bit set, every other byte kept.
  const hostdb::UserRecord before = r;
  const uint16_t word = hostdb::ConferenceEntryWord(r, number);
  const bool marked = hostdb::MarkNewMail(r, number);
  FUZZ_CHECK(marked == (number < 1000), number);
  if (!marked) {
    FUZZ_CHECK(word == 0, word);
    FUZZ_CHECK(r.bytes == before.bytes, number);
    return;
  }
  FUZZ_CHECK(hostdb::ConferenceEntryWord(r, number) == (word | hostdb::kNewMailBit), number);
  const size_t at = hostdb::kUserFixedLength + size_t{4} * number;
  for (size_t i = 0; i < r.bytes.size(); ++i)
    if ((i < at || i >= at + 2) && r.bytes[i] != before.bytes[i])
      fuzz::Fault("MarkNewMail changed a byte outside its entry", static_cast<long>(i));
  (void)hostdb::UserRecordBytes(r, static_cast<uint32_t>(number) * 7);
  (void)hostdb::UserDbBaseName(name);
}

void FileRecords(std::span<const uint8_t> bytes) {
  hostdb::FileRecord r = Fill<hostdb::FileRecord>(bytes);
  for (int key = 0; key <= 6; ++key) {
    const isam::Key k = hostdb::FileKey(r, key);
    if (key >= 1 && key <= 5)
      CheckKey(k, hostdb::kFileKeyDescriptors[key - 1].keyLength, key);
    else
      FUZZ_CHECK(k.length == 0, key);
  }
  for (int j = 0; j < hostdb::kKeywordSlots; ++j) {
    const std::string word = hostdb::Keyword(r, j);
    FUZZ_CHECK(word.size() <= 10, j);
    CheckKey(hostdb::KeywordKey(word), hostdb::kFileKeyDescriptors[5].keyLength, 6);
  }
  const std::string name = hostdb::FileName(r);
  FUZZ_CHECK(name.size() <= 12, name.size());
  CheckKey(hostdb::FileNameKey(name), hostdb::kFileNameKeyLength, 1);
  CheckKey(hostdb::FileNameKey(
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
           hostdb::kFileNameKeyLength, 1);
  uint32_t length = 0;
  const bool fits = hostdb::FileStoredLength(r, length);
  FUZZ_CHECK(fits == (hostdb::ExtraLength(r) <= hostdb::kMaxExtraLength), hostdb::ExtraLength(r));
  if (fits) FUZZ_CHECK(length == hostdb::kFileFixedLength + hostdb::ExtraLength(r), length);
  (void)hostdb::FileDbBaseName(name);
}

void MessageRecords(std::span<const uint8_t> bytes, uint16_t number) {
  const hostdb::MessageBuffer m = Fill<hostdb::MessageBuffer>(bytes);
  const hostdb::MessageHeader h = hostdb::HeaderOf(m);
  FUZZ_CHECK(std::equal(h.bytes.begin(), h.bytes.end(), m.bytes.begin()), 0);
  for (hostdb::Key4Form form : {hostdb::Key4Form::kSubject, hostdb::Key4Form::kUserNumber}) {
    for (int key = 0; key <= 7; ++key) {
      const isam::Key k = hostdb::MessageKey(h, key, form);
      if (key < 1 || key > 6) {
        FUZZ_CHECK(k.length == 0, key);
        continue;
      }
      uint8_t length = hostdb::kMessageKeyDescriptors[key - 1].keyLength;
      if (key == 4 && form == hostdb::Key4Form::kUserNumber) length = 4;
      CheckKey(k, length, key);
    }
  }
  CheckKey(hostdb::MessageNameKey(hostdb::FromName(h)), 19, 2);
  CheckKey(hostdb::MessageNameKey(
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
           19, 2);
  // Header into a buffer: exactly the header bytes change.
  hostdb::MessageBuffer copy{};
  copy.bytes.fill(0x5A);
  hostdb::PutHeader(copy, h);
  for (size_t i = 0; i < copy.bytes.size(); ++i)
    FUZZ_CHECK(copy.bytes[i] == (i < hostdb::kMessageHeaderSize ? h.bytes[i] : 0x5A), i);
  // Status record 1: words 4..11 survive the round trip through a block.
  hostdb::MessageBlock block{};
  std::copy_n(m.bytes.begin(), block.size(), block.begin());
  const hostdb::MessageStatus s = hostdb::StatusFromBlock(block);
  const hostdb::MessageBlock again = hostdb::StatusBlock(s);
  const hostdb::MessageStatus s2 = hostdb::StatusFromBlock(again);
  FUZZ_CHECK(hostdb::LowMessage(s2) == hostdb::LowMessage(s), 0);
  FUZZ_CHECK(hostdb::HighMessage(s2) == hostdb::HighMessage(s), 0);
  FUZZ_CHECK(hostdb::MessageCount(s2) == hostdb::MessageCount(s), 0);
  const std::string base = hostdb::MessageBaseName(hostdb::Subject(h), number);
  FUZZ_CHECK(base.size() >= hostdb::Subject(h).size() + 6, base.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  const uint8_t selector = in.U8();
  const uint16_t number = in.U16();
  const std::span<const uint8_t> bytes = in.Rest();
  switch (selector % 3) {
    case 0:
      UserRecords(bytes, number);
      break;
    case 1:
      FileRecords(bytes);
      break;
    case 2:
      MessageRecords(bytes, number);
      break;
  }
  return 0;
}
