// The dump format and its reader (dump_format.h).
#include "tools/tandrix/dump_format.h"

#include <algorithm>
#include <array>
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
  // The offset is counted from the block's end in unsigned arithmetic, so a block under 6 bytes
  // would wrap around. RecordFitError compares every block's size with the record length before it
  // calls this or NextLink.
  return dos::GetU16(b.data() + b.size() - 6);
}
int32_t NextLink(const Block& b) {
  // A link of 0 means that no further block follows.
  return dos::GetI32(b.data() + b.size() - 4);
}

bool ChainedKind(DbKind kind) {
  return kind == DbKind::kFiles || kind == DbKind::kMessages;
}

// The names are compared with DbKindName, which HeaderLine also writes, so the two sides cannot
// drift apart. kOther is not in the list, so a header that names it gets nullopt and is refused.
std::optional<DbKind> KindNamed(const std::string& name) {
  for (DbKind k : {DbKind::kUsers, DbKind::kFiles, DbKind::kMessages})
    if (name == DbKindName(k)) return k;
  return std::nullopt;
}

// A member of `object` that is a whole number in [lo, hi].
std::optional<int64_t> WholeMember(const Json& object, const char* name, int64_t lo, int64_t hi) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // A number above INT64_MAX is stored unsigned and turns negative here: 18446744073709551615
  // becomes -1. The callers' lower bounds are 0 or more, so such a number fails the range test
  // below.
  const int64_t v = it->get<int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// The pointer leads into `object` and lives no longer than it does. Null stands for a missing
// member and for one of another type alike.
const std::string* StringMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || !it->is_string() ? nullptr : it->get_ptr<const std::string*>();
}

// ---- The record line as the dump writes it ---------------------------------------
//
// Nearly every line of a dump is a record line exactly as AppendRecordLine
// writes it: {"set":S,"ref":N,"record":"B","chain":["B",...],"fields":V},
// no spaces, "chain" only where there is one. Such a line is read here
// without building a JSON document; only the base64 texts are decoded, and
// "fields" is only checked to be well-formed. The scan takes a subset of
// JSON: a line it is not sure of (another order of members, spaces, escapes
// in a base64 text, a fraction or an exponent, a surrogate escape, deep
// nesting) goes to the full parser, and so does every line it finds at
// fault, so that what is accepted and every refusal and its message are
// the full parser's.

struct Scan {
  // The scan only moves forward. A function that returns false may leave `at` in the middle of a
  // value, or even one past the end, so the whole scan must then be dropped, as ReadWrittenRecord
  // does.
  std::string_view text;
  size_t at = 0;

  // On a mismatch `at` stays where it is, so alternatives can be tried in turn, as ScanValue does
  // with true, false and null.
  bool Take(std::string_view literal) {
    if (text.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
  }
  bool Take(char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  // The cast keeps bytes from 0x80 up positive, so that -1 can only mean the end of the text.
  int Peek() const { return at < text.size() ? static_cast<unsigned char>(text[at]) : -1; }
};

// A JSON integer of at most 18 digits (anything else is left to the parser).
bool ScanInteger(Scan& s) {
  s.Take('-');
  const size_t first = s.at;
  // After a leading 0 no digit may follow: for "07" the 0 is taken, the 7 is seen as the next
  // character, and the last line returns false.
  if (!s.Take('0')) {
    while (s.Peek() >= '0' && s.Peek() <= '9') ++s.at;
    // A lone minus has no digits and fails here. 18 digits always fit an int64_t, whose maximum
    // has 19.
    if (s.at == first || s.at - first > 18) return false;
  }
  const int next = s.Peek();
  return next != '.' && next != 'e' && next != 'E' && !(next >= '0' && next <= '9');
}

int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes after a UTF-8 lead byte `lead` at s.at - 1: a well-formed
// sequence (no overlong form, no surrogate, nothing above U+10FFFF).
bool ScanUtf8Tail(Scan& s, int lead) {
  // `lo` and `hi` bound the next byte. Only the first byte after the lead ever has a narrower
  // range: E0 80 80 (overlong) fails because 80 is below A0, and ED A0 80 (a surrogate) because A0
  // is above 9F.
  int count = 0, lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // 0x80 to 0xC1 and 0xF5 to 0xFF start no well-formed sequence.
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const int c = s.Peek();
    if (c < lo || c > hi) return false;
    ++s.at;
    // From the second tail byte on, the full range of continuation bytes holds again.
    lo = 0x80;
    hi = 0xBF;
  }
  return true;
}

// The bytes that a JSON string holds as they are: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> PlainTable() {
  // With 256 entries, an index made from an unsigned char is always in range. Control characters
  // and bytes from 0x80 up stay false, so they end the fast run in ScanString and are looked at
  // one by one.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlain = PlainTable();

// A JSON string, its opening quote at s.at.
bool ScanString(Scan& s) {
  if (!s.Take('"')) return false;
  // Each turn skips a run of plain bytes and then deals with the one byte that stopped it: the
  // closing quote, an escape, the lead byte of a UTF-8 sequence, or a fault.
  for (;;) {
    while (s.at < s.text.size() && kPlain[static_cast<unsigned char>(s.text[s.at])]) ++s.at;
    const int c = s.Peek();
    if (c < 0x20) return false;  // the end of the line, or a control character
    ++s.at;
    if (c == '"') return true;
    if (c == '\\') {
      const int e = s.Peek();
      // This steps on even when the text ended after the backslash. `e` is then -1, the test of
      // the escape letters returns false, and `at`, now past the end, is not used again.
      ++s.at;
      if (e == 'u') {
        int v = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = HexDigit(s.Peek());
          if (h < 0) return false;
          v = v * 16 + h;
          ++s.at;
        }
        if (v >= 0xD800 && v <= 0xDFFF) return false;  // pairs are left to the parser
      } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) ==
                     std::string_view::npos ||
                 e < 0) {
        return false;
      }
    } else if (c >= 0x80 && !ScanUtf8Tail(s, c)) {
      return false;
    }
  }
}

// One JSON value without spaces: an object, an array, a string, an integer,
// true, false or null; nesting at most `depth` deep.
bool ScanValue(Scan& s, int depth) {
  const int c = s.Peek();
  if (c == '"') return ScanString(s);
  if (c == '{' || c == '[') {
    // This bounds the recursion, whatever the line holds. Started with a depth of 32, the 32nd
    // nested bracket is met at depth 1 and passes, and the 33rd is met at depth 0 and sends the
    // line to the parser. Plain values still pass at depth 0.
    if (depth == 0) return false;
    const bool object = c == '{';
    ++s.at;
    // The empty object or array has to be taken here, because the loop below demands a member
    // after the bracket and after each comma. That is also why [1,] fails.
    if (s.Take(object ? '}' : ']')) return true;
    do {
      if (object && (!ScanString(s) || !s.Take(':'))) return false;
      if (!ScanValue(s, depth - 1)) return false;
    } while (s.Take(','));
    return s.Take(object ? '}' : ']');
  }
  if (c == '-' || (c >= '0' && c <= '9')) return ScanInteger(s);
  return s.Take("true") || s.Take("false") || s.Take("null");
}

// The text of a JSON string up to the next quote, which is a base64 text
// when it decodes (the decoder takes the characters of the alphabet and '='
// only: no escape, nothing that would read otherwise as a JSON string).
bool ScanQuoted(Scan& s, std::string_view& text) {
  if (!s.Take('"')) return false;
  const size_t close = s.text.find('"', s.at);
  if (close == std::string_view::npos) return false;
  // `text` is a view into the scanned line, not a copy, so it is to be decoded while the line is
  // still there.
  text = s.text.substr(s.at, close - s.at);
  s.at = close + 1;
  return true;
}

}  // namespace

std::string DescribeLayout(const SetLayout& layout) {
  std::string s = "record length " + std::to_string(layout.recordLength) + ", keys";
  for (int k : layout.keyLengths) s += " " + std::to_string(k);
  return s;
}

bool LayoutFitsKind(DbKind kind, const SetLayout& layout) {
  // The expected key lengths come from the descriptor tables of the host's records, so a change
  // there changes what is accepted here.
  auto keysOf = [](const isam::KeyDescriptors& d, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(d[i].keyLength);
    return v;
  };
  switch (kind) {
    case DbKind::kUsers: {
      // What lies beyond the fixed part must be whole slots of 4 bytes. A record length of 874
      // leaves 874 - 870 = 4, one slot; 872 leaves 2 and is refused. The arithmetic is signed so
      // that a record that is too short comes out negative.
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
      // Key 4 may have either of two lengths, so the expected list takes over a 4 found in the
      // layout. The counts are compared first, which keeps keyLengths[3] within the list.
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
  // This has to come before all the checks below: they read the marker byte, the trailer and the
  // length field at fixed places and rely on full-sized blocks.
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
  // The first block gives up 6 bytes to the trailer; a continuation block gives up one more to its
  // marker. For a message (512) the limits are therefore 506 and 505 bytes.
  if (PieceLength(first) > length - 6)
    return "the first block's piece length " + std::to_string(PieceLength(first)) + " is above " +
           std::to_string(length - 6);
  uint32_t total = PieceLength(first);
  for (size_t i = 0; i < record.blocks.size(); ++i) {
    const Block& b = record.blocks[i];
    const bool last = i + 1 == record.blocks.size();
    // The link must be 0 on the last block and on no other. Its value is not checked further,
    // since the dump gives the chain blocks in order but without their record numbers.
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
  // The pieces together must make up the fixed part plus the variable length that the first block
  // states. A message with 1000 bytes of text needs 247 + 1000 = 1247, for example in pieces of
  // 506, 505 and 236.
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
  // Bytes that are not valid UTF-8 are replaced instead of making dump() throw. DumpReader builds
  // setJson_ with this same function, so its byte comparison matches what the dump wrote.
  return Json(set).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string HeaderLine(const std::string& set, DbKind kind, const SetLayout& layout,
                       std::span<const uint8_t> status) {
  // ordered_json keeps the members in the order they are added, where plain json would sort them
  // by name. Feed finds them by name and does not depend on the order.
  nlohmann::ordered_json j;
  j["tandrixDump"] = kDumpFormatVersion;
  j["set"] = set;
  j["kind"] = DbKindName(kind);
  j["recordLength"] = layout.recordLength;
  j["keys"] = layout.keyLengths;
  // The member is left out when there is no status, because ReadHeader refuses one on any set but
  // a message base.
  if (!status.empty()) j["status"] = Base64(status);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void AppendRecordLine(std::string& out, const std::string& setJson, int32_t ref,
                      const StoredRecord& record, const std::string& fieldsJson) {
  // The line is put together by hand, and ReadWrittenRecord expects exactly these bytes. If a
  // member, its order or a space changes here, change it there too, or every record line takes the
  // slower way through the parser. `record` must hold at least one block.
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
  // The failure is final: Feed and Finish test this flag first, so the first error and its line
  // number stay as they are.
  failed_ = true;
  error_ = "line " + std::to_string(lineNumber_) + ": " + why;
  return Got::kError;
}

DumpReader::Got DumpReader::Feed(std::string_view line, bool terminated) {
  if (failed_) return Got::kError;
  // The line is counted before anything is checked, so that Fail names the line at hand, counting
  // from 1.
  ++lineNumber_;
  if (!terminated) return Fail("cut short (the dump ends without a line end)");
  // The quick way needs the set's name and layout, so it is open only inside a set. A false from
  // it is no verdict: the line is read again from its start below.
  if (inSet_ && ReadWrittenRecord(line)) return Got::kRecord;
  // The last argument turns exceptions off; a malformed line comes back as a discarded value.
  const Json object = Json::parse(line.begin(), line.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object())
    return Fail("not a whole JSON object (cut short or not a dump)");
  const std::string* set = StringMember(object, "set");
  if (!set || set->empty()) return Fail("no \"set\" naming the database");
  // A header is recognised before the tests of the current set, since it names a new one.
  // ReadHeader itself refuses it while a set is still open.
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
  // The header is built in a local and moved to header_ only when every check has passed, so a
  // refused one leaves the current header as it was.
  Header h;
  h.set = *StringMember(object, "set");
  if (std::find(setsSeen_.begin(), setsSeen_.end(), h.set) != setsSeen_.end())
    return Fail("set " + h.set + " appears twice in the dump");
  const std::string* kind = StringMember(object, "kind");
  const std::optional<DbKind> k = kind ? KindNamed(*kind) : std::nullopt;
  if (!k) return Fail("set " + h.set + ": no kind of host database (users, files, messages)");
  h.kind = *k;
  // The upper bound of 1048576 makes the cast to int32_t below lossless; LayoutFitsKind then
  // narrows the length to what the kind allows.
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
  // The name is taken from header_ because `h` has just been moved from.
  setJson_ = JsonString(header_.set);
  setsSeen_.push_back(header_.set);
  inSet_ = true;
  setRecords_ = 0;
  ++sets_;
  return Got::kHeader;
}

bool DumpReader::ReadWrittenRecord(std::string_view line) {
  Scan s{line};
  if (!s.Take("{\"set\":") || !s.Take(setJson_) || !s.Take(",\"ref\":") || !ScanInteger(s) ||
      !s.Take(",\"record\":"))
    return false;
  // `blocks` counts the blocks of this line, while record_.blocks may still hold those of the line
  // before. They are overwritten in place to reuse their memory, and a new one is added only when
  // they run out.
  size_t blocks = 0;
  auto decode = [&](std::string_view text) {
    if (record_.blocks.size() <= blocks) record_.blocks.emplace_back();
    return DecodeBase64Into(text, record_.blocks[blocks++]);
  };
  std::string_view text;
  if (!ScanQuoted(s, text) || !decode(text)) return false;
  if (s.Take(",\"chain\":[")) {
    do {
      if (!ScanQuoted(s, text) || !decode(text)) return false;
    } while (s.Take(','));
    if (!s.Take(']')) return false;
  }
  // The closing brace must be the last byte. Anything after it leaves the line to the parser.
  if (!s.Take(",\"fields\":") || !ScanValue(s, kFieldsDepth) || !s.Take('}') || s.at != line.size())
    return false;
  // Drops blocks left over from a longer record: after one of three blocks, a record of one would
  // otherwise keep two old ones and be judged with them.
  record_.blocks.resize(blocks);
  // The reason is thrown away here. ReadRecord runs the same check again and reports it with the
  // line number.
  if (!RecordFitError(header_.kind, header_.layout, record_).empty()) return false;
  // Counted only once nothing can fail any more; a line that fell back to ReadRecord after this
  // would count twice.
  ++setRecords_;
  return true;
}

DumpReader::Got DumpReader::ReadRecord(const Json& object) {
  // A failed try of ReadWrittenRecord may have left blocks here, some of them half decoded.
  record_.blocks.clear();
  const std::string* bytes = StringMember(object, "record");
  if (!bytes) return Fail("\"record\" is not a base64 string");
  std::optional<std::vector<uint8_t>> first = DecodeBase64(*bytes);
  if (!first) return Fail("the record is no valid base64");
  record_.blocks.push_back(std::move(*first));
  if (const auto chain = object.find("chain"); chain != object.end()) {
    // An empty list is refused too: a record without continuation blocks has no "chain" member at
    // all.
    if (!chain->is_array() || chain->empty())
      return Fail("\"chain\" is not a list of base64 blocks");
    for (const Json& block : *chain) {
      std::optional<std::vector<uint8_t>> b =
          block.is_string() ? DecodeBase64(block.get_ref<const std::string&>()) : std::nullopt;
      // The blocks read so far give the number, so the first continuation block is 1, as in
      // RecordFitError's messages.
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
  // Feed only looked whether "end" is there, so its value is tested here, and at() cannot throw.
  if (!records || object.at("end") != true) return Fail("an end line without its record count");
  if (static_cast<uint64_t>(*records) != setRecords_)
    return Fail("set " + header_.set + " ends after " + std::to_string(setRecords_) +
                " records where its end line says " + std::to_string(*records) + " (lines lost?)");
  // From here only a header is accepted. header_ keeps its contents, so the caller can still ask
  // which set has ended.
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
