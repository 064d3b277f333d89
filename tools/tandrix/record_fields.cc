// The decoded fields of a dump line (record_fields.h).
#include "tools/tandrix/record_fields.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "text/fields.h"
#include "tools/tandrix/output.h"

namespace tandrix {

namespace {

// A raw record of the host layer holding the first bytes of `record`
// (the rest zero), for its accessors.
template <class R>
R RecordFrom(std::span<const uint8_t> record) {
  R r;
  std::copy_n(record.begin(), std::min(record.size(), r.bytes.size()), r.bytes.begin());
  return r;
}

}  // namespace

std::string DumpFieldsJson(DbKind kind, std::span<const uint8_t> record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  switch (kind) {
    case DbKind::kUsers: {
      const auto r = RecordFrom<hostdb::UserRecord>(record);
      j["UserName"] = TextValue(hostdb::UserName(r));
      j["SecurityLevel"] = TextValue(hostdb::SecurityLevel(r));
      j["SecondName"] = TextValue(hostdb::SecondName(r));
      j["IndexDate"] = hostdb::IndexDate(r);
      break;
    }
    case DbKind::kFiles: {
      const auto r = RecordFrom<hostdb::FileRecord>(record);
      j["FileName"] = TextValue(hostdb::FileName(r));
      j["AreaNumber"] = hostdb::AreaNumber(r);
      j["FileUserName"] = TextValue(hostdb::FileUserName(r));
      j["ExtraLength"] = hostdb::ExtraLength(r);
      break;
    }
    case DbKind::kMessages: {
      const auto h = RecordFrom<hostdb::MessageHeader>(record);
      j["Number"] = hostdb::Number(h);
      j["FromName"] = TextValue(hostdb::FromName(h));
      j["ToName"] = TextValue(hostdb::ToName(h));
      j["Subject"] = TextValue(hostdb::Subject(h));
      j["TextLength"] = hostdb::TextLength(h);
      break;
    }
    case DbKind::kOther:
      break;
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tandrix
