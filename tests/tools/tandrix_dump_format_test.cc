// Tests of the dump reader (tools/tandrix/dump_format.h) and its base64,
// in process. A record line as the dump writes it is read without the JSON
// parser; the same line with a space in front (still the same JSON) goes
// through the parser. Every line, and every damaged form of it, must get
// the same verdict both ways: the same record bytes, or the same refusal
// with the same message. The decoded fields of a line are written without
// the formatter and the JSON library: texts, dates, times and strings must
// come out as the host's CP437 table and the printf forms give them.
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "dos/bytes.h"
#include "dos/console.h"
#include "hostdb/file_record.h"
#include "hostdb/user_record.h"
#include "text/text.h"
#include "tools/tandrix/base64.h"
#include "tools/tandrix/dump_format.h"
#include "tools/tandrix/fields.h"
#include "tools/tandrix/output.h"

namespace {

using tandrix::Block;
using tandrix::DbKind;
using tandrix::DumpReader;
using tandrix::SetLayout;
using tandrix::StoredRecord;

const SetLayout kUsers{902, {19, 27, 2, 19}};
const SetLayout kFiles{297, {9, 11, 8, 10, 19, 8}};

Block Pattern(size_t length, int seed) {
  Block b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed * 31);
  return b;
}

// A file entry of one block, or of two with `extra` bytes of further data.
StoredRecord FileEntry(int extra) {
  StoredRecord r;
  Block first = Pattern(297, extra);
  dos::PutU16(first.data() + hostdb::kExtraLength.offset, static_cast<uint16_t>(extra));
  dos::PutU16(first.data() + 291, 291);
  dos::PutI32(first.data() + 293, extra > 0 ? 7 : 0);
  r.blocks.push_back(first);
  if (extra > 0) {
    Block next = Pattern(297, extra + 1);
    next[0] = 1;
    dos::PutU16(next.data() + 291, static_cast<uint16_t>(extra));
    dos::PutI32(next.data() + 293, 0);
    r.blocks.push_back(next);
  }
  return r;
}

struct Verdict {
  DumpReader::Got got = DumpReader::Got::kError;
  std::string error;
  std::vector<Block> blocks;
  DumpReader::Got end = DumpReader::Got::kError;  // what the end line of one record then gets
};

Verdict Read(const std::string& set, DbKind kind, const SetLayout& layout, std::string_view line) {
  DumpReader reader;
  Verdict v;
  const std::string header = tandrix::HeaderLine(set, kind, layout, {});
  if (reader.Feed(std::string_view(header).substr(0, header.size() - 1)) !=
      DumpReader::Got::kHeader) {
    v.error = "header refused: " + reader.Error();
    return v;
  }
  v.got = reader.Feed(line);
  v.error = reader.Error();
  if (v.got == DumpReader::Got::kRecord) v.blocks = reader.CurrentRecord().blocks;
  const std::string end = tandrix::EndLine(set, 1);
  v.end = reader.Feed(std::string_view(end).substr(0, end.size() - 1));
  return v;
}

// The verdict on `line` as written and with a space in front (the parser's).
void ExpectSameVerdict(const std::string& set, DbKind kind, const SetLayout& layout,
                       const std::string& line) {
  const Verdict written = Read(set, kind, layout, line);
  const Verdict parsed = Read(set, kind, layout, " " + line);
  EXPECT_EQ(written.got, parsed.got) << line;
  EXPECT_EQ(written.error, parsed.error) << line;
  EXPECT_TRUE(written.blocks == parsed.blocks) << line;
  EXPECT_EQ(written.end, parsed.end) << line;
}

std::string RecordLine(const std::string& set, const StoredRecord& r, const std::string& fields) {
  std::string line;
  tandrix::AppendRecordLine(line, tandrix::JsonString(set), 17, r, fields);
  line.pop_back();  // the line end
  return line;
}

// Each written line is read whole (the same bytes as written), and every
// damaged form of it (cut at each byte, each byte dropped, or replaced by
// characters that matter to JSON, base64 or UTF-8) gets the parser's
// verdict. The fields cover what a JSON value can hold.
TEST(DumpReader, WrittenRecordLinesGetTheParsersVerdict) {
  const std::vector<std::string> fieldTexts = {
      "{}",
      R"({"UserName":"ZADIS BABABA","Sex":2,"Total":-45620,"Flag":true,"Off":false,"No":null})",
      R"({"Text":"a\"b\\c\/d\b\f\n\r\t\u00e9\u20AC","Date":"1999-03-02","Zero":0})",
      "{\"Name\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\",\"List\":[1,[2,{\"a\":[]}],\"x\"]}",
      R"({"Big":123456789012345678,"Neg":-0})",
  };
  const std::string replacements[] = {"\"",
                                      "\\",
                                      "{",
                                      "}",
                                      "[",
                                      "]",
                                      ",",
                                      ":",
                                      "0",
                                      "9",
                                      "-",
                                      ".",
                                      "e",
                                      "A",
                                      "=",
                                      "/",
                                      "u",
                                      " ",
                                      "\x7F",
                                      "\xC3",
                                      "\x80",
                                      "\xED\xA0\x80",
                                      std::string(1, '\0'),
                                      "\x01"};
  struct Line {
    std::string set;
    DbKind kind;
    SetLayout layout;
    StoredRecord record;
    std::string fields;
  };
  std::vector<Line> lines;
  for (size_t i = 0; i < fieldTexts.size(); ++i)
    lines.push_back({"ALLUSERS", DbKind::kUsers, kUsers,
                     StoredRecord{{Pattern(902, static_cast<int>(i))}}, fieldTexts[i]});
  lines.push_back({"ALLFILES", DbKind::kFiles, kFiles, FileEntry(0), fieldTexts[1]});
  lines.push_back({"ALLFILES", DbKind::kFiles, kFiles, FileEntry(40), fieldTexts[2]});
  lines.push_back({"users \"x\"", DbKind::kUsers, kUsers, StoredRecord{{Pattern(902, 9)}}, "{}"});

  for (const Line& l : lines) {
    SCOPED_TRACE(l.fields);
    const std::string line = RecordLine(l.set, l.record, l.fields);
    const Verdict v = Read(l.set, l.kind, l.layout, line);
    ASSERT_EQ(v.got, DumpReader::Got::kRecord) << v.error;
    EXPECT_TRUE(v.blocks == l.record.blocks);
    EXPECT_EQ(v.end, DumpReader::Got::kEnd);
    ExpectSameVerdict(l.set, l.kind, l.layout, line);
    // Damaged forms; within the long base64 texts every 13th byte.
    const size_t record = line.find("\"record\":");
    const size_t fields = line.find(",\"fields\":");
    for (size_t at = 0; at < line.size(); ++at) {
      if (at > record + 20 && at + 20 < fields && at % 13 != 0) continue;
      ExpectSameVerdict(l.set, l.kind, l.layout, line.substr(0, at));
      ExpectSameVerdict(l.set, l.kind, l.layout, line.substr(0, at) + line.substr(at + 1));
      for (const std::string& r : replacements)
        ExpectSameVerdict(l.set, l.kind, l.layout, line.substr(0, at) + r + line.substr(at + 1));
    }
    if (HasFailure()) return;
  }
}

// Record lines in the written order but of another shape: each is read as
// the parser reads it (accepted or refused alike).
TEST(DumpReader, OtherShapesOfARecordLineGetTheParsersVerdict) {
  const std::string b64 = tandrix::Base64(Pattern(902, 1));
  const std::string head = R"({"set":"ALLUSERS","ref":)";
  const std::vector<std::string> cases = {
      head + R"(17,"record":")" + b64 + R"(","fields":{}} )",
      head + R"(17,"record":")" + b64 + R"(","fields":{},"record":"AAAA"})",
      head + R"(17,"record":")" + b64 + R"(","chain":[],"fields":{}})",
      head + R"(17,"record":")" + b64 + R"(","chain":[")" + b64 + R"("],"fields":{}})",
      head + R"(17,"record":")" + b64 + R"(","fields":{"a":1.5}})",
      head + R"(17,"record":")" + b64 + R"(","fields":{"a":1e999}})",
      head + R"(17,"record":")" + b64 + R"(","fields":{"a":"\ud83d\ude00"}})",
      head + R"(17,"record":")" + b64 + R"(","fields":{"a":"\ud83d"}})",
      head + R"(17,"record":")" + b64 + R"(","fields":{"a":1234567890123456789012}})",
      head + R"(17,"record":")" + b64 + R"(","fields":)" + std::string(40, '[') +
          std::string(40, ']') + "}",
      head + R"(017,"record":")" + b64 + R"(","fields":{}})",
      head + R"(-17,"record":")" + b64 + R"(","fields":{}})",
      head + R"("17","record":")" + b64 + R"(","fields":{}})",
      head + R"(17,"record":")" + b64.substr(0, 4) + "\\/" + b64.substr(6) + R"(","fields":{}})",
      head + R"(17,"record":")" + b64 + R"(","end":true,"fields":{}})",
      R"({"set":"MSG001","ref":17,"record":")" + b64 + R"(","fields":{}})",
  };
  for (const std::string& line : cases) ExpectSameVerdict("ALLUSERS", DbKind::kUsers, kUsers, line);
}

// Strict base64: one text per byte string; a buffer used again holds the
// new bytes only.
TEST(Base64, DecodesStrictlyIntoAReusedBuffer) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"", true, {}},
      {"AA==", true, {0}},
      {"AAE=", true, {0, 1}},
      {"AAEC", true, {0, 1, 2}},
      {"AAECAw==", true, {0, 1, 2, 3}},
      {"/+/+", true, {0xFF, 0xEF, 0xFE}},
      {"AB==", false, {}},  // pad bits not zero
      {"AAF=", false, {}},  // pad bits not zero
      {"A===", false, {}},  // three pads
      {"====", false, {}},  // nothing but pads
      {"AA=A", false, {}},  // pad inside
      {"AA==AAAA", false, {}},
      {"AAA", false, {}},    // not a multiple of 4
      {"AA!A", false, {}},   // outside the alphabet
      {"AA\nA", false, {}},  // no line breaks
      {"-_AA", false, {}},   // not the URL alphabet
  };
  std::vector<uint8_t> reused(1000, 0xEE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tandrix::DecodeBase64Into(c.text, reused), c.ok);
    const auto once = tandrix::DecodeBase64(c.text);
    EXPECT_EQ(once.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(reused, c.bytes);
    EXPECT_EQ(*once, c.bytes);
    EXPECT_EQ(tandrix::Base64(c.bytes), c.text);
  }
}

TEST(DumpFields, TextsOfEveryByteAreTheirCp437Glyphs) {
  std::string all;
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    SCOPED_TRACE(c);
    EXPECT_EQ(tandrix::TextValue(one), dos::Cp437ToUtf8(one));
    EXPECT_EQ(tandrix::TextValue("AB" + one + "cd"), dos::Cp437ToUtf8("AB" + one + "cd"));
    all += one;
  }
  EXPECT_EQ(tandrix::TextValue(all), dos::Cp437ToUtf8(all));
  EXPECT_EQ(tandrix::TextValue("PLAIN ~ TEXT"), "PLAIN ~ TEXT");
  EXPECT_EQ(tandrix::TextValue(""), "");
}

TEST(DumpFields, StringsAreEscapedOnlyWhereJsonMust) {
  struct Case {
    std::string text;
    std::string json;  // the member's value as written
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash\\", R"("back\\slash\\")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"line\nfeed\r\t\x1f", R"("line\u000afeed\u000d\u0009\u001f")"},
      {"\"\\\x01", R"("\"\\\u0001")"},
      {"\x7f\xe2\x8c\x82 \xc3\x87", "\"\x7f\xe2\x8c\x82 \xc3\x87\""},  // DEL, UTF-8 as is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(tandrix::JsonObjectOf({{"k", c.text}}), "{\"k\":" + c.json + "}");
  }
  // Every control character and every glyph of the CP437 table read back
  // by the JSON library as the text that was written.
  std::string text;
  for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  for (int c = 0; c < 256; ++c) text += dos::Cp437ToUtf8(std::string(1, static_cast<char>(c)));
  text += "\"\\";
  const auto parsed = nlohmann::json::parse(tandrix::JsonObjectOf({{"k", text}}));
  EXPECT_EQ(parsed.at("k").get<std::string>(), text);
}

TEST(DumpFields, DatesAndTimesHaveThePrintfForms) {
  char want[64];
  for (uint32_t stamp = 0; stamp < 0xFFFF; ++stamp) {
    const text::CalendarDate d = text::FromDateStamp(static_cast<uint16_t>(stamp));
    std::snprintf(want, sizeof want, "%04d-%02d-%02d", d.year, d.month, d.day);
    const tandrix::Value got = tandrix::DateValue(static_cast<uint16_t>(stamp));
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << stamp;
    ASSERT_EQ(std::get<std::string>(got), want) << stamp;
  }
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(tandrix::DateValue(0xFFFF)));
  for (int32_t seconds : {0, 1, 59, 60, 3599, 3600, 43199, 86399, 86400, 359999, 360000, 360001,
                          3599999, 3600000, INT32_MAX}) {
    std::snprintf(want, sizeof want, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    const tandrix::Value got = tandrix::TimeValue(seconds);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << seconds;
    EXPECT_EQ(std::get<std::string>(got), want) << seconds;
  }
  for (int32_t seconds : {-1, INT32_MIN})
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(tandrix::TimeValue(seconds))) << seconds;
}

TEST(DumpFields, EachUserFlagBitHasItsMember) {
  std::vector<uint8_t> record(hostdb::kUserFixedLength, 0);
  dos::PutU16(record.data() + hostdb::kUserFlags.offset, 0x0405);
  const tandrix::Row row = tandrix::UserFields(1, record);
  std::vector<std::pair<std::string, bool>> bits;
  for (const tandrix::Field& f : row)
    if (f.name.starts_with("UserFlag") && f.name != "UserFlags")
      bits.emplace_back(f.name, std::get<bool>(f.value));
  const std::vector<std::pair<std::string, bool>> want = {
      {"UserFlag0001", true},  {"UserFlag0002", false}, {"UserFlag0004", true},
      {"UserFlag0008", false}, {"UserFlag0010", false}, {"UserFlag0020", false},
      {"UserFlag0040", false}, {"UserFlag0080", false}, {"UserFlag0100", false},
      {"UserFlag0200", false}, {"UserFlag0400", true}};
  EXPECT_EQ(bits, want);
}

}  // namespace
