// Fuzz harness: the import paths of the three programs, exchange file to
// record (programs/usertool/user_exchange.h, programs/filetool/exchange.h,
// programs/msgtool/msgtool.h).
//
// Input: a selector byte, a year byte for the run's date, a 16-bit length of
// the record the import starts from (an update imports over the record as
// read; its bytes follow), then the exchange file's contents, split into
// lines by the DOS text-file rules as the programs read them.
//
// Checks: an import touches nothing the layout does not name; importing the
// export of an imported record gives the same record (the two directions
// share their tables); a built message's text length matches its bytes and
// the text ends with its Ctrl-Z. The run's date lies in 1900..1999, since a
// two-digit year always reads back as 19yy.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "programs/filetool/exchange.h"
#include "programs/msgtool/msgtool.h"
#include "programs/usertool/user_exchange.h"
#include "tests/fuzz/fuzz_util.h"
#include "text/text.h"

namespace {

std::vector<std::string> LinesOf(std::span<const uint8_t> bytes, size_t most) {
  text::LineReader reader =
      text::StartLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::vector<std::string> lines;
  while (!text::AtEnd(reader) && lines.size() < most) lines.push_back(text::ReadLine(reader));
  return lines;
}

std::vector<std::string> SplitExport(const std::string& text) {
  return LinesOf(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 1000);
}

template <size_t N>
void ExpectSame(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b,
                const char* what) {
  for (size_t i = 0; i < N; ++i)
    if (a[i] != b[i]) fuzz::Fault(what, static_cast<long>(i));
}

void ImportUser(std::span<const uint8_t> base, std::span<const uint8_t> file,
                const text::CalendarDate& today) {
  hostdb::UserRecord user{};
  std::copy_n(base.begin(), std::min(base.size(), user.bytes.size()), user.bytes.begin());
  const hostdb::UserRecord before = user;
  usertool::ImportUserLines(LinesOf(file, 200), today, user);
  // Nothing past the fixed part (the conference entries) is imported.
  for (size_t i = hostdb::kUserFixedLength; i < user.bytes.size(); ++i)
    if (user.bytes[i] != before.bytes[i]) fuzz::Fault("user import wrote past 870", i);

  const std::vector<std::string> exported =
      usertool::ExportUserLines(user, 1, hostdb::SecurityLevel(user));
  FUZZ_CHECK(exported.size() == usertool::kExportLines, exported.size());
  hostdb::UserRecord again = user;
  usertool::ImportUserLines(exported, today, again);
  ExpectSame(again.bytes, user.bytes, "user export does not import back to the same record");
  // Through the file form too: the joined lines split back into themselves.
  const std::vector<std::string> split = SplitExport(usertool::JoinExportLines(exported));
  bool plain = true;
  for (const std::string& l : exported)
    plain = plain && l.find_first_of("\r\x1A") == std::string::npos;
  if (plain) FUZZ_CHECK(split == exported, split.size());
}

void ImportFile(std::span<const uint8_t> base, std::span<const uint8_t> file,
                const text::CalendarDate& today) {
  hostdb::FileRecord r{};
  std::copy_n(base.begin(), std::min(base.size(), r.bytes.size()), r.bytes.begin());
  const hostdb::FileRecord before = r;
  filetool::ImportLines lines;
  const std::vector<std::string> got = LinesOf(file, filetool::kImportLines);
  std::copy(got.begin(), got.end(), lines.begin());
  filetool::ApplyImportLines(lines, today, r);
  // Lines 1..24 name fields of the first 211 bytes only (not the reserved
  // bytes 0..3, the times, ExtraLength, ExtraHead or the further data).
  for (size_t i = 0; i < r.bytes.size(); ++i) {
    const bool named = i >= 4 && i < hostdb::kExtraHead.offset;
    if (!named && r.bytes[i] != before.bytes[i]) fuzz::Fault("file import wrote outside", i);
  }
  FUZZ_CHECK(hostdb::Time1(r) == hostdb::Time1(before), 0);
  FUZZ_CHECK(hostdb::ExtraLength(r) == hostdb::ExtraLength(before), 0);

  // The import trims a text line and then cuts it to the field, so a blank
  // at the cut stays at the end of the stored text, and importing the export
  // trims it away: such a record does not round-trip (and need not).
  for (const text::Field& f :
       {hostdb::kFileName, hostdb::kFileUserName, hostdb::kFileText14, hostdb::kFileDescription,
        hostdb::KeywordField(0), hostdb::KeywordField(1), hostdb::KeywordField(2),
        hostdb::KeywordField(3), hostdb::KeywordField(4), hostdb::KeywordField(5)}) {
    const std::string stored = text::GetText(r.bytes, f);
    if (!stored.empty() && static_cast<unsigned char>(stored.back()) <= 0x20) return;
  }
  const std::string text = filetool::ExportText(r, "AREA");
  const std::vector<std::string> split = SplitExport(text);
  FUZZ_CHECK(split.size() >= filetool::kImportLines, split.size());
  filetool::ImportLines back;
  std::copy_n(split.begin(), filetool::kImportLines, back.begin());
  hostdb::FileRecord again = r;
  filetool::ApplyImportLines(back, today, again);
  ExpectSame(again.bytes, r.bytes, "file export does not import back to the same record");
}

void ImportMessage(std::span<const uint8_t> file, uint16_t delivered) {
  static hostdb::MessageBuffer m;
  const std::vector<std::string> lines = LinesOf(file, msgtool::kImportMaxLines);
  msgtool::BuildMessage(lines, 30000, 4000, m);
  const hostdb::MessageHeader h = hostdb::HeaderOf(m);
  const uint32_t length = hostdb::TextLength(h);
  FUZZ_CHECK(length >= 1 && hostdb::kMessageHeaderSize + length <= hostdb::kMessageBufferSize,
             length);
  FUZZ_CHECK(m.bytes[hostdb::kMessageHeaderSize + length - 1] == text::kCtrlZ, length);
  for (uint32_t i = hostdb::kMessageHeaderSize + length; i < m.bytes.size(); ++i)
    if (m.bytes[i] != 0) fuzz::Fault("message bytes after the text", i);
  (void)msgtool::FormatExport(m, static_cast<uint16_t>(hostdb::kMessageHeaderSize + length));
  (void)msgtool::FormatExport(m, static_cast<uint16_t>(delivered % hostdb::kMessageBufferSize));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  const uint8_t selector = in.U8();
  text::CalendarDate today;
  today.year = 1900 + in.U8() % 100;
  today.month = 1 + selector / 3 % 12;
  const uint16_t baseLength = in.U16();
  const std::span<const uint8_t> base = in.Bytes(baseLength);
  const std::span<const uint8_t> file = in.Rest();
  switch (selector % 3) {
    case 0:
      ImportUser(base, file, today);
      break;
    case 1:
      ImportFile(base, file, today);
      break;
    case 2:
      ImportMessage(file, baseLength);
      break;
  }
  return 0;
}
