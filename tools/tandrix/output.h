// Records written for the sysop and for scripts, in the format the command
// line chose: a readable table (the default), JSON Lines with --json (one
// object per record), or CSV with --csv (a header line of the field names,
// then one line per record, RFC 4180 quoting).
//
// A record is a row of fields, each a name and a typed value: null, a
// boolean, a whole number, a number with a fraction, or a UTF-8 string.
// Texts of the host's records are CP437; TextValue turns them into UTF-8.
// Every row of one writer has the same fields in the same order (the first
// row's names head the table and the CSV).
//
// Memory stays small however many rows are written: JSON and CSV rows go
// out as they come; the table holds only its first kWidthRows rows, to fit
// the columns to them, and streams the rest in those widths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace tandrix {

enum class Format { kTable, kJson, kCsv };

// --json and --csv (they exclude each other).
struct OutputOptions {
  bool json = false;
  bool csv = false;
  Format format() const { return json ? Format::kJson : csv ? Format::kCsv : Format::kTable; }
};
void AddOutputOptions(CLI::App& command, OutputOptions& options);
// --json alone, for a command whose output is not a table of records.
void AddJsonOption(CLI::App& command, OutputOptions& options);

using Value = std::variant<std::nullptr_t, bool, int64_t, double, std::string>;
struct Field {
  std::string name;
  Value value;
};
using Row = std::vector<Field>;

// A text field's bytes (CP437, as stored) as UTF-8: each byte its CP437
// glyph, control bytes too (0x00 as a blank), so no byte of a text reaches
// a terminal or a script as a control character.
std::string TextValue(std::string_view cp437);

class RecordWriter {
 public:
  static constexpr size_t kWidthRows = 64;

  RecordWriter(std::ostream& out, Format format);
  ~RecordWriter();  // Finish
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  void Write(const Row& row);
  // CSV: the header line of `row`'s names, when no row has written it (a
  // listing without records still heads its CSV); nothing in the other
  // formats.
  void WriteCsvHeader(const Row& row);
  // Writes what the table still holds; later rows are written at once.
  void Finish();

 private:
  void WriteTableHeader();
  void WriteTableRow(const Row& row);

  std::ostream& out_;
  Format format_;
  bool headerDone_ = false;
  std::vector<Row> held_;         // the table's first rows
  std::vector<size_t> widths_;    // the table's column widths
  std::vector<bool> rightAlign_;  // numbers are right-aligned
};

// The fields of `row` from its field `from` on as one JSON object on one
// line (no line end), as --json writes a row.
std::string JsonObjectOf(const Row& row, size_t from = 0);

// One JSON value as one line (for commands whose objects nest, such as
// stat); invalid UTF-8 is replaced, never thrown on.
void WriteJsonLine(std::ostream& out, const nlohmann::ordered_json& value);

}  // namespace tandrix
