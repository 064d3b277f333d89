// The bad-input catalogue: one table of malformed exchange files, damaged or
// foreign database files and odd command lines, each run by the shipped
// program on a populated host (fault_host.h). Every row states the outcome
// the programs define (exit code and a console text) and must lose nothing:
// the databases are byte for byte as before, or, where the row's command
// legitimately changes them, pass the structure checker; no run ends by a
// signal. The sanitizer build runs the same table.
//
// | row                          | outcome                                             |
// |------------------------------|-----------------------------------------------------|
// | over-long exchange lines     | 0: each line cut to 255, fields to their size       |
// | NUL and CP437 bytes          | 0: stored as given (NUL ends nothing)               |
// | no line endings at all       | 0: the whole file is line 1 (255 chars), rest empty |
// | Ctrl-Z inside a line         | 0: the file ends there, later lines empty           |
// | 50 MB exchange file          | 0: only the lines the command reads are read        |
// | 50 MB line without CR        | 0: line 1 cut to 255, the rest empty; user added    |
// | exchange file is a directory | run-time error report (I/O error number)            |
// | exchange file missing        | 1 (import file cannot be opened)                    |
// | empty name file / NUL name   | 2 (no such user)                                    |
// | ALLUSERS.DAT random bytes    | 99 error screen, file untouched                     |
// | ALLUSERS.DAT a text file     | 99 error screen, file untouched                     |
// | ALLUSERS.DAT of ALLFILES     | 99 "Unable to open user database" (10121), untouched|
// | ALLUSERS.IX missing          | 99 "Unable to open user database"                   |
// | ALLUSERS.DAT truncated       | 99 error screen (damaged header) or clean refusal   |
// | ALLFILES.DAT random bytes    | 99 error screen, file untouched                     |
// | MSG005.DAT random bytes      | 99 error screen, file untouched                     |
// | MSG005.IX empty              | 99 error screen, file untouched                     |
// | file name argument 300 chars | 2 (not found: 12 characters used)                   |
// | conference not a number      | 1 with a console line, nothing opened               |
// | too few parameters           | as the parameter-count rule                         |
// | disk full at the first write | 99 error screen (seam build)                        |
// | attachment naming a host or  | 0: the message rolls off, "Unable to delete message |
// | database file (each kind)    | attachment" + the name, the file is kept            |
// (The exact codes and texts are the `exit` and `says` columns of kRows.)
#include <sys/stat.h>

#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"

namespace {

using namespace faulthost;

struct Row {
  const char* name;
  Invocation run;
  // Changes the host or the front end's directory before the run.
  std::function<void(const Host&)> prepare;
  int exit;           // the defined exit code
  std::string says;   // a text the console (stdout + stderr) shows; "" = nothing asked
  bool changes;       // the command may change the databases (then: checker clean)
  bool seam = false;  // run the test build with these variables
  EnvChanges env = {};
};

std::string Random(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g() & 0xFF);
  return s;
}

void Nothing(const Host&) {}

// MSG005 anew with one message whose attachment is `name`, in a conference
// that keeps one message: the row's post rolls it off. The attachment
// directory is the host directory, where the databases and host files lie.
std::function<void(const Host&)> RollOffAttachment(const std::string& name) {
  return [name](const Host& h) {
    const std::string exchange = h.Front() + "/TANDRIX2.TXT";
    const std::string rowFile = ReadText(exchange);
    for (const char* ext : {".DAT", ".IX", ".DIA"}) fs::remove(h.SetBase("MSG005") + ext);
    Lines l = programtest::MessageHeaderLines("mary jones", "Carries " + name, 0, name);
    const RunResult r = h.Run(Invocation{
        "TANDRIX2", {"/A", "%H", std::to_string(kConference)}, {{"TANDRIX2.TXT", JoinCrLf(l)}}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string conf = ReadText(h.HostDir() + "CONFDESC.DAT");
    conf.at(kConference * 600u + 598u) = 1;  // MaxMessages 1
    conf.at(kConference * 600u + 599u) = 0;
    WriteText(h.HostDir() + "CONFDESC.DAT", conf);
    WriteText(exchange, rowFile);
  };
}

std::string UserTxt(const std::string& name) {
  return JoinCrLf(UserLines(name, "GOLD", "x"));
}

uint32_t U32At(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 4; i-- > 0;) v = v << 8 | static_cast<uint8_t>(b.at(at + i));
  return v;
}

// Sets the entry count of ALLUSERS index 1's root page to 0xFFFF, more
// entries than a page holds. The key count is at 16 of the data file's
// header; row 0 of the index file holds one 26-byte header per key at the
// key's slot offset (index 1 at 0), page size at 12, root at 16; a row is as
// long as the pages of all keys together.
void DamageUserRoot1(const Host& h) {
  const std::string dat = ReadText(h.HostDir() + "ALLUSERS.DAT");
  std::string ix = ReadText(h.HostDir() + "ALLUSERS.IX");
  const uint32_t keys = static_cast<uint8_t>(dat.at(16));
  uint32_t row = 0;
  for (uint32_t k = 0; k < keys; ++k) row += U32At(ix, row + 12);
  const size_t root = static_cast<size_t>(U32At(ix, 16)) * row;
  ix.at(root) = '\xff';
  ix.at(root + 1) = '\xff';
  WriteText(h.HostDir() + "ALLUSERS.IX", ix);
}

std::vector<Row> MakeRows() {
  const std::string conf = std::to_string(kConference);
  auto userAdd = [](const std::string& nam, const std::string& txt) {
    return Invocation{"TANDRIX3", {"/A", "%H"}, {{"TANDRIX3.NAM", nam}, {"TANDRIX3.TXT", txt}}};
  };
  auto fileAdd = [](const std::string& name, const std::string& txt) {
    return Invocation{"TANDRIX1", {"/A", name, "%H"}, {{"TANDRIX1.TXT", txt}}};
  };
  auto post = [&](const std::string& txt) {
    return Invocation{"TANDRIX2", {"/A", "%H", conf}, {{"TANDRIX2.TXT", txt}}};
  };
  const Invocation userExport = UserExport();
  const Invocation fileExport = FileExport();
  const Invocation msgExport = MessageExport();
  auto replace = [](const std::string& file, std::function<std::string(const std::string&)> f) {
    return [file, f](const Host& h) {
      WriteText(h.HostDir() + file, f(ReadText(h.HostDir() + file)));
    };
  };
  const std::string longName(300, 'L');
  Lines longLines = UserLines("LONG LINES", "GOLD", std::string(400, 'S'));
  for (std::string& l : longLines) l += std::string(300, 'z');
  longLines[1] = "LONG LINES";
  Lines cp437 = UserLines("CP437 USER", "GOLD", std::string("\x80\x9a\xe1\xfe\x00\xff", 6));
  cp437[2] = std::string("nul\0inside", 10);
  Lines ctrlZ = UserLines("CTRLZ USER", "GOLD", "x");
  ctrlZ[4] =
      "before\x1a"
      "after";
  std::string noEndings;
  for (const std::string& l : UserLines("NO ENDINGS", "GOLD", "x")) noEndings += l + " ";
  // Huge files are written by the row's preparation, not kept in the table.
  auto hugeFile = [](const std::string& name, const std::string& head, char fill) {
    return [name, head, fill](const Host& h) {
      WriteText(h.Front() + "/" + name, head + std::string(50u << 20, fill));
    };
  };

  // The rows keep one line per field group, as a table.
  // clang-format off
  std::vector<Row> rows = {
      {"UserOverLongLines", userAdd("LONG LINES\r\n", JoinCrLf(longLines)), Nothing, 0, "", true},
      {"UserNulAndCp437", userAdd("CP437 USER\r\n", JoinCrLf(cp437)), Nothing, 0, "", true},
      {"UserNoLineEndings", userAdd("NO ENDINGS", noEndings), Nothing, 0, "", true},
      {"UserCtrlZInALine", userAdd("CTRLZ USER\r\n", JoinCrLf(ctrlZ)), Nothing, 0, "", true},
      {"UserHugeExchangeFile",
       {"TANDRIX3", {"/A", "%H"}, {{"TANDRIX3.NAM", "HUGE USER\r\n"}}},
       hugeFile("TANDRIX3.TXT", UserTxt("HUGE USER"), 'h'), 0, "", true},
      {"UserHugeLineNoCr",
       {"TANDRIX3", {"/A", "%H"}, {{"TANDRIX3.NAM", "HUGE LINE\r\n"}}},
       hugeFile("TANDRIX3.TXT", "", 'Q'), 0, "", true},
      {"UserExchangeIsADirectory",
       {"TANDRIX3", {"/A", "%H"}, {{"TANDRIX3.NAM", "DIR USER\r\n"}}},
       [](const Host& h) {
         fs::remove(h.Front() + "/TANDRIX3.TXT");
         fs::create_directory(h.Front() + "/TANDRIX3.TXT");
       },
       1, "", false},
      {"UserExchangeMissing",
       {"TANDRIX3", {"/A", "%H"}, {{"TANDRIX3.NAM", "GONE USER\r\n"}}},
       [](const Host& h) { fs::remove_all(h.Front() + "/TANDRIX3.TXT"); },
       1, "", false},
      {"UserNameFileEmpty", {"TANDRIX3", {"/D", "%H"}, {{"TANDRIX3.NAM", ""}}}, Nothing, 2, "", false},
      {"UserNameFileNul",
       {"TANDRIX3", {"/U", "%H"}, {{"TANDRIX3.NAM", std::string("\0\0\0\r\n", 5)}}},
       Nothing, 2, "", false},
      {"UserDatRandomBytes", userExport, replace("ALLUSERS.DAT", [](const std::string&) {
         return Random(5000, 1);
       }), 99, "Error", false},
      {"UserDatIsText", userExport, replace("ALLUSERS.DAT", [](const std::string&) {
         return std::string("This is not a database.\r\nJust text.\r\n");
       }), 99, "Error", false},
      {"UserDatOfAnotherSet", userExport,
       [](const Host& h) {
         // Removed first: MinGW's copy_file refuses to overwrite an existing file.
         fs::remove(h.HostDir() + "ALLUSERS.DAT");
         fs::copy_file(h.HostDir() + "ALLFILES.DAT", h.HostDir() + "ALLUSERS.DAT");
       },
       99, "Unable to open user database", false},
      {"UserIndexMissing", userExport,
       [](const Host& h) { fs::remove(h.HostDir() + "ALLUSERS.IX"); }, 99,
       "Unable to open user database", false},
      {"UserDatTruncated", userExport,
       replace("ALLUSERS.DAT", [](const std::string& s) { return s.substr(0, 10); }), 99, "Error",
       false},
      {"UserIndexRandomBytes", userExport, replace("ALLUSERS.IX", [](const std::string& s) {
         return Random(s.size(), 2);
       }), 99, "Error", false},
      // The node's user cannot be looked up: an error, not a user without a
      // level (who would be refused the area with 5).
      {"UserIndexPageDamaged", {"TANDRIX1", {"/N", "KEEP.ZIP", "%H"}, {}}, DamageUserRoot1, 99,
       "Unable to search user index", false},
      {"FileDatRandomBytes", fileExport, replace("ALLFILES.DAT", [](const std::string&) {
         return Random(3000, 3);
       }), 99, "Error", false},
      {"FileOverLongName", fileAdd(longName, JoinCrLf(FileLines("LONG.ZIP", "1", "x"))), Nothing, 0,
       "", true},
      {"FileHugeExchange", {"TANDRIX1", {"/A", "HUGE.ZIP", "%H"}, {}},
       hugeFile("TANDRIX1.TXT", JoinCrLf(FileLines("HUGE.ZIP", "1", "x")), 'f'), 0, "", true},
      {"FileCp437Name", fileAdd("\x80\x9a\xe1.ZIP", JoinCrLf(FileLines("\x80\x9a\xe1.ZIP", "1", "x"))),
       Nothing, 0, "", true},
      {"FileAreaNotANumber", fileAdd("AREA.ZIP", JoinCrLf(FileLines("AREA.ZIP", "abc", "x"))),
       Nothing, 0, "", true},
      {"FileExportMissingEntry", {"TANDRIX1", {"/1", "NOPE.ZIP", "%H"}, {}}, Nothing, 2, "", false},
      {"MsgDatRandomBytes", msgExport, replace("MSG005.DAT", [](const std::string&) {
         return Random(4096, 4);
       }), 99, "Error", false},
      {"MsgIndexEmpty", msgExport, replace("MSG005.IX", [](const std::string&) {
         return std::string();
       }), 99, "Error", false},
      {"MsgHugeExchange", {"TANDRIX2", {"/A", "%H", conf}, {}},
       hugeFile("TANDRIX2.TXT", JoinCrLf(MessageLines("mary jones", "Huge", 5000)), 'm'), 0, "",
       true},
      {"MsgOverLongLines",
       post(JoinCrLf(MessageLines(std::string(300, 'r'), std::string(300, 's'), 3))), Nothing, 0,
       "No Such User", true},
      {"MsgCtrlZInHeader", post("0\r\njohn\x1asmith\r\n"), Nothing, 0, "No Such User", true},
      {"MsgConferenceNotANumber",
       {"TANDRIX2", {"/A", "%H", "five"}, {{"TANDRIX2.TXT", JoinCrLf(MessageLines("x", "y", 1))}}},
       Nothing, 1, "", false},
      {"MsgConferenceUnknown",
       {"TANDRIX2", {"/A", "%H", "4000"}, {{"TANDRIX2.TXT", JoinCrLf(MessageLines("x", "y", 1))}}},
       Nothing, 100, "Runtime error", false},
      {"UserTooFewParameters", {"TANDRIX3", {"/1"}, {{"TANDRIX3.NAM", "JOHN SMITH\r\n"}}}, Nothing, 1,
       "", false},
      {"FileNoParameters", {"TANDRIX1", {}, {}}, Nothing, 1, "", false},
      {"UserDiskFullAtFirstWrite", userAdd("FULL USER\r\n", UserTxt("FULL USER")), Nothing, 99,
       "Error", true, true, {{"TANDRIX_FAULT", "write:1:39"}, {"TANDRIX_FAULT_NOPAUSE", "1"}}},
  };
  // clang-format on
  // An attachment that names a host file or a file of a database set, one
  // row per file of each kind.
  const std::pair<const char*, const char*> attachments[] = {
      {"MsgAttachmentUsersData", "AllUsers.Dat"}, {"MsgAttachmentUsersIndex", "allusers.IX"},
      {"MsgAttachmentFilesData", "ALLFILES.dat"}, {"MsgAttachmentFilesIndex", "AllFiles.Ix"},
      {"MsgAttachmentOwnBaseData", "msg005.DAT"}, {"MsgAttachmentOwnBaseIndex", "Msg005.ix"},
      {"MsgAttachmentOwnBaseDia", "MSG005.Dia"},  {"MsgAttachmentMakeWild", "MakeWild.Dat"},
      {"MsgAttachmentNodeInfo", "nodeinfo.dat"},  {"MsgAttachmentConfDesc", "CONFDESC.dat"},
      {"MsgAttachmentSecLevel", "SecLevel.Dat"},  {"MsgAttachmentFileArea", "FileArea.DAT"},
  };
  for (const auto& [name, attachment] : attachments)
    rows.push_back({name, post(JoinCrLf(MessageLines("mary jones", "Rolls it off", 2))),
                    RollOffAttachment(attachment), 0,
                    std::string("Unable to delete message attachment ") + attachment, true});
  return rows;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = MakeRows();
  return rows;
}

class BadInputTest : public testing::TestWithParam<size_t> {};

TEST_P(BadInputTest, ClearOutcomeAndNothingLost) {
  const Row row = Rows()[GetParam()];
  Host host(0);
  host.Make();
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& [name, contents] : row.run.files) WriteText(host.Front() + "/" + name, contents);
  Invocation run = row.run;
  run.files.clear();  // written above, before prepare may change them
  row.prepare(host);
  const Host::Snapshot before = host.Take();
  const RunResult r = host.Run(run, row.env, row.seam);
  const std::string where = std::string(row.name) + ": exit " + std::to_string(r.exitCode) + "\n" +
                            r.out.substr(0, 2000) + r.err.substr(0, 2000);
  ASSERT_NE(r.exitCode, -1) << "ended by a signal: " << where;
  EXPECT_EQ(r.exitCode, row.exit) << where;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << where;
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << where;
  if (!row.says.empty()) {
    EXPECT_NE((r.out + r.err).find(row.says), std::string::npos) << where;
  }
  const Host::Snapshot after = host.Take();
  if (!row.changes || r.exitCode != 0) {
    // A refused run changes no file of the host. (A run that created a
    // database where none was is not among these rows.)
    for (const auto& [name, bytes] : before) {
      ASSERT_TRUE(after.count(name)) << name << " vanished: " << where;
      EXPECT_TRUE(after.at(name) == bytes) << name << " changed: " << where;
    }
    for (const auto& [name, bytes] : after)
      EXPECT_TRUE(before.count(name)) << name << " appeared: " << where;
  }
  if (row.changes) {
    // No command deletes a file of the host (a DIA file comes and goes with
    // the sharing of its set).
    for (const auto& [name, bytes] : before)
      if (name.size() < 4 || name.substr(name.size() - 4) != ".DIA") {
        EXPECT_TRUE(after.count(name)) << name << " vanished: " << where;
      }
    for (const char* set : kSets) {
      const SetState s = ReadSet(host.SetBase(set));
      EXPECT_TRUE(s.Clean()) << set << ": " << s.Findings() << "\n" << where;
    }
  }
}

std::string RowName(const testing::TestParamInfo<size_t>& info) {
  return Rows()[info.param].name;
}
INSTANTIATE_TEST_SUITE_P(Catalogue, BadInputTest, testing::Range<size_t>(0, Rows().size()),
                         RowName);

// The catalogue's rows themselves: each is a test of its own name, runs one
// of the three programs, and asks for what it means to check. A row that
// ends on the error screen (99) or in a run-time error report (100) names
// the console text it expects, since the exit code alone does not tell one
// refusal from another. A row that arms a fault runs the test build: the
// shipped programs do not read TANDRIX_FAULT, so the row would run without
// its fault and check nothing.
TEST(BadInputCatalogue, RowsAreWellFormed) {
  std::set<std::string> names;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "two rows of this name";
    EXPECT_TRUE(row.run.program == "TANDRIX1" || row.run.program == "TANDRIX2" ||
                row.run.program == "TANDRIX3")
        << row.run.program;
    EXPECT_TRUE(static_cast<bool>(row.prepare)) << "no preparation (Nothing is one)";
    if (row.exit == 99 || row.exit == 100) {
      EXPECT_FALSE(row.says.empty()) << "exit " << row.exit << " without the text it shows";
    }
    for (const auto& [variable, value] : row.env) {
      if (variable.rfind("TANDRIX_FAULT", 0) == 0) {
        EXPECT_TRUE(row.seam) << variable << " is set, but the row runs the shipped program";
      }
    }
  }
  std::cout << "[ bad input ] " << Rows().size() << " bad inputs in the catalogue\n";
}

}  // namespace
