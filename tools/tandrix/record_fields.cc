// The decoded fields of a dump line (record_fields.h).
#include "tools/tandrix/record_fields.h"

#include "tools/tandrix/fields.h"
#include "tools/tandrix/output.h"

namespace tandrix {

std::string DumpFieldsJson(DbKind kind, std::span<const uint8_t> record) {
  RecordKind recordKind;
  switch (kind) {
    case DbKind::kUsers:
      recordKind = RecordKind::kUser;
      break;
    case DbKind::kFiles:
      recordKind = RecordKind::kFile;
      break;
    case DbKind::kMessages:
      recordKind = RecordKind::kMessage;
      break;
    default:
      return "{}";
  }
  // The row's first field is "ref".
  return JsonObjectOf(FieldsOf(recordKind, 0, record), 1);
}

}  // namespace tandrix
