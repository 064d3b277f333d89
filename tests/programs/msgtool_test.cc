// TANDRIX2 as a front end runs it: each post and export a process of its
// own in a host directory made by the fixture tool, with TANDRIX2.TXT
// written here. After every post the message base is read back without the
// engine: the structure checker walks the file set, every message is read
// out of the data file by following its chain here and must equal, byte for
// byte, the message this test builds from the exchange file by itself, and
// every index must hold exactly the keys MessageKey gives for the stored
// messages. The recipient's user record is compared byte for byte with the
// one stored before the run.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostdb/database.h"
#include "hostdb/message_record.h"
#include "hostdb/users.h"
#include "isam/engine.h"
#include "isam/isam.h"
#include "isam/status.h"
#include "run_program.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"

namespace {

using namespace programtest;
namespace fs = std::filesystem;

constexpr size_t kBlock = 512;
constexpr size_t kHeader = 247;
constexpr uint16_t kSlots = 8;
constexpr size_t kUserRecordLength = 870 + 4 * kSlots;
constexpr uint16_t kConference = 5;

uint16_t U16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
int32_t I32(const Bytes& b, size_t at) {
  return static_cast<int32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                              (static_cast<uint32_t>(b[at + 3]) << 24));
}
void PutU16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// ---- The message a post must store, built here from the exchange lines ------

void PutCounted(Bytes& b, size_t at, size_t capacity, const std::string& s) {
  const size_t n = std::min(s.size(), capacity);
  b[at] = static_cast<uint8_t>(n);
  std::copy_n(s.begin(), n, b.begin() + static_cast<std::ptrdiff_t>(at + 1));
}
// Decimal with blanks around it; the low 16 bits; 0 when not a number.
uint16_t NumberOr0(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(' ');
  if (a == std::string::npos) return 0;
  const std::string digits = s.substr(a, e - a + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoul(digits));
}

// `lines` as the post reads them (at most 149, cut to 79 characters).
Bytes ExpectedMessage(Lines lines, uint16_t number, uint16_t date, int32_t time) {
  if (lines.size() > 149) lines.resize(149);
  for (std::string& l : lines)
    if (l.size() > 79) l.resize(79);
  auto line = [&](size_t n) { return n <= lines.size() ? lines[n - 1] : std::string(); };
  Bytes m(kHeader, 0);
  PutU16(m, 4, number);
  PutCounted(m, 6, 36, Upper(line(2)));
  PutCounted(m, 43, 10, line(3));
  PutCounted(m, 54, 36, Upper(line(4)));
  PutCounted(m, 91, 10, line(5));
  PutCounted(m, 102, 72, line(6));
  PutU16(m, 175, date);
  for (int i = 0; i < 4; ++i) m[177 + i] = static_cast<uint8_t>(time >> (8 * i));
  PutU16(m, 181, 0xFFFF);
  for (int i = 0; i < 4; ++i) m[183 + i] = 0xFF;
  uint16_t flags = 0;
  for (size_t l = 9; l <= 19; ++l)
    if (line(l) == "YES") flags |= static_cast<uint16_t>(1u << (l - 9));
  PutU16(m, 187, flags);
  PutU16(m, 189, NumberOr0(line(20)));
  PutCounted(m, 195, 12, line(22));
  PutCounted(m, 208, 12, line(23));
  for (size_t l = 25; l <= lines.size(); ++l) {
    m.insert(m.end(), lines[l - 1].begin(), lines[l - 1].end());
    m.push_back(13);
  }
  m.push_back(26);
  PutU16(m, 193, static_cast<uint16_t>(m.size() - kHeader));
  return m;
}

// A 24-line header part of an exchange file: sender, recipient, subject and
// the flag lines given (9..19 as "YES"/"NO").
Lines HeaderLines(const std::string& to = "mary jones", uint16_t flags = 0,
                  const std::string& attachment = "") {
  return programtest::MessageHeaderLines(to, "A subject", flags, attachment);
}

// ---- The base as its files hold it -------------------------------------------

struct StoredBase {
  std::map<uint16_t, Bytes> messages;  // by number
  std::map<uint16_t, int32_t> refs;
  uint16_t low = 0, high = 0, count = 0;
  int32_t key1 = 0, key6 = 0;
  check::Report report;
};

Bytes ChainAt(const Bytes& dat, int32_t ref) {
  Bytes out;
  bool first = true;
  for (int guard = 0; ref != 0 && guard < 1000; ++guard) {
    const size_t at = static_cast<size_t>(ref) * kBlock;
    if (at + kBlock > dat.size()) {
      ADD_FAILURE() << "chain leaves the data file at record " << ref;
      break;
    }
    const uint16_t piece = U16(dat, at + 506);
    const size_t skip = first ? 0 : 1;
    if (!first) {
      EXPECT_EQ(dat[at], 1) << "continuation marker of record " << ref;
    }
    out.insert(out.end(), dat.begin() + static_cast<std::ptrdiff_t>(at + skip),
               dat.begin() + static_cast<std::ptrdiff_t>(at + skip + piece));
    ref = I32(dat, at + 508);
    first = false;
  }
  return out;
}

// Reads the closed base; checks its structure and that every index holds
// exactly MessageKey of every stored message.
StoredBase ReadBase(const std::string& base) {
  StoredBase s;
  check::Options options;
  options.collectKeys = true;
  s.report = check::CheckFileSet(base, options);
  EXPECT_TRUE(s.report.ok()) << s.report.Summary() << " "
                             << (s.report.findings.empty()
                                     ? ""
                                     : check::FormatFinding(s.report.findings[0]));
  if (s.report.keys.size() != 6 || s.report.indexes.size() != 6) {
    ADD_FAILURE() << "not six indexes";
    return s;
  }
  const Bytes dat = ReadBytes(base + ".DAT");
  for (const auto& [key, ref] : s.report.keys[0]) {
    const uint16_t n =
        static_cast<uint16_t>((static_cast<uint8_t>(key[0]) << 8) | static_cast<uint8_t>(key[1]));
    s.refs[n] = ref;
    s.messages[n] = ChainAt(dat, ref);
  }
  const hostdb::Key4Form form =
      hostdb::Key4FormFor(static_cast<uint8_t>(s.report.indexes[3].keyLength));
  for (int k = 1; k <= 6; ++k) {
    std::set<std::pair<std::string, int32_t>> want, have;
    for (const auto& [n, bytes] : s.messages) {
      hostdb::MessageHeader h;
      std::copy_n(bytes.begin(), std::min(bytes.size(), kHeader), h.bytes.begin());
      const isam::Key key = hostdb::MessageKey(h, k, form);
      if (key.length > 0)
        want.insert({std::string(key.bytes.begin(), key.bytes.begin() + key.length), s.refs[n]});
    }
    for (const auto& e : s.report.keys[k - 1]) have.insert(e);
    EXPECT_EQ(have, want) << "index " << k << " of " << base;
  }
  const size_t status = kBlock;
  EXPECT_EQ(U16(dat, status + 506), 12);
  EXPECT_EQ(I32(dat, status + 508), 0);
  s.low = U16(dat, status + 4);
  s.high = U16(dat, status + 6);
  s.count = U16(dat, status + 8);
  s.key1 = s.report.indexes[0].entryCount;
  s.key6 = s.report.indexes[5].entryCount;
  return s;
}

// Every case runs with DatabaseMode 0 and 2 (every file set journaled).
class MsgToolTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    attach = host.Prefix() + "att/";
    fs::create_directories(attach);
    ASSERT_TRUE(programtest::MakeHost(
        host.Path(), {"--slots", std::to_string(kSlots), "--default-node", "1", "--node",
                      "1:GOLD:JOHN SMITH", "--level", "GOLD:1:", "--conf", "5::0", "--conf", "6::0",
                      "--conf", "9::0", "--attach", attach}))
        << "tools/makehost failed";
  }

  RunResult Tandrix2(const std::vector<std::string>& args) {
    return RunProgram(BinPath("programs/TANDRIX2"), args, work.Path(), {{"WCNODEID", "1"}});
  }
  std::string ExchangePath() const { return work.Prefix() + "TANDRIX2.TXT"; }
  void WriteExchange(const std::string& contents) { WriteText(ExchangePath(), contents); }
  RunResult Post(const Lines& lines, uint16_t conference = kConference) {
    WriteExchange(JoinCrLf(lines));
    return Tandrix2({"/A", host.Prefix(), std::to_string(conference)});
  }
  RunResult Export(uint16_t number, uint16_t conference = kConference) {
    return Tandrix2({"/1", host.Prefix(), std::to_string(conference), std::to_string(number)});
  }
  std::string BaseName(uint16_t conference = kConference) const {
    return hostdb::MessageBaseName(host.Prefix(), conference);
  }
  void SetMaxMessages(uint16_t conference, uint16_t max) {
    const std::string path = host.Prefix() + "CONFDESC.DAT";
    Bytes b = ReadBytes(path);
    PutU16(b, conference * 600u + 598u, max);
    WriteBytes(path, b);
  }
  void SetHighMessage(uint16_t high, uint16_t conference = kConference) {
    const std::string path = BaseName(conference) + ".DAT";
    Bytes b = ReadBytes(path);
    PutU16(b, kBlock + 6, high);
    WriteBytes(path, b);
  }

  // Posts `lines`, expects exit code 0 and the base to hold `model` plus the
  // new message, which must equal ExpectedMessage byte for byte.
  uint16_t PostAndVerify(const Lines& lines, uint16_t conference = kConference) {
    const RunResult r = Post(lines, conference);
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
    StoredBase s = ReadBase(BaseName(conference));
    uint16_t number = 0;
    for (const auto& [n, bytes] : s.messages)
      if (!model.count(n)) number = n;
    if (number == 0) {
      ADD_FAILURE() << "no new message";
      return 0;
    }
    const Bytes& got = s.messages[number];
    EXPECT_GE(got.size(), kHeader);
    if (got.size() < kHeader) return number;
    model[number] = ExpectedMessage(lines, number, U16(got, 175), I32(got, 177));
    for (const auto& [n, bytes] : model) EXPECT_EQ(s.messages[n], bytes) << "message " << n;
    EXPECT_EQ(s.messages.size(), model.size());
    EXPECT_GE(s.high, number);
    EXPECT_EQ(s.low, model.begin()->first);
    EXPECT_EQ(s.count, static_cast<uint16_t>(s.key1 - s.key6));
    return number;
  }

  // ALLUSERS with users whose every byte is a pattern except the name
  // fields, made through the database layer in this process.
  void AddUsers(const std::vector<std::string>& names) {
    isam::ResetEngineForTests();
    hostdb::ResetDatabasesForTests();
    hostdb::DatabaseSettings settings;
    settings.userDbDirectory = host.Prefix();
    settings.fileDbDirectory = host.Prefix();
    settings.conferenceSlots = kSlots;
    settings.nodeNumber = 1;
    settings.databaseMode = static_cast<uint8_t>(GetParam());
    hostdb::StartDatabases(settings);
    hostdb::OpenDatabases();
    for (size_t u = 0; u < names.size(); ++u) {
      hostdb::UserRecord r;
      for (size_t i = 0; i < kUserRecordLength; ++i)
        r.bytes[i] = static_cast<uint8_t>(0x5A ^ (i * 7 + u));
      hostdb::SetUserName(r, names[u]);
      hostdb::SetSecurityLevel(r, "GOLD");
      hostdb::SetSecondName(r, "");
      ASSERT_TRUE(hostdb::AddUser(r)) << names[u];
    }
    hostdb::CloseAllDatabases();
    isam::StopEngine();
    isam::FreeChainBuffer();
  }

  TempDir host;
  TempDir work;
  std::string attach;
  std::map<uint16_t, Bytes> model;
};

// ---- Text rules -----------------------------------------------------------------

TEST_P(MsgToolTest, TextFromLine25WithCarriageReturnsAndOneCtrlZ) {
  struct Case {
    std::string what;
    size_t lineCount;
    size_t lineLength;
    size_t textLines;  // lines the text must hold
  } cases[] = {
      {"30 lines: six text lines", 30, 20, 6}, {"24 lines: Ctrl-Z alone", 24, 20, 0},
      {"10 lines: Ctrl-Z alone", 10, 20, 0},   {"200 lines: 25..149", 200, 30, 125},
      {"long lines cut at 79", 27, 100, 3},    {"125 full lines: 10001 bytes", 149, 79, 125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines = HeaderLines();
    lines.resize(std::min<size_t>(c.lineCount, 24));
    for (size_t l = 25; l <= c.lineCount; ++l)
      lines.push_back(std::string(c.lineLength, static_cast<char>('a' + l % 26)) +
                      std::to_string(l));
    const uint16_t n = PostAndVerify(lines);
    const Bytes& m = model[n];
    size_t expectedLength = 1;
    for (size_t l = 25; l < 25 + c.textLines; ++l)
      expectedLength += std::min<size_t>(lines[l - 1].size(), 79) + 1;
    EXPECT_EQ(U16(m, 193), expectedLength);
    EXPECT_EQ(m.back(), 26);
    if (c.lineCount == 149 && c.lineLength == 79) {
      EXPECT_EQ(U16(m, 193), 10001);
    }
  }
}

// A Ctrl-Z ends the file: the lines after it are not part of the message.
// A last line without CR LF is a line all the same.
TEST_P(MsgToolTest, CtrlZAndAMissingLastLineEnd) {
  Lines lines = HeaderLines();
  lines.push_back("first");
  lines.push_back("second");
  WriteExchange(JoinCrLf(lines) + "third\x1a" + "after\r\n");
  ASSERT_EQ(Tandrix2({"/A", host.Prefix(), "5"}).exitCode, 0);
  StoredBase s = ReadBase(BaseName());
  ASSERT_EQ(s.messages.size(), 1u);
  lines.push_back("third");
  EXPECT_EQ(s.messages.begin()->second,
            ExpectedMessage(lines, 1, U16(s.messages[1], 175), I32(s.messages[1], 177)));

  WriteExchange(JoinCrLf(HeaderLines()) + "no line end");
  ASSERT_EQ(Tandrix2({"/A", host.Prefix(), "5"}).exitCode, 0);
  s = ReadBase(BaseName());
  const Bytes& m = s.messages[2];
  EXPECT_EQ(std::string(m.begin() + kHeader, m.end()), "no line end\r\x1a");
}

// ---- Header fields and both layouts ----------------------------------------------

TEST_P(MsgToolTest, HeaderFieldsCasesCutsFlagsAndNumbers) {
  Lines lines = HeaderLines();
  lines[1] = std::string(60, 'x') + std::string(40, 'y');  // FromName: 36, upper-cased
  lines[2] = "extra text beyond ten";                      // FromExtra: 10
  lines[3] = "mary jones";
  lines[5] = std::string(80, 's');  // Subject: 72
  lines[8] = "YES";                 // 0x0001
  lines[9] = "yes";                 // lower case: clear
  lines[10] = "YES ";               // trailing blank: clear
  lines[11] = " YES";               // leading blank: clear
  lines[12] = "Yes";                // clear
  lines[15] = "YES";                // 0x0080
  lines[17] = "YES";                // 0x0200
  lines[19] = " 12 ";               // ToUserNumber
  lines[20] = "99";                 // ignored: AuxNumber 0
  lines[21] = "AUXNAME-LONGER";     // AuxName: 12
  lines[22] = "ATTACHMENT.ZIP";     // AttachmentName: 12
  lines.push_back("text");
  const uint16_t n = PostAndVerify(lines);
  const Bytes& m = model[n];
  EXPECT_EQ(m[6], 36);
  EXPECT_EQ(std::string(m.begin() + 7, m.begin() + 43), std::string(36, 'X'));
  EXPECT_EQ(U16(m, 187), 0x0001 | 0x0080 | 0x0200);
  EXPECT_EQ(U16(m, 189), 12);

  const RunResult r = Export(n);
  EXPECT_EQ(r.exitCode, 1) << "an export is given four parameters";
  const std::string exported = ReadText(ExchangePath());
  Lines out;
  size_t at = 0;
  for (int i = 0; i < 24; ++i) {
    const size_t e = exported.find("\r\n", at);
    ASSERT_NE(e, std::string::npos) << exported;
    out.push_back(exported.substr(at, e - at));
    at = e + 2;
  }
  EXPECT_EQ(out[0], std::to_string(n));
  EXPECT_EQ(out[1], std::string(36, 'X'));
  EXPECT_EQ(out[2], "extra text");
  EXPECT_EQ(out[3], "MARY JONES");
  EXPECT_EQ(out[4], "TOX");
  EXPECT_EQ(out[5], std::string(72, 's'));
  EXPECT_EQ(out[7], "  /  /     :  :  ") << "no second date and time";
  const Lines flags = {"YES", "NO", "NO", "NO", "NO", "NO", "NO", "YES", "NO", "YES", "NO"};
  EXPECT_EQ(Lines(out.begin() + 8, out.begin() + 19), flags);
  EXPECT_EQ(out[19], "12");            // ToUserNumber
  EXPECT_EQ(out[20], "0");             // AuxNumber
  EXPECT_EQ(out[21], "6");             // TextLength: "text" CR Ctrl-Z
  EXPECT_EQ(out[22], "AUXNAME-LONG");  // AuxName (line 22 of the import)
  EXPECT_EQ(out[23], "ATTACHMENT.Z");  // AttachmentName (line 23 of the import)
  EXPECT_EQ(exported.substr(at), "text\r\n\x1a");

  // The posting date and time are now.
  const std::time_t now = std::time(nullptr);
  const std::tm local = testsupport::LocalTime(now);
  char date[16];
  std::strftime(date, sizeof date, "%m/%d/%y", &local);
  EXPECT_EQ(out[6].substr(0, 8), date) << out[6];
  const int hours = std::atoi(out[6].substr(9, 2).c_str());
  const int minutes = std::atoi(out[6].substr(12, 2).c_str());
  const int seconds = std::atoi(out[6].substr(15, 2).c_str());
  const int posted = hours * 3600 + minutes * 60 + seconds;
  const int nowSeconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  EXPECT_LE(std::abs(nowSeconds - posted), 120) << out[6];
  EXPECT_EQ(U16(m, 175) != 0xFFFF, true);
}

// Export of a message posted from a 30-line file: 24 header lines, six text
// lines with CR LF, the final Ctrl-Z; the text bytes are exactly TextLength.
TEST_P(MsgToolTest, ExportWritesTheTextWithCrLfAndTheCtrlZ) {
  Lines lines = HeaderLines();
  for (int i = 1; i <= 6; ++i) lines.push_back("text line " + std::to_string(i));
  const uint16_t n = PostAndVerify(lines);
  ASSERT_EQ(Export(n).exitCode, 1);
  const std::string exported = ReadText(ExchangePath());
  std::string text;
  for (int i = 1; i <= 6; ++i) text += "text line " + std::to_string(i) + "\r\n";
  text += '\x1a';
  ASSERT_GE(exported.size(), text.size());
  EXPECT_EQ(exported.substr(exported.size() - text.size()), text);
  EXPECT_NE(exported.find("\r\n" + std::to_string(6 * 11 + 7) + "\r\n"), std::string::npos);
}

TEST_P(MsgToolTest, ExportOfAMissingMessageLeavesTheFileAlone) {
  PostAndVerify(HeaderLines());
  WriteExchange("left by the front end\r\n");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"/1", host.Prefix(), "5", "77"}, 1},   // four parameters: 1, no file written
      {{"/1", host.Prefix(), "5", "abc"}, 1},  // not a number
      {{"/1", host.Prefix(), "5"}, 0},         // three parameters: no number, ShutDown
  };
  for (const Case& c : cases) {
    const RunResult r = Tandrix2(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.size();
    EXPECT_EQ(ReadText(ExchangePath()), "left by the front end\r\n");
  }
  // The message that exists is written over the front end's file.
  EXPECT_EQ(Export(1).exitCode, 1);
  EXPECT_EQ(ReadText(ExchangePath()).substr(0, 3), "1\r\n");
}

TEST_P(MsgToolTest, ConferenceParameterThatIsNoNumber) {
  WriteExchange(JoinCrLf(HeaderLines()));
  const RunResult r = Tandrix2({"/A", host.Prefix(), "five"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Conference number"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(host.Prefix() + "ALLUSERS.DAT"));
  EXPECT_FALSE(fs::exists(BaseName() + ".DAT"));
}

TEST_P(MsgToolTest, NoExchangeFileEndsWithOneAndPostsNothing) {
  const RunResult r = Tandrix2({"/A", host.Prefix(), "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  StoredBase s = ReadBase(BaseName());
  EXPECT_TRUE(s.messages.empty());
}

// ---- Keys, counting and the maximum ------------------------------------------------

TEST_P(MsgToolTest, KeysFiveAndSixAndMessageCount) {
  struct Case {
    uint16_t flags;
    bool key5, key6;
  } cases[] = {{0x0000, false, false},
               {0x0002, true, false},
               {0x0006, false, false},
               {0x0200, false, true},
               {0x0202, true, true}};
  for (const Case& c : cases) PostAndVerify(HeaderLines("mary jones", c.flags));
  StoredBase s = ReadBase(BaseName());
  std::set<uint16_t> key5, key6;
  for (const auto& [key, ref] : s.report.keys[4])
    for (const auto& [n, r] : s.refs)
      if (r == ref) key5.insert(n);
  for (const auto& [key, ref] : s.report.keys[5])
    for (const auto& [n, r] : s.refs)
      if (r == ref) key6.insert(n);
  EXPECT_EQ(key5, (std::set<uint16_t>{2, 5}));
  EXPECT_EQ(key6, (std::set<uint16_t>{4, 5}));
  EXPECT_EQ(s.count, 3);
}

TEST_P(MsgToolTest, MaximumDeletesExactlyOneOldestUnprotected) {
  PostAndVerify(HeaderLines("mary jones", 0x0080));  // 1, protected
  for (int i = 2; i <= 100; ++i) ASSERT_EQ(Post(HeaderLines()).exitCode, 0);
  StoredBase filled = ReadBase(BaseName());
  for (uint16_t i = 2; i <= 100; ++i) {
    const Bytes& got = filled.messages[i];
    ASSERT_GE(got.size(), kHeader) << i;
    model[i] = ExpectedMessage(HeaderLines(), i, U16(got, 175), I32(got, 177));
  }
  SetMaxMessages(kConference, 100);
  model.erase(2);
  EXPECT_EQ(PostAndVerify(HeaderLines()), 101);

  SetMaxMessages(kConference, 0);
  for (int i = 0; i < 3; ++i) PostAndVerify(HeaderLines());  // 103 stored
  SetMaxMessages(kConference, 100);
  model.erase(3);
  EXPECT_EQ(PostAndVerify(HeaderLines()), 105);
  EXPECT_EQ(model.size(), 103u);
}

TEST_P(MsgToolTest, AllProtectedPostsAboveTheMaximum) {
  for (int i = 0; i < 3; ++i) PostAndVerify(HeaderLines("mary jones", 0x0080));
  SetMaxMessages(kConference, 2);
  PostAndVerify(HeaderLines());
  EXPECT_EQ(model.size(), 4u);
}

// The status record says more numbers were given out than are present (the
// highest were deleted): the next number follows the recorded highest.
TEST_P(MsgToolTest, NumbersAreNeverReused) {
  for (int i = 0; i < 3; ++i) PostAndVerify(HeaderLines());
  SetHighMessage(50);
  EXPECT_EQ(PostAndVerify(HeaderLines()), 51);
  EXPECT_EQ(ReadBase(BaseName()).high, 51);
}

// Number 65535 is given out once; the post after it reports the full base
// with exit code 1, stores and deletes nothing and flags no recipient.
TEST_P(MsgToolTest, FullBase) {
  AddUsers({"MARY JONES"});
  PostAndVerify(HeaderLines());
  SetHighMessage(65534);
  EXPECT_EQ(PostAndVerify(HeaderLines()), 65535);
  const Bytes users = ReadBytes(host.Prefix() + "ALLUSERS.DAT");
  const Bytes before = ReadBytes(BaseName() + ".DAT");
  SetMaxMessages(kConference, 1);
  const RunResult r = Post(HeaderLines());
  EXPECT_EQ(r.exitCode, 1);
  // On standard output, where the front end reads it, not on the console.
  EXPECT_NE(
      r.out.find(std::string("Unable to save, message database is full.") + testsupport::kNewline),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find("Unable to save"), std::string::npos) << r.err;
  StoredBase s = ReadBase(BaseName());
  EXPECT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(ReadBytes(host.Prefix() + "ALLUSERS.DAT"), users);
  EXPECT_EQ(ReadBytes(BaseName() + ".DAT").size(), before.size());
}

// ---- Attachments ---------------------------------------------------------------

// The maximum of 1 makes every post delete the message before it: a present
// attachment goes with it, a missing one or one named outside the attachment
// directory gives the line and the post goes on.
TEST_P(MsgToolTest, DeletionTakesTheAttachmentAlong) {
  WriteText(attach + "OLD.ZIP", "x");
  WriteText(host.Prefix() + "KEEP.TXT", "keep");
  SetMaxMessages(kConference, 1);
  struct Case {
    std::string attachment;  // of the message that the next post deletes
    bool lineShown;
  } cases[] = {{"OLD.ZIP", false}, {"GONE.ZIP", true}, {"../KEEP.TXT", true}, {"", false}};
  PostAndVerify(HeaderLines("mary jones", 0, cases[0].attachment));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string next = i + 1 < std::size(cases) ? cases[i + 1].attachment : "";
    model.clear();
    const RunResult r = Post(HeaderLines("mary jones", 0, next));
    EXPECT_EQ(r.exitCode, 0);
    const std::string line =
        "Unable to delete message attachment " + cases[i].attachment + testsupport::kNewline;
    EXPECT_EQ(r.out.find(line) != std::string::npos, cases[i].lineShown)
        << cases[i].attachment << ": " << r.out;
    EXPECT_EQ(r.err.find("Unable to delete"), std::string::npos) << r.err;
    StoredBase s = ReadBase(BaseName());
    EXPECT_EQ(s.messages.size(), 1u);
  }
  EXPECT_FALSE(fs::exists(attach + "OLD.ZIP"));
  EXPECT_TRUE(fs::exists(host.Prefix() + "KEEP.TXT"));
}

// ---- Key 4 in a base the host made with key 4 of length 4 ------------------------

TEST_P(MsgToolTest, KeyFourByRecipientNumber) {
  {
    isam::ResetEngineForTests();
    isam::StartEngine(0, 0x40000000);
    ASSERT_TRUE(isam::Status().ok) << isam::Status().code;
    isam::KeyDescriptors keys = hostdb::kMessageKeyDescriptors;
    keys[3].keyLength = 4;
    isam::CreateIsamFile(BaseName(), 512, 6, keys);
    ASSERT_TRUE(isam::Status().ok) << isam::Status().code;
    isam::IsamFile* f = nullptr;
    isam::OpenIsamFile(f, BaseName(), {.journaled = GetParam() == 2});
    ASSERT_TRUE(isam::Status().ok) << isam::Status().code;
    hostdb::MessageStatus status;
    hostdb::SetHighMessage(status, 299);
    const hostdb::MessageBlock block = hostdb::StatusBlock(status);
    int32_t ref = 0;
    isam::AddRecord(f, ref, block.data());
    ASSERT_EQ(ref, 1);
    isam::CloseIsamFile(f);
    isam::StopEngine();
  }
  Lines toTwelve = HeaderLines();
  toTwelve[19] = "12";
  EXPECT_EQ(PostAndVerify(toTwelve), 300);
  EXPECT_EQ(PostAndVerify(HeaderLines()), 301);
  StoredBase s = ReadBase(BaseName());
  std::set<std::string> key4;
  for (const auto& e : s.report.keys[3]) key4.insert(e.first);
  EXPECT_EQ(key4, (std::set<std::string>{std::string("\x00\x0C\x01\x2C", 4),
                                         std::string("\x01\x2D\x00\x00", 4)}));
}

// ---- The recipient ------------------------------------------------------------

// Exactly one byte of ALLUSERS.DAT changes: bit 0x0200 of the first word of
// conference entry 5 in MARY JONES's record; another user and the record's
// every other byte stay as they were.
TEST_P(MsgToolTest, RecipientGetsTheNewMailBitAndNothingElse) {
  AddUsers({"JOHN SMITH", "MARY JONES"});
  const Bytes before = ReadBytes(host.Prefix() + "ALLUSERS.DAT");
  PostAndVerify(HeaderLines("mary jones"));
  const Bytes after = ReadBytes(host.Prefix() + "ALLUSERS.DAT");
  ASSERT_EQ(after.size(), before.size());
  std::vector<size_t> changed;
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) changed.push_back(i);
  ASSERT_EQ(changed.size(), 1u);
  const size_t record = changed[0] / kUserRecordLength;
  const size_t offset = changed[0] % kUserRecordLength;
  EXPECT_EQ(offset, 870 + 4 * kConference + 1);  // high byte of the entry's first word
  EXPECT_EQ(after[changed[0]], before[changed[0]] | 0x02);
  const std::string name(reinterpret_cast<const char*>(&after[record * kUserRecordLength + 5]),
                         after[record * kUserRecordLength + 4]);
  EXPECT_EQ(name, "MARY JONES");
}

TEST_P(MsgToolTest, UnknownRecipientStillPosts) {
  AddUsers({"JOHN SMITH"});
  const Bytes before = ReadBytes(host.Prefix() + "ALLUSERS.DAT");
  PostAndVerify(HeaderLines("nobody here"));
  EXPECT_EQ(ReadBytes(host.Prefix() + "ALLUSERS.DAT"), before);
}

// Conference 9 lies beyond the host's 8 conference slots: the user record
// has no entry for it, so nothing is written past the record; still posted.
TEST_P(MsgToolTest, ConferenceBeyondTheUserRecordsSlots) {
  AddUsers({"MARY JONES"});
  const Bytes before = ReadBytes(host.Prefix() + "ALLUSERS.DAT");
  PostAndVerify(HeaderLines("mary jones"), 9);
  EXPECT_EQ(ReadBytes(host.Prefix() + "ALLUSERS.DAT"), before);
}

// On a real terminal the line stands at row 15, column 23; exit code 0.
TEST_P(MsgToolTest, NoSuchUserOnARealTerminal) {
  TANDRIX_SKIP_ON_WINDOWS("the real terminal is tmux's");
  if (!HaveCommand("tmux")) GTEST_SKIP() << "tmux is not installed";
  WriteExchange(JoinCrLf(HeaderLines("nobody here")));
  const std::string script = work.Prefix() + "run.sh";
  WriteText(script, "cd '" + work.Path() + "'\nclear\nWCNODEID=1 '" + BinPath("programs/TANDRIX2") +
                        "' /A '" + host.Prefix() +
                        "' 5\ncode=$?\necho\necho \"EXIT=$code\"\nsleep 60\n");
  Terminal terminal("tandrix_msg_", "msg");
  ASSERT_TRUE(terminal.Start(script));
  const std::string screen = terminal.ScreenAtExit(/*escapes=*/false);
  terminal.Stop();
  ASSERT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  Lines rows;
  size_t at = 0;
  while (at <= screen.size()) {
    const size_t e = screen.find('\n', at);
    rows.push_back(screen.substr(at, e == std::string::npos ? std::string::npos : e - at));
    if (e == std::string::npos) break;
    at = e + 1;
  }
  ASSERT_GE(rows.size(), 15u) << screen;
  EXPECT_EQ(rows[14].substr(0, std::min<size_t>(rows[14].size(), 46)),
            std::string(22, ' ') + "No Such User In DataBase")
      << screen;
}

// Several nodes post into one shared base (NetworkType 2) at the same time,
// each from its own current directory: every post is one locked unit, so
// the numbers 1..N*K are each given out exactly once, every run ends with 0
// and the base passes ReadBase afterwards.
TEST_P(MsgToolTest, ConcurrentPostsFromSeveralNodes) {
  TANDRIX_SKIP_ON_WINDOWS("it runs a POSIX shell command");
  constexpr int kNodes = 3;
  constexpr int kPostsPerNode = 4;
  std::vector<std::string> options = {"--network",      "2",
                                      "--mode",         std::to_string(GetParam()),
                                      "--slots",        std::to_string(kSlots),
                                      "--default-node", "1",
                                      "--level",        "GOLD:1:",
                                      "--conf",         "5::0",
                                      "--attach",       attach};
  for (int node = 1; node <= kNodes; ++node)
    options.insert(options.end(),
                   {"--node", std::to_string(node) + ":GOLD:NODE" + std::to_string(node)});
  ASSERT_TRUE(programtest::MakeHost(host.Path(), options));
  // The first run creates ALLUSERS, ALLFILES and the base: not raced.
  ASSERT_EQ(Post(HeaderLines()).exitCode, 0);

  const std::string script = work.Prefix() + "node.sh";
  WriteText(script, "cd \"$1\" || exit 9\nfail=0\nfor i in $(seq " + std::to_string(kPostsPerNode) +
                        "); do\n  WCNODEID=$2 '" + BinPath("programs/TANDRIX2") + "' /A '" +
                        host.Prefix() + "' 5 2>/dev/null || fail=1\ndone\nexit $fail\n");
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::string command;
  for (int node = 1; node <= kNodes; ++node) {
    dirs.push_back(std::make_unique<TempDir>());
    Lines lines = HeaderLines();
    lines.push_back("from node " + std::to_string(node));
    WriteText(dirs.back()->Prefix() + "TANDRIX2.TXT", JoinCrLf(lines));
    command += "sh '" + script + "' '" + dirs.back()->Path() + "' " + std::to_string(node) +
               " || echo failed & ";
  }
  command += "wait";
  const std::string out = CommandOutput(command);
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;

  StoredBase s = ReadBase(BaseName());
  std::set<uint16_t> numbers;
  for (const auto& [n, bytes] : s.messages) numbers.insert(n);
  std::set<uint16_t> expected;
  for (uint16_t n = 1; n <= 1 + kNodes * kPostsPerNode; ++n) expected.insert(n);
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(s.high, 1 + kNodes * kPostsPerNode);
  std::map<std::string, int> perNode;
  for (const auto& [n, bytes] : s.messages)
    if (bytes.size() >= kHeader + 2)
      ++perNode[std::string(bytes.begin() + kHeader, bytes.end() - 2)];
  for (int node = 1; node <= kNodes; ++node)
    EXPECT_EQ(perNode["from node " + std::to_string(node)], kPostsPerNode) << node;
}

INSTANTIATE_TEST_SUITE_P(DatabaseMode, MsgToolTest, testing::Values(0, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Mode" + std::to_string(info.param);
                         });

}  // namespace
