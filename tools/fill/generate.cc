// The generated records of fillhost (see generate.h).
#include "tools/fill/generate.h"

#include <array>
#include <string_view>

#include "text/text.h"

namespace fill {

namespace {

// splitmix64: the finaliser of every random value here. It depends on
// nothing but its argument, so each record's stream is its own.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The kinds of stream, so that user 5 and file entry 5 draw apart.
enum class Stream : uint64_t {
  kUserName = 1,
  kSecondName,
  kFileName,
  kUser,
  kFile,
  kMessage,
  kOrder,
};

uint64_t StreamKey(uint64_t seed, Stream s) {
  return Mix(Mix(seed) ^ static_cast<uint64_t>(s));
}

// A random stream for record i of one kind.
class Random {
 public:
  Random(uint64_t seed, Stream s, uint32_t i) : state_(Mix(StreamKey(seed, s) ^ i)) {}
  uint64_t Next() { return Mix(state_++); }
  // 0 .. n-1 (n >= 1).
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  // lo .. hi inclusive.
  uint32_t Between(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

 private:
  uint64_t state_;
};

// A keyed permutation of the numbers of 2 x `halfBits` bits (four Feistel
// rounds): distinct inputs give distinct outputs.
uint32_t Permute(uint32_t x, int halfBits, uint64_t key) {
  const uint32_t mask = (1u << halfBits) - 1;
  uint32_t left = (x >> halfBits) & mask;
  uint32_t right = x & mask;
  for (uint64_t round = 0; round < 4; ++round) {
    const uint32_t f = static_cast<uint32_t>(Mix(key + round * 0x100000001B3ull + right)) & mask;
    const uint32_t next = left ^ f;
    left = right;
    right = next;
  }
  return (left << halfBits) | right;
}

constexpr std::string_view kConsonants = "BDFGHJKLMNPRSTVZ";
constexpr std::string_view kVowels = "AEIO";
constexpr std::array<std::string_view, 4> kEndings = {"", "N", "S", "L"};

// Syllable of the low 6 bits of v: a consonant and a vowel.
std::string Syllable(uint32_t v) {
  return {kConsonants[(v >> 2) & 15], kVowels[v & 3]};
}

// `count` syllables from the 6-bit groups of v, lowest first.
std::string Syllables(uint32_t v, int count) {
  std::string s;
  for (int k = 0; k < count; ++k) s += Syllable(v >> (6 * k));
  return s;
}

constexpr std::array<std::string_view, 64> kWords = {
    "ACCESS", "ALPHA",  "ARCHIVE", "BASIC",   "BETA",   "BOARD",  "BUFFER", "CABLE",
    "CALLER", "CHAT",   "CLOCK",   "CODE",    "COLOR",  "DATA",   "DEMO",   "DISK",
    "DOOR",   "DRIVER", "ECHO",    "EDITOR",  "FAST",   "FILE",   "FONT",   "GAME",
    "GRAPH",  "GUIDE",  "HOST",    "INDEX",   "KERNEL", "LINK",   "LIST",   "LOCAL",
    "MACRO",  "MAIL",   "MENU",    "MODEM",   "MOUSE",  "MUSIC",  "NET",    "NEWS",
    "NODE",   "NOTE",   "OFFLINE", "PAGE",    "PATCH",  "PRINT",  "QUEUE",  "RADIO",
    "READER", "SCREEN", "SCRIPT",  "SHELL",   "SOUND",  "SPRITE", "SYSTEM", "TERM",
    "TEXT",   "TOOL",   "UPDATE",  "UTILITY", "VIEWER", "VIRUS",  "WINDOW", "ZMODEM"};

constexpr std::array<std::string_view, 8> kExtensions = {"ZIP", "ARJ", "LZH", "TXT",
                                                         "EXE", "GIF", "DOC", "ARC"};

// Words separated by single spaces, between `least` and `most` characters
// where the words allow (a first word longer than `most` is cut).
std::string Words(Random& r, size_t least, size_t most) {
  const size_t target = r.Between(static_cast<uint32_t>(least), static_cast<uint32_t>(most));
  std::string s;
  while (s.size() < target) {
    const std::string_view w = kWords[r.Below(kWords.size())];
    if (!s.empty()) {
      if (s.size() + 1 + w.size() > most) break;
      s += ' ';
    }
    s += w;
  }
  if (s.size() > most) s.resize(most);
  return s;
}

// A random day from 1 January 1990 to 31 December 1999, and a time of day.
text::DateStamp Date(Random& r) {
  const text::DateStamp first = text::ToDateStamp(1, 1, 1990);
  const text::DateStamp last = text::ToDateStamp(31, 12, 1999);
  return static_cast<text::DateStamp>(r.Between(first, last));
}
text::TimeStamp Time(Random& r) {
  return static_cast<text::TimeStamp>(r.Below(86400));
}

// The name of a user drawn at random from the population (any generated
// name when there are no users).
std::string SomeUser(const Population& p, Random& r) {
  return UserNameOf(p.seed, r.Below(p.users == 0 ? 1000 : p.users));
}

}  // namespace

std::string UserNameOf(uint64_t seed, uint32_t i) {
  const uint32_t v = Permute(i, 16, StreamKey(seed, Stream::kUserName));
  std::string first = Syllables(v, 2) + std::string(kEndings[(v >> 12) & 3]);
  return first + " " + Syllables(v >> 14, 3);
}

std::string SecondNameOf(uint64_t seed, uint32_t i) {
  Random r(seed, Stream::kSecondName, i);
  if (r.OneIn(2)) return "";
  const uint32_t v = Permute(i, 16, StreamKey(seed, Stream::kSecondName));
  return Syllables(v, 5) + std::string(kEndings[v >> 30]);
}

std::string FileNameOf(uint64_t seed, uint32_t i) {
  const uint32_t v = Permute(i & (kMaxFiles - 1), 12, StreamKey(seed, Stream::kFileName));
  Random r(seed, Stream::kFileName, i);
  return Syllables(v, 4) + "." + std::string(kExtensions[r.Below(kExtensions.size())]);
}

hostdb::UserRecord MakeUser(const Population& p, uint32_t i) {
  using namespace hostdb;
  UserRecord u;
  std::span<uint8_t> b(u.bytes);
  Random r(p.seed, Stream::kUser, i);
  text::PutText(b, kUserName, UserNameOf(p.seed, i));
  text::PutText(b, kSecurityLevel, p.levels[r.Below(static_cast<uint32_t>(p.levels.size()))]);
  text::PutText(b, kSecondName, SecondNameOf(p.seed, i));
  for (const text::Field& f :
       {kText03, kText04, kText05, kText06, kText07, kText09, kText10, kText11, kText12, kText14,
        kText15, kText16, kText18, kText19, kText20})
    text::PutText(b, f, Words(r, f.width / 3, f.width - 1));
  text::PutText(b, kText13, std::string{kConsonants[r.Below(16)], kVowels[r.Below(4)]});
  text::PutNumber(b, kSex, r.Below(3));
  text::PutNumber(b, kEditorKind, r.Below(3));
  text::PutNumber(b, kEraseMode, r.Below(2));
  text::PutNumber(b, kExpertLevel, r.Below(3));
  text::PutNumber(b, kTransferProtocol, r.Below(21));
  text::PutNumber(b, kLineStyle, r.Below(3));
  text::PutNumber(b, kNumber27, r.Below(256));
  for (const text::Field& f : {kDate28, kDate29, kIndexDate, kDate31, kDate32, kDate33})
    text::PutNumber(b, f, Date(r));
  text::PutNumber(b, kUserFlags, r.Below(0x0800));
  for (const text::Field& f : {kCount45, kCount46, kCount47, kCount48, kCount49, kCount50})
    text::PutNumber(b, f, r.Below(1000));
  for (const text::Field& f :
       {kTotal51, kTotal52, kTotal53, kTotal54, kTotal55, kTotal56, kTotal57})
    text::PutNumber(b, f, r.Below(100000));
  return u;
}

hostdb::FileRecord MakeFile(const Population& p, uint32_t i) {
  using namespace hostdb;
  FileRecord f;
  std::span<uint8_t> b(f.bytes);
  Random r(p.seed, Stream::kFile, i);
  text::PutNumber(b, kValue32, r.Between(1000, 5000000));
  text::PutText(b, kFileName, FileNameOf(p.seed, i));
  text::PutText(b, kFileText14, Words(r, 4, 14));
  text::PutNumber(b, kDate1, Date(r));
  text::PutNumber(b, kTime1, static_cast<uint32_t>(Time(r)));
  text::PutNumber(b, kDate2, Date(r));
  text::PutNumber(b, kTime2, static_cast<uint32_t>(Time(r)));
  if (!r.OneIn(8)) text::PutText(b, kFileUserName, SomeUser(p, r));
  text::PutText(b, kFileDescription, Words(r, 20, 60));
  text::PutNumber(b, kFileFlags, r.Below(0x0100));
  text::PutNumber(b, kFileNumber1, r.Below(1000));
  text::PutNumber(b, kFileNumber2, r.Below(1000));
  text::PutNumber(b, kAreaNumber, 1 + r.Below(p.areaCount));
  const uint32_t keywords = r.Below(kKeywordSlots + 1);
  for (uint32_t k = 0; k < keywords; ++k)
    text::PutText(b, KeywordField(static_cast<int>(k)), kWords[r.Below(kWords.size())]);
  // Most entries have no further data; some have a few lines (one
  // continuation block), a few a long description over several blocks.
  const uint32_t kind = r.Below(100);
  uint32_t extra = 0;
  if (kind >= 90) {
    extra = r.Between(291, kMaxExtraLength);
  } else if (kind >= 60) {
    extra = r.Between(1, 290);
  }
  std::string data;
  while (data.size() < extra) data += Words(r, 30, 60) + "\r\n";
  data.resize(extra);
  std::copy(data.begin(), data.end(), f.bytes.begin() + kFileFixedLength);
  text::PutNumber(b, kExtraLength, extra);
  return f;
}

hostdb::MessageBuffer MakeMessage(const Population& p, uint32_t i) {
  using namespace hostdb;
  MessageBuffer m;
  std::span<uint8_t> b(m.bytes);
  Random r(p.seed, Stream::kMessage, i);
  text::PutText(b, kFromName, SomeUser(p, r));
  text::PutText(b, kToName, r.OneIn(10) ? "ALL" : SomeUser(p, r));
  text::PutText(b, kSubject, Words(r, 10, 72));
  text::PutNumber(b, kPostedDate, Date(r));
  text::PutNumber(b, kPostedTime, static_cast<uint32_t>(Time(r)));
  uint16_t flags = 0;
  if (r.OneIn(4)) flags |= kMsgFlagKey5;
  if (r.OneIn(10)) flags |= kMsgFlagKey6;
  if (r.OneIn(50)) flags |= kMsgFlagProtected;
  if (r.OneIn(20)) {
    flags |= kMsgFlagNoKey5;
    text::PutNumber(b, kSecondDate, Date(r));
    text::PutNumber(b, kSecondTime, static_cast<uint32_t>(Time(r)));
  }
  text::PutNumber(b, kMessageFlags, flags);
  // Most messages are a few lines; some run to the 125 lines a post takes.
  const uint32_t lines = r.OneIn(5) ? r.Between(21, 125) : r.Between(3, 20);
  std::string body;
  for (uint32_t k = 0; k < lines; ++k) body += Words(r, 1, 79) + '\r';
  body += '\x1A';
  std::copy(body.begin(), body.end(), m.bytes.begin() + kMessageHeaderSize);
  text::PutNumber(b, kTextLength, static_cast<uint32_t>(body.size()));
  return m;
}

uint64_t OrderRandom(uint64_t seed, int key, uint64_t i) {
  return Mix(StreamKey(seed, Stream::kOrder) ^ Mix(static_cast<uint64_t>(key) << 40 ^ i));
}

}  // namespace fill
