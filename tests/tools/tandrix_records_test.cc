// Tests of tandrix users|files|messages list and get, run as a process.
// What get shows is judged against the values the test wrote through the
// utilities' exchange files (and, for a file entry's further data, through
// the host database layer); a list's order against keys the test builds
// itself from the listed fields with the engine's key encodings; its memory
// by the peak of two runs ten times apart in size; its consistency against
// writers of the utilities running meanwhile on other nodes.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostdb/database.h"
#include "hostdb/file_db.h"
#include "isam/keycode.h"
#include "tests/programs/fault_host.h"
#include "tests/programs/run_program.h"
#include "tests/support/platform.h"

namespace {

using namespace programtest;
using Json = nlohmann::json;

const std::string kTandrix = BinPath("tools/tandrix");

RunResult Tandrix(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  return RunProgram(kTandrix, args, "/", env);
}

// Every line of a --json run, each of which must parse.
std::vector<Json> JsonLines(const RunResult& r) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<Json> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
  return out;
}

Json GetJson(const std::vector<std::string>& args) {
  std::vector<Json> lines = JsonLines(Tandrix(args));
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? Json() : lines.front();
}

// Checks each expected member of `j`, then that `j` has no member the
// table does not name besides the ones in `unchecked`.
void ExpectMembers(const Json& j, const Json& expected, const std::set<std::string>& unchecked) {
  for (const auto& [name, value] : expected.items()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(j.contains(name)) << j.dump();
    EXPECT_EQ(j.at(name), value);
  }
  for (const auto& [name, value] : j.items())
    EXPECT_TRUE(expected.contains(name) || unchecked.count(name)) << "unexpected member " << name;
}

std::string TodayIso() {
  const std::time_t t = std::time(nullptr);
  char s[16];
  std::strftime(s, sizeof s, "%Y-%m-%d", std::localtime(&t));
  return s;
}

// The characters of `text` fit `shape`, where 'd' stands for a digit and
// any other character for itself. (Plain matching: std::regex draws false
// warnings from the compiler in the sanitizer build.)
bool Fits(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  return true;
}

bool IsTimeOfDay(const std::string& t) {
  return Fits(t, "dd:dd:dd") && t.substr(0, 2) <= "23" && t[3] <= '5' && t[6] <= '5';
}

// ---- get, field by field against the exchange files ----------------------------

// A user added with TANDRIX3 /A from the exchange file the test writes; a
// file entry added with TANDRIX1 /A, then given 700 bytes of further data
// (three blocks of its chain) by the host database layer; a message posted
// with TANDRIX2 /A. get --json of each shows every value as written.
TEST(TandrixRecords, GetJsonShowsWhatTheExchangeFilesWrote) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  faulthost::Host host(0, 0);
  host.Make();
  Lines user = UserLines("ALICE ADMIN", "GOLD", "Ally");
  user[2] = "Fran\x87ois, \"the\" 2nd";  // CP437 0x87: c cedilla
  ASSERT_EQ(host.Run({"TANDRIX3",
                      {"/A", "%H"},
                      {{"TANDRIX3.NAM", "ALICE ADMIN\r\n"}, {"TANDRIX3.TXT", JoinCrLf(user)}}})
                .exitCode,
            0);
  Json expectedUser = {{"UserName", "ALICE ADMIN"},
                       {"Text03", "Fran\xC3\xA7ois, \"the\" 2nd"},
                       {"SecurityLevel", "GOLD"},
                       {"SecondName", "Ally"},
                       {"Sex", 2},
                       {"EditorKind", 1},
                       {"EraseMode", 0},
                       {"ExpertLevel", 1},
                       {"TransferProtocol", 0},  // not imported
                       {"LineStyle", 1},
                       {"Number27", 27},
                       {"Date28", "1993-01-02"},
                       {"Date29", "1994-02-03"},
                       {"IndexDate", "1995-03-04"},
                       {"Date31", "1996-04-05"},
                       {"Date32", "1997-05-06"},
                       {"Date33", "1998-06-07"},
                       {"NewMail", ""}};
  for (int i : {4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20}) {
    char name[8];
    std::snprintf(name, sizeof name, "Text%02d", i);
    expectedUser[name] = "Text " + std::to_string(i).substr(0, i == 13 ? 2 : 30);
  }
  expectedUser["Text13"] = "Te";  // capacity 2
  uint16_t userFlags = 0;
  for (int line = 34; line <= 44; ++line) {
    char name[16];
    std::snprintf(name, sizeof name, "UserFlag%04X", 1u << (line - 34));
    expectedUser[name] = line % 3 == 0;
    if (line % 3 == 0) userFlags |= static_cast<uint16_t>(1u << (line - 34));
  }
  expectedUser["UserFlags"] = userFlags;
  for (int i = 45; i <= 50; ++i) expectedUser["Count" + std::to_string(i)] = i * 100;
  for (int i = 51; i <= 57; ++i) expectedUser["Total" + std::to_string(i)] = -i * 100000;
  const Json gotUser = GetJson({"users", "get", host.HostDir(), "alice admin", "--json"});
  ExpectMembers(gotUser, expectedUser, {"ref"});
  EXPECT_GT(gotUser.at("ref").get<int>(), 0);

  // The file entry; its further data through the host layer in a child.
  ASSERT_EQ(host.Run({"TANDRIX1",
                      {"/A", "NEW.ZIP", "%H"},
                      {{"TANDRIX1.TXT", JoinCrLf(FileLines("new.zip", "2", "Fresh upload"))}}})
                .exitCode,
            0);
  std::string further;
  for (int i = 0; further.size() < 700; ++i) further += "block text " + std::to_string(i) + " ";
  further.resize(700);
  const std::string hostDir = host.HostDir();
  const ChildResult extended = testsupport::RunChild([&] {
    hostdb::DatabaseSettings s;
    s.userDbDirectory = s.fileDbDirectory = hostDir;
    s.conferenceSlots = faulthost::kSlots;
    s.nodeNumber = 1;
    hostdb::StartDatabases(s);
    hostdb::OpenFileDatabase();
    hostdb::FileRecord r;
    int32_t ref = 0;
    if (!hostdb::FindFileRef("NEW.ZIP", ref) || !hostdb::ReadFileRecord(ref, r)) _exit(3);
    hostdb::SetExtraLength(r, static_cast<uint16_t>(further.size()));
    std::copy(further.begin(), further.end(), r.bytes.begin() + hostdb::kFileFixedLength);
    if (!hostdb::UpdateFileRecord(r, "NEW.ZIP")) _exit(4);
    hostdb::CloseAllDatabases();
    hostdb::StopDatabases();
    _exit(0);
  });
  ASSERT_EQ(extended.exitCode, 0);
  const Json expectedFile = {{"FileName", "NEW.ZIP"},
                             {"Date1", "1993-01-15"},
                             {"Date2", "1992-12-31"},
                             {"Value32", 42},
                             {"FileUserName", "JOHN SMITH"},
                             {"FileText14", "TEXT FOURTEEN"},
                             {"Keyword1", "ALPHA"},
                             {"Keyword2", "BETA"},
                             {"Keyword3", "GAMMA"},
                             {"Keyword4", ""},
                             {"Keyword5", ""},
                             {"Keyword6", ""},
                             {"AreaNumber", 2},
                             {"FileDescription", "Fresh upload"},
                             {"FileNumber1", 7},
                             {"FileNumber2", 8},
                             // Lines 17..24: YES NO YES NO NO YES NO YES for bits 0x20 0x04 0x01
                             // 0x08 0x02 0x10 0x40 0x80.
                             {"FileFlags", 0x20 | 0x01 | 0x10 | 0x80},
                             {"FileFlag0001", true},
                             {"FileFlag0002", false},
                             {"FileFlag0004", false},
                             {"FileFlag0008", false},
                             {"FileFlag0010", true},
                             {"FileFlag0020", true},
                             {"FileFlag0040", false},
                             {"FileFlag0080", true},
                             {"ExtraLength", 700},
                             {"FurtherData", further}};
  const Json gotFile = GetJson({"files", "get", host.HostDir(), " new.zip ", "--json"});
  ExpectMembers(gotFile, expectedFile, {"ref", "Time1", "Time2"});
  for (const char* t : {"Time1", "Time2"})
    EXPECT_TRUE(IsTimeOfDay(gotFile.at(t).get<std::string>())) << gotFile.at(t);

  // The message: the fourth post of conference 5 (Make posted three).
  const uint16_t flags = 0x0001 | 0x0080 | 0x0400;
  Lines message = MessageHeaderLines("mary jones",
                                     "Hello \x81"
                                     "ber",
                                     flags, "NOTE.TXT");
  const Lines text = {"First line", "", "Third, with \"quotes\""};
  message.insert(message.end(), text.begin(), text.end());
  ASSERT_EQ(host.Run({"TANDRIX2",
                      {"/A", "%H", std::to_string(faulthost::kConference)},
                      {{"TANDRIX2.TXT", JoinCrLf(message)}}})
                .exitCode,
            0);
  Json expectedMessage = {{"Number", 4},
                          {"FromName", "JOHN SMITH"},
                          {"FromExtra", "FROMX"},
                          {"ToName", "MARY JONES"},
                          {"ToExtra", "TOX"},
                          {"Subject",
                           "Hello \xC3\xBC"
                           "ber"},  // CP437 0x81: u umlaut
                          {"SecondDate", nullptr},
                          {"SecondTime", nullptr},
                          {"MessageFlags", flags},
                          {"ToUserNumber", 0},
                          {"AuxNumber", 0},
                          {"AuxName", "AUX"},
                          {"AttachmentName", "NOTE.TXT"},
                          {"TextLength", 10 + 1 + 0 + 1 + 20 + 1 + 1},
                          {"Text", "First line\n\nThird, with \"quotes\"\n"}};
  for (int b = 0; b < 11; ++b) {
    char name[24];
    std::snprintf(name, sizeof name, "MessageFlag%04X", 1u << b);
    expectedMessage[name] = ((flags >> b) & 1) != 0;
  }
  const std::string conf = std::to_string(faulthost::kConference);
  const Json gotMessage = GetJson({"messages", "get", host.HostDir(), conf, "4", "--json"});
  ExpectMembers(gotMessage, expectedMessage, {"ref", "PostedDate", "PostedTime"});
  EXPECT_TRUE(IsTimeOfDay(gotMessage.at("PostedTime").get<std::string>()));
  const std::string posted = gotMessage.at("PostedDate").get<std::string>();
  EXPECT_TRUE(posted == TodayIso() || Fits(posted, "20dd-dd-dd")) << posted;

  // Not there: exit 1 with a message, nothing on standard output.
  struct Missing {
    std::vector<std::string> args;
    const char* err;
  };
  const Missing missing[] = {
      {{"users", "get", host.HostDir(), "NO SUCH USER"}, "no user NO SUCH USER"},
      {{"files", "get", host.HostDir(), "NONE.ZIP"}, "no file entry NONE.ZIP"},
      {{"messages", "get", host.HostDir(), conf, "99"}, "no message 99"},
      {{"messages", "get", host.HostDir(), "7", "1"}, "no conference 7"},
      {{"messages", "list", host.HostDir(), "0"}, "not made yet"},
      // A set of another kind: none of the kind asked for.
      {{"messages", "list", host.SetBase("ALLUSERS"), "0"}, "holds no messages database"},
      {{"messages", "get", host.SetBase("ALLFILES"), "0", "1"}, "holds no messages database"},
      {{"users", "list", host.SetBase("MSG005")}, "holds no users database"},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.err);
    const RunResult r = Tandrix(m.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(m.err), std::string::npos) << r.err;
  }

  // CSV: the header line of the field names, then quoted texts where needed.
  const RunResult csv = Tandrix({"users", "list", host.HostDir(), "--csv"});
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  EXPECT_EQ(csv.out.rfind("ref,UserName,Text03,Text04,", 0), 0u) << csv.out.substr(0, 80);
  EXPECT_NE(csv.out.find(",ALICE ADMIN,\"Fran\xC3\xA7ois, \"\"the\"\" 2nd\",Text 4,"),
            std::string::npos);
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 1 + 7);  // header + 7 users
  // A listing without records still has its header line, the same as with
  // records.
  const RunResult files = Tandrix({"files", "list", host.HostDir(), "--csv"});
  const RunResult noArea =
      Tandrix({"files", "list", host.HostDir(), "--by", "area", "--area", "999", "--csv"});
  ASSERT_EQ(files.exitCode, 0) << files.err;
  ASSERT_EQ(noArea.exitCode, 0) << noArea.err;
  EXPECT_EQ(noArea.out.rfind("ref,Value32,FileName,", 0), 0u) << noArea.out;
  EXPECT_EQ(noArea.out, files.out.substr(0, files.out.find("\r\n") + 2));
}

// ---- list order -------------------------------------------------------------------

// A listed record's key in the index of a --by, built by the test from the
// listed fields with the engine's key encodings, and whether the index
// holds the record at all.
struct OrderCase {
  std::vector<std::string> args;  // after "list HOST"
  std::function<std::string(const Json&)> key;
  std::function<bool(const Json&)> indexed;
  bool duplicates;
};

std::string Packed(const Json& j, const char* name, uint8_t length) {
  return std::string(isam::KeyBytes(isam::PackName(j.at(name).get<std::string>(), length)));
}
std::string Word(int n) {
  return std::string(isam::KeyBytes(isam::EncodeWordKey(static_cast<uint16_t>(n))));
}
// The last word of the name in front, as the user index orders names.
std::string NameOrder(const std::string& name) {
  const size_t space = name.rfind(' ');
  return space == std::string::npos ? name : name.substr(space + 1) + " " + name.substr(0, space);
}
std::string PackedName(const Json& j) {
  return std::string(isam::KeyBytes(isam::PackName(NameOrder(j.at("UserName")), 19)));
}
std::string PackedFileName(const Json& j) {
  std::string name = j.at("FileName").get<std::string>();
  name.resize(12, '\0');
  return std::string(isam::KeyBytes(isam::PackName(name, 9)));
}
bool Always(const Json&) {
  return true;
}

// Each --by of each kind walks its index in key order: the keys the test
// builds from the listed fields never fall (with duplicates: the pair key,
// ref never falls), and the records are exactly those the index holds.
TEST(TandrixRecords, ListOrderFollowsTheChosenIndex) {
  TempDir tmp("tandrix");
  const std::string host = tmp.Prefix();
  ASSERT_TRUE(MakeHost(host, {"--level", "GOLD:1:9", "--level", "NEWUSER:0:", "--area", "Files",
                              "--area", "More", "--conf", "0::0"}));
  ASSERT_EQ(RunProgram(BinPath("tools/fillhost"),
                       {host, "--users", "400", "--files", "300", "--messages", "200", "--seed",
                        "11", "--quiet"},
                       "/")
                .exitCode,
            0);
  const std::vector<OrderCase> cases = {
      {{"users", "--by", "name"}, PackedName, Always, false},
      {{"users", "--by", "level"},
       [](const Json& j) { return Packed(j, "SecurityLevel", 8) + PackedName(j); },
       Always,
       false},
      {{"users", "--by", "date"},
       [](const Json& j) { return j.at("IndexDate").dump(); },
       Always,
       true},
      {{"users", "--by", "second"},
       [](const Json& j) { return Packed(j, "SecondName", 19); },
       [](const Json& j) { return j.at("SecondName") != ""; },
       false},
      {{"files", "--by", "name"}, PackedFileName, Always, false},
      {{"files", "--by", "area"},
       [](const Json& j) { return Word(j.at("AreaNumber")) + PackedFileName(j); },
       Always,
       false},
      {{"files", "--by", "date"},
       [](const Json& j) {
         return Word(j.at("AreaNumber")) + j.at("Date1").dump() + j.at("Time1").dump();
       },
       Always,
       true},
      {{"files", "--by", "uploader"},
       [](const Json& j) { return Packed(j, "FileUserName", 19); },
       [](const Json& j) { return j.at("FileUserName") != ""; },
       true},
      {{"messages", "0", "--by", "number"},
       [](const Json& j) { return Word(j.at("Number")); },
       Always,
       false},
      {{"messages", "0", "--by", "from"},
       [](const Json& j) { return Packed(j, "FromName", 19) + Word(j.at("Number")); },
       Always,
       false},
      {{"messages", "0", "--by", "recipient"},
       [](const Json& j) { return Packed(j, "ToName", 19) + Word(j.at("Number")); },
       Always,
       false},
  };
  for (const OrderCase& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = {c.args[0], "list", host};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    args.push_back("--json");
    const std::vector<Json> rows = JsonLines(Tandrix(args));
    // Every record of the kind, as the default walk lists them.
    std::vector<std::string> all = {c.args[0], "list", host, "--json"};
    if (c.args[0] == "messages") all.insert(all.begin() + 3, "0");
    const std::vector<Json> every = JsonLines(Tandrix(all));
    std::multiset<int> expectedRefs, refs;
    for (const Json& j : every)
      if (c.indexed(j)) expectedRefs.insert(j.at("ref").get<int>());
    for (const Json& j : rows) refs.insert(j.at("ref").get<int>());
    EXPECT_EQ(refs, expectedRefs);
    EXPECT_GT(rows.size(), 100u);
    for (size_t i = 1; i < rows.size(); ++i) {
      const std::string a = c.key(rows[i - 1]), b = c.key(rows[i]);
      if (c.duplicates && a == b)
        EXPECT_LT(rows[i - 1].at("ref"), rows[i].at("ref")) << i;
      else
        EXPECT_LT(a, b) << i << ": " << rows[i - 1].dump() << "\n" << rows[i].dump();
    }
  }

  // The ranges: files of area 2 on the area walk and on the name walk;
  // messages 50..60 on the number walk and on the sender walk.
  struct RangeCase {
    std::vector<std::string> args;
    std::function<bool(const Json&)> in;
  };
  const RangeCase ranges[] = {
      {{"files", "list", host, "--area", "2", "--by", "area"},
       [](const Json& j) { return j.at("AreaNumber") == 2; }},
      {{"files", "list", host, "--area", "2"},
       [](const Json& j) { return j.at("AreaNumber") == 2; }},
      {{"messages", "list", host, "0", "--from", "50", "--to", "60"},
       [](const Json& j) { return j.at("Number") >= 50 && j.at("Number") <= 60; }},
      {{"messages", "list", host, "0", "--from", "50", "--to", "60", "--by", "from"},
       [](const Json& j) { return j.at("Number") >= 50 && j.at("Number") <= 60; }},
  };
  for (const RangeCase& r : ranges) {
    SCOPED_TRACE(r.args[0] + " " + r.args[3] + " " + r.args[4]);
    std::vector<std::string> all = {r.args[0], "list", host, "--json"};
    if (r.args[0] == "messages") all.insert(all.begin() + 3, "0");
    std::multiset<int> expected, got;
    for (const Json& j : JsonLines(Tandrix(all)))
      if (r.in(j)) expected.insert(j.at("ref").get<int>());
    std::vector<std::string> args = r.args;
    args.push_back("--json");
    for (const Json& j : JsonLines(Tandrix(args))) got.insert(j.at("ref").get<int>());
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(expected.empty());
  }

  // --snapshot says so on standard error; a plain listing says nothing.
  const RunResult snapshot = Tandrix({"users", "list", host, "--json", "--snapshot"});
  EXPECT_NE(snapshot.err.find("snapshot"), std::string::npos) << snapshot.err;
  EXPECT_EQ(JsonLines(snapshot).size(), 400u);
  EXPECT_EQ(Tandrix({"users", "list", host, "--json"}).err, "");
}

// ---- Memory, progress, and writers meanwhile --------------------------------------

// The peak memory (KiB) of `tandrix ARGS` with its output thrown away.
[[maybe_unused]] long PeakKiB(const std::vector<std::string>& args) {
  std::string command =
      "python3 -c 'import resource, subprocess, sys; "
      "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL); "
      "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' " +
      kTandrix;
  for (const std::string& a : args) command += " '" + a + "'";
  return std::stol(CommandOutput(command));
}

// A line of `screen` shows the bar: "users list [=====>   ] N/100000 records".
bool BarShown(const std::string& screen) {
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find("users list [");
    const size_t close = line.find("] ", open);
    const size_t count = line.find("/100000 records", close);
    if (open == std::string::npos || close == std::string::npos || count == std::string::npos)
      continue;
    const std::string bar = line.substr(open + 12, close - open - 12);
    const std::string done = line.substr(close + 2, count - close - 2);
    if (!bar.empty() && bar.find_first_not_of("=> ") == std::string::npos && !done.empty() &&
        done.find_first_not_of("0123456789") == std::string::npos)
      return true;
  }
  return false;
}

std::string FilledHost(const TempDir& tmp, const std::string& name, int users) {
  const std::string host = tmp.Prefix() + name + "/";
  EXPECT_TRUE(MakeHost(host, {"--level", "GOLD:1:9", "--conf", "0::0"}));
  EXPECT_EQ(RunProgram(BinPath("tools/fillhost"),
                       {host, "--users", std::to_string(users), "--files", "10", "--quiet"}, "/")
                .exitCode,
            0);
  return host;
}

// A list streams: ten times the users take about the same memory (well
// below the 87 MB the listing of 100,000 users writes). The bar shows on a
// real terminal (under tmux) with its count, and nothing reaches standard
// error when it is redirected.
TEST(TandrixRecords, ListMemoryIsFlatAndTheBarShowsOnATerminalOnly) {
  TANDRIX_SKIP_ON_WINDOWS("the real terminal is tmux's");
  TempDir tmp("tandrix");
  const std::string small = FilledHost(tmp, "small", 10000);
  const std::string big = FilledHost(tmp, "big", 100000);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine and shadows all of
  // it: a peak there measures the sanitizer, not the listing.
  std::cout << "peak memory not compared under AddressSanitizer\n";
#else
  const long smallPeak = PeakKiB({"users", "list", small, "--json"});
  const long bigPeak = PeakKiB({"users", "list", big, "--json"});
  EXPECT_LT(bigPeak, smallPeak + 4096) << smallPeak << " KiB vs " << bigPeak << " KiB";
  EXPECT_LT(bigPeak, 40 * 1024);
#endif

  const RunResult redirected = Tandrix({"users", "list", big, "--json"});
  EXPECT_EQ(redirected.exitCode, 0);
  EXPECT_EQ(redirected.err, "");
  EXPECT_EQ(std::count(redirected.out.begin(), redirected.out.end(), '\n'), 100000);

  if (!HaveCommand("tmux")) GTEST_SKIP() << "tmux is not installed: the terminal half is skipped";
  const std::string script = tmp.Prefix() + "bar.sh";
  WriteText(script, "'" + kTandrix + "' users list '" + big +
                        "' --json >/dev/null; echo EXIT=$?; sleep 30\n");
  Terminal terminal("tandrix-bar", "bar");
  ASSERT_TRUE(terminal.Start(script));
  bool seen = false;
  std::string screen;
  for (int i = 0; i < 300 && !seen; ++i) {
    screen = terminal.Screen(false);
    seen = BarShown(screen);
    if (screen.find("EXIT=") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen) << screen;
  screen = terminal.ScreenAtExit(false);
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("records"), std::string::npos) << screen;  // cleared at the end
}

// Writers of the utilities on node 2 (updates of one user that set all his
// texts to one round number, posts of messages whose every line names the
// post) while tandrix lists on node 3 over and over, on a shared journaled
// host: every writer run succeeds, and no listed record is half written
// (the user's texts are of one round, a message's text is whole and of one
// post).
TEST(TandrixRecords, ListBesideWritersSeesWholeRecordsAndTheWritersSucceed) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  faulthost::Host host(2, 2);
  host.Make();
  const std::string conf = std::to_string(faulthost::kConference);
  constexpr int kRounds = 6;
  ChildProcess writer(
      [&] {
        for (int round = 1; round <= kRounds; ++round) {
          Lines user = UserLines("PETER PAN", "NEWUSER", "Pete");
          for (int i = 3; i <= 20; ++i)
            if (i != 8 && i != 13 && i != 17) user[i - 1] = "ROUND " + std::to_string(round);
          const RunResult u =
              host.Run({"TANDRIX3",
                        {"/U", "%H"},
                        {{"TANDRIX3.NAM", "PETER PAN\r\n"}, {"TANDRIX3.TXT", JoinCrLf(user)}},
                        "2"});
          Lines post = MessageHeaderLines("mary jones", "Post " + std::to_string(round));
          for (int i = 0; i < 40; ++i)
            post.push_back("post " + std::to_string(round) + " line " + std::to_string(i) +
                           " of the text, long enough to need blocks");
          const RunResult m = host.Run({"TANDRIX2",
                                        {"/A", "%H", std::to_string(faulthost::kConference)},
                                        {{"TANDRIX2.TXT", JoinCrLf(post)}},
                                        "2"});
          if (u.exitCode != 0 || m.exitCode != 0) {
            std::printf("failed round %d: %d %d\n", round, u.exitCode, m.exitCode);
            std::fflush(stdout);
            _exit(1);
          }
        }
        std::printf("done\n");
        std::fflush(stdout);
        _exit(0);
      },
      {.watch = Watch::kOut});
  int listings = 0, updatedSeen = 0;
  const EnvChanges node3 = {{"WCNODEID", "3"}};
  // Lists until the writer has said it is done, then once more.
  bool writerDone = false;
  while (!writerDone) {
    writerDone = writer.Shows("done", 1) || writer.Shown().find("failed") != std::string::npos ||
                 listings > 200;
    ++listings;
    for (const Json& j : JsonLines(Tandrix({"users", "list", host.HostDir(), "--json"}, node3))) {
      if (j.at("UserName") != "PETER PAN" ||
          j.at("Text03").get<std::string>().rfind("ROUND ", 0) != 0)
        continue;
      ++updatedSeen;
      for (int i = 4; i <= 20; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "Text%02d", i);
        if (i != 8 && i != 13 && i != 17) {
          EXPECT_EQ(j.at(name), j.at("Text03")) << j.dump();
        }
      }
    }
    for (const Json& j :
         JsonLines(Tandrix({"messages", "list", host.HostDir(), conf, "--json"}, node3))) {
      const std::string t = j.at("Text").get<std::string>();
      const std::string subject = j.at("Subject").get<std::string>();
      if (subject.rfind("Post ", 0) != 0 || t.rfind("post ", 0) != 0) continue;
      const std::string tag = "post " + subject.substr(5) + " line ";
      EXPECT_EQ(j.at("TextLength").get<size_t>(), t.size() + 1);  // the Ctrl-Z dropped
      for (size_t at = 0; at < t.size(); at = t.find('\n', at) + 1)
        EXPECT_EQ(t.compare(at, tag.size(), tag), 0) << t.substr(at, 60);
    }
  }
  const ChildResult wrote = writer.Join();
  EXPECT_EQ(wrote.exitCode, 0) << wrote.out;
  EXPECT_GT(listings, 1);
  EXPECT_GT(updatedSeen, 0);
}

}  // namespace
