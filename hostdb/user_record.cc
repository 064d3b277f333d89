// User record accessors and the keys of ALLUSERS (layout in user_record.h).
#include "hostdb/user_record.h"

#include "dos/bytes.h"
#include "isam/keycode.h"

namespace hostdb {

std::optional<uint32_t> UserRecordLength(uint16_t conferenceSlots) {
  // The limit keeps the result within the record area: 1000 slots give 870 + 4000 = 4870 bytes,
  // exactly its size.
  if (conferenceSlots > kMaxConferenceSlots) return std::nullopt;
  return kUserRecordBaseLength + 4u * conferenceSlots;
}

namespace {
size_t EntryOffset(uint16_t k) {
  return kUserFixedLength + size_t{kConferenceEntryWidth} * k;
}
}  // namespace

uint16_t ConferenceEntryWord(const UserRecord& r, uint16_t k) {
  if (k >= kMaxConferenceSlots) return 0;
  return dos::GetU16(r.bytes.data() + EntryOffset(k));
}

bool MarkNewMail(UserRecord& r, uint16_t k) {
  // The bound is the area's, not the database's: an entry past the configured slots is still
  // marked in memory, beyond the stored length.
  if (k >= kMaxConferenceSlots) return false;
  uint8_t* entry = r.bytes.data() + EntryOffset(k);
  dos::PutU16(entry, static_cast<uint16_t>(dos::GetU16(entry) | kNewMailBit));
  return true;
}

std::string NameKeyOrder(std::string_view name) {
  std::string_view s = name.substr(0, kNameKeyCharacters);
  // A trailing space counts as the last one: "ANNA " leaves i = 5 and yields " ANNA".
  size_t i = s.size();  // 1-based position of the last space, 0 if none
  while (i > 0 && s[i - 1] != ' ') --i;
  if (i == 0) return std::string(s);
  std::string out(s.substr(i));
  out += ' ';
  out += s.substr(0, i - 1);
  return out;
}

isam::Key UserNameKey(std::string_view name) {
  return isam::PackName(name.substr(0, kNameKeyCharacters), kUserNameKeyLength);
}

isam::Key BuildUserKey(int key, const UserRecord& r) {
  switch (key) {
    case 1:
      return UserNameKey(NameKeyOrder(UserName(r)));
    case 2:
      // With the level in front, key 2 sorts by level first, then by name.
      return JoinKeys(isam::PackName(SecurityLevel(r), kUserLevelKeyLength),
                      UserNameKey(NameKeyOrder(UserName(r))));
    case 3:
      return isam::EncodeWordKey(IndexDate(r));
    case 4: {
      std::string second = SecondName(r);
      // Index 4 is unique, so entries for empty names would collide; callers skip a key of length
      // 0.
      if (second.empty()) return {};
      return isam::PackName(second, kUserNameKeyLength);
    }
    default:
      return {};
  }
}

std::string UserDbBaseName(std::string_view userDbDirectory) {
  std::string name(userDbDirectory);
  // No separator is inserted, so the directory must bring its own.
  name += kUserDbName;
  if (name.size() > static_cast<size_t>(isam::kMaxNameLength)) name.resize(isam::kMaxNameLength);
  return name;
}

}  // namespace hostdb
