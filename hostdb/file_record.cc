// File record helpers and the keys of ALLFILES (layout in file_record.h).
#include "hostdb/file_record.h"

#include "isam/keycode.h"
#include "text/flags.h"

namespace hostdb {

namespace {
inline constexpr size_t kFileNameCharacters = 12;
inline constexpr size_t kKeywordCharacters = 10;
}  // namespace

// `length` is 32 bits wide, so the sum cannot wrap: an ExtraLength of 100 gives 391.
bool FileStoredLength(const FileRecord& r, uint32_t& length) {
  uint16_t extra = ExtraLength(r);
  if (extra > kMaxExtraLength) return false;
  length = kFileFixedLength + extra;
  return true;
}

isam::Key FileNameKey(std::string_view name) {
  std::string padded(name.substr(0, kFileNameCharacters));
  // "A.TXT" gets seven NULs. Twelve characters in 9 bytes leave six bits for each.
  padded.resize(kFileNameCharacters, '\0');
  return isam::PackName(padded, kFileNameKeyLength);
}

isam::Key FileKey(const FileRecord& r, int key) {
  switch (key) {
    case 1:
      return FileNameKey(FileName(r));
    case 2:
      // The area leads, so entries of one area stand together in the index: 2 + 9 = 11 bytes.
      return JoinKeys(isam::EncodeWordKey(AreaNumber(r)), FileNameKey(FileName(r)));
    case 3:
      // The pieces take 2 + 2 + 4 = 8 bytes. Files of one area with the same stamp share a key,
      // hence the duplicates allowed here.
      return JoinKeys(JoinKeys(isam::EncodeWordKey(AreaNumber(r)), isam::EncodeWordKey(Date1(r))),
                      isam::EncodeLongKey(Time1(r)));
    case 4: {
      char digit = text::HasFlag(FileFlags(r), kFileKeyFlag) ? '1' : '0';
      return JoinKeys(isam::MakeKey(std::string_view(&digit, 1)), FileNameKey(FileName(r)));
    }
    case 5: {
      std::string user = FileUserName(r);
      // An empty key means no index entry; callers test its length before inserting or removing.
      if (user.empty()) return {};
      return isam::PackName(user, kFileUserKeyLength);
    }
    default:
      return {};
  }
}

isam::Key KeywordKey(std::string_view keyword) {
  if (keyword.empty()) return {};
  return isam::PackName(keyword.substr(0, kKeywordCharacters), kKeywordKeyLength);
}

// No separator is added, so the directory must end with its own. An overlong result loses
// characters from its end, the set name first.
std::string FileDbBaseName(std::string_view fileDbDirectory) {
  std::string name(fileDbDirectory);
  name += kFileDbName;
  if (name.size() > static_cast<size_t>(isam::kMaxNameLength)) name.resize(isam::kMaxNameLength);
  return name;
}

}  // namespace hostdb
