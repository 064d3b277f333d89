// Fuzz harness: the structure checker (tools/check/check.h) on arbitrary
// files.
//
// Input: one option byte (bit 0 allow a journal, bit 1 collect keys, bit 2
// check RecRefs, bit 3 no DIA file, bits 4..7 a node limit), three 16-bit
// sizes, then the contents of the data file, the index file and the DIA file.
// The checker must report, never crash or hang, and its findings must stay
// within the per-part limit (plus the one line that sums up the rest).
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_util.h"
#include "tools/check/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ScratchDir();
  fuzz::InputReader in(data, size);
  const uint8_t options = in.U8();
  const uint16_t datSize = in.U16(), ixSize = in.U16(), diaSize = in.U16();
  fuzz::WriteScratchFile("CK.DAT", in.Bytes(datSize));
  fuzz::WriteScratchFile("CK.IX", in.Bytes(ixSize));
  const std::span<const uint8_t> dia = in.Bytes(diaSize);
  if (options & 0x08)
    fuzz::RemoveScratchFile("CK.DIA");
  else
    fuzz::WriteScratchFile("CK.DIA", dia);

  check::Options o;
  o.allowJournal = options & 0x01;
  o.collectKeys = options & 0x02;
  o.checkRecRefs = options & 0x04;
  o.nodeLimit = (options >> 4) * 17;
  o.maxFindingsPerPart = 8;
  check::FileSetPaths paths;
  paths.data = fuzz::ScratchDir() + "CK.DAT";
  paths.index = fuzz::ScratchDir() + "CK.IX";
  paths.dia = fuzz::ScratchDir() + "CK.DIA";
  const check::Report r = check::CheckFileSet(paths, o);
  (void)r.Summary();
  for (const check::Finding& f : r.findings) (void)check::FormatFinding(f);
  // Data file, every index's part, the DIA file: each at most the limit + 1.
  const size_t parts = 2 + r.indexes.size() + 1;
  FUZZ_CHECK(r.findings.size() <= parts * (o.maxFindingsPerPart + 1), r.findings.size());
  if (o.collectKeys) FUZZ_CHECK(r.keys.size() <= r.indexes.size(), r.keys.size());
  FUZZ_CHECK(r.indexes.size() <= 10, r.indexes.size());
  return 0;
}
