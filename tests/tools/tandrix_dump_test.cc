// Tests of tandrix dump and load, run as processes on hosts made by makehost
// and filled by the utilities or by fillhost. What a load gives is judged
// from the files alone, by the structure checker's walk and by reading the
// data file's blocks here: the records of the loaded set must be those of
// the dumped one byte for byte (but for the chain links, which name the new
// record numbers), every index must hold the same keys, the set must be
// clean, and a message base's status record must travel whole.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/programs/fault_host.h"
#include "tests/programs/run_program.h"
#include "tests/support/platform.h"
#include "tools/check/check.h"
#include "tools/tandrix/base64.h"
#include "tools/tandrix/dump_format.h"

namespace {

namespace fs = std::filesystem;
using namespace programtest;
using Json = nlohmann::json;

const std::string kTandrix = BinPath("tools/tandrix");
constexpr int kConference = faulthost::kConference;  // MSG005
const std::vector<std::string> kSets = {"ALLUSERS", "ALLFILES", "MSG005"};

// A set as its files hold it: each record (by its key 1) as its blocks with
// the chain links blanked, each index's keys in key order, record 1 of a
// message base, and the structure checker's verdict.
struct SetContents {
  std::map<std::string, std::string> records;
  std::vector<std::vector<std::string>> keys;
  std::string status;
  check::Report report;
};

SetContents ReadContents(const std::string& base) {
  SetContents c;
  check::Options options;
  options.collectKeys = true;
  c.report = check::CheckFileSet(base, options);
  const std::string dat = ReadText(base + ".DAT");
  const size_t length = static_cast<size_t>(c.report.recordLength);
  const bool chained = base.find("USERS") == std::string::npos;
  for (const check::IndexKeys& index : c.report.keys) {
    std::vector<std::string> keys;
    for (const auto& [key, ref] : index) keys.push_back(key);
    c.keys.push_back(keys);
  }
  if (c.report.keys.empty()) return c;
  for (const auto& [key, ref] : c.report.keys[0]) {
    std::string blocks;
    int32_t at = ref;
    for (int n = 0; at != 0 && n < 200; ++n) {
      std::string block = dat.substr(static_cast<size_t>(at) * length, length);
      at = 0;
      if (chained && block.size() == length) {
        at = static_cast<int32_t>(static_cast<uint8_t>(block[length - 4]) |
                                  static_cast<uint8_t>(block[length - 3]) << 8 |
                                  static_cast<uint8_t>(block[length - 2]) << 16 |
                                  static_cast<uint8_t>(block[length - 1]) << 24);
        block.replace(length - 4, 4, 4, '\0');
      }
      blocks += block;
    }
    c.records[key] = blocks;
  }
  if (base.find("MSG") != std::string::npos) c.status = dat.substr(length, length);
  return c;
}

// The database files of a host, to show that a refused load changed nothing.
std::map<std::string, std::string> DatabaseFiles(const std::string& host) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(host)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ALL", 0) == 0 || name.rfind("MSG", 0) == 0) files[name] = ReadText(e.path());
  }
  return files;
}

struct Outcome {
  int exitCode = -1;
  std::string err;
};

// tandrix dump TARGET into `file`.
Outcome Dump(const std::string& target, const std::string& file,
             const std::vector<std::string>& extra = {}) {
  std::string command = kTandrix + " dump '" + target + "'";
  for (const std::string& a : extra) command += " " + a;
  Outcome o;
  CommandOutput(command + " >'" + file + "' 2>'" + file + ".err'", &o.exitCode);
  o.err = ReadText(file + ".err");
  return o;
}

// tandrix load TARGET < file.
Outcome Load(const std::string& target, const std::string& file,
             const std::vector<std::string>& extra = {}) {
  std::string command = kTandrix + " load '" + target + "'";
  for (const std::string& a : extra) command += " " + a;
  Outcome o;
  CommandOutput(command + " <'" + file + "' 2>'" + file + ".err'", &o.exitCode);
  o.err = ReadText(file + ".err");
  return o;
}

// The test build of tandrix (the seam) loading TARGET < file, with `env`
// (NAME=VALUE words for the shell) set for it.
Outcome SeamLoad(const std::string& target, const std::string& file, const std::string& env) {
  Outcome o;
  CommandOutput(env + " " + BinPath("tools/tandrix_seam") + " load '" + target + "' <'" + file +
                    "' 2>'" + file + ".err'",
                &o.exitCode);
  o.err = ReadText(file + ".err");
  return o;
}

// makehost's options of the hosts below (those of faulthost::Host::Make).
std::vector<std::string> HostOptions(int network, int mode, const std::string& maxMessages = "0") {
  return {"--network", std::to_string(network),
          "--mode",    std::to_string(mode),
          "--slots",   std::to_string(faulthost::kSlots),
          "--level",   "NEWUSER:0:",
          "--level",   "GOLD:1:9,10",
          "--area",    "General Files",
          "--area",    "Uploads",
          "--conf",    std::to_string(kConference) + "::" + maxMessages};
}

void ExpectSameContents(const std::string& from, const std::string& to) {
  for (const std::string& set : kSets) {
    SCOPED_TRACE(set);
    const SetContents a = ReadContents(from + set);
    const SetContents b = ReadContents(to + set);
    EXPECT_TRUE(a.report.ok()) << a.report.Summary();
    EXPECT_TRUE(b.report.ok()) << b.report.Summary();
    EXPECT_GT(a.records.size(), 0u);
    EXPECT_EQ(a.records.size(), b.records.size());
    EXPECT_TRUE(a.records == b.records);
    EXPECT_TRUE(a.keys == b.keys);
    EXPECT_TRUE(a.status == b.status);
    EXPECT_EQ(a.report.chainBlocks, b.report.chainBlocks);
  }
}

// ---- The round trip --------------------------------------------------------------

enum class Filler { kUtilities, kFillhost };

struct RoundTrip {
  Filler filler;
  int network;
  int mode;
};

class DumpLoadRoundTrip : public testing::TestWithParam<RoundTrip> {};

// A host filled by the utilities (users, file entries, messages with
// chains, then a delete of each kind, leaving free records) or by fillhost
// (file entries with one or several blocks of further data), dumped whole
// and loaded into a new host of the same configuration: every record byte
// for byte, every index's keys, the status record, a clean set. The loaded
// host dumped again gives the same lines but for the record numbers.
TEST_P(DumpLoadRoundTrip, RecordsKeysAndStatusByteExact) {
  TANDRIX_SKIP_ON_WINDOWS("it runs a POSIX shell command");
  const RoundTrip p = GetParam();
  TempDir tmp;
  std::optional<faulthost::Host> utilities;
  std::string source = tmp.Prefix() + "a/";
  if (p.filler == Filler::kUtilities) {
    utilities.emplace(p.mode, p.network);
    utilities->Make();
    for (const auto& run :
         faulthost::ChangingCommands("Another", 12, {"UserDelete", "FileDelete", "MessagePost"}))
      ASSERT_EQ(utilities->Run(run.run).exitCode, 0) << run.name;
    source = utilities->HostDir();
  } else {
    ASSERT_TRUE(MakeHost(source, HostOptions(p.network, p.mode)));
    const RunResult fill =
        RunProgram(BinPath("tools/fillhost"),
                   {source, "--users", "150", "--files", "200", "--messages", "120", "--conference",
                    std::to_string(kConference), "--quiet"},
                   "/");
    ASSERT_EQ(fill.exitCode, 0) << fill.err;
  }
  const std::string target = tmp.Prefix() + "b/";
  ASSERT_TRUE(MakeHost(target, HostOptions(p.network, p.mode)));

  const std::string dump = tmp.Prefix() + "dump.jsonl";
  const Outcome d = Dump(source, dump);
  ASSERT_EQ(d.exitCode, 0) << d.err;
  const Outcome l = Load(target, dump);
  ASSERT_EQ(l.exitCode, 0) << l.err;
  ExpectSameContents(source, target);

  // The second dump: the same lines once the record numbers are left out.
  const std::string again = tmp.Prefix() + "again.jsonl";
  ASSERT_EQ(Dump(target, again).exitCode, 0);
  auto withoutRefs = [](const std::string& text) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line);
      j.erase("ref");
      if (j.contains("chain")) {  // the links in the blocks name the record numbers
        std::vector<uint8_t> first = *tandrix::DecodeBase64(j["record"].get<std::string>());
        std::fill(first.end() - 4, first.end(), 0);
        j["record"] = tandrix::Base64(first);
        j["chain"] = j["chain"].size();
      }
      out += j.dump() + "\n";
    }
    return out;
  };
  EXPECT_EQ(withoutRefs(ReadText(dump)), withoutRefs(ReadText(again)));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, DumpLoadRoundTrip,
    testing::Values(RoundTrip{Filler::kUtilities, 0, 0}, RoundTrip{Filler::kUtilities, 0, 2},
                    RoundTrip{Filler::kUtilities, 2, 0}, RoundTrip{Filler::kUtilities, 2, 2},
                    RoundTrip{Filler::kFillhost, 0, 0}, RoundTrip{Filler::kFillhost, 0, 2},
                    RoundTrip{Filler::kFillhost, 2, 0}, RoundTrip{Filler::kFillhost, 2, 2}),
    [](const testing::TestParamInfo<RoundTrip>& info) {
      return std::string(info.param.filler == Filler::kUtilities ? "Utilities" : "Fillhost") +
             "Network" + std::to_string(info.param.network) + "Mode" +
             std::to_string(info.param.mode);
    });

// ---- What load refuses -------------------------------------------------------------

// A dump's lines, to be edited.
std::vector<Json> DumpLines(const std::string& file) {
  std::vector<Json> lines;
  std::istringstream in(ReadText(file));
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}
std::string Text(const std::vector<Json>& lines) {
  std::string s;
  for (const Json& j : lines) s += j.dump() + "\n";
  return s;
}
// The index of the first record line of `set` that satisfies `pick`.
template <class Pick>
size_t RecordLine(const std::vector<Json>& lines, const std::string& set, Pick pick) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].value("set", "") == set && lines[i].contains("record") && pick(lines[i])) return i;
  ADD_FAILURE() << "no such record line in " << set;
  return 0;
}

// A loaded host, loaded again: refused without --replace, and every bad
// input refused with its message even with --replace; none of them changes
// a byte of any database. Then --replace of a journaled shared host (its
// records freed and taken again, in batches the journal groups can hold)
// gives the dumped sets again.
TEST(TandrixLoad, RefusesBadInputAndAFullSetWithoutChangingAByte) {
  TANDRIX_SKIP_ON_WINDOWS("it runs a POSIX shell command");
  TempDir tmp;
  const std::string source = tmp.Prefix() + "a/";
  const std::string target = tmp.Prefix() + "b/";
  ASSERT_TRUE(MakeHost(source, HostOptions(2, 2)));
  ASSERT_TRUE(MakeHost(target, HostOptions(2, 2)));
  ASSERT_EQ(RunProgram(BinPath("tools/fillhost"),
                       {source, "--users", "60", "--files", "80", "--messages", "40",
                        "--conference", std::to_string(kConference), "--quiet"},
                       "/")
                .exitCode,
            0);
  const std::string dump = tmp.Prefix() + "dump.jsonl";
  ASSERT_EQ(Dump(source, dump).exitCode, 0);
  ASSERT_EQ(Load(target, dump).exitCode, 0);
  const auto loaded = DatabaseFiles(target);

  const std::vector<Json> good = DumpLines(dump);
  const std::string text = ReadText(dump);
  auto edited = [&](const std::function<void(std::vector<Json>&)>& edit) {
    std::vector<Json> lines = good;
    edit(lines);
    return Text(lines);
  };
  auto longChain = [](const Json& j) { return j.contains("chain") && j["chain"].size() >= 2; };
  auto any = [](const Json&) { return true; };

  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> options;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"full set", text, {}, "holds 60 records"},
      {"truncated line", text.substr(0, text.size() / 2) + "\n", {"--replace"}, "not a whole JSON"},
      {"no line end", text.substr(0, text.size() - 1), {"--replace"}, "without a line end"},
      {"cut at a line end",
       text.substr(0, text.rfind('\n', text.size() - 2) + 1),
       {"--replace"},
       "no end line"},
      {"wrong layout",
       edited([](std::vector<Json>& l) { l[0]["recordLength"] = 874; }),
       {"--replace"},
       "a dump of another layout"},
      {"no layout of the kind",
       edited([](std::vector<Json>& l) {
         l[0]["keys"] = {19, 27, 2};
       }),
       {"--replace"},
       "is no layout of a users database"},
      {"bad base64",
       edited([&](std::vector<Json>& l) {
         std::string r = l[RecordLine(l, "ALLFILES", any)]["record"];
         r[10] = '!';
         l[RecordLine(l, "ALLFILES", any)]["record"] = r;
       }),
       {"--replace"},
       "no valid base64"},
      {"wrong record length",
       edited([&](std::vector<Json>& l) {
         const size_t i = RecordLine(l, "ALLUSERS", any);
         std::vector<uint8_t> b = *tandrix::DecodeBase64(l[i]["record"].get<std::string>());
         b.pop_back();
         l[i]["record"] = tandrix::Base64(b);
       }),
       {"--replace"},
       "not the record length"},
      {"chain that does not fit",
       edited([&](std::vector<Json>& l) {
         const size_t i = RecordLine(l, "ALLFILES", longChain);
         l[i]["chain"].erase(l[i]["chain"].size() - 1);
       }),
       {"--replace"},
       "the last block links to a further block"},
      {"record count",
       edited([&](std::vector<Json>& l) { l.erase(l.begin() + 2); }),
       {"--replace"},
       "lines lost"},
      {"set of another host",
       edited([](std::vector<Json>& l) {
         for (Json& j : l)
           if (j["set"] == "MSG005") j["set"] = "MSG009";
       }),
       {"--replace"},
       "no database of this host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = tmp.Prefix() + "bad.jsonl";
    ASSERT_TRUE(WriteText(file, c.input));
    const Outcome o = Load(target, file, c.options);
    EXPECT_EQ(o.exitCode, 1) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_TRUE(DatabaseFiles(target) == loaded);
  }

  const Outcome replaced = Load(target, dump, {"--replace"});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  ExpectSameContents(source, target);
}

// ---- A load that ends early -----------------------------------------------------------

// A set is loaded under a mark. A load that ends half-way through adding
// the records (the seam's crash at a write of the data file), or that finds
// only after adding them that two records of the dump give the same unique
// key, leaves the set marked, never a clean set holding part of the dump:
// the checker finds the update flag, and a new load (as every open) is
// refused. tandrix rebuild keys the records the set holds; a load with
// --replace then gives the dumped set (after the crash; the set with a key
// twice keeps the record that rebuild left out of its unique indexes).
TEST(TandrixLoad, EndedHalfWayLeavesTheSetMarked) {
  TANDRIX_SKIP_ON_WINDOWS("it runs a POSIX shell command");
  TempDir tmp;
  const std::string source = tmp.Prefix() + "a/";
  ASSERT_TRUE(MakeHost(source, HostOptions(2, 2)));
  ASSERT_EQ(RunProgram(BinPath("tools/fillhost"),
                       {source, "--users", "2500", "--files", "80", "--messages", "40",
                        "--conference", std::to_string(kConference), "--quiet"},
                       "/")
                .exitCode,
            0);
  const std::string dump = tmp.Prefix() + "dump.jsonl";
  ASSERT_EQ(Dump(source, dump).exitCode, 0);

  // Where to crash: the middle write of ALLUSERS.DAT once the set is marked.
  const std::string traced = tmp.Prefix() + "traced/";
  ASSERT_TRUE(MakeHost(traced, HostOptions(2, 2)));
  const Outcome trace = SeamLoad(traced, dump, "TANDRIX_FAULT_TRACE=1");
  ASSERT_EQ(trace.exitCode, 0) << trace.err;
  RunResult traceRun;
  traceRun.err = trace.err;
  std::vector<long> adds;
  bool marked = false;
  for (const TracedWrite& w : TracedWrites(traceRun)) {
    if (w.File() == "ALLUSERS.DIA" && w.offset == 1 && w.length == 2) marked = true;
    if (marked && w.File() == "ALLUSERS.DAT" && w.length > 0) adds.push_back(w.n);
  }
  ASSERT_GT(adds.size(), 100u);

  // The same user twice in the dump (the end line counting it).
  std::vector<Json> lines = DumpLines(dump);
  const size_t user = RecordLine(lines, "ALLUSERS", [](const Json&) { return true; });
  lines.insert(lines.begin() + static_cast<long>(user) + 1, lines[user]);
  for (Json& j : lines)
    if (j.value("set", "") == "ALLUSERS" && j.contains("end"))
      j["records"] = j["records"].get<int>() + 1;
  const std::string twice = tmp.Prefix() + "twice.jsonl";
  ASSERT_TRUE(WriteText(twice, Text(lines)));

  for (const bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "crashed" : "a key twice");
    const std::string target = tmp.Prefix() + (crash ? "crashed/" : "twice/");
    ASSERT_TRUE(MakeHost(target, HostOptions(2, 2)));
    if (crash) {
      const Outcome o =
          SeamLoad(target, dump, "TANDRIX_FAULT=crash:" + std::to_string(adds[adds.size() / 2]));
      EXPECT_EQ(o.exitCode, 137) << o.err;
    } else {
      const Outcome o = Load(target, twice);
      EXPECT_EQ(o.exitCode, 99) << o.err;
      EXPECT_NE(o.err.find("the same key #1"), std::string::npos) << o.err;
    }
    const check::Report marks = check::CheckFileSet(target + "ALLUSERS");
    EXPECT_FALSE(marks.ok());
    EXPECT_EQ(marks.updateFlag, 1);
    const Outcome refused = Load(target, dump, {"--replace"});
    EXPECT_EQ(refused.exitCode, 99) << refused.err;
    EXPECT_NE(refused.err.find("tandrix rebuild"), std::string::npos) << refused.err;

    const RunResult rebuilt = RunProgram(kTandrix, {"rebuild", target}, "/");
    if (!crash) {
      // The user keyed once is reported, left out of the unique indexes.
      EXPECT_EQ(rebuilt.exitCode, 1) << rebuilt.out << rebuilt.err;
      EXPECT_NE(rebuilt.out.find("left out of index 1"), std::string::npos) << rebuilt.out;
      continue;
    }
    EXPECT_EQ(rebuilt.exitCode, 0) << rebuilt.out << rebuilt.err;
    EXPECT_TRUE(check::CheckFileSet(target + "ALLUSERS").ok()) << rebuilt.out;
    const Outcome again = Load(target, dump, {"--replace"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    ExpectSameContents(source, target);
  }
}

// A set whose indexes are empty while its data file holds records (none of
// them keyed) holds records: a load without --replace is refused. With
// --replace (which empties what the index names: nothing here) it is not
// empty for a load under the mark: it is loaded in batches beside them, and
// its indexes name exactly the loaded records, byte for byte.
TEST(TandrixLoad, ASetWithRecordsNoIndexNamesIsRefusedThenLoadedInBatches) {
  TANDRIX_SKIP_ON_WINDOWS("it runs a POSIX shell command");
  TempDir tmp;
  const std::string source = tmp.Prefix() + "a/";
  ASSERT_TRUE(MakeHost(source, HostOptions(0, 0)));
  ASSERT_EQ(
      RunProgram(BinPath("tools/fillhost"), {source, "--users", "1500", "--quiet"}, "/").exitCode,
      0);
  const std::string dump = tmp.Prefix() + "users.jsonl";
  ASSERT_EQ(Dump(source + "ALLUSERS", dump).exitCode, 0);
  // An empty set of the same layout (a dump of no record), then the data
  // file of the source put in its place.
  const std::string target = tmp.Prefix() + "b/";
  fs::create_directories(target);
  std::vector<std::string> lines;
  std::istringstream in(ReadText(dump));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  const std::string none = tmp.Prefix() + "none.jsonl";
  ASSERT_TRUE(WriteText(
      none, lines.front() + "\n" + tandrix::EndLine(Json::parse(lines.front())["set"], 0)));
  ASSERT_EQ(Load(target + "ALLUSERS", none).exitCode, 0);
  fs::copy_file(source + "ALLUSERS.DAT", target + "ALLUSERS.DAT",
                fs::copy_options::overwrite_existing);

  // Without --replace the records no index names are records all the same:
  // refused, nothing changed.
  const auto before = DatabaseFiles(target);
  const Outcome refused = Load(target + "ALLUSERS", dump);
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_NE(refused.err.find("1500 blocks of records that its index does not name"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(DatabaseFiles(target) == before);

  const Outcome o = Load(target + "ALLUSERS", dump, {"--replace"});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_NE(o.err.find("1500 records loaded in batches"), std::string::npos) << o.err;
  const SetContents a = ReadContents(source + "ALLUSERS");
  const SetContents b = ReadContents(target + "ALLUSERS");
  EXPECT_EQ(b.report.dataHighWater, 2 * a.report.dataHighWater);
  EXPECT_EQ(a.records.size(), 1500u);
  EXPECT_TRUE(a.records == b.records);
  EXPECT_TRUE(a.keys == b.keys);
}

// ---- Dump beside a writer ------------------------------------------------------------

// The text a writer below posts under subject "P<n>": n mod 9 * 7 + 2 lines
// "P<n> line <i>", each ended by CR, and the closing Ctrl-Z.
std::string PostedText(int n) {
  std::string s;
  for (int i = 0; i < n % 9 * 7 + 2; ++i)
    s += "P" + std::to_string(n) + " line " + std::to_string(i) + " of the text\r";
  return s + "\x1a";
}

// A writer on node 2 posts messages of changing length to a conference that
// keeps 30, so every post deletes the oldest and its freed blocks are taken
// again; dumps on node 3 meanwhile never show a message but whole, as its
// post wrote it (the text its subject names, in a chain that fits).
TEST(TandrixDump, BesideAWriterEveryRecordIsOneWrittenWhole) {
  TANDRIX_SKIP_ON_WINDOWS("a piece of the test runs in a forked child");
  TempDir tmp;
  const std::string host = tmp.Prefix() + "host/";
  const std::string front = tmp.Prefix() + "front";
  fs::create_directories(front);
  std::vector<std::string> options = HostOptions(2, 2, "30");
  options.insert(options.end(), {"--node", "2:GOLD:JOHN SMITH"});
  ASSERT_TRUE(MakeHost(host, options));
  auto post = [&](int n) {
    Lines lines = MessageHeaderLines("mary jones", "P" + std::to_string(n));
    for (int i = 0; i < n % 9 * 7 + 2; ++i)
      lines.push_back("P" + std::to_string(n) + " line " + std::to_string(i) + " of the text");
    WriteText(front + "/TANDRIX2.TXT", JoinCrLf(lines));
    return RunProgram(BinPath("programs/TANDRIX2"), {"/A", host, std::to_string(kConference)},
                      front, {{"WCNODEID", "2"}});
  };
  for (int n = 0; n < 30; ++n) ASSERT_EQ(post(n).exitCode, 0);
  const std::string stop = tmp.Prefix() + "stop";
  testsupport::ChildProcess writer([&] {
    for (int n = 8; !fs::exists(stop) && n < 100000; ++n)
      if (post(n).exitCode != 0) _exit(1);
  });

  int messages = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int round = 0; std::chrono::steady_clock::now() < until || round < 5; ++round) {
    const std::string file = tmp.Prefix() + "dump.jsonl";
    const Outcome d = Dump(host + "MSG005", file, {"--node", "3", "--network", "2", "--mode", "2"});
    ASSERT_EQ(d.exitCode, 0) << d.err;
    tandrix::DumpReader reader;
    std::istringstream in(ReadText(file));
    for (std::string line; std::getline(in, line);) {
      ASSERT_NE(reader.Feed(line), tandrix::DumpReader::Got::kError) << reader.Error();
      if (!Json::parse(line).contains("record")) continue;
      std::string joined;
      const tandrix::StoredRecord& r = reader.CurrentRecord();
      for (size_t i = 0; i < r.blocks.size(); ++i) {
        const auto& b = r.blocks[i];
        const size_t piece = b[b.size() - 6] | b[b.size() - 5] << 8;
        joined.append(b.begin() + (i ? 1 : 0), b.begin() + (i ? 1 : 0) + piece);
      }
      const std::string subject = joined.substr(103, static_cast<uint8_t>(joined[102]));
      ASSERT_EQ(subject[0], 'P');
      EXPECT_EQ(joined.substr(247), PostedText(std::stoi(subject.substr(1)))) << subject;
      ++messages;
    }
    ASSERT_TRUE(reader.Finish()) << reader.Error();
  }
  WriteText(stop, "");
  EXPECT_EQ(writer.Join().exitCode, 0);
  EXPECT_GT(messages, 0);
  EXPECT_TRUE(check::CheckFileSet(host + "MSG005").ok());
}

}  // namespace
