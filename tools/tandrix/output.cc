// Tables, JSON Lines and CSV of records (output.h).
#include "tools/tandrix/output.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "dos/console.h"

namespace tandrix {

namespace {

// Columns on screen: UTF-8 code points (each CP437 glyph is one).
size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string Plain(const Value& v) {
  struct {
    std::string operator()(std::nullptr_t) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.6g", d);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
  } visit;
  return std::visit(visit, v);
}

bool IsNumber(const Value& v) {
  return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v);
}

// A text cell without line breaks or tabs, which would break the table.
std::string TableCell(const Value& v) {
  std::string s = Plain(v);
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return s;
}

std::string CsvCell(const Value& v) {
  const std::string s = Plain(v);
  const bool quote = s.find_first_of(",\"\r\n") != std::string::npos ||
                     (!s.empty() && (s.front() == ' ' || s.back() == ' '));
  if (!quote) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// A JSON string: the quotes, backslash and control characters escaped (a
// control character as \u00xx, lower-case hex), the rest (UTF-8) as it is.
// The runs between bytes to escape are appended whole (a dump writes
// millions of these strings).
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (c < 0x20) {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, sizeof esc);
    } else {
      out += '\\';
      out += static_cast<char>(c);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// One row as a JSON object on one line, written straight from the fields
// (a list writes millions of them: no document is built per row); the
// strings of a row are UTF-8 (TextValue). Numbers with a fraction go
// through the JSON library.
void AppendJsonObject(std::string& out, const Row& row, size_t from) {
  out += '{';
  for (size_t i = from; i < row.size(); ++i) {
    if (i > from) out += ',';
    AppendJsonString(out, row[i].name);
    out += ':';
    const Value& v = row[i].value;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      out += "null";
    } else if (const bool* b = std::get_if<bool>(&v)) {
      out += *b ? "true" : "false";
    } else if (const int64_t* n = std::get_if<int64_t>(&v)) {
      out += std::to_string(*n);
    } else if (const std::string* t = std::get_if<std::string>(&v)) {
      AppendJsonString(out, *t);
    } else {
      out += nlohmann::ordered_json(std::get<double>(v)).dump();
    }
  }
  out += '}';
}

void AppendJsonRow(std::string& out, const Row& row) {
  AppendJsonObject(out, row, 0);
  out += '\n';
}

void Pad(std::ostream& out, size_t n) {
  for (size_t i = 0; i < n; ++i) out << ' ';
}

}  // namespace

void AddOutputOptions(CLI::App& command, OutputOptions& options) {
  CLI::Option* json = command.add_flag("--json", options.json, "JSON Lines: one object per record");
  CLI::Option* csv = command.add_flag("--csv", options.csv, "CSV with a header line");
  json->excludes(csv);
}

void AddJsonOption(CLI::App& command, OutputOptions& options) {
  command.add_flag("--json", options.json, "JSON Lines: one object per database");
}

std::string TextValue(std::string_view cp437) {
  // Printable ASCII (0x20..0x7E) is its own glyph: most texts are copied
  // as they are.
  if (std::all_of(cp437.begin(), cp437.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return std::string(cp437);
  return dos::Cp437ToUtf8(cp437);
}

RecordWriter::RecordWriter(std::ostream& out, Format format) : out_(out), format_(format) {}

RecordWriter::~RecordWriter() {
  Finish();
}

void RecordWriter::Write(const Row& row) {
  switch (format_) {
    case Format::kJson: {
      std::string line;
      AppendJsonRow(line, row);
      out_ << line;
      return;
    }
    case Format::kCsv:
      WriteCsvHeader(row);
      for (size_t i = 0; i < row.size(); ++i) out_ << (i ? "," : "") << CsvCell(row[i].value);
      out_ << "\r\n";
      return;
    case Format::kTable:
      if (headerDone_) {
        WriteTableRow(row);
        return;
      }
      held_.push_back(row);
      if (held_.size() >= kWidthRows) Finish();
      return;
  }
}

void RecordWriter::WriteCsvHeader(const Row& row) {
  if (format_ != Format::kCsv || headerDone_) return;
  for (size_t i = 0; i < row.size(); ++i) out_ << (i ? "," : "") << CsvCell(Value{row[i].name});
  out_ << "\r\n";
  headerDone_ = true;
}

void RecordWriter::Finish() {
  if (format_ != Format::kTable || held_.empty()) return;
  WriteTableHeader();
  for (const Row& row : held_) WriteTableRow(row);
  held_.clear();
  held_.shrink_to_fit();
  out_.flush();
}

void RecordWriter::WriteTableHeader() {
  const Row& first = held_.front();
  widths_.assign(first.size(), 0);
  rightAlign_.assign(first.size(), true);
  for (size_t i = 0; i < first.size(); ++i) widths_[i] = DisplayWidth(first[i].name);
  for (const Row& row : held_) {
    for (size_t i = 0; i < row.size() && i < widths_.size(); ++i) {
      widths_[i] = std::max(widths_[i], DisplayWidth(TableCell(row[i].value)));
      if (!IsNumber(row[i].value) && !std::holds_alternative<std::nullptr_t>(row[i].value))
        rightAlign_[i] = false;
    }
  }
  for (size_t i = 0; i < first.size(); ++i) {
    if (i) out_ << "  ";
    const size_t w = DisplayWidth(first[i].name);
    if (rightAlign_[i]) Pad(out_, widths_[i] - w);
    out_ << first[i].name;
    if (!rightAlign_[i] && i + 1 < first.size()) Pad(out_, widths_[i] - w);
  }
  out_ << "\n";
  headerDone_ = true;
}

void RecordWriter::WriteTableRow(const Row& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out_ << "  ";
    const std::string cell = TableCell(row[i].value);
    const size_t w = DisplayWidth(cell);
    const size_t width = i < widths_.size() ? widths_[i] : w;
    const bool right = i < rightAlign_.size() && rightAlign_[i];
    if (right && w < width) Pad(out_, width - w);
    out_ << cell;
    if (!right && w < width && i + 1 < row.size()) Pad(out_, width - w);
  }
  out_ << "\n";
}

std::string JsonObjectOf(const Row& row, size_t from) {
  std::string out;
  AppendJsonObject(out, row, from);
  return out;
}

void WriteJsonLine(std::ostream& out, const nlohmann::ordered_json& value) {
  out << value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

}  // namespace tandrix
