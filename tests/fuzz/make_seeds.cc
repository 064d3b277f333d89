// Makes the seed corpora of the fuzz harnesses: small valid inputs in each
// harness's input format, from file sets the engine itself writes and from the
// host files that tools/makehost writes.
//
//   fuzz_seeds CORPUS_DIR HOST_DIR
//
// CORPUS_DIR gets one folder per harness (the folders must exist); HOST_DIR
// holds a host made by makehost. The seeds are committed; run this again
// only when an input format changes (scripts/fuzz --seeds does).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dos/bytes.h"
#include "dos/fault.h"
#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"
#include "isam/engine.h"
#include "isam/isam.h"
#include "isam/status.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "text/text.h"
#include "tools/tandrix/dump_format.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// main sets both paths before the first seed maker runs. They hold no trailing slash, because Save
// and the set makers add their own.
std::string gCorpus;
std::string gWork;

using testsupport::ReadBytes;

void Save(const std::string& harness, const std::string& name, const Bytes& b) {
  testsupport::WriteBytes(gCorpus + "/" + harness + "/" + name, b);
}

// Low byte first, as InputReader::U16 reads it: 300 becomes 0x2C, 0x01. A size above 65535 ends
// the program, since a cut-off size would make the harness split the following parts at the wrong
// places.
void U16(Bytes& b, size_t v) {
  if (v > 0xFFFF) {
    std::fprintf(stderr, "fuzz_seeds: part of %zu bytes is too long\n", v);
    std::exit(1);
  }
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// The part must be a different vector from b, because vector::insert may not take a range of its
// own elements.
void Append(Bytes& b, const Bytes& part) {
  b.insert(b.end(), part.begin(), part.end());
}
void Append(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}

// The code printed is whatever isam::Status() holds now, so call this directly after the engine
// call it judges, before another one changes the status.
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_seeds: %s failed (engine code %u)\n", what, isam::Status().code);
    std::exit(1);
  }
}

// The copy has no length check, so s must fit the key's byte array. The keys made here have one to
// five characters.
isam::Key TextKey(const std::string& s) {
  isam::Key k;
  k.length = static_cast<uint8_t>(s.size());
  std::memcpy(k.bytes.data(), s.data(), s.size());
  return k;
}

// The three files of one set as held in memory. hasDia tells a missing DIA file from an empty one,
// which PackSet needs for its option bit.
struct SetFiles {
  Bytes dat, ix, dia;
  bool hasDia = false;
};

// Copies whatever is on disk at this moment. MakeSet and ChainSeeds call it after the set is
// closed, while MakePendingJournal calls it on an open set to catch the state between two writes.
SetFiles Snapshot(const std::string& base) {
  SetFiles s;
  s.dat = ReadBytes(base + ".DAT");
  s.ix = ReadBytes(base + ".IX");
  s.hasDia = fs::exists(base + ".DIA");
  if (s.hasDia) s.dia = ReadBytes(base + ".DIA");
  return s;
}

// Resetting first gives each set a fresh engine, whatever ran before. Pair each call with Stop.
void Start() {
  isam::ResetEngineForTests();
  isam::StartEngine(0, isam::kMinimalPool);
  Require(isam::Status().ok, "StartEngine");
}
void Stop() {
  isam::CloseAllIsamFiles();
  isam::StopEngine();
  isam::ResetEngineForTests();
}

// A set of 40-byte records with a unique 8-byte key and a duplicate 4-byte
// key: `records` records, some freed again, so both free chains are used and
// index 1 has two levels when there are more than 62 keys.
SetFiles MakeSet(const std::string& name, int records, bool journaled) {
  const std::string base = gWork + "/" + name;
  isam::KeyDescriptors d{};
  d[0] = {8, false};
  d[1] = {4, true};
  Start();
  isam::CreateIsamFile(base, 40, 2, d);
  Require(isam::Status().ok, "CreateIsamFile");
  isam::IsamFile* f = nullptr;
  isam::OpenIsamFile(f, base, {.journaled = journaled});
  Require(isam::Status().ok, "OpenIsamFile");
  uint8_t rec[40];
  for (int i = 0; i < records; ++i) {
    std::memset(rec, 'a' + i % 26, sizeof rec);
    int32_t r = 0;
    isam::AddRecord(f, r, rec);
    Require(isam::Status().ok, "AddRecord");
    char key[16];
    // 7 and 1000 share no factor, so the keys stay distinct for up to 1000 records, as the unique
    // index needs. Record 1 gets K0007 and record 2 gets K0014, both named in the script of
    // IsamSeeds.
    std::snprintf(key, sizeof key, "K%04d", i * 7 % 1000);
    Require(isam::InsertKey(f, 1, r, TextKey(key)), "InsertKey 1");
    // Just five key values, A to E, so 90 records give 18 entries for each: this is the index with
    // duplicates.
    Require(isam::InsertKey(f, 2, r, TextKey(std::string(1, char('A' + i % 5)))), "InsertKey 2");
  }
  // Rebuilds the key of record 3 * i, so every third record goes, counted from the first. With 90
  // records, i runs to 21 and the last key is K0441; 22 entries leave index 1 and 68 stay, still
  // more than one page holds.
  for (int i = 0; i < records / 4; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "K%04d", i * 3 * 7 % 1000);
    int32_t r = 0;
    // The lookup supplies the RecRef in r, which both the key removal and the freeing need.
    if (isam::LookupKey(f, 1, r, TextKey(key))) {
      Require(isam::RemoveKey(f, 1, r, TextKey(key)), "RemoveKey");
      isam::FreeRecord(f, r);
      Require(isam::Status().ok, "FreeRecord");
    }
  }
  isam::CloseIsamFile(f);
  Require(isam::Status().ok, "CloseIsamFile");
  Stop();
  return Snapshot(base);
}

// The same kind of set caught in the middle of a journaled insertion: the
// files as they are when the first page write after the journal's commit is
// about to reach the index file, so the open must roll the journal back.
SetFiles MakePendingJournal(const std::string& name) {
  // The returned copy is not needed here; the call is made for the files it leaves in the work
  // directory, which are opened again below.
  MakeSet(name, 70, true);
  const std::string base = gWork + "/" + name;
  Start();
  isam::IsamFile* f = nullptr;
  isam::OpenIsamFile(f, base, {.journaled = true});
  Require(isam::Status().ok, "OpenIsamFile");
  SetFiles caught;
  bool taken = false;
  // The observer holds caught, taken and base by reference, so it must not run after this function
  // has returned.
  dos::fault::SetWriteObserver([&](const std::string& path, uint32_t, uint32_t) {
    // Only the first match is kept, because a later write would replace the snapshot with a state
    // further on. The size test guards the subtraction in compare, and a DIA file of one byte or
    // less does not count as a pending journal.
    if (!taken && path.size() > 3 && path.compare(path.size() - 3, 3, ".IX") == 0 &&
        fs::file_size(base + ".DIA") > 1) {
      caught = Snapshot(base);
      taken = true;
    }
  });
  int32_t r = 0;
  uint8_t rec[40] = {};
  isam::AddRecord(f, r, rec);
  // Tries up to 40 distinct keys, J1000 to J1039, all with the same RecRef, and stops once the
  // observer has its snapshot. If none of them triggers it, the Require below ends the program
  // instead of saving an empty seed.
  for (int i = 0; i < 40 && !taken; ++i)
    isam::InsertKey(f, 1, r, TextKey("J" + std::to_string(1000 + i)));
  dos::fault::Reset();
  Require(taken, "catching a pending journal");
  // The set may finish its work normally here, since caught is a copy in memory and no longer
  // depends on the files.
  isam::CloseIsamFile(f);
  Stop();
  return caught;
}

// isam_set / check input: options, fail-at (isam_set only), three sizes, the
// files, the script. `noDiaBit` is the option bit that says "no DIA file".
Bytes PackSet(uint8_t options, const SetFiles& s, const Bytes& script, uint8_t noDiaBit = 0x04) {
  // Without a DIA file its size is written as 0, and this bit tells the harness to remove the file
  // rather than write an empty one.
  if (!s.hasDia) options |= noDiaBit;
  Bytes b{options};
  // The bit also selects the layout: 0x04 means isam_set, whose header is 8 bytes with the fail-at
  // byte, while fuzz_check passes 0x08 and gets 7 bytes without it. Moving either bit needs a
  // change here too.
  if (noDiaBit == 0x04) b.push_back(0);
  U16(b, s.dat.size());
  U16(b, s.ix.size());
  U16(b, s.dia.size());
  Append(b, s.dat);
  Append(b, s.ix);
  Append(b, s.dia);
  Append(b, script);
  return b;
}

// One operation of the isam_set script: op, key number, key, small RecRef.
void Op(Bytes& script, uint8_t op, uint8_t key, const std::string& k, int32_t ref) {
  // The order must match RunOperation, which reads key number, key and RecRef for every opcode,
  // used or not; leaving one out would shift the rest of the script.
  script.push_back(op);
  script.push_back(key);
  script.push_back(static_cast<uint8_t>(k.size()));
  Append(script, k);
  // ReadRef subtracts the 2 again, so 3 is stored as 5. This form holds -2 to 125; from 126 on the
  // top bit is set and the harness would read a four-byte number instead.
  script.push_back(static_cast<uint8_t>(ref + 2));
}

void IsamSeeds() {
  Bytes script;
  Op(script, 10, 1, "", 0);       // walk index 1
  Op(script, 0, 1, "K0014", 0);   // LookupKey
  Op(script, 1, 1, "K0100", 0);   // KeyAbove
  Op(script, 2, 2, "C", 0);       // SeekKey
  Op(script, 5, 0, "", 0);        // AddRecord
  Op(script, 3, 1, "NEWKEY", 3);  // InsertKey
  Op(script, 4, 1, "K0007", 2);   // RemoveKey
  Op(script, 4, 2, "B", 2);       // RemoveKey with duplicates
  Op(script, 7, 0, "", 3);        // ReadRecord
  Op(script, 9, 2, "", 0);        // KeyCount
  Op(script, 10, 2, "", 0);       // walk index 2
  const SetFiles small = MakeSet("SMALL", 12, false);
  const SetFiles twoLevel = MakeSet("TWOLEVEL", 90, false);
  const SetFiles journaled = MakeSet("JOURNAL", 90, true);
  const SetFiles pending = MakePendingJournal("PENDING");
  Save("fuzz_isam_set", "small-unjournaled", PackSet(0x04, small, script));
  Save("fuzz_isam_set", "two-level-journaled", PackSet(0x01, twoLevel, script));
  Save("fuzz_isam_set", "journaled-dia", PackSet(0x01, journaled, script));
  Save("fuzz_isam_set", "pending-journal", PackSet(0x01, pending, script));
  // The script still holds insertions, removals and an AddRecord, so these are tried on a set
  // opened read-only.
  Save("fuzz_isam_set", "read-only", PackSet(0x02, journaled, script));
  // 0x19 is bits 0, 3 and 4: journaled, inject, and call kind 1, which is the write. With a
  // failure injected the harness skips its clean-set checks.
  Bytes failing = PackSet(0x19, twoLevel, script);  // journaled, the 3rd write fails
  // Replaces the 0 that PackSet put in the fail-at byte. The harness adds 1, so 2 means the third
  // write. Index 1 is that byte in the isam_set layout alone.
  failing[1] = 2;
  Save("fuzz_isam_set", "journaled-write-fails", failing);
  Save("fuzz_check", "two-level", PackSet(0x06, twoLevel, {}, 0x08));
  Save("fuzz_check", "pending-journal", PackSet(0x03, pending, {}, 0x08));
  Save("fuzz_check", "journaled-dia", PackSet(0x07, journaled, {}, 0x08));
}

void ChainSeeds() {
  const std::string base = gWork + "/CHAIN";
  isam::KeyDescriptors d{};
  d[0] = {4, false};
  Start();
  // The chain calls below work through this buffer, so it is allocated before them and released
  // after the set is closed, before the engine stops.
  Require(isam::AllocChainBuffer(isam::kChainBufferSize), "AllocChainBuffer");
  isam::CreateIsamFile(base, 64, 1, d);
  Require(isam::Status().ok, "CreateIsamFile");
  isam::IsamFile* f = nullptr;
  isam::OpenIsamFile(f, base, {});
  Require(isam::Status().ok, "OpenIsamFile");
  Bytes data(700);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  std::vector<int32_t> firsts;
  // A 64-byte record less a six-byte trailer, as DumpSeeds writes it, leaves 58 bytes, so 58 and
  // 59 lie on either side of what one block can hold.
  for (uint16_t length : {10, 58, 59, 300, 700}) {
    int32_t first = 0;
    isam::AddChained(f, data.data(), length, first);
    Require(isam::Status().ok, "AddChained");
    firsts.push_back(first);
  }
  // The number of the freed chain stays in firsts, so the script below also asks for a chain that
  // is no longer there.
  isam::FreeChain(f, firsts[1]);
  Require(isam::Status().ok, "FreeChain");
  isam::CloseIsamFile(f);
  isam::FreeChainBuffer();
  Stop();
  const SetFiles s = Snapshot(base);
  for (uint8_t options : {0, 1}) {
    Bytes b{options};
    // This header has two sizes and neither a fail-at byte nor a DIA part, so PackSet does not fit
    // it.
    U16(b, s.dat.size());
    U16(b, s.ix.size());
    Append(b, s.dat);
    Append(b, s.ix);
    for (int32_t first : firsts) {  // ReadChainedMax of every chain
      b.push_back(1);
      b.push_back(static_cast<uint8_t>(first + 1));
    }
    b.insert(b.end(), {0, static_cast<uint8_t>(firsts[4] + 1), 100, 0});      // ReadChained 100
    // Lengths are two bytes, low byte first: 0x90, 0x01 is 0x0190, or 400.
    b.insert(b.end(), {2, 0, 0x90, 0x01});                                    // AddChained 400
    b.insert(b.end(), {3, static_cast<uint8_t>(firsts[3] + 1), 0x20, 0x00});  // UpdateChained 32
    b.insert(b.end(), {4, static_cast<uint8_t>(firsts[4] + 1)});              // FreeChain
    b.insert(b.end(), {5, 0, 0xC8, 0x00});                                    // WriteChainTail
    Save("fuzz_isam_chain", options ? "chains-journaled" : "chains", b);
  }
}

void HostSeeds(const std::string& host) {
  // The order of the names is the order of the parts in the input, all sizes first and then all
  // contents.
  const char* names[] = {"MAKEWILD.DAT", "NODEINFO.DAT", "SECLEVEL.DAT", "CONFDESC.DAT",
                         "FILEAREA.DAT"};
  std::vector<Bytes> files;
  for (const char* n : names) files.push_back(ReadBytes(host + "/" + n));
  // Options: program (0 TANDRIX1, 1 TANDRIX2, 2 TANDRIX3), bit 1 the level
  // name from the node record; WCNODEID unset; every file present.
  for (uint8_t program : {0, 1, 2}) {
    Bytes b{static_cast<uint8_t>(program | 0x02)};
    for (const Bytes& f : files) U16(b, f.size());
    for (const Bytes& f : files) Append(b, f);
    b.push_back(0);                         // WCNODEID text
    b.push_back(0);                         // level name
    U16(b, 1);                              // conference 1
    b.insert(b.end(), {1, 0, 0, 0, 2, 3});  // file-area records
    Save("fuzz_host_files", "host-" + std::to_string(program), b);
  }
  Bytes b{static_cast<uint8_t>(0x04)};  // WCNODEID "2"
  for (const Bytes& f : files) U16(b, f.size());
  for (const Bytes& f : files) Append(b, f);
  // Both texts are preceded by their length: 1 and "2", then 4 and GOLD. The seeds above give 0
  // for each instead.
  b.insert(b.end(), {1, '2', 4});
  Append(b, "GOLD");
  Save("fuzz_host_files", "node-from-environment", b);
}

void TextSeeds() {
  // Covers the line rules: a lone LF stays inside its line, the second of two CRs yields an empty
  // line, and nothing after 0x1A is read. The eight-character lines reach the date checks, and "
  // 42 " has the trailing space that TextToNumberKeepTrailing must refuse.
  const std::string lines =
      "JOHN SMITH\r\n12/31/99\r\n02/29/96\r\n  /  /  \r\n$FFFF\r\n-2147483647\r\n 42 \r\n"
      "YES\r\nNO\r\nabc\x84\x94\x81xyz\r\nbare LF\nin a line\r\r\n\x1A after the end";
  // The harness turns these into July (1 + 6), 1999 (1900 + 99) and a pad width of 20.
  Bytes b{6, 99, 20};
  Append(b, lines);
  Save("fuzz_text", "lines", b);
  Bytes longLine{1, 80, 0};
  // The first line exceeds the 255 characters that a line keeps. The second starts at offset 302
  // and so runs across the 512-byte block end.
  Append(longLine, std::string(300, 'x') + "\r\n" + std::string(600, 'y'));
  Save("fuzz_text", "long-lines-across-blocks", longLine);
}

void RecordSeeds() {
  hostdb::UserRecord u{};
  hostdb::SetUserName(u, "JOHN Q PUBLIC");
  hostdb::SetSecondName(u, "Johnny");
  hostdb::SetSecurityLevel(u, "GOLD");
  hostdb::SetIndexDate(u, 36000);
  Bytes b{0, 3, 0};
  Append(b, Bytes(u.bytes.begin(), u.bytes.begin() + 870 + 40));
  Save("fuzz_host_records", "user", b);
  hostdb::FileRecord r{};
  hostdb::SetFileName(r, "README.TXT");
  hostdb::SetFileUserName(r, "JOHN SMITH");
  hostdb::SetKeyword(r, 1, "SOURCE");
  hostdb::SetKeyword(r, 2, "TEXT");
  hostdb::SetAreaNumber(r, 4);
  hostdb::SetExtraLength(r, 12);
  hostdb::SetFileFlags(r, hostdb::kFileKeyFlag);
  b = {1, 0, 0};
  // The 12 must equal the extra length set above, so that the bytes after the fixed 291 are the
  // ones the record announces.
  Append(b, Bytes(r.bytes.begin(), r.bytes.begin() + 291 + 12));
  Save("fuzz_host_records", "file", b);
  hostdb::MessageHeader h{};
  hostdb::SetNumber(h, 7);
  hostdb::SetFromName(h, "JOHN SMITH");
  hostdb::SetToName(h, "ALL");
  hostdb::SetSubject(h, "Hello there");
  hostdb::SetMessageFlags(h, hostdb::kMsgFlagKey5 | hostdb::kMsgFlagKey6);
  hostdb::SetTextLength(h, 3);
  b = {2, 5, 0};
  Append(b, Bytes(h.bytes.begin(), h.bytes.end()));
  // Three bytes with the closing 0x1A, matching the text length set in the header.
  Append(b, "Hi\x1A");
  Save("fuzz_host_records", "message", b);
}

// Dumps as tandrix dump writes them: a user, a file entry with a chain of
// two continuation blocks beside one without, a message base's status
// record and a message; and one cut short in the middle of a line.
void DumpSeeds() {
  using tandrix::Block;
  auto save = [](const std::string& name, const std::string& text) {
    Save("fuzz_dump_lines", name, Bytes(text.begin(), text.end()));
  };
  // Fills the last six bytes of a block: the count of bytes in use, then the number of the next
  // block, where 0 ends the chain.
  auto trailer = [](Block& b, uint16_t piece, int32_t next) {
    dos::PutU16(b.data() + b.size() - 6, piece);
    dos::PutI32(b.data() + b.size() - 4, next);
  };
  const tandrix::SetLayout users{910, {19, 27, 2, 19}};
  hostdb::UserRecord u{};
  hostdb::SetUserName(u, "JOHN Q PUBLIC");
  hostdb::SetSecurityLevel(u, "GOLD");
  tandrix::StoredRecord user{{Block(u.bytes.begin(), u.bytes.begin() + 910)}};
  std::string text = tandrix::HeaderLine("ALLUSERS", tandrix::DbKind::kUsers, users, {});
  tandrix::AppendRecordLine(text, "\"ALLUSERS\"", 1, user, "{}");
  text += tandrix::EndLine("ALLUSERS", 1);
  save("users", text);
  // Half of the text, so the reader meets a line without its end and no end line.
  save("cut-short", text.substr(0, text.size() / 2));

  const tandrix::SetLayout files{297, {9, 11, 8, 10, 19, 8}};
  hostdb::FileRecord r{};
  hostdb::SetFileName(r, "README.TXT");
  hostdb::SetKeyword(r, 1, "SOURCE");
  hostdb::SetExtraLength(r, 300);
  Block first(r.bytes.begin(), r.bytes.begin() + 297), second(297, 0x41), third(297, 0x42);
  // The links run from record 1 to 3 to 2, so the chain is out of numeric order. The first block
  // has 297 - 6 = 291 bytes for data; the others lose one more to their leading byte, and their
  // 290 + 10 make up the extra length of 300.
  trailer(first, 291, 3);
  second[0] = third[0] = 1;
  trailer(second, 290, 2);
  trailer(third, 10, 0);
  tandrix::StoredRecord chained{{first, second, third}};
  // r can be reused because first already holds its own copy of the bytes.
  hostdb::SetFileName(r, "PLAIN.ZIP");
  hostdb::SetExtraLength(r, 0);
  Block plain(r.bytes.begin(), r.bytes.begin() + 297);
  trailer(plain, 291, 0);
  text = tandrix::HeaderLine("ALLFILES", tandrix::DbKind::kFiles, files, {});
  tandrix::AppendRecordLine(text, "\"ALLFILES\"", 1, chained, "{}");
  // Number 4, because the chained record already takes 1, 2 and 3. The end line counts records,
  // not blocks, hence 2.
  tandrix::AppendRecordLine(text, "\"ALLFILES\"", 4, tandrix::StoredRecord{{plain}}, "{}");
  text += tandrix::EndLine("ALLFILES", 2);
  save("files", text);

  const tandrix::SetLayout messages{512, {2, 21, 21, 21, 21, 2}};
  Block status(512, 0);
  dos::PutU16(status.data() + 4, 1);
  dos::PutU16(status.data() + 6, 1);
  dos::PutU16(status.data() + 8, 1);
  trailer(status, 12, 0);
  hostdb::MessageHeader h{};
  hostdb::SetNumber(h, 1);
  hostdb::SetToName(h, "ALL");
  hostdb::SetTextLength(h, 3);
  Block message(512, 0);
  std::copy(h.bytes.begin(), h.bytes.end(), message.begin());
  // The text starts at offset 247, and its 3 bytes give the 250 in the trailer. Change the text,
  // the text length and that count together.
  std::memcpy(message.data() + 247, "Hi\x1A", 3);
  trailer(message, 250, 0);
  text = tandrix::HeaderLine("MSG001", tandrix::DbKind::kMessages, messages, status);
  tandrix::AppendRecordLine(text, "\"MSG001\"", 2, tandrix::StoredRecord{{message}}, "{}");
  text += tandrix::EndLine("MSG001", 1);
  save("messages", text);
}

void ImportSeeds() {
  // TANDRIX3.TXT as an export writes it.
  std::string user = "1\r\nJOHN SMITH\r\nACME\r\n555-1234\r\n\r\n\r\n\r\nGOLD\r\n";
  for (int line = 9; line <= 20; ++line) user += "text " + std::to_string(line) + "\r\n";
  user += "Male\r\nFull Screen\r\nEraseLine\r\nExpert\r\nZmodem\r\nDouble line\r\n7\r\n";
  for (int line = 28; line <= 33; ++line) user += "0" + std::to_string(line % 9 + 1) + "/15/95\r\n";
  for (int line = 34; line <= 44; ++line) user += (line % 2 ? "YES\r\n" : "NO\r\n");
  for (int line = 45; line <= 57; ++line) user += std::to_string(line * 1000 - 50000) + "\r\n";
  for (int line = 58; line <= 62; ++line) user += "For Future Use\r\n";
  // The first byte picks the kind of exchange: 0 for the user, 1 for the file and 2 for the
  // message.
  Bytes b{0, 95, 0, 0};
  Append(b, user);
  Save("fuzz_import", "user-exchange", b);
  // TANDRIX1.TXT.
  std::string file =
      "readme.txt\r\n01/02/95\r\n03/04/96\r\n12345\r\nJOHN SMITH\r\nsome text\r\nSOURCE\r\n"
      "TEXT\r\n\r\n\r\n\r\n\r\n3\r\nA file to read first\r\n1\r\n2\r\n";
  for (int line = 17; line <= 24; ++line) file += (line % 3 ? "YES\r\n" : "NO\r\n");
  file += "AREA THREE\r\nNO\r\nFor Future Use\r\nFor Future Use\r\nFor Future Use\r\n";
  b = {1, 95, 0, 0};
  Append(b, file);
  Save("fuzz_import", "file-exchange", b);
  // TANDRIX2.TXT as a post reads it.
  std::string msg = "1\r\nJOHN SMITH\r\n\r\nJANE DOE\r\n\r\nGreetings\r\n";
  for (int line = 7; line <= 24; ++line) msg += (line % 4 ? "NO\r\n" : "YES\r\n");
  msg += "Hello Jane,\r\nthis is the text.\r\n\x1A";
  b = {2, 95, 0, 0};
  Append(b, msg);
  Save("fuzz_import", "message-post", b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds CORPUS_DIR HOST_DIR\n");
    return 2;
  }
  gCorpus = argv[1];
  // The set makers write below this directory, so work has to stay in scope until the last of them
  // is done.
  const testsupport::TempDir work("fuzz-seeds");
  gWork = work.Path();
  IsamSeeds();
  ChainSeeds();
  HostSeeds(argv[2]);
  TextSeeds();
  RecordSeeds();
  ImportSeeds();
  DumpSeeds();
  return 0;
}
