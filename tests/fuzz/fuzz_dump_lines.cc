// Fuzz harness: the line reader of tandrix load (tools/tandrix/dump_format.h)
// and its base64.
//
// Input: a dump's text; its lines (split at '\n', the last one without a
// line end when the input does not end with one) are fed to the reader as
// load feeds them. What the reader accepts must hold what it promises: a
// header's layout is one of its kind, every block of a record is the record
// length long and the record fits (RecordFitError is empty). Every base64
// text that decodes encodes back to itself. A second reader is fed each
// line with a space in front, which sends it through the JSON parser: its
// verdict on every line must be the first reader's (record lines as the
// dump writes them are read without the parser).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/tandrix/base64.h"
#include "tools/tandrix/dump_format.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Base64 of the whole input (and of its first line): a text that decodes
  // is the one encoding of its bytes.
  for (std::string_view text : {input, input.substr(0, input.find('\n'))}) {
    if (const auto bytes = tandrix::DecodeBase64(text)) Require(tandrix::Base64(*bytes) == text);
  }

  tandrix::DumpReader reader, parsed;
  std::string spaced;
  size_t at = 0;
  while (at < input.size()) {
    const size_t nl = input.find('\n', at);
    const bool terminated = nl != std::string_view::npos;
    const std::string_view line = input.substr(at, terminated ? nl - at : std::string_view::npos);
    at = terminated ? nl + 1 : input.size();
    const tandrix::DumpReader::Got got = reader.Feed(line, terminated);
    spaced.assign(1, ' ').append(line);
    Require(parsed.Feed(spaced, terminated) == got && parsed.Error() == reader.Error());
    if (got == tandrix::DumpReader::Got::kRecord)
      Require(parsed.CurrentRecord().blocks == reader.CurrentRecord().blocks);
    if (got == tandrix::DumpReader::Got::kError) {
      Require(!reader.Error().empty());
      return 0;
    }
    const tandrix::DumpReader::Header& h = reader.CurrentHeader();
    if (got == tandrix::DumpReader::Got::kHeader)
      Require(tandrix::LayoutFitsKind(h.kind, h.layout));
    if (got == tandrix::DumpReader::Got::kRecord) {
      const tandrix::StoredRecord& r = reader.CurrentRecord();
      Require(!r.blocks.empty());
      for (const tandrix::Block& b : r.blocks)
        Require(b.size() == static_cast<size_t>(h.layout.recordLength));
      Require(tandrix::RecordFitError(h.kind, h.layout, r).empty());
    }
  }
  reader.Finish();
  return 0;
}
