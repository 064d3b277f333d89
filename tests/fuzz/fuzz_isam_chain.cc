// Fuzz harness: chained long records (isam/chain.h) on a file set made of
// arbitrary bytes.
//
// Input:
//   byte 0      options: bit 0 journaled open, bit 1 read-only, bit 7 no
//               locking (read-only as well)
//   2 x u16     sizes of the data file and the index file (no DIA file)
//   ...         their contents
//   rest        an operation script: opcode byte, a RecRef, and for the
//               storing operations a 16-bit length of the logical record
//               (its bytes follow in the input, a pattern where it runs out)
//
// Every call must end with one of the engine's codes and deliver at most the
// length it accepts. When the structure checker finds the input set clean, a
// chain that was just stored or replaced must read back exactly, as long as
// the script has replaced or freed only chains it stored itself. A RecRef
// from elsewhere may name a block in the middle of a chain (a tail that
// WriteChainTail wrote, say): replacing or freeing from there breaks the
// chain that runs through it, as a damaged index would, and the engine has
// no way to tell a continuation block from a first block.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "isam/engine.h"
#include "isam/isam.h"
#include "isam/status.h"
#include "tests/fuzz/fuzz_util.h"
#include "tools/check/check.h"

namespace {

constexpr int kMaxOperations = 24;
uint8_t gRead[isam::kChainedReadMax];

std::vector<uint8_t> ReadPayload(fuzz::InputReader& in) {
  const uint16_t length = in.U16() % 4000;
  std::vector<uint8_t> payload(length);
  const std::span<const uint8_t> given = in.Bytes(length / 8);  // the rest is a pattern
  std::copy(given.begin(), given.end(), payload.begin());
  for (size_t i = given.size(); i < payload.size(); ++i)
    payload[i] = static_cast<uint8_t>(i * 31 + 7);
  return payload;
}

void ExpectChain(isam::IsamFile* f, int32_t first, const std::vector<uint8_t>& want) {
  uint16_t length = 0;
  isam::ReadChainedMax(f, first, gRead, length);
  fuzz::CheckEngineStatus("ReadChainedMax");
  if (!isam::Status().ok) fuzz::Fault("a chain just stored can't be read", isam::Status().code);
  if (length != want.size() || (!want.empty() && std::memcmp(gRead, want.data(), want.size()) != 0))
    fuzz::Fault("a chain just stored reads back differently", length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ScratchDir();
  fuzz::InputReader in(data, size);
  const uint8_t options = in.U8();
  const uint16_t datSize = in.U16(), ixSize = in.U16();
  fuzz::WriteScratchFile("CHN.DAT", in.Bytes(datSize));
  fuzz::WriteScratchFile("CHN.IX", in.Bytes(ixSize));
  fuzz::RemoveScratchFile("CHN.DIA");

  check::Options o;
  o.checkRecRefs = false;
  const bool clean = check::CheckFileSet(fuzz::ScratchDir() + "CHN", o).ok();

  isam::ResetEngineForTests();
  isam::StartEngine(0, isam::kMinimalPool);
  FUZZ_CHECK(isam::AllocChainBuffer(isam::kChainBufferSize), 0);
  isam::IsamFile* f = nullptr;
  isam::OpenIsamFile(f, fuzz::ScratchDir() + "CHN",
                     {.readOnly = (options & 2) != 0,
                      .noLocking = (options & 0x80) != 0,
                      .journaled = (options & 1) != 0});
  fuzz::CheckEngineStatus("OpenIsamFile");
  if (isam::Status().ok) {
    std::set<int32_t> heads;     // first blocks of the chains the script stored
    bool foreignChange = false;  // a chain not stored by the script was replaced or freed
    auto oracle = [&] { return clean && !foreignChange && isam::Status().ok; };
    for (int i = 0; i < kMaxOperations && in.Left() > 0; ++i) {
      const uint8_t op = in.U8();
      int32_t first = (op & 0x80) ? in.I32() : static_cast<int32_t>(in.U8()) - 1;
      switch (op % 6) {
        case 0: {
          uint16_t length = in.U16() % (isam::kChainedReadMax + 1);  // what gRead holds
          const uint16_t accepted = length;
          isam::ReadChained(f, first, gRead, length);
          fuzz::CheckEngineStatus("ReadChained");
          FUZZ_CHECK(length <= accepted, length);
          break;
        }
        case 1: {
          uint16_t length = 0;
          isam::ReadChainedMax(f, first, gRead, length);
          fuzz::CheckEngineStatus("ReadChainedMax");
          break;
        }
        case 2: {
          const std::vector<uint8_t> payload = ReadPayload(in);
          isam::AddChained(f, payload.data(), static_cast<uint16_t>(payload.size()), first);
          fuzz::CheckEngineStatus("AddChained");
          if (isam::Status().ok) heads.insert(first);
          if (oracle()) ExpectChain(f, first, payload);
          break;
        }
        case 3: {
          const std::vector<uint8_t> payload = ReadPayload(in);
          isam::UpdateChained(f, first, payload.data(), static_cast<uint16_t>(payload.size()));
          fuzz::CheckEngineStatus("UpdateChained");
          if (isam::Status().ok && !heads.count(first)) foreignChange = true;
          if (oracle()) ExpectChain(f, first, payload);
          break;
        }
        case 4:
          isam::FreeChain(f, first);
          fuzz::CheckEngineStatus("FreeChain");
          if (isam::Status().ok && heads.erase(first) == 0) foreignChange = true;
          break;
        case 5: {
          const std::vector<uint8_t> payload = ReadPayload(in);
          if (payload.empty()) break;  // REQUIRES length >= 1
          isam::WriteChainTail(f, payload.data(), static_cast<uint16_t>(payload.size()), first);
          fuzz::CheckEngineStatus("WriteChainTail");
          break;
        }
      }
    }
    isam::CloseIsamFile(f);
    fuzz::CheckEngineStatus("CloseIsamFile");
  }
  isam::FreeChainBuffer();
  isam::CloseAllIsamFiles();
  isam::StopEngine();
  isam::ResetEngineForTests();
  return 0;
}
