// Fuzz harness: opening, walking and changing a file set made of arbitrary
// bytes (isam/files.h, keys.h, records.h, journal.h).
//
// Input:
//   byte 0      options: bit 0 journaled open, bit 1 read-only, bit 2 no DIA
//               file, bit 3 a DOS failure is injected, bits 4..5 which call
//               kind fails (read, write, commit, size), bit 6 the failure is a
//               short count, bit 7 "no locking" (a read-only open that
//               takes no locks)
//   byte 1      the failing call's number (1-based, counted from the open)
//   3 x u16     sizes of the data file, the index file and the DIA file
//   ...         their contents (a DIA file that is a journal is rolled back
//               by the open)
//   rest        an operation script: opcode byte, then the operation's
//               arguments (key number, key length and bytes, RecRef)
//
// Every call must end with one of the engine's codes; a crash, hang or
// out-of-bounds access is a finding. When the structure checker finds the
// input set clean and no failure is injected, the engine must not call it
// damaged, every index walk must be in key order and as long as its entry
// count, and after the close the set must still check clean (as long as the
// script freed or rewrote only records it added itself: the engine does not
// look for a record already on the free chain). After a call that failed with
// an I/O code (a record read beyond the data file reads short) the update flag
// may be set as well: a changed set that met such a failure keeps it.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dos/fault.h"
#include "isam/engine.h"
#include "isam/isam.h"
#include "isam/status.h"
#include "tests/fuzz/fuzz_util.h"
#include "tools/check/check.h"

namespace {

constexpr int kMaxOperations = 48;
constexpr int kMaxWalkSteps = 400;
constexpr int32_t kMaxBufferedRecord = 1 << 16;

struct Run {
  isam::IsamFile* f = nullptr;
  bool clean = false;   // the checker found the input set clean, no failure injected
  bool oracle = false;  // the set must check clean after the close
  // A call failed with an I/O code (a record read beyond the data file reads
  // short, for one). An unjournaled set changed before it keeps its update
  // flag set, as a caller's update that stops half way must leave it.
  bool ioFailure = false;
  std::set<int32_t> added;
  std::vector<uint8_t> record;
};

std::string KeyText(const isam::Key& k) {
  return std::string(reinterpret_cast<const char*>(k.bytes.data()),
                     k.length <= isam::kMaxKeyLength ? k.length : isam::kMaxKeyLength);
}

// FUZZ_TRACE=1 in the environment prints every call's outcome (for looking
// at one input: the harness run on a single file).
const bool gTrace = std::getenv("FUZZ_TRACE") != nullptr;

void AfterCall(Run& run, const char* what) {
  fuzz::CheckEngineStatus(what);
  if (gTrace)
    std::fprintf(stderr, "%s: ok=%d code=%u%s\n", what, isam::Status().ok, isam::Status().code,
                 run.clean ? " (clean set)" : "");
  const uint16_t c = isam::Status().code;
  if (!isam::Status().ok && (c == isam::code::kShortRead || c == isam::code::kShortWrite ||
                             c == isam::code::kDosError || c == isam::code::kSharedDosError ||
                             c == isam::code::kDriveNotReady || c == isam::code::kInvalidHandle))
    run.ioFailure = true;
  if (run.clean && !isam::Status().ok &&
      (c == isam::code::kDamagedPage || c == isam::code::kFreeChainDamaged ||
       c == isam::code::kRollBackFailed)) {
    std::fprintf(stderr, "fuzz harness: %s called a clean set damaged (%u)\n", what, c);
    std::abort();
  }
}

isam::Key ReadKey(fuzz::InputReader& in) {
  isam::Key k;
  const uint8_t n = in.U8();
  k.length = static_cast<uint8_t>(n % 32 == 31 ? n : n % 32);  // now and then > 30
  const size_t stored = std::min<size_t>(k.length, isam::kMaxKeyLength);
  const std::span<const uint8_t> bytes = in.Bytes(stored);
  std::copy(bytes.begin(), bytes.end(), k.bytes.begin());
  return k;
}

int32_t ReadRef(fuzz::InputReader& in) {
  const uint8_t form = in.U8();
  if (form & 0x80) return in.I32();
  return static_cast<int32_t>(form) - 2;  // mostly small, now and then 0 or -1
}

void WalkIndex(Run& run, int key) {
  isam::ResetKeyPosition(run.f, key);
  AfterCall(run, "ResetKeyPosition");
  const int32_t count = isam::KeyCount(run.f, key);
  AfterCall(run, "KeyCount");
  isam::Key k, previous;
  int32_t r = 0, steps = 0;
  bool first = true;
  for (; steps < kMaxWalkSteps; ++steps) {
    if (!isam::NextKeyEntry(run.f, key, r, k)) break;
    AfterCall(run, "NextKeyEntry");
    FUZZ_CHECK(k.length <= isam::kMaxKeyLength, k.length);
    if (run.clean && !first && KeyText(k) < KeyText(previous))
      fuzz::Fault("walk out of key order", steps);
    previous = k;
    first = false;
  }
  AfterCall(run, "NextKeyEntry");
  if (run.clean && steps < kMaxWalkSteps) {
    FUZZ_CHECK(isam::Status().code == isam::code::kEndOfIndex, isam::Status().code);
    FUZZ_CHECK(steps == count, steps);
  }
}

void RunOperation(Run& run, fuzz::InputReader& in) {
  const uint8_t op = in.U8();
  const int keys = run.f->keyCount;
  const int key = in.U8() % (keys + 2);  // 0 and keys + 1 are refused
  isam::Key k = ReadKey(in);
  int32_t r = ReadRef(in);
  const bool recordOps = !run.record.empty();
  switch (op % 12) {
    case 0:
      isam::LookupKey(run.f, key, r, k);
      AfterCall(run, "LookupKey");
      break;
    case 1:
      isam::KeyAbove(run.f, key, r, k);
      AfterCall(run, "KeyAbove");
      break;
    case 2:
      isam::SeekKey(run.f, key, r, k);
      AfterCall(run, "SeekKey");
      break;
    case 3:
      isam::InsertKey(run.f, key, r, k);
      AfterCall(run, "InsertKey");
      break;
    case 4:
      isam::RemoveKey(run.f, key, r, k);
      AfterCall(run, "RemoveKey");
      break;
    case 5:
      if (!recordOps) break;
      std::memset(run.record.data(), op, run.record.size());
      isam::AddRecord(run.f, r, run.record.data());
      AfterCall(run, "AddRecord");
      if (isam::Status().ok) run.added.insert(r);
      break;
    case 6:
      isam::FreeRecord(run.f, r);
      AfterCall(run, "FreeRecord");
      if (isam::Status().ok && run.added.erase(r) == 0) run.oracle = false;
      break;
    case 7:
      if (!recordOps) break;
      isam::ReadRecord(run.f, r, run.record.data(), false);
      AfterCall(run, "ReadRecord");
      break;
    case 8:
      if (!recordOps) break;
      isam::WriteRecord(run.f, r, run.record.data(), false);
      AfterCall(run, "WriteRecord");
      if (isam::Status().ok && run.added.count(r) == 0) run.oracle = false;
      break;
    case 9:
      isam::KeyCount(run.f, key);
      AfterCall(run, "KeyCount");
      break;
    case 10:
      if (key >= 1 && key <= keys) WalkIndex(run, key);
      break;
    case 11:
      isam::RecordLength(run.f);
      AfterCall(run, "RecordLength");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ScratchDir();
  fuzz::InputReader in(data, size);
  const uint8_t options = in.U8();
  const uint8_t failAt = in.U8();
  const uint16_t datSize = in.U16(), ixSize = in.U16(), diaSize = in.U16();
  fuzz::WriteScratchFile("SET.DAT", in.Bytes(datSize));
  fuzz::WriteScratchFile("SET.IX", in.Bytes(ixSize));
  const std::span<const uint8_t> dia = in.Bytes(diaSize);
  if (options & 0x04)
    fuzz::RemoveScratchFile("SET.DIA");
  else
    fuzz::WriteScratchFile("SET.DIA", dia);

  const bool journaled = options & 0x01;
  const bool readOnly = options & 0x02;
  const bool inject = options & 0x08;

  Run run;
  if (!inject) {
    check::Options o;
    o.checkRecRefs = false;
    // A pending journal makes the set unclean: rolling back an arbitrary
    // journal may well leave a set that does not check clean.
    run.clean = check::CheckFileSet(fuzz::ScratchDir() + "SET", o).ok();
  }
  run.oracle = run.clean;

  isam::ResetEngineForTests();
  dos::fault::Reset();
  isam::StartEngine(0, isam::kMinimalPool);
  FUZZ_CHECK(isam::Status().ok, isam::Status().code);
  if (inject) {
    static constexpr dos::fault::Kind kKinds[] = {dos::fault::Kind::kRead, dos::fault::Kind::kWrite,
                                                  dos::fault::Kind::kCommit,
                                                  dos::fault::Kind::kSize};
    dos::fault::FailNth(kKinds[(options >> 4) & 3], 1 + failAt, dos::DosError{5},
                        (options & 0x40) != 0);
  }

  isam::OpenIsamFile(
      run.f, fuzz::ScratchDir() + "SET",
      {.readOnly = readOnly, .noLocking = (options & 0x80) != 0, .journaled = journaled});
  AfterCall(run, "OpenIsamFile");
  if (isam::Status().ok) {
    FUZZ_CHECK(run.f != nullptr, 0);
    const int32_t length = isam::RecordLength(run.f);
    AfterCall(run, "RecordLength");
    if (length > 0 && length <= kMaxBufferedRecord) run.record.assign(length, 0);
    for (int key = 1; key <= run.f->keyCount; ++key) WalkIndex(run, key);
    for (int i = 0; i < kMaxOperations && in.Left() > 0; ++i) RunOperation(run, in);
    isam::CloseIsamFile(run.f);
    AfterCall(run, "CloseIsamFile");
    if (!isam::Status().ok) run.oracle = false;
  } else {
    run.oracle = false;
  }
  isam::CloseAllIsamFiles();
  isam::StopEngine();
  isam::ResetEngineForTests();
  dos::fault::Reset();

  if (run.oracle) {
    check::Options o;
    o.checkRecRefs = false;
    const check::Report after = check::CheckFileSet(fuzz::ScratchDir() + "SET", o);
    bool onlyTheFlag = run.ioFailure && after.updateFlag == 1;
    for (const check::Finding& finding : after.findings)
      if (finding.what.find("update flag set") == std::string::npos) onlyTheFlag = false;
    if (!after.ok() && !onlyTheFlag) {
      for (const check::Finding& finding : after.findings)
        std::fprintf(stderr, "  %s\n", check::FormatFinding(finding).c_str());
      fuzz::Fault("a clean set no longer checks clean after the engine's changes");
    }
  }
  return 0;
}
