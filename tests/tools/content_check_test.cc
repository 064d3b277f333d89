// The content check of the integrity tool on real host databases: ALLUSERS,
// ALLFILES and a message base made by the host database layer and by the
// programs themselves are clean, keys included; each kind of damage (a key
// missing, an extra key, a wrong RecRef, a broken chain) gives its finding
// with the record numbers; and the tool's key builders, written apart from
// the host database layer, give the same keys as hostdb on random records.
// The damage is done the way a faulty program would do it: through the
// engine's key operations, or by rewriting the bytes of a chain block.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos/bytes.h"
#include "hostdb/database.h"
#include "hostdb/file_db.h"
#include "hostdb/file_record.h"
#include "hostdb/message_base.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "hostdb/users.h"
#include "isam/engine.h"
#include "isam/isam.h"
#include "isam/keycode.h"
#include "isam/status.h"
#include "tests/programs/run_program.h"
#include "tests/support/temp_dir.h"
#include "text/fields.h"
#include "tools/check/check.h"

namespace {

namespace fs = std::filesystem;
using check::KeyBytes;
using namespace programtest;

// Sets the length of a user record: 870 fixed bytes and 4 for each slot, 886 in these tests. The
// host is made with the same number, and the two must agree.
constexpr uint16_t kSlots = 4;
constexpr uint16_t kConference = 1;
// Each block ends in a 2-byte piece length and a 4-byte link. The first block has room for the 291
// fixed bytes and no more, and a further block carries up to 290 bytes. So 291 bytes of further
// data need two blocks.
constexpr int64_t kFileBlock = 297;
// A message's first block holds 512 - 6 = 506 bytes, its 247-byte header included, and each
// further block holds 505. A text of 259 bytes just fits in the first block (247 + 259 = 506), and
// 260 needs a second one.
constexpr int64_t kMessageBlock = 512;

// Takes just the first k.length bytes of the key's buffer, so that the engine's keys can be
// compared with the checker's byte strings.
KeyBytes Bytes(const isam::Key& k) {
  return KeyBytes(reinterpret_cast<const char*>(k.bytes.data()), k.length);
}
// The loop variable is unsigned so that bytes from 0x80 up are not sign-extended, which would make
// "%02X" print more than two digits.
std::string Hex(const KeyBytes& k) {
  std::string out;
  char b[4];
  for (unsigned char c : k) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += (out.empty() ? "" : " ") + std::string(b);
  }
  return out;
}

std::string AllFindings(const check::Report& r) {
  std::string s;
  for (const check::Finding& f : r.findings) s += "  " + check::FormatFinding(f) + "\n";
  return s;
}
// Both texts have to match in the same finding. A place from one finding and a message from
// another don't count.
bool HasFinding(const check::Report& r, const std::string& where, const std::string& what) {
  for (const check::Finding& f : r.findings)
    if (f.where.find(where) != std::string::npos && f.what.find(what) != std::string::npos)
      return true;
  return false;
}

// ---- Key builders ----------------------------------------------------------

TEST(HostKeyBuilders, KnownEncodings) {
  // PackName gives each character six bits, its code less 32, after folding to upper case. "AB" is
  // 100001 100010, which fills up to 86 20. A space packs to zero bits, so "SMITH" and "SMITH "
  // give the same key. Word keys are stored high byte first, and long keys also have the sign bit
  // flipped, so that -1, 0 and 1 sort in that order as plain bytes.
  struct Case {
    KeyBytes got;
    std::string want;
  } cases[] = {
      {check::PackName("AB", 2), "86 20"},
      {check::PackName("ab", 2), "86 20"},
      {check::PackName("AB", 1), "86"},
      {check::PackName("A", 1), "84"},
      {check::PackName("SMITH", 4), "CE DA 74 A0"},
      {check::PackName("SMITH ", 4), "CE DA 74 A0"},
      {check::PackName("JOHN SMITH", 8), "AA FA 2E 03 3B 69 D2 80"},
      {check::PackName("", 3), "00 00 00"},
      {check::EncodeWordKey(258), "01 02"},
      {check::EncodeWordKey(65535), "FF FF"},
      {check::EncodeLongKey(-1), "7F FF FF FF"},
      {check::EncodeLongKey(0), "80 00 00 00"},
      {check::EncodeLongKey(1), "80 00 00 01"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.got), c.want);
  // The name is split at its last space and the part behind it goes to the front. With two spaces
  // in a row the first stays with the given name, which leaves a space at the end of the result. A
  // name without a space is unchanged.
  EXPECT_EQ(check::NameKeyOrder("JOHN Q PUBLIC"), "PUBLIC JOHN Q");
  EXPECT_EQ(check::NameKeyOrder("CHER"), "CHER");
  EXPECT_EQ(check::NameKeyOrder("JOHN  SMITH"), "SMITH JOHN ");
  EXPECT_EQ(check::NameKeyOrder("JOHN "), " JOHN");

  // Key 4 of a base whose key 4 has length 4: to user 12, number 300; to nobody.
  std::vector<uint8_t> h(247, 0);
  dos::PutU16(h.data() + 4, 300);
  dos::PutU16(h.data() + 189, 12);
  EXPECT_EQ(Hex(check::MessageKeys(h, true)[3].bytes), "00 0C 01 2C");
  // With user number 0 the key changes its form: the message number comes first and two zero bytes
  // follow.
  dos::PutU16(h.data() + 189, 0);
  EXPECT_EQ(Hex(check::MessageKeys(h, true)[3].bytes), "01 2C 00 00");
  // One byte less than the 870 fixed bytes of a user record. The builder must return no keys
  // rather than read past the end.
  EXPECT_TRUE(check::UserRecordKeys(std::vector<uint8_t>(869, 0)).empty());
}

// Random counted strings: letters, spaces, digits, punctuation and bytes
// outside the packed range, with a length byte that is sometimes above the
// field's capacity.
void PutRandomText(std::vector<uint8_t>& b, size_t offset, size_t capacity, std::mt19937& rng) {
  static const std::string kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcxyz     0129!_`{~\x7f\x80\xff\x01";
  std::uniform_int_distribution<int> pick(0, static_cast<int>(kChars.size()) - 1);
  std::uniform_int_distribution<int> len(0, static_cast<int>(capacity));
  const int n = rng() % 8 == 0 ? static_cast<int>(rng() % 256) : len(rng);
  b[offset] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < capacity; ++i) b[offset + 1 + i] = static_cast<uint8_t>(kChars[pick(rng)]);
}

using KeyMap = std::map<int, std::vector<KeyBytes>>;
// Groups the checker's keys by index number and keeps their order within a group. Vectors are
// compared element by element, so for index 6, which can have several keys, both sides must also
// agree on the order.
KeyMap FromChecker(const std::vector<check::RecordKey>& keys) {
  KeyMap m;
  for (const check::RecordKey& k : keys) m[k.key].push_back(k.bytes);
  return m;
}

// Fills whole records with random bytes first and then puts counted strings over the text fields.
// The remaining bytes stay random, so a builder that reads a wrong offset disagrees soon. Both
// sides get the same bytes, and the keys of every index are compared.
TEST(HostKeyBuilders, AgreeWithTheHostDatabaseLayerOnRandomRecords) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A user record.
    hostdb::UserRecord u;
    std::vector<uint8_t> ub(870 + 4 * kSlots);
    for (uint8_t& x : ub) x = static_cast<uint8_t>(rng());
    PutRandomText(ub, 4, 25, rng);
    PutRandomText(ub, 124, 10, rng);
    PutRandomText(ub, 310, 25, rng);
    // An empty field may give no key at all, so this case is forced in a third of the rounds. The
    // loop below leaves out keys of length 0, and the checker has to leave them out as well.
    if (rng() % 3 == 0) ub[310] = 0;
    std::copy(ub.begin(), ub.end(), u.bytes.begin());
    KeyMap want;
    for (int k = 1; k <= 4; ++k)
      if (isam::Key key = hostdb::BuildUserKey(k, u); key.length) want[k].push_back(Bytes(key));
    ASSERT_EQ(FromChecker(check::UserRecordKeys(ub)), want);

    // A file record.
    hostdb::FileRecord f;
    std::vector<uint8_t> fb(291);
    for (uint8_t& x : fb) x = static_cast<uint8_t>(rng());
    PutRandomText(fb, 8, 12, rng);
    PutRandomText(fb, 48, 25, rng);
    if (rng() % 3 == 0) fb[48] = 0;
    // Six keyword fields of 11 bytes each, a length byte and 10 characters, starting at 145, 156
    // and so on up to 200.
    for (int j = 0; j < 6; ++j) {
      PutRandomText(fb, 145 + 11 * j, 10, rng);
      if (rng() % 3 == 0) fb[145 + 11 * j] = 0;
    }
    std::copy(fb.begin(), fb.end(), f.bytes.begin());
    want.clear();
    for (int k = 1; k <= 5; ++k)
      if (isam::Key key = hostdb::FileKey(f, k); key.length) want[k].push_back(Bytes(key));
    // Index 6 is filled from the keywords, so one record can have several entries there, while
    // indexes 1 to 5 get one at most.
    const hostdb::KeywordKeys words = hostdb::KeywordKeySet(f);
    for (int i = 0; i < words.count; ++i) want[6].push_back(Bytes(words.keys[i]));
    // Two slots with the same keyword give one key-6 entry.
    const KeyMap got = FromChecker(check::FileRecordKeys(fb));
    ASSERT_EQ(got, want);

    // A message header, both forms of key 4.
    hostdb::MessageHeader h;
    std::vector<uint8_t> hb(247);
    for (uint8_t& x : hb) x = static_cast<uint8_t>(rng());
    PutRandomText(hb, 6, 36, rng);
    PutRandomText(hb, 54, 36, rng);
    PutRandomText(hb, 102, 72, rng);
    // A random word is 0 once in 65536, so the message to nobody, which has its own form of key 4,
    // would hardly ever come up without this.
    if (rng() % 4 == 0) dos::PutU16(hb.data() + 189, 0);
    std::copy(hb.begin(), hb.end(), h.bytes.begin());
    // The same header is used for both forms. Since the data doesn't say which form of key 4 a
    // base has, the caller must.
    for (bool byUser : {false, true}) {
      want.clear();
      const auto form = byUser ? hostdb::Key4Form::kUserNumber : hostdb::Key4Form::kSubject;
      for (int k = 1; k <= 6; ++k)
        if (isam::Key key = hostdb::MessageKey(h, k, form); key.length)
          want[k].push_back(Bytes(key));
      ASSERT_EQ(FromChecker(check::MessageKeys(hb, byUser)), want) << "key 4 by user " << byUser;
    }
  }
}

// ---- Real databases ----------------------------------------------------------

class HostDatabases : public testing::Test {
 public:
  // Makes a complete host with the tool and an empty working directory for the programs. The slot
  // and conference numbers match the constants above, which WithDatabases uses to open the same
  // files.
  void SetUp() override {
    host = tmp.Prefix() + "host/";
    ASSERT_TRUE(programtest::MakeHost(
        tmp.Prefix() + "host",
        {"--slots", std::to_string(kSlots), "--default-node", "1", "--node", "1:GOLD:JOHN SMITH",
         "--level", "GOLD:1:", "--area", "General", "--area", "Uploads", "--conf", "1::0"}))
        << "tools/makehost failed";
    work = tmp.Prefix() + "front";
    fs::create_directory(work);
  }

  // The host database layer in this process, with the message base open.
  void WithDatabases(const std::function<void()>& body) {
    // The engine and the database layer keep their state in the process. It is reset before and
    // after, so that no open file or setting carries over into the next call.
    isam::ResetEngineForTests();
    hostdb::ResetDatabasesForTests();
    hostdb::ResetMessageBaseForTests();
    hostdb::DatabaseSettings s;
    s.userDbDirectory = host;
    s.fileDbDirectory = host;
    s.conferenceSlots = kSlots;
    s.nodeNumber = 1;
    hostdb::StartDatabases(s);
    hostdb::OpenDatabases();
    hostdb::OpenMessageBase(host, kConference, host);
    body();
    hostdb::CloseAllDatabases();
    isam::StopEngine();
    isam::FreeChainBuffer();
    isam::ResetEngineForTests();
    hostdb::ResetDatabasesForTests();
    hostdb::ResetMessageBaseForTests();
  }

  static hostdb::UserRecord User(const std::string& name, const std::string& level,
                                 const std::string& second, uint16_t date) {
    hostdb::UserRecord u;
    hostdb::SetUserName(u, name);
    hostdb::SetSecurityLevel(u, level);
    hostdb::SetSecondName(u, second);
    hostdb::SetIndexDate(u, date);
    return u;
  }
  // Builds a file entry whose fields follow from the arguments. The length of the further data
  // also sets the date, time and flags, which gives the records different keys.
  static hostdb::FileRecord File(const std::string& name, uint16_t area, uint16_t extra,
                                 const std::vector<std::string>& words, const std::string& user) {
    hostdb::FileRecord f;
    hostdb::SetFileName(f, name);
    hostdb::SetAreaNumber(f, area);
    hostdb::SetFileUserName(f, user);
    text::PutNumber(f.bytes, hostdb::kDate1, 33000 + extra);
    // Small lengths make this negative: for 0 the number passed is -5 converted to unsigned,
    // 4294967291. Length 6 gives 1.
    text::PutNumber(f.bytes, hostdb::kTime1, static_cast<uint32_t>(-5 + extra));
    hostdb::SetFileFlags(f, extra % 2 ? 0x0008 : 0);
    for (size_t j = 0; j < words.size(); ++j)
      text::PutText(f.bytes, hostdb::KeywordField(static_cast<int>(j)), words[j]);
    hostdb::SetExtraLength(f, extra);
    // The further data starts right behind the fixed part. The pattern changes from byte to byte
    // and repeats after 256 only, so neighbouring pieces differ.
    for (uint16_t i = 0; i < extra; ++i)
      f.bytes[hostdb::kFileFixedLength + i] = static_cast<uint8_t>(i * 7 + 1);
    return f;
  }
  // Returns nothing because the ASSERT inside needs a void function. The text starts at byte 247,
  // behind the header, and TextLength counts the text alone.
  static void Post(const std::string& to, uint16_t flags, uint16_t toUser, size_t textLength) {
    hostdb::MessageBuffer m;
    text::PutText(m.bytes, hostdb::kFromName, "JOHN SMITH");
    text::PutText(m.bytes, hostdb::kToName, to);
    text::PutText(m.bytes, hostdb::kSubject, "Subject of a message to " + to);
    text::PutNumber(m.bytes, hostdb::kMessageFlags, flags);
    text::PutNumber(m.bytes, hostdb::kToUserNumber, toUser);
    text::PutNumber(m.bytes, hostdb::kTextLength, static_cast<uint32_t>(textLength));
    for (size_t i = 0; i < textLength; ++i) m.bytes[247 + i] = static_cast<uint8_t>('a' + i % 26);
    ASSERT_EQ(hostdb::PostMessage(m, 0, kConference), hostdb::PostOutcome::kPosted);
  }

  // Users, file entries with further data of every size class, messages of
  // one and of several blocks; some of each deleted again, so that the
  // free chain holds former records and chain blocks.
  void Populate() {
    WithDatabases([&] {
      const char* names[] = {"JOHN SMITH", "MARY JONES", "ALICE ADMIN",   "BOB Q BUILDER",
                             "CHER",       "X  Y",       "GHOST USER",    "ZED ZULU",
                             "ANN LEE",    "DAVE DOE",   "EVE EVERGREEN", "FRED"};
      // The remainders make some values repeat: 12 users share four dates and two levels, and
      // every other one has a second name. Indexes with duplicates and records with a key left out
      // are both covered.
      for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(hostdb::AddUser(User(names[i], i % 3 ? "GOLD" : "NEWUSER",
                                         i % 2 ? "Second " + std::to_string(i) : "",
                                         static_cast<uint16_t>(34000 + i % 4))));
      // Only the name is filled in, which is all that DeleteUser is given to find the record by.
      for (const char* gone : {"GHOST USER", "DAVE DOE"}) {
        hostdb::UserRecord u = User(gone, "", "", 0);
        ASSERT_TRUE(hostdb::DeleteUser(u));
      }
      // The lengths lie around the 290 bytes of a further block: 290 fills one, 291 spills a byte
      // into a second, and 2048 takes eight.
      struct F {
        const char* name;
        uint16_t extra;
      } files[] = {{"ZERO.ZIP", 0},    {"ONE.ZIP", 1},    {"FULL.ZIP", 290}, {"OVER.ZIP", 291},
                   {"THREE.ZIP", 600}, {"BIG.ZIP", 2048}, {"SIX.ZIP", 6},    {"GONE.ZIP", 900}};
      int i = 0;
      for (const F& f : files) {
        hostdb::FileRecord r = File(f.name, static_cast<uint16_t>(1 + i % 2), f.extra,
                                    {"ALPHA", i % 2 ? "BETA" : "", "W" + std::to_string(i)},
                                    i % 3 ? "UPLOADER " + std::to_string(i) : "");
        ASSERT_TRUE(hostdb::AddFileRecord(r));
        ++i;
      }
      // The area given is 1, though this entry was added with area 2, so the deletion goes by the
      // name.
      hostdb::FileRecord gone = File("GONE.ZIP", 1, 0, {}, "");
      ASSERT_TRUE(hostdb::DeleteFileRecord(gone));
      // Message n + 1 gets lengths[n], so message 6 is the one with 2000 bytes and message 9 has
      // 1200. 259 and 260 lie on the two sides of the limit for a single block.
      const size_t lengths[] = {0, 10, 259, 260, 764, 2000, 5000, 30, 1200};
      for (size_t n = 0; n < std::size(lengths); ++n)
        Post(n % 2 ? "MARY JONES" : "ALICE ADMIN",
             static_cast<uint16_t>(n % 3 == 0   ? 0x0002
                                   : n % 3 == 1 ? 0x0200
                                                : 0x0006),
             static_cast<uint16_t>(n % 4), lengths[n]);
      hostdb::DeleteOldestMessage();
    });
  }

  // Takes the bare name of a set in the host directory. Users(), Files() and Messages() return
  // full paths already and go to CheckFileSet directly.
  check::Report Check(const std::string& base, bool keys = false) {
    check::Options o;
    o.collectKeys = keys;
    return check::CheckFileSet(host + base, o);
  }
  std::string Users() const { return host + "ALLUSERS"; }
  std::string Files() const { return host + "ALLFILES"; }
  std::string Messages() const { return hostdb::MessageBaseName(host, kConference); }

  // Opens and closes the databases for a single lookup, so it may be called only outside a
  // WithDatabases body. Code inside one calls the hostdb functions itself.
  int32_t UserRef(const std::string& name) {
    int32_t ref = 0;
    WithDatabases([&] { ref = hostdb::UserRefByName(name); });
    return ref;
  }
  int32_t FileRef(const std::string& name) {
    int32_t ref = 0;
    WithDatabases([&] { ASSERT_TRUE(hostdb::FindFileRef(name, ref)); });
    return ref;
  }
  // Index 1 of a message base is keyed by message number, so the record is found without reading
  // any message.
  int32_t MessageRef(uint16_t number) {
    int32_t ref = 0;
    WithDatabases([&] {
      ASSERT_TRUE(isam::LookupKey(hostdb::DatabaseHandle(hostdb::DbKind::kMessages), 1, ref,
                                  isam::EncodeWordKey(number)));
    });
    return ref;
  }

  // Bytes of a data file.
  int32_t PeekI32(const std::string& dat, int64_t at) {
    const std::vector<uint8_t> b = ReadBytes(dat);
    return dos::GetI32(b.data() + at);
  }
  void PokeI32(const std::string& dat, int64_t at, int32_t v) {
    std::vector<uint8_t> b = ReadBytes(dat);
    dos::PutI32(b.data() + at, v);
    WriteBytes(dat, b);
  }
  void PokeU16(const std::string& dat, int64_t at, uint16_t v) {
    std::vector<uint8_t> b = ReadBytes(dat);
    dos::PutU16(b.data() + at, v);
    WriteBytes(dat, b);
  }
  // The blocks of a chain, first block first, read from the file here.
  std::vector<int32_t> ChainOf(const std::string& dat, int64_t block, int32_t first) {
    std::vector<int32_t> out{first};
    for (int32_t next = PeekI32(dat, first * block + block - 4); next != 0 && out.size() < 100;
         next = PeekI32(dat, next * block + block - 4))
      out.push_back(next);
    return out;
  }
  // Puts record r on the free chain as the engine frees a record.
  void PushFree(const std::string& dat, int32_t r, int64_t block) {
    PokeI32(dat, r * block, PeekI32(dat, 0));
    PokeI32(dat, 0, r);
    PokeI32(dat, 4, PeekI32(dat, 4) + 1);
  }

  // Removes the three databases, for the next Populate.
  void TearDownDatabases() {
    for (const std::string& base : {Users(), Files(), Messages()})
      for (const char* ext : {".DAT", ".IX", ".DIA"}) fs::remove(base + ext);
  }

  testsupport::TempDir tmp;
  std::string host, work;
};

// A complete TANDRIX3 exchange file for one user.
Lines UserLines(const std::string& name, const std::string& level, const std::string& second) {
  Lines l = programtest::UserLines(name, level, second);
  l[12] = "XY";
  for (int i = 0; i < 6; ++i) l[27 + i] = "0" + std::to_string(i + 1) + "/02/93";
  for (int i = 51; i <= 57; ++i) l[i - 1] = std::to_string(i * 100);
  return l;
}

TEST_F(HostDatabases, MadeByTheHostDatabaseLayerAreClean) {
  Populate();
  struct Want {
    std::string base;
    check::SetKind kind;
    int32_t stored;
    int32_t blocks;
  } wants[] = {
      {"ALLUSERS", check::SetKind::kUsers, 10, 0},
      // Further data 0, 1, 290, 291, 600, 2048, 6: 0 + 1 + 1 + 2 + 3 + 8 + 1 blocks.
      {"ALLFILES", check::SetKind::kFiles, 7, 16},
      // Messages of 247 + 10, 259, 260, 764, 2000, 5000, 30, 1200 bytes (the
      // first, of 0 text bytes, was deleted): 0 + 0 + 1 + 1 + 4 + 10 + 0 + 2.
      {"MSG001", check::SetKind::kMessages, 8, 18},
  };
  for (const Want& w : wants) {
    const check::Report r = Check(w.base);
    EXPECT_TRUE(r.ok()) << w.base << "\n" << AllFindings(r);
    EXPECT_EQ(r.kind, w.kind) << w.base;
    EXPECT_TRUE(r.contentChecked) << w.base << " " << r.contentSkipped;
    EXPECT_EQ(r.storedRecords, w.stored) << w.base;
    EXPECT_EQ(r.chainBlocks, w.blocks) << w.base;
    // Each set has had something deleted, so a free chain must be there. This shows that the clean
    // result covers former records too.
    EXPECT_GT(r.dataFreeFound, 0) << w.base;
    EXPECT_NE(r.Summary().find(check::SetKindName(w.kind)), std::string::npos) << r.Summary();
  }
  // A set of another layout is checked for its structure only.
  check::Options o;
  // With the content check off, the very same files are judged by their structure alone, and the
  // report must say that the content was not looked at.
  o.checkContent = false;
  const check::Report plain = check::CheckFileSet(Users(), o);
  EXPECT_TRUE(plain.ok());
  EXPECT_FALSE(plain.contentChecked);
}

// The three programs, each a process of its own as a front end runs them,
// leave databases that the tool (also a process) finds clean: exit code 0.
TEST_F(HostDatabases, MadeByTheProgramsAreCleanForTheCommand) {
  // Run without a set name first, which must give the code for a wrong command line. It also shows
  // early that the tool can be started.
  const RunResult none = RunProgram(BinPath("tools/isamcheck"), {}, work);
  EXPECT_EQ(none.exitCode, 2);

  for (const auto& [name, second] :
       {std::pair<std::string, std::string>{"JOHN SMITH", ""}, {"MARY JONES", "Molly"}}) {
    // The files are replaced on every pass, because the program reads them from its working
    // directory under fixed names.
    WriteText(work + "/TANDRIX3.NAM", name + "\r\n");
    WriteText(work + "/TANDRIX3.TXT", JoinCrLf(UserLines(name, "GOLD", second)));
    const RunResult r =
        RunProgram(BinPath("programs/TANDRIX3"), {"/A", host}, work, {{"WCNODEID", "1"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  Lines f = {"demo.zip", "01/15/93", "12/31/92", "42", "MARY JONES", "TEXT",        "ALPHA", "BETA",
             "GAMMA",    "",         "",         "",   "2",          "A demo file", "7",     "8",
             "YES",      "NO",       "YES",      "NO", "NO",         "YES",         "NO",    "YES"};
  WriteText(work + "/TANDRIX1.TXT", JoinCrLf(f));
  RunResult r =
      RunProgram(BinPath("programs/TANDRIX1"), {"/A", "demo.zip", host}, work, {{"WCNODEID", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  // The posts have 0, 20 and 40 lines of text. The second has at least 370 characters, more than
  // the 259 that fit in a message's first block, so the base gets chain blocks, as the last check
  // of this test demands.
  for (int post = 0; post < 3; ++post) {
    Lines m = {"0",
               "john smith",
               "FROMX",
               "mary jones",
               "TOX",
               "Hello " + std::to_string(post),
               "01/01/90 10:00:00",
               "01/01/90 11:00:00"};
    // Eleven yes/no lines, all NO but one: the second post has YES on the second of them.
    for (int b = 0; b < 11; ++b) m.push_back(b == 1 && post == 1 ? "YES" : "NO");
    m.insert(m.end(), {"0", "0", "AUX", "", "ignored"});
    for (int l = 0; l < 20 * post; ++l) m.push_back("Line " + std::to_string(l) + " of the text");
    WriteText(work + "/TANDRIX2.TXT", JoinCrLf(m));
    r = RunProgram(BinPath("programs/TANDRIX2"), {"/A", host, std::to_string(kConference)}, work,
                   {{"WCNODEID", "1"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  for (const std::string& base : {Users(), Files(), Messages()}) {
    const RunResult c = RunProgram(BinPath("tools/isamcheck"), {base}, work);
    EXPECT_EQ(c.exitCode, 0) << base << "\n" << c.out << c.err;
    // A position of 0 means the output starts with this word, so no finding or note was printed
    // before it.
    EXPECT_EQ(c.out.rfind("clean: ", 0), 0u) << c.out;
  }
  const check::Report users = Check("ALLUSERS");
  EXPECT_EQ(users.kind, check::SetKind::kUsers);
  EXPECT_EQ(users.storedRecords, 2);
  const check::Report msgs = check::CheckFileSet(Messages());
  EXPECT_EQ(msgs.kind, check::SetKind::kMessages);
  EXPECT_EQ(msgs.storedRecords, 3);
  EXPECT_GT(msgs.chainBlocks, 0);
}

// One kind of damage per row, on freshly populated databases: the finding
// names the records (and the index page) concerned; the command exits 1.
TEST_F(HostDatabases, EachDamageGivesItsFinding) {
  // The damage runs first and leaves the record numbers in refs, and the expected texts are made
  // from them afterwards. The numbers depend on where the engine put the records, so they can't be
  // written into the table.
  struct Row {
    const char* name;
    std::function<std::string(HostDatabases&)> damage;  // returns the set's base name
    // Expected findings: (where contains, what contains); %a %b %c are filled
    // from `refs` after the damage.
    std::function<std::vector<std::pair<std::string, std::string>>(HostDatabases&)> expect;
  };
  // Static, so that the lambdas of the table can use it without a capture. The loop clears it
  // before each row, which keeps numbers of an earlier row out of the expected texts.
  static std::map<std::string, int32_t> refs;
  auto R = [](const char* k) { return std::to_string(refs[k]); };
  const std::vector<Row> rows = {
      {"user record whose name key is missing from key 1",
       [](HostDatabases& t) {
         // Looked up before WithDatabases is entered, because UserRef opens the databases itself.
         refs["a"] = t.UserRef("ALICE ADMIN");
         t.WithDatabases([&] {
           hostdb::UserRecord u;
           hostdb::ReadUser(refs["a"], u, "Unable to read user record");
           ASSERT_TRUE(isam::RemoveKey(hostdb::DatabaseHandle(hostdb::DbKind::kUsers), 1, refs["a"],
                                       hostdb::BuildUserKey(1, u)));
         });
         return t.Users();
       },
       [R](HostDatabases&) -> std::vector<std::pair<std::string, std::string>> {
         return {{"data record " + R("a") + " (user \"ALICE ADMIN\")", "its key 1 "},
                 {"data record " + R("a"), "is not in index 1"}};
       }},
      {"extra key pointing to a free record",
       [](HostDatabases& t) {
         t.WithDatabases([&] {
           // The number has to be taken before the deletion, as the name leads nowhere afterwards.
           // The key inserted below then points to a record on the free chain.
           refs["a"] = hostdb::UserRefByName("FRED");
           hostdb::UserRecord u = User("FRED", "", "", 0);
           ASSERT_TRUE(hostdb::DeleteUser(u));
           ASSERT_TRUE(isam::InsertKey(hostdb::DatabaseHandle(hostdb::DbKind::kUsers), 4, refs["a"],
                                       isam::PackName("GHOST", 19)));
         });
         return t.Users();
       },
       [R](HostDatabases&) -> std::vector<std::pair<std::string, std::string>> {
         return {{"index 4 page ", "RecRef " + R("a") + " names a record on the free chain"}};
       }},
      {"key with the wrong RecRef",
       [](HostDatabases& t) {
         t.WithDatabases([&] {
           refs["a"] = hostdb::UserRefByName("MARY JONES");
           refs["b"] = hostdb::UserRefByName("ZED ZULU");
           hostdb::UserRecord u;
           hostdb::ReadUser(refs["a"], u, "Unable to read user record");
           isam::IsamFile* f = hostdb::DatabaseHandle(hostdb::DbKind::kUsers);
           // The key is taken out for one record and put back for another with the same bytes. The
           // index keeps its order and its number of entries, so the structure gives no hint, and
           // only the comparison with the records can tell.
           ASSERT_TRUE(isam::RemoveKey(f, 2, refs["a"], hostdb::BuildUserKey(2, u)));
           ASSERT_TRUE(isam::InsertKey(f, 2, refs["b"], hostdb::BuildUserKey(2, u)));
         });
         return t.Users();
       },
       [R](HostDatabases&) -> std::vector<std::pair<std::string, std::string>> {
         return {{"index 2 page ", "names data record " + R("b") + " (user \"ZED ZULU\"), but " +
                                       "data record " + R("a") + " (user \"MARY JONES\") is the " +
                                       "record that gives it (wrong RecRef)"}};
       }},
      {"file record whose further-data chain has a cycle",
       [](HostDatabases& t) {
         const std::string dat = t.Files() + ".DAT";
         refs["a"] = t.FileRef("THREE.ZIP");
         const std::vector<int32_t> chain = t.ChainOf(dat, kFileBlock, refs["a"]);
         // 600 bytes of further data take three blocks of up to 290, and the record itself is the
         // first of the chain.
         EXPECT_EQ(chain.size(), 4u);
         refs["b"] = chain[1];
         refs["c"] = chain[3];
         // The last block should end the chain with 0 and now leads back to the second one. The
         // checker has to notice the return instead of going round for ever.
         t.PokeI32(dat, chain[3] * kFileBlock + kFileBlock - 4, chain[1]);
         return t.Files();
       },
       [R](HostDatabases&) -> std::vector<std::pair<std::string, std::string>> {
         return {{"data record " + R("c") + " (block 4 of record " + R("a") + ")",
                  "chain link returns to record " + R("b") + " of the same chain (a cycle)"}};
       }},
      {"file record with a piece too long",
       [](HostDatabases& t) {
         const std::string dat = t.Files() + ".DAT";
         refs["a"] = t.FileRef("BIG.ZIP");
         const std::vector<int32_t> chain = t.ChainOf(dat, kFileBlock, refs["a"]);
         refs["b"] = chain[2];
         // The piece length takes the two bytes before the link, hence block size less 6. 300 is
         // above the 290 bytes a further block can hold.
         t.PokeU16(dat, chain[2] * kFileBlock + kFileBlock - 6, 300);
         return t.Files();
       },
       [R](HostDatabases&) -> std::vector<std::pair<std::string, std::string>> {
         return {{"data record " + R("b") + " (block 3 of record " + R("a") + ")",
                  "piece length 300 outside 1..290"}};
       }},
      {"file record with a block also on the free chain",
       [](HostDatabases& t) {
         const std::string dat = t.Files() + ".DAT";
         refs["a"] = t.FileRef("THREE.ZIP");
         const std::vector<int32_t> chain = t.ChainOf(dat, kFileBlock, refs["a"]);
         refs["b"] = chain[1];
         refs["c"] = chain[2];
         // The block's own link, in its last four bytes, is untouched, and the record still leads
         // to it. It is thus on the free chain and in the record's chain at once.
         t.PushFree(dat, chain[2], kFileBlock);
         return t.Files();
       },
       [R](HostDatabases&) -> std::vector<std::pair<std::string, std::string>> {
         return {{"data record " + R("b") + " (block 2 of record " + R("a") + ")",
                  "chain link names record " + R("c") + ", which is on the free chain"}};
       }},
      {"two file records sharing a block",
       [](HostDatabases& t) {
         const std::string dat = t.Files() + ".DAT";
         refs["a"] = t.FileRef("ONE.ZIP");
         refs["b"] = t.FileRef("OVER.ZIP");
         const std::vector<int32_t> one = t.ChainOf(dat, kFileBlock, refs["a"]);
         const std::vector<int32_t> over = t.ChainOf(dat, kFileBlock, refs["b"]);
         refs["c"] = over[2];
         // The only further block of ONE.ZIP now continues into the last block of OVER.ZIP, so
         // both chains run through the same record.
         t.PokeI32(dat, one[1] * kFileBlock + kFileBlock - 4, over[2]);
         return t.Files();
       },
       [R](HostDatabases&) -> std::vector<std::pair<std::string, std::string>> {
         // The text names the chain that reached the block first. The record with the lower number
         // is expected to be that one, and which of the two it is depends on where the engine
         // stored them.
         const bool oneFirst = refs["a"] < refs["b"];
         return {{"", "chain link names record " + R("c") + ", a block of the chain of record " +
                          R(oneFirst ? "a" : "b") + " (shared by two chains)"}};
       }},
      {"file entry lost from every index",
       [](HostDatabases& t) {
         t.WithDatabases([&] {
           int32_t ref = 0;
           ASSERT_TRUE(hostdb::FindFileRef("SIX.ZIP", ref));
           refs["a"] = ref;
           hostdb::FileRecord r;
           ASSERT_TRUE(hostdb::ReadFileRecord(ref, r));
           isam::IsamFile* f = hostdb::DatabaseHandle(hostdb::DbKind::kFiles);
           // Keys of length 0 are not in any index, so there is nothing to remove for them. The
           // keywords in index 6 are handled below, since there can be several.
           for (int k = 1; k <= 5; ++k) {
             if (hostdb::FileKey(r, k).length) {
               ASSERT_TRUE(isam::RemoveKey(f, k, ref, hostdb::FileKey(r, k)));
             }
           }
           const hostdb::KeywordKeys w = hostdb::KeywordKeySet(r);
           for (int i = 0; i < w.count; ++i) ASSERT_TRUE(isam::RemoveKey(f, 6, ref, w.keys[i]));
         });
         return t.Files();
       },
       [R](HostDatabases&) -> std::vector<std::pair<std::string, std::string>> {
         return {{"data record " + R("a") + " (file \"SIX.ZIP\")", "named by no index"},
                 {"data record " + R("a"), "its key 4 "}};
       }},
      {"message chain cut short",
       [](HostDatabases& t) {
         const std::string dat = t.Messages() + ".DAT";
         refs["a"] = t.MessageRef(6);  // 2000 text bytes: 5 blocks
         const std::vector<int32_t> chain = t.ChainOf(dat, kMessageBlock, refs["a"]);
         EXPECT_EQ(chain.size(), 5u);
         refs["b"] = chain[2];
         refs["c"] = chain[3];
         // The chain now ends at its third block, which leaves 506 + 505 + 505 = 1516 of the 2247
         // bytes. The fourth block still exists, but nothing leads to it any more, so it must be
         // reported as leaked.
         t.PokeI32(dat, chain[2] * kMessageBlock + kMessageBlock - 4, 0);
         return t.Messages();
       },
       [R](HostDatabases&) -> std::vector<std::pair<std::string, std::string>> {
         return {{"data record " + R("a") + " (message 6)",
                  "the chain holds 1516 bytes, the record gives 2247 (247 + TextLength 2000): the "
                  "chain is cut short"},
                 {"data record " + R("c"), "a leaked block"}};
       }},
      {"message header whose key 3 lost its last entry",
       [](HostDatabases& t) {
         t.WithDatabases([&] {
           refs["a"] = 0;
           ASSERT_TRUE(isam::LookupKey(hostdb::DatabaseHandle(hostdb::DbKind::kMessages), 1,
                                       refs["a"], isam::EncodeWordKey(9)));
           hostdb::MessageBuffer m;
           uint16_t got = 0;
           // The message is read back so that the key to remove is built from the stored header
           // and matches the entry exactly.
           ASSERT_TRUE(hostdb::ReadMessage(9, m, got));
           ASSERT_TRUE(isam::RemoveKey(
               hostdb::DatabaseHandle(hostdb::DbKind::kMessages), 3, refs["a"],
               hostdb::MessageKey(hostdb::HeaderOf(m), 3, hostdb::Key4Form::kSubject)));
         });
         return t.Messages();
       },
       [R](HostDatabases&) -> std::vector<std::pair<std::string, std::string>> {
         return {{"data record " + R("a") + " (message 9)", "is not in index 3"}};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from new databases. Damage left from the row before could give findings of
    // its own and hide a missing one.
    TearDownDatabases();
    Populate();
    refs.clear();
    // Has to come before row.expect is called, which turns the numbers in refs into text.
    const std::string base = row.damage(*this);
    const check::Report r = check::CheckFileSet(base);
    EXPECT_FALSE(r.ok());
    for (const auto& [where, what] : row.expect(*this))
      EXPECT_TRUE(HasFinding(r, where, what))
          << "no finding at '" << where << "' saying '" << what << "' among\n"
          << AllFindings(r);
    const RunResult c = RunProgram(BinPath("tools/isamcheck"), {base}, work);
    EXPECT_EQ(c.exitCode, 1) << c.out << c.err;
    // The line break in front makes sure that the verdict stands on a line of its own, below the
    // findings.
    EXPECT_NE(c.out.find("\ndamaged: "), std::string::npos) << c.out;
  }
}

// Hundreds of users give trees of two levels; a key lost from a leaf deep in
// index 3 (duplicates) is still found, and only it.
TEST_F(HostDatabases, DeepTreesAreComparedWhole) {
  int32_t victim = 0;
  hostdb::UserRecord victimRecord;
  WithDatabases([&] {
    for (int i = 0; i < 400; ++i)
      ASSERT_TRUE(hostdb::AddUser(User("USER NUMBER " + std::to_string(i), i % 2 ? "GOLD" : "NEW",
                                       i % 5 ? "" : "ALIAS " + std::to_string(i),
                                       static_cast<uint16_t>(30000 + i % 7))));
    // Takes out every third user, 134 of the 400, and leaves 266. Removing that many keys makes
    // the engine rearrange its pages, so the trees checked are not just the result of inserting.
    // User 200 is not a multiple of 3 and stays.
    for (int i = 0; i < 400; i += 3) {
      hostdb::UserRecord u = User("USER NUMBER " + std::to_string(i), "", "", 0);
      ASSERT_TRUE(hostdb::DeleteUser(u));
    }
  });
  check::Report r = Check("ALLUSERS");
  ASSERT_TRUE(r.ok()) << AllFindings(r);
  EXPECT_EQ(r.storedRecords, 266);
  ASSERT_EQ(r.indexes.size(), 4u);
  // A page holds at most 62 entries, so 266 of them can't fit in a root alone.
  EXPECT_GE(r.indexes[2].depth, 2);
  WithDatabases([&] {
    victim = hostdb::UserRefByName("USER NUMBER 200");
    // The record is kept outside the block, because the expected text below needs the bytes of its
    // key after the databases have been closed.
    hostdb::ReadUser(victim, victimRecord, "Unable to read user record");
    ASSERT_TRUE(isam::RemoveKey(hostdb::DatabaseHandle(hostdb::DbKind::kUsers), 3, victim,
                                hostdb::BuildUserKey(3, victimRecord)));
  });
  r = Check("ALLUSERS");
  // Exactly one finding. The key is removed by the engine, which keeps the tree and its entry
  // count in order, so the comparison with the records is all that may complain.
  ASSERT_EQ(r.findings.size(), 1u) << AllFindings(r);
  EXPECT_EQ(check::FormatFinding(r.findings[0]),
            "data record " + std::to_string(victim) + " (user \"USER NUMBER 200\"): its key 3 " +
                Hex(Bytes(hostdb::BuildUserKey(3, victimRecord))) + " is not in index 3");
}

// Random bytes written over records and pages of real databases: the check
// reports and never reads out of bounds (run under the sanitizers too).
TEST_F(HostDatabases, SurvivesRandomDamage) {
  Populate();
  std::mt19937 rng(99);
  for (const std::string& base : {Users(), Files(), Messages()}) {
    // The files are kept in memory as they were. Each round damages a fresh copy, so damage
    // doesn't pile up from round to round.
    const std::vector<uint8_t> dat = ReadBytes(base + ".DAT");
    const std::vector<uint8_t> ix = ReadBytes(base + ".IX");
    for (int round = 0; round < 60; ++round) {
      std::vector<uint8_t> d = dat, x = ix;
      const int hits = 1 + static_cast<int>(rng() % 12);
      for (int i = 0; i < hits; ++i) {
        // Two hits of three go to the data file, where records and chain links are, and the rest
        // to the index.
        std::vector<uint8_t>& v = rng() % 3 ? d : x;
        const size_t at = rng() % v.size();
        // A quarter of the hits write 0 or 1 instead of a random byte. Such small values can turn
        // a link or a count into another plausible one, where a random byte would more often be
        // out of range.
        v[at] = rng() % 4 ? static_cast<uint8_t>(rng()) : (rng() % 2 ? 0 : 1);
      }
      // About one round in ten also cuts the data file short, at times down to nothing.
      if (rng() % 10 == 0) d.resize(rng() % d.size());
      WriteBytes(base + ".DAT", d);
      WriteBytes(base + ".IX", x);
      const check::Report r = check::CheckFileSet(base);
      (void)r.Summary();
    }
    // With the old bytes put back the set must be clean again, which shows that the checks above
    // left nothing behind that changes the result.
    WriteBytes(base + ".DAT", dat);
    WriteBytes(base + ".IX", ix);
    EXPECT_TRUE(check::CheckFileSet(base).ok()) << base;
  }
}

}  // namespace
