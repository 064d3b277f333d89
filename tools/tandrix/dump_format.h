// The dump format of tandrix: a whole database as JSON Lines, one object per
// line, and its strict reader. Each set of a dump is three kinds of line, in
// this order:
//
//   header  {"tandrixDump":1,"set":"ALLUSERS","kind":"users",
//            "recordLength":874,"keys":[19,27,2,19]}
//           a message base also has "status": the 512 bytes of its status
//           record (record 1), base64
//   record  {"set":"ALLUSERS","ref":17,"record":"<base64>",
//            "chain":["<base64>",...],"fields":{...}}
//           "record" is the whole stored data record (recordLength bytes,
//           the chain's first block for a file entry or a message), "chain"
//           the continuation blocks in chain order (only where there are
//           any), "ref" the record number it had; "fields" are the decoded
//           fields for the reader's eye, never read back
//   end     {"set":"ALLUSERS","end":true,"records":1234}
//
// The reader takes the bytes alone. It refuses, naming the line: a line cut
// short (no line end, or no whole JSON object), a line out of order (a
// record outside its set's header and end, a set twice), an unknown kind or
// a layout that is not the kind's, text that is no strict base64, a block
// that is not recordLength bytes long, a chain that does not hold the
// record's own length (file entries: 291 + ExtraLength, messages: 247 +
// TextLength) or whose blocks are not continuation blocks linked in order,
// and an end line whose count differs from the records read.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tandrix/target.h"

namespace tandrix {

inline constexpr int kDumpFormatVersion = 1;

// What the dump says of a set's layout: it must equal the target's.
struct SetLayout {
  int32_t recordLength = 0;
  std::vector<int> keyLengths;  // key 1 first
  bool operator==(const SetLayout&) const = default;
};
std::string DescribeLayout(const SetLayout& layout);  // "record length 874, keys 19 27 2 19"

// True when `layout` is one a set of `kind` can have (ALLUSERS: 870 + 4 x
// slots up to 1000 slots and keys 19 27 2 19; ALLFILES: 297 and 9 11 8 10 19
// 8; a message base: 512 and 2 21 21 21 21 2, or key 4 of length 4).
bool LayoutFitsKind(DbKind kind, const SetLayout& layout);

// One stored record: its blocks, the first one the record the indexes name.
using Block = std::vector<uint8_t>;
struct StoredRecord {
  std::vector<Block> blocks;
};

// Checks a record's blocks against the layout and kind (see the top); the
// reason it does not fit, or empty.
std::string RecordFitError(DbKind kind, const SetLayout& layout, const StoredRecord& record);

// ---- Writing -------------------------------------------------------------------

std::string HeaderLine(const std::string& set, DbKind kind, const SetLayout& layout,
                       std::span<const uint8_t> status);
// `fieldsJson` is one JSON object (the decoded fields).
void AppendRecordLine(std::string& out, const std::string& setJson, int32_t ref,
                      const StoredRecord& record, const std::string& fieldsJson);
std::string EndLine(const std::string& set, uint64_t records);
// `set` as a JSON string, for AppendRecordLine.
std::string JsonString(const std::string& set);

// ---- Reading -------------------------------------------------------------------

// The reader of a dump, fed one line at a time. On each call the caller gets
// what the line was; a refused line gives kError with Error() saying which
// line and why (the reader is then done).
class DumpReader {
 public:
  enum class Got { kHeader, kRecord, kEnd, kError };
  struct Header {
    std::string set;
    DbKind kind = DbKind::kOther;
    SetLayout layout;
    std::vector<uint8_t> status;  // messages: record 1, recordLength bytes
  };

  // `line` without its line end; `terminated` false for a last line that
  // had none (a dump cut short).
  Got Feed(std::string_view line, bool terminated = true);
  // After the last line: false (and Error()) when a set has no end line or
  // the dump held no set at all.
  bool Finish();

  const Header& CurrentHeader() const { return header_; }
  const StoredRecord& CurrentRecord() const { return record_; }
  uint64_t LineNumber() const { return lineNumber_; }
  const std::string& Error() const { return error_; }

 private:
  Got Fail(const std::string& why);
  Got ReadHeader(const nlohmann::json& object);
  Got ReadRecord(const nlohmann::json& object);
  // A record line exactly as the dump writes it, read without the JSON
  // parser: true when it was read and accepted; false leaves the line to
  // the parser (the reader's state as before, but for record_).
  bool ReadWrittenRecord(std::string_view line);
  static constexpr int kFieldsDepth = 32;
  Got ReadEnd(const nlohmann::json& object);

  uint64_t lineNumber_ = 0;
  bool inSet_ = false;
  bool failed_ = false;
  uint64_t setRecords_ = 0;
  uint64_t sets_ = 0;
  std::vector<std::string> setsSeen_;
  Header header_;
  std::string setJson_;  // header_.set as a JSON string
  StoredRecord record_;
  std::string error_;
};

}  // namespace tandrix
