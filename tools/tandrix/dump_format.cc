// The dump format and its reader (dump_format.h).
#include "tools/tandrix/dump_format.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "dos/bytes.h"
#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "isam/isam.h"
#include "tools/tandrix/base64.h"

namespace tandrix {

namespace {

using Json = nlohmann::json;

// The chain trailer of a block (isam/chain.h): piece length at L - 6, the
// next block's RecRef at L - 4.
uint16_t PieceLength(const Block& b) {
  return dos::GetU16(b.data() + b.size() - 6);
}
int32_t NextLink(const Block& b) {
  return dos::GetI32(b.data() + b.size() - 4);
}

bool ChainedKind(DbKind kind) {
  return kind == DbKind::kFiles || kind == DbKind::kMessages;
}

std::optional<DbKind> KindNamed(const std::string& name) {
  for (DbKind k : {DbKind::kUsers, DbKind::kFiles, DbKind::kMessages})
    if (name == DbKindName(k)) return k;
  return std::nullopt;
}

// A member of `object` that is a whole number in [lo, hi].
std::optional<int64_t> WholeMember(const Json& object, const char* name, int64_t lo, int64_t hi) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const int64_t v = it->get<int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

const std::string* StringMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || !it->is_string() ? nullptr : it->get_ptr<const std::string*>();
}

}  // namespace

std::string DescribeLayout(const SetLayout& layout) {
  std::string s = "record length " + std::to_string(layout.recordLength) + ", keys";
  for (int k : layout.keyLengths) s += " " + std::to_string(k);
  return s;
}

bool LayoutFitsKind(DbKind kind, const SetLayout& layout) {
  auto keysOf = [](const isam::KeyDescriptors& d, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(d[i].keyLength);
    return v;
  };
  switch (kind) {
    case DbKind::kUsers: {
      const int32_t slots4 = layout.recordLength - static_cast<int32_t>(hostdb::kUserFixedLength);
      return slots4 >= 0 && slots4 % 4 == 0 &&
             slots4 / 4 <= static_cast<int32_t>(hostdb::kMaxConferenceSlots) &&
             layout.keyLengths == keysOf(hostdb::kUserKeyDescriptors, hostdb::kUserKeyCount);
    }
    case DbKind::kFiles:
      return layout.recordLength == hostdb::kFileRecordLength &&
             layout.keyLengths == keysOf(hostdb::kFileKeyDescriptors, hostdb::kFileKeyCount);
    case DbKind::kMessages: {
      std::vector<int> keys = keysOf(hostdb::kMessageKeyDescriptors, hostdb::kMessageKeyCount);
      if (layout.keyLengths.size() == keys.size() && layout.keyLengths[3] == 4) keys[3] = 4;
      return layout.recordLength == hostdb::kMessageRecordLength && layout.keyLengths == keys;
    }
    case DbKind::kOther:
      break;
  }
  return false;
}

std::string RecordFitError(DbKind kind, const SetLayout& layout, const StoredRecord& record) {
  const size_t length = static_cast<size_t>(layout.recordLength);
  if (record.blocks.empty()) return "no record";
  for (size_t i = 0; i < record.blocks.size(); ++i)
    if (record.blocks[i].size() != length)
      return (i == 0 ? std::string("the record") : "chain block " + std::to_string(i)) + " has " +
             std::to_string(record.blocks[i].size()) + " bytes, not the record length " +
             std::to_string(length);
  if (!ChainedKind(kind)) {
    if (record.blocks.size() > 1) return "a chain on a record of a set without chained records";
    return "";
  }
  // A chained record: the first block's piece, then continuation blocks
  // (marker byte 1, a piece of 1..L-7), each linking to the next, the last
  // to none.
  const Block& first = record.blocks.front();
  if (PieceLength(first) > length - 6)
    return "the first block's piece length " + std::to_string(PieceLength(first)) + " is above " +
           std::to_string(length - 6);
  uint32_t total = PieceLength(first);
  for (size_t i = 0; i < record.blocks.size(); ++i) {
    const Block& b = record.blocks[i];
    const bool last = i + 1 == record.blocks.size();
    if ((NextLink(b) == 0) != last)
      return last ? "the last block links to a further block the dump does not hold"
                  : "block " + std::to_string(i) + " ends the chain before the dump's next block";
    if (i == 0) continue;
    if (b[0] != 1) return "chain block " + std::to_string(i) + " has no continuation marker";
    if (PieceLength(b) < 1 || PieceLength(b) > length - 7)
      return "chain block " + std::to_string(i) + " has a piece length of " +
             std::to_string(PieceLength(b));
    total += PieceLength(b);
  }
  if (total > isam::kChainedReadMax)
    return "the chain holds " + std::to_string(total) + " bytes, above " +
           std::to_string(isam::kChainedReadMax);
  const uint32_t fixed = kind == DbKind::kFiles
                             ? hostdb::kFileFixedLength
                             : static_cast<uint32_t>(hostdb::MessageHeader::kSize);
  const uint16_t stated =
      dos::GetU16(first.data() + (kind == DbKind::kFiles ? hostdb::kExtraLength.offset
                                                         : hostdb::kTextLength.offset));
  if (total < fixed || total != fixed + stated)
    return "the chain holds " + std::to_string(total) + " bytes where the record says " +
           std::to_string(fixed) + " + " + std::to_string(stated);
  return "";
}

std::string JsonString(const std::string& set) {
  return Json(set).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string HeaderLine(const std::string& set, DbKind kind, const SetLayout& layout,
                       std::span<const uint8_t> status) {
  nlohmann::ordered_json j;
  j["tandrixDump"] = kDumpFormatVersion;
  j["set"] = set;
  j["kind"] = DbKindName(kind);
  j["recordLength"] = layout.recordLength;
  j["keys"] = layout.keyLengths;
  if (!status.empty()) j["status"] = Base64(status);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void AppendRecordLine(std::string& out, const std::string& setJson, int32_t ref,
                      const StoredRecord& record, const std::string& fieldsJson) {
  out += "{\"set\":";
  out += setJson;
  out += ",\"ref\":";
  out += std::to_string(ref);
  out += ",\"record\":\"";
  AppendBase64(record.blocks.front(), out);
  out += '"';
  if (record.blocks.size() > 1) {
    out += ",\"chain\":[";
    for (size_t i = 1; i < record.blocks.size(); ++i) {
      out += i > 1 ? ",\"" : "\"";
      AppendBase64(record.blocks[i], out);
      out += '"';
    }
    out += ']';
  }
  out += ",\"fields\":";
  out += fieldsJson;
  out += "}\n";
}

std::string EndLine(const std::string& set, uint64_t records) {
  nlohmann::ordered_json j;
  j["set"] = set;
  j["end"] = true;
  j["records"] = records;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

DumpReader::Got DumpReader::Fail(const std::string& why) {
  failed_ = true;
  error_ = "line " + std::to_string(lineNumber_) + ": " + why;
  return Got::kError;
}

DumpReader::Got DumpReader::Feed(std::string_view line, bool terminated) {
  if (failed_) return Got::kError;
  ++lineNumber_;
  if (!terminated) return Fail("cut short (the dump ends without a line end)");
  const Json object = Json::parse(line.begin(), line.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object())
    return Fail("not a whole JSON object (cut short or not a dump)");
  const std::string* set = StringMember(object, "set");
  if (!set || set->empty()) return Fail("no \"set\" naming the database");
  if (object.contains("tandrixDump")) return ReadHeader(object);
  if (!inSet_) return Fail("a line of set " + *set + " before its header line");
  if (*set != header_.set)
    return Fail("a line of set " + *set + " inside set " + header_.set + " (before its end line)");
  if (object.contains("end")) return ReadEnd(object);
  if (object.contains("record")) return ReadRecord(object);
  return Fail("neither a header, a record nor an end line");
}

DumpReader::Got DumpReader::ReadHeader(const Json& object) {
  if (inSet_) return Fail("set " + header_.set + " has no end line before the next header");
  if (!WholeMember(object, "tandrixDump", kDumpFormatVersion, kDumpFormatVersion))
    return Fail("a dump of another format version (this tandrix reads version " +
                std::to_string(kDumpFormatVersion) + ")");
  Header h;
  h.set = *StringMember(object, "set");
  if (std::find(setsSeen_.begin(), setsSeen_.end(), h.set) != setsSeen_.end())
    return Fail("set " + h.set + " appears twice in the dump");
  const std::string* kind = StringMember(object, "kind");
  const std::optional<DbKind> k = kind ? KindNamed(*kind) : std::nullopt;
  if (!k) return Fail("set " + h.set + ": no kind of host database (users, files, messages)");
  h.kind = *k;
  const auto recordLength = WholeMember(object, "recordLength", 1, 1 << 20);
  const auto keys = object.find("keys");
  if (!recordLength || keys == object.end() || !keys->is_array() || keys->size() > isam::kMaxKeys)
    return Fail("set " + h.set + ": no layout (recordLength and keys)");
  h.layout.recordLength = static_cast<int32_t>(*recordLength);
  for (const Json& key : *keys) {
    if (!key.is_number_integer() || key.get<int64_t>() < 1 ||
        key.get<int64_t>() > isam::kMaxKeyLength)
      return Fail("set " + h.set + ": a key length that is not 1..30");
    h.layout.keyLengths.push_back(static_cast<int>(key.get<int64_t>()));
  }
  if (!LayoutFitsKind(h.kind, h.layout))
    return Fail("set " + h.set + ": " + DescribeLayout(h.layout) + " is no layout of a " +
                DbKindName(h.kind) + " database");
  const std::string* status = StringMember(object, "status");
  if (h.kind == DbKind::kMessages) {
    if (!status) return Fail("set " + h.set + ": a message base without its status record");
    std::optional<std::vector<uint8_t>> bytes = DecodeBase64(*status);
    if (!bytes) return Fail("set " + h.set + ": the status record is no valid base64");
    if (bytes->size() != static_cast<size_t>(h.layout.recordLength))
      return Fail("set " + h.set + ": the status record has " + std::to_string(bytes->size()) +
                  " bytes, not the record length " + std::to_string(h.layout.recordLength));
    h.status = std::move(*bytes);
  } else if (status) {
    return Fail("set " + h.set + ": a status record on a set that has none");
  }
  header_ = std::move(h);
  setsSeen_.push_back(header_.set);
  inSet_ = true;
  setRecords_ = 0;
  ++sets_;
  return Got::kHeader;
}

DumpReader::Got DumpReader::ReadRecord(const Json& object) {
  record_.blocks.clear();
  const std::string* bytes = StringMember(object, "record");
  if (!bytes) return Fail("\"record\" is not a base64 string");
  std::optional<std::vector<uint8_t>> first = DecodeBase64(*bytes);
  if (!first) return Fail("the record is no valid base64");
  record_.blocks.push_back(std::move(*first));
  if (const auto chain = object.find("chain"); chain != object.end()) {
    if (!chain->is_array() || chain->empty())
      return Fail("\"chain\" is not a list of base64 blocks");
    for (const Json& block : *chain) {
      std::optional<std::vector<uint8_t>> b =
          block.is_string() ? DecodeBase64(block.get_ref<const std::string&>()) : std::nullopt;
      if (!b)
        return Fail("chain block " + std::to_string(record_.blocks.size()) + " is no valid base64");
      record_.blocks.push_back(std::move(*b));
    }
  }
  if (const std::string why = RecordFitError(header_.kind, header_.layout, record_); !why.empty())
    return Fail(why);
  ++setRecords_;
  return Got::kRecord;
}

DumpReader::Got DumpReader::ReadEnd(const Json& object) {
  const auto records = WholeMember(object, "records", 0, INT64_MAX);
  if (!records || object.at("end") != true) return Fail("an end line without its record count");
  if (static_cast<uint64_t>(*records) != setRecords_)
    return Fail("set " + header_.set + " ends after " + std::to_string(setRecords_) +
                " records where its end line says " + std::to_string(*records) + " (lines lost?)");
  inSet_ = false;
  return Got::kEnd;
}

bool DumpReader::Finish() {
  if (failed_) return false;
  if (inSet_) {
    Fail("the dump ends inside set " + header_.set + " (no end line: cut short)");
    return false;
  }
  if (sets_ == 0) {
    Fail("the dump holds no set (no header line)");
    return false;
  }
  return true;
}

}  // namespace tandrix
