// Attachment files of the messages a post rolls off, through the programs on
// a populated host (fault_host.h) whose attachment directory is the
// directory of its host files and databases, as makehost makes it:
//   - an attachment name from an exchange file never deletes a host file or
//     a file of any database set, in any case; the run shows the line
//     "Unable to delete message attachment " + name on standard output, as a
//     failed deletion does, and the message goes all the same;
//   - the attachment file goes only once the post is on disk for good: a
//     post that fails at any of its writes (disk full), is crashed at any of
//     them, or whose deletion fails leaves the file of every message that is
//     still there.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_host.h"
#include "tests/support/platform.h"

namespace {

using namespace faulthost;

constexpr size_t kConfRecord = 600;
constexpr size_t kMaxMessagesAt = 598;
constexpr uint16_t kMaxMessages = 3;
constexpr int kSeamCrashCode = 137;
const char* const kHostFiles[] = {"MAKEWILD.DAT", "NODEINFO.DAT", "CONFDESC.DAT", "SECLEVEL.DAT",
                                  "FILEAREA.DAT"};

void SetMaxMessages(const Host& h, int conference, uint16_t max) {
  const std::string path = h.HostDir() + "CONFDESC.DAT";
  std::string b = ReadText(path);
  const size_t at = static_cast<size_t>(conference) * kConfRecord + kMaxMessagesAt;
  b.at(at) = static_cast<char>(max & 0xFF);
  b.at(at + 1) = static_cast<char>(max >> 8);
  WriteText(path, b);
}

Invocation PostTo(int conference, const std::string& subject, const std::string& attachment) {
  Lines l = programtest::MessageHeaderLines("mary jones", subject, 0, attachment);
  l.push_back("Text of " + subject);
  return Invocation{
      "TANDRIX2", {"/A", "%H", std::to_string(conference)}, {{"TANDRIX2.TXT", JoinCrLf(l)}}};
}

// The message numbers index 1 of a base holds, as its files show them.
std::set<uint16_t> NumbersIn(const SetState& s) {
  std::set<uint16_t> numbers;
  if (s.report.keys.empty()) return numbers;
  for (const auto& [key, ref] : s.report.keys[0])
    if (key.size() == 2)
      numbers.insert(
          static_cast<uint16_t>(static_cast<uint8_t>(key[0]) << 8 | static_cast<uint8_t>(key[1])));
  return numbers;
}

std::string Numbers(const std::set<uint16_t>& n) {
  std::string s;
  for (uint16_t v : n) s += std::to_string(v) + " ";
  return s;
}

class AttachmentTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    host_.Make();
    if (HasFatalFailure()) return;
    // A second message base, MSG002, whose files an attachment name also
    // names.
    const RunResult r = host_.Run(PostTo(2, "Other conference", ""));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  Host host_{GetParam()};
};

// Every kind of protected file, in mixed case, and one ordinary attachment.
// Conference 5 holds messages 1..3 and keeps 3: the post of name k is message
// k + 4 and is rolled off by the third post after it.
TEST_P(AttachmentTest, NamesOfHostAndDatabaseFilesAreNeverDeleted) {
  struct Case {
    const char* name;
    bool deleted;  // an ordinary attachment, deleted with its message
  } cases[] = {
      {"allusers.dat", false}, {"AllUsers.IX", false},  {"ALLUSERS.dia", false},
      {"ALLFILES.IX", false},  {"allfiles.Dat", false}, {"msg002.dia", false},
      {"Msg002.DAT", false},   {"MSG005.ix", false},    {"msg005.dat", false},
      {"MakeWild.dat", false}, {"nodeinfo.DAT", false}, {"ConfDesc.Dat", false},
      {"SECLEVEL.dat", false}, {"filearea.DAT", false}, {"ATT1.TXT", true},
  };
  WriteText(host_.HostDir() + "ATT1.TXT", "an attachment");
  SetMaxMessages(host_, kConference, kMaxMessages);
  const Host::Snapshot before = host_.Take();
  std::map<std::string, SetState> sets;
  for (const char* set : {"ALLUSERS", "ALLFILES", "MSG002"})
    sets[set] = ReadSet(host_.SetBase(set));

  std::vector<std::string> attachments;
  for (const Case& c : cases) attachments.push_back(c.name);
  attachments.insert(attachments.end(), kMaxMessages, "");  // roll the last ones off
  for (size_t i = 0; i < attachments.size(); ++i) {
    const RunResult r = host_.Run(PostTo(kConference, "Post " + std::to_string(i), attachments[i]));
    const std::string where = "post " + std::to_string(i) + "\n" + r.out + r.err;
    EXPECT_EQ(r.exitCode, 0) << where;
    EXPECT_EQ(r.err.find("Unable to delete"), std::string::npos) << where;
    if (i < kMaxMessages) {
      EXPECT_EQ(r.out, "") << where;  // rolls off one of the three plain messages
      continue;
    }
    const Case& off = cases[i - kMaxMessages];
    SCOPED_TRACE(off.name);
    const std::string line =
        std::string("Unable to delete message attachment ") + off.name + testsupport::kNewline;
    EXPECT_EQ(r.out, off.deleted ? "" : line) << where;
    if (off.deleted) {
      EXPECT_FALSE(fs::exists(host_.HostDir() + off.name)) << "kept with its message gone";
    }
    for (const auto& [name, bytes] : before) {
      if (name == "ATT1.TXT") continue;
      EXPECT_TRUE(fs::exists(host_.HostDir() + name)) << name << " vanished\n" << where;
    }
  }

  for (const char* name : kHostFiles)
    EXPECT_TRUE(ReadText(host_.HostDir() + name) == before.at(name)) << name << " changed";
  // Users, file entries and the other conference exactly as before; every
  // post accounted for: the three last ones stored, every number given once.
  for (const auto& [set, state] : sets) {
    const SetState now = ReadSet(host_.SetBase(set));
    EXPECT_TRUE(now.Clean()) << set << ": " << now.Findings();
    EXPECT_EQ(now.digest, state.digest) << set;
  }
  EXPECT_EQ(ReadSet(host_.SetBase("ALLUSERS")).report.keys.at(0).size(), 6u);
  const SetState msgs = ReadSet(host_.SetBase("MSG005"));
  EXPECT_TRUE(msgs.Clean()) << msgs.Findings();
  const uint16_t last = static_cast<uint16_t>(3 + attachments.size());
  EXPECT_EQ(NumbersIn(msgs), (std::set<uint16_t>{static_cast<uint16_t>(last - 2),
                                                 static_cast<uint16_t>(last - 1), last}))
      << Numbers(NumbersIn(msgs));
  const RunResult exported = host_.Run(
      Invocation{"TANDRIX2", {"/1", "%H", std::to_string(kConference), std::to_string(last)}, {}});
  EXPECT_EQ(exported.exitCode, 1) << exported.out << exported.err;
  EXPECT_EQ(ReadText(host_.Front() + "/TANDRIX2.TXT").substr(0, std::to_string(last).size() + 2),
            std::to_string(last) + "\r\n");
}

// A post that rolls off message 1, which carries ATT1.TXT, made to fail at
// each of its writes in turn (disk full), to end at each of them (a crash in
// the test build), and to fail the deletion itself. Whatever the run did, as
// long as message 1 is still in the base (as its files show it once the next
// run has rolled a journal back), ATT1.TXT is still there; a run that ends
// with 0 has deleted both.
TEST_P(AttachmentTest, AttachmentGoesOnlyWithACommittedPost) {
  // MSG005 anew: message 1 carries ATT1.TXT, 2 and 3 none.
  for (const char* ext : {".DAT", ".IX", ".DIA"}) fs::remove(host_.SetBase("MSG005") + ext);
  for (int i = 1; i <= 3; ++i) {
    const RunResult r =
        host_.Run(PostTo(kConference, "Post " + std::to_string(i), i == 1 ? "ATT1.TXT" : ""));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  WriteText(host_.HostDir() + "ATT1.TXT", "message 1's attachment");
  SetMaxMessages(host_, kConference, kMaxMessages);
  const Host::Snapshot start = host_.Take();
  const Invocation post = PostTo(kConference, "The post", "");
  const Invocation probe = MessageExport();

  const RunResult clean = host_.Run(post, {{"TANDRIX_FAULT_COUNT", "1"}}, true);
  ASSERT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  ASSERT_FALSE(fs::exists(host_.HostDir() + "ATT1.TXT"));
  ASSERT_EQ(NumbersIn(ReadSet(host_.SetBase("MSG005"))), (std::set<uint16_t>{2, 3, 4}));
  const long writes = CountOf(clean, "write");
  ASSERT_GT(writes, 0) << clean.err;

  int kept = 0, committed = 0;
  auto judge = [&](const std::string& arm) {
    host_.PutBack(start);
    const RunResult r = host_.RunArmed(post, arm);
    const std::string where = "TANDRIX_FAULT=" + arm + " exit " + std::to_string(r.exitCode) +
                              "\n" + r.out + r.err.substr(0, 2000);
    ASSERT_NE(r.exitCode, -1) << "ended by a signal: " << where;
    const bool attached = fs::exists(host_.HostDir() + "ATT1.TXT");
    if (r.exitCode == 0) {
      EXPECT_FALSE(attached) << where;
      EXPECT_EQ(NumbersIn(ReadSet(host_.SetBase("MSG005"))), (std::set<uint16_t>{2, 3, 4}))
          << where;
      return;
    }
    EXPECT_TRUE(r.exitCode == 99 || r.exitCode == kSeamCrashCode) << where;
    // The next run rolls a journal left behind back (an unjournaled base
    // is read as the run left it).
    if (GetParam() == 2) host_.Run(probe, {{"TANDRIX_FAULT_NOPAUSE", "1"}}, true);
    const std::set<uint16_t> numbers = NumbersIn(ReadSet(host_.SetBase("MSG005"), true));
    if (numbers.count(1)) {
      ++kept;
      EXPECT_TRUE(attached) << "message 1 is still there, its attachment is gone: " << where
                            << "numbers " << Numbers(numbers);
    } else {
      ++committed;
    }
  };
  for (long n = 1; n <= writes && !HasFailure(); ++n) {
    judge("write:" + std::to_string(n) + ":39");
    judge("crash:" + std::to_string(n));
  }
  EXPECT_GT(kept, 0);
  std::cout << "[ attach   ] mode " << GetParam() << ": " << writes << " writes, message 1 kept in "
            << kept << " failed runs, gone in " << committed << "\n";

  // The deletion itself fails: the post stands, the line is on standard
  // output, the file is left.
  host_.PutBack(start);
  const RunResult r = host_.RunArmed(post, "delete:1:5");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            std::string("Unable to delete message attachment ATT1.TXT") + testsupport::kNewline)
      << r.err;
  EXPECT_EQ(r.err.find("Unable to delete"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(host_.HostDir() + "ATT1.TXT"));
  EXPECT_EQ(NumbersIn(ReadSet(host_.SetBase("MSG005"))), (std::set<uint16_t>{2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(DatabaseMode, AttachmentTest, testing::Values(0, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Mode" + std::to_string(info.param);
                         });

}  // namespace
