// The conference message base: creation, the status record, numbering,
// the six keys, making room at the maximum, the full base, deletion with
// attachment files, both forms of key 4 and reading a message back.
//
// After the changes of a case the base is closed and checked from the files
// themselves: the structure checker reads the indexes, the messages are
// read out of the data file by following each chain here (not through the
// engine), every one must equal what was posted byte for byte, and every
// index must hold exactly the keys MessageKey gives for the stored messages.
#include "hostdb/message_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "dos/bytes.h"
#include "dos/console.h"
#include "hostdb/database.h"
#include "isam/isam.h"
#include "isam/keycode.h"
#include "isam/status.h"
#include "tests/support/files.h"
#include "tools/check/check.h"

namespace hostdb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr size_t kBlock = 512;

// A message as the utility builds it: header fields and text.
struct Draft {
  std::string from = "JOHN SMITH";
  std::string to = "MARY JONES";
  std::string subject = "Hello";
  uint16_t flags = 0;
  uint16_t toUser = 0;
  std::string attachment;
  std::string body = "line one\r";
  uint16_t secondDate = 12345;
  int32_t secondTime = 3600;
};

MessageBuffer BufferOf(const Draft& d) {
  MessageBuffer m;
  MessageHeader h;
  SetFromName(h, d.from);
  SetToName(h, d.to);
  SetSubject(h, d.subject);
  SetMessageFlags(h, d.flags);
  SetToUserNumber(h, d.toUser);
  text::PutText(h.bytes, kAttachmentName, d.attachment);
  text::PutNumber(h.bytes, kPostedDate, 40000);
  text::PutNumber(h.bytes, kPostedTime, 7200);
  text::PutNumber(h.bytes, kSecondDate, d.secondDate);
  text::PutNumber(h.bytes, kSecondTime, static_cast<uint32_t>(d.secondTime));
  std::string body = d.body + '\x1a';
  SetTextLength(h, static_cast<uint16_t>(body.size()));
  PutHeader(m, h);
  std::copy(body.begin(), body.end(), m.bytes.begin() + kMessageHeaderSize);
  return m;
}

uint16_t U16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
int32_t I32(const Bytes& b, size_t at) {
  return static_cast<int32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                              (static_cast<uint32_t>(b[at + 3]) << 24));
}

class MessageBaseTest : public testing::HostDbTest {
 protected:
  void SetUp() override {
    HostDbTest::SetUp();
    ResetMessageBaseForTests();
    attachments_ = dir_.string() + "/att/";
    fs::create_directories(attachments_);
    StartDatabases(settings_);
    dos::RenderToString(&console_, dos::Rendering::kPlain);
  }
  void TearDown() override {
    dos::RenderToString(nullptr, dos::Rendering::kPlain);
    HostDbTest::TearDown();
  }

  void Open(uint16_t conference = 7) {
    conference_ = conference;
    OpenMessageBase(dir_.string() + "/", conference, attachments_);
  }
  std::string BaseName() const { return MessageBaseName(dir_.string() + "/", conference_); }

  // Posts and remembers what the base must now hold for this number.
  PostOutcome Post(const Draft& d, uint16_t max = 0) {
    MessageBuffer m = BufferOf(d);
    PostOutcome outcome = PostMessage(m, max, conference_);
    if (outcome == PostOutcome::kPosted) {
      MessageHeader h = HeaderOf(m);
      model_[Number(h)] =
          Bytes(m.bytes.begin(), m.bytes.begin() + kMessageHeaderSize + TextLength(h));
      last_ = Number(h);
    }
    return outcome;
  }
  void Forget(uint16_t number) { model_.erase(number); }

  int32_t RefOf(uint16_t number) {
    int32_t ref = 0;
    isam::LookupKey(DatabaseHandle(DbKind::kMessages), 1, ref, isam::EncodeWordKey(number));
    return isam::Status().ok ? ref : 0;
  }
  void Delete(uint16_t number) {
    MessageBuffer m;
    uint16_t delivered = 0;
    ASSERT_TRUE(ReadMessage(number, m, delivered)) << number;
    DeleteMessage(HeaderOf(m), RefOf(number));
    Forget(number);
    // Only a post recomputes the status; do it here so Verify can check it.
    RecomputeMessageStatus();
  }

  // The chain at `ref`, read from the data file.
  static Bytes ReadChainFromFile(const Bytes& dat, int32_t ref) {
    Bytes out;
    bool first = true;
    for (int guard = 0; ref != 0 && guard < 1000; ++guard) {
      const size_t at = static_cast<size_t>(ref) * kBlock;
      if (at + kBlock > dat.size()) {
        ADD_FAILURE() << "chain leaves the file at " << ref;
        break;
      }
      Bytes block(dat.begin() + at, dat.begin() + at + kBlock);
      const uint16_t piece = U16(block, 506);
      const size_t skip = first ? 0 : 1;
      if (!first) {
        EXPECT_EQ(block[0], 1) << "continuation marker of " << ref;
      }
      out.insert(out.end(), block.begin() + skip, block.begin() + skip + piece);
      ref = I32(block, 508);
      first = false;
    }
    return out;
  }

  // Closes the base and compares its files with the model; opens it again.
  void Verify() {
    SCOPED_TRACE("verify " + BaseName());
    const Key4Form form = MessageBase().key4Form;
    CloseDatabase(DbKind::kMessages);
    check::Options options;
    options.collectKeys = true;
    const check::Report r = check::CheckFileSet(BaseName(), options);
    ASSERT_TRUE(r.ok()) << r.Summary();
    ASSERT_EQ(r.keys.size(), 6u);

    const Bytes dat = testsupport::ReadBytes(BaseName() + ".DAT");

    std::map<uint16_t, int32_t> refs;
    for (const auto& [key, ref] : r.keys[0]) {
      ASSERT_EQ(key.size(), 2u);
      refs[static_cast<uint16_t>((static_cast<uint8_t>(key[0]) << 8) |
                                 static_cast<uint8_t>(key[1]))] = ref;
    }
    std::set<uint16_t> stored, expected;
    for (const auto& [n, ref] : refs) stored.insert(n);
    for (const auto& [n, bytes] : model_) expected.insert(n);
    EXPECT_EQ(stored, expected);

    for (int k = 1; k <= 6; ++k) {
      std::set<std::pair<std::string, int32_t>> want, have;
      for (const auto& [n, bytes] : model_) {
        if (!refs.count(n)) continue;
        MessageHeader h;
        std::copy_n(bytes.begin(), kMessageHeaderSize, h.bytes.begin());
        const isam::Key key = MessageKey(h, k, form);
        if (key.length > 0)
          want.insert({std::string(key.bytes.begin(), key.bytes.begin() + key.length), refs[n]});
      }
      for (const auto& e : r.keys[k - 1]) have.insert(e);
      EXPECT_EQ(have, want) << "index " << k;
    }
    for (const auto& [n, ref] : refs) {
      if (!model_.count(n)) continue;
      EXPECT_EQ(ReadChainFromFile(dat, ref), model_[n]) << "message " << n;
    }

    // Record 1: a one-block chain of 12 bytes with the recomputed counters.
    Bytes status(dat.begin() + kBlock, dat.begin() + 2 * kBlock);
    EXPECT_EQ(U16(status, 506), 12);
    EXPECT_EQ(I32(status, 508), 0);
    EXPECT_EQ(I32(status, 0), 0);
    const uint16_t low = model_.empty() ? 0 : model_.begin()->first;
    EXPECT_EQ(U16(status, 4), low) << "LowMessage";
    EXPECT_EQ(U16(status, 8),
              static_cast<uint16_t>(r.indexes[0].entryCount - r.indexes[5].entryCount))
        << "MessageCount";
    high_ = U16(status, 6);
    OpenMessageBase(dir_.string() + "/", conference_, attachments_);
  }

  std::string attachments_;
  std::string console_;
  uint16_t conference_ = 7;
  std::map<uint16_t, Bytes> model_;
  uint16_t last_ = 0;
  uint16_t high_ = 0;
};

TEST_F(MessageBaseTest, NewBaseHasTheCreationParametersAndAZeroStatus) {
  Open(7);
  ASSERT_TRUE(fs::exists(dir_ / "MSG007.DAT"));
  EXPECT_EQ(MessageBase().key4Form, Key4Form::kSubject);
  const MessageStatus s = ReadMessageStatus();
  EXPECT_EQ(LowMessage(s), 0);
  EXPECT_EQ(HighMessage(s), 0);
  EXPECT_EQ(MessageCount(s), 0);
  Verify();
  const check::Report r = check::CheckFileSet(BaseName());
  EXPECT_EQ(r.recordLength, 512);
  ASSERT_EQ(r.indexes.size(), 6u);
  const int lengths[] = {2, 21, 21, 21, 21, 2};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(r.indexes[k].keyLength, lengths[k]) << k + 1;
    EXPECT_FALSE(r.indexes[k].duplicates) << k + 1;
  }

  ASSERT_EQ(Post(Draft{}), PostOutcome::kPosted);
  EXPECT_EQ(last_, 1);
  const MessageStatus after = ReadMessageStatus();
  EXPECT_EQ(LowMessage(after), 1);
  EXPECT_EQ(HighMessage(after), 1);
  EXPECT_EQ(MessageCount(after), 1);
  Verify();
}

// Key 5 only with 0x0002 and without 0x0004, key 6 with 0x0200 (and then not
// counted), SecondDate/SecondTime kept only with 0x0004; texts of one to
// several blocks read back whole.
TEST_F(MessageBaseTest, FlagsDecideKeysFiveAndSixAndTheSecondDate) {
  Open();
  struct Case {
    uint16_t flags;
    bool key5, key6, keepsSecond;
    size_t bodyLines;
  } cases[] = {
      {0x0000, false, false, false, 0},  {0x0002, true, false, false, 1},
      {0x0006, false, false, true, 6},   {0x0004, false, false, true, 7},
      {0x0200, false, true, false, 125}, {0x0202, true, true, false, 30},
      {0x07FF, false, true, true, 2},
  };
  int counted = 0;
  for (const Case& c : cases) {
    Draft d;
    d.flags = c.flags;
    d.body.clear();
    for (size_t i = 0; i < c.bodyLines; ++i) d.body += std::string(79, char('a' + i % 26)) + '\r';
    ASSERT_EQ(Post(d), PostOutcome::kPosted);
    MessageHeader h;
    std::copy_n(model_[last_].begin(), kMessageHeaderSize, h.bytes.begin());
    EXPECT_EQ(MessageKey(h, 5, Key4Form::kSubject).length, c.key5 ? 21 : 0) << c.flags;
    EXPECT_EQ(MessageKey(h, 6, Key4Form::kSubject).length, c.key6 ? 2 : 0) << c.flags;
    EXPECT_EQ(text::GetNumber(h.bytes, kSecondDate), c.keepsSecond ? 12345u : 0xFFFFu) << c.flags;
    EXPECT_EQ(text::GetNumber(h.bytes, kSecondTime), c.keepsSecond ? 3600u : 0xFFFFFFFFu)
        << c.flags;
    if (!c.key6) ++counted;
  }
  EXPECT_EQ(MessageCount(ReadMessageStatus()), counted);
  Verify();
}

// One deletion per post at the maximum, whatever the excess; protected
// messages are passed over; numbers go on above the highest ever given.
TEST_F(MessageBaseTest, PostAtTheMaximumDeletesExactlyOneOldestUnprotected) {
  Open();
  Draft protectedDraft;
  protectedDraft.flags = kMsgFlagProtected;
  ASSERT_EQ(Post(protectedDraft), PostOutcome::kPosted);  // 1, protected
  for (int i = 2; i <= 100; ++i) ASSERT_EQ(Post(Draft{}), PostOutcome::kPosted);
  EXPECT_EQ(isam::KeyCount(DatabaseHandle(DbKind::kMessages), 1), 100);

  ASSERT_EQ(Post(Draft{}, 100), PostOutcome::kPosted);
  EXPECT_EQ(last_, 101);
  Forget(2);  // 1 is protected: 2 gives way
  EXPECT_EQ(isam::KeyCount(DatabaseHandle(DbKind::kMessages), 1), 100);
  Verify();

  for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(Draft{}), PostOutcome::kPosted);  // 103 stored
  ASSERT_EQ(Post(Draft{}, 100), PostOutcome::kPosted);
  EXPECT_EQ(last_, 105);
  Forget(3);
  EXPECT_EQ(isam::KeyCount(DatabaseHandle(DbKind::kMessages), 1), 103);
  Verify();
  EXPECT_EQ(high_, 105);
}

TEST_F(MessageBaseTest, AllProtectedPostsAboveTheMaximum) {
  Open();
  Draft d;
  d.flags = kMsgFlagProtected;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(d), PostOutcome::kPosted);
  ASSERT_EQ(Post(Draft{}, 2), PostOutcome::kPosted);
  EXPECT_EQ(isam::KeyCount(DatabaseHandle(DbKind::kMessages), 1), 4);
  Verify();
}

TEST_F(MessageBaseTest, NumbersAreNotReusedAfterDeletingTheHighest) {
  Open();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(Draft{}), PostOutcome::kPosted);
  Delete(3);
  Delete(1);
  EXPECT_EQ(HighMessage(ReadMessageStatus()), 3);
  EXPECT_EQ(LowMessage(ReadMessageStatus()), 2);
  ASSERT_EQ(Post(Draft{}), PostOutcome::kPosted);
  EXPECT_EQ(last_, 4);
  Verify();
}

// Number 65535 is given out once; the base then reports itself full (the
// line, nothing stored, nothing deleted even at the maximum). A status
// record that already says 65535 (as the host may write it) is full too.
TEST_F(MessageBaseTest, TheTopOfTheNumberRangeGivesAFullBase) {
  Open();
  ASSERT_EQ(Post(Draft{}), PostOutcome::kPosted);  // 1
  MessageStatus s = ReadMessageStatus();
  SetHighMessage(s, 65534);
  WriteMessageStatus(s);
  ASSERT_EQ(Post(Draft{}), PostOutcome::kPosted);
  EXPECT_EQ(last_, 65535);
  EXPECT_EQ(HighMessage(ReadMessageStatus()), 65535);
  console_.clear();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Post(Draft{}, 1), PostOutcome::kFull);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Standard output, where the front end reads it; not the console.
  EXPECT_EQ(out, "Unable to save, message database is full.\n");
  EXPECT_EQ(console_.find("Unable to save"), std::string::npos) << console_;
  EXPECT_EQ(isam::KeyCount(DatabaseHandle(DbKind::kMessages), 1), 2);
  Verify();

  // The status alone says full: a later recomputation keeps 65535 (it never
  // falls), so the base stays full after both messages are gone.
  Delete(65535);
  Delete(1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Post(Draft{}), PostOutcome::kFull);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Unable to save, message database is full.\n");
  Verify();
}

// Host files and the files of every database set, in any case and with the
// trailing blanks and dots a file service drops; names that merely look
// alike are attachments like any other.
TEST_F(MessageBaseTest, NamesOfHostAndDatabaseFiles) {
  struct Case {
    const char* name;
    bool protectedName;
  } cases[] = {
      {"MAKEWILD.DAT", true},   {"nodeinfo.dat", true},  {"ConfDesc.Dat", true},
      {"SECLEVEL.DAT", true},   {"FileArea.DAT", true},  {"ALLUSERS.DAT", true},
      {"allusers.ix", true},    {"AllUsers.Dia", true},  {"ALLFILES.DAT", true},
      {"allfiles.IX", true},    {"ALLFILES.DIA", true},  {"MSG000.DAT", true},
      {"msg005.ix", true},      {"Msg042.dia", true},    {"MSG1234.DAT", true},
      {"MSG65535.DAT", true},   {"ALLUSERS.DAT ", true}, {"allusers.dat.", true},
      {"MSG12.DAT", false},     {"MSG12A.DAT", false},   {"MSGABC.DAT", false},
      {"ALLUSERS", false},      {"ALLUSERS.BAK", false}, {"ALLUSERS.DATX", false},
      {"XALLUSERS.DAT", false}, {"MAKEWILD.TXT", false}, {"MSG005.TXT", false},
      {"NODEINFO.DA", false},   {"ATT1.TXT", false},     {"", false},
      {".DAT", false},          {"MSG.DAT", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NamesHostOrDatabaseFile(c.name), c.protectedName) << "'" << c.name << "'";
}

TEST_F(MessageBaseTest, PlainFileNamesOnly) {
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {{"A.TXT", true},  {"README", true}, {"", false},      {".", false},
               {"..", false},    {"../X", false},  {"..\\X", false}, {"C:X.TXT", false},
               {"SUB/X", false}, {"...", true}};
  for (const Case& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << c.name;
}

// The attachment is deleted with its message when present; a missing one, a
// name that is not a plain file name or one that names a host or database
// file gives the line on standard output and the message goes all the same;
// a file outside the attachment directory, or a host or database file in
// it, is never touched. The file goes only once the deletion is on disk:
// on a journaled base when DeleteMessage's group has ended, on an
// unjournaled one when the program deletes it after the close.
TEST_F(MessageBaseTest, DeletionTakesTheAttachmentFileAlong) {
  for (const uint8_t mode : {0, 2}) {
    SCOPED_TRACE("DatabaseMode " + std::to_string(mode));
    isam::CloseAllIsamFiles();
    isam::StopEngine();
    isam::ResetEngineForTests();
    ResetDatabasesForTests();
    ResetMessageBaseForTests();
    fs::remove(BaseName() + ".DAT");
    fs::remove(BaseName() + ".IX");
    fs::remove(BaseName() + ".DIA");
    settings_.databaseMode = mode;
    StartDatabases(settings_);
    Open();
    testsupport::WriteText(attachments_ + "PRESENT.ZIP", "x");
    testsupport::WriteText(attachments_ + "CONFDESC.DAT", "host file");
    testsupport::WriteText(attachments_ + "MSG007.DIA", "a base's file");
    testsupport::WriteText(dir_.string() + "/OUT.TXT", "keep");
    struct Case {
      std::string name;
      bool lineShown;
    } cases[] = {{"PRESENT.ZIP", false}, {"GONE.ZIP", true},   {"../OUT.TXT", true},
                 {"confdesc.dat", true}, {"Msg007.Dia", true}, {"", false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Draft d;
      d.attachment = c.name;
      ASSERT_EQ(Post(d), PostOutcome::kPosted);
      console_.clear();
      ::testing::internal::CaptureStdout();
      Delete(last_);
      std::string out = ::testing::internal::GetCapturedStdout();
      if (mode == 0) {
        EXPECT_EQ(out, "");
        if (c.name == "PRESENT.ZIP") {
          EXPECT_TRUE(fs::exists(attachments_ + "PRESENT.ZIP")) << "deleted before the close";
        }
        CloseDatabase(DbKind::kMessages);
        ::testing::internal::CaptureStdout();
        DeletePendingAttachment();
        out = ::testing::internal::GetCapturedStdout();
        Open(conference_);
      }
      const std::string line = "Unable to delete message attachment " + c.name + "\n";
      EXPECT_EQ(out, c.lineShown ? line : "");
      EXPECT_EQ(console_.find("Unable to delete"), std::string::npos) << console_;
      EXPECT_EQ(MessageBase().pendingAttachment, "");
    }
    EXPECT_FALSE(fs::exists(attachments_ + "PRESENT.ZIP"));
    EXPECT_TRUE(fs::exists(attachments_ + "CONFDESC.DAT"));
    EXPECT_TRUE(fs::exists(attachments_ + "MSG007.DIA"));
    EXPECT_TRUE(fs::exists(BaseName() + ".DAT"));
    EXPECT_TRUE(fs::exists(dir_ / "OUT.TXT"));
    Verify();
    EXPECT_TRUE(model_.empty());
  }
}

// A base made by the host with key 4 of length 4 keys messages by recipient
// number; the form is taken from the opened base.
TEST_F(MessageBaseTest, KeyFourByUserNumberInABaseThatHasIt) {
  isam::KeyDescriptors keys = kMessageKeyDescriptors;
  keys[3].keyLength = 4;
  const std::string name = MessageBaseName(dir_.string() + "/", 5);
  isam::CreateIsamFile(name, kMessageRecordLength, kMessageKeyCount, keys);
  ASSERT_TRUE(isam::Status().ok) << isam::Status().code;
  isam::IsamFile* f = nullptr;
  isam::OpenIsamFile(f, name, {});
  ASSERT_TRUE(isam::Status().ok);
  MessageStatus s;
  SetHighMessage(s, 299);
  const MessageBlock block = StatusBlock(s);
  int32_t ref = 0;
  isam::AddRecord(f, ref, block.data());
  ASSERT_EQ(ref, 1);
  isam::CloseIsamFile(f);

  Open(5);
  EXPECT_EQ(MessageBase().key4Form, Key4Form::kUserNumber);
  Draft toTwelve;
  toTwelve.toUser = 12;
  ASSERT_EQ(Post(toTwelve), PostOutcome::kPosted);
  EXPECT_EQ(last_, 300);
  ASSERT_EQ(Post(Draft{}), PostOutcome::kPosted);  // 301, no recipient number
  Verify();

  const check::Report r = [&] {
    check::Options o;
    o.collectKeys = true;
    CloseDatabase(DbKind::kMessages);
    return check::CheckFileSet(name, o);
  }();
  ASSERT_EQ(r.keys.size(), 6u);
  std::set<std::string> key4;
  for (const auto& e : r.keys[3]) key4.insert(e.first);
  EXPECT_EQ(key4, (std::set<std::string>{std::string("\x00\x0C\x01\x2C", 4),
                                         std::string("\x01\x2D\x00\x00", 4)}));
  Open(5);
  Delete(300);
  Delete(301);
  Verify();
}

TEST_F(MessageBaseTest, ReadMessageTakesAtMostTheBuffer) {
  Open();
  ASSERT_EQ(Post(Draft{}), PostOutcome::kPosted);
  MessageBuffer m;
  uint16_t delivered = 0;
  ASSERT_TRUE(ReadMessage(1, m, delivered));
  EXPECT_EQ(Bytes(m.bytes.begin(), m.bytes.begin() + delivered), model_[1]);
  EXPECT_FALSE(ReadMessage(2, m, delivered));
  EXPECT_EQ(isam::ClassifyError(), 1);
  EXPECT_EQ(delivered, 0);

  // Stored by another program: 13000 bytes under number 9.
  Bytes big(13000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  isam::IsamFile* f = DatabaseHandle(DbKind::kMessages);
  int32_t ref = 0;
  isam::AddChained(f, big.data(), static_cast<uint16_t>(big.size()), ref);
  ASSERT_TRUE(isam::Status().ok);
  isam::InsertKey(f, 1, ref, isam::EncodeWordKey(9));
  ASSERT_TRUE(isam::Status().ok);
  m = MessageBuffer{};
  ASSERT_TRUE(ReadMessage(9, m, delivered));
  EXPECT_EQ(delivered, kMessageBufferSize);
  EXPECT_TRUE(std::equal(m.bytes.begin(), m.bytes.end(), big.begin()));
}

}  // namespace
}  // namespace hostdb
