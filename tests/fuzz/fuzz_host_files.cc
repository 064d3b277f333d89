// Fuzz harness: the host configuration files read through the frame's own
// reading operations (frame/host_files.h), in the order of a run.
//
// Input: one option byte (program, which files exist, WCNODEID given), five
// 16-bit sizes and then the contents of MAKEWILD.DAT, NODEINFO.DAT,
// SECLEVEL.DAT, CONFDESC.DAT and FILEAREA.DAT; then a WCNODEID text (length
// byte + bytes), a level name (length byte + bytes), a conference number and
// a few file-area record numbers.
//
// The reading operations end the run on a file that can't be used; the guard
// turns that into a return, so one process goes through many inputs. What a
// read delivered is compared with the bytes of the file, read here on their
// own: record n of a host file is bytes n x size .. (n + 1) x size.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "dos/files.h"
#include "frame/host_files.h"
#include "frame/host_records.h"
#include "frame/run_state.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

struct HostFileInput {
  const char* name;
  uint32_t recordSize;
  std::span<const uint8_t> bytes;
  bool present;
};

// Record `n` of a file held in memory, or false when the file ends first.
bool RecordOf(const HostFileInput& f, uint64_t n, std::span<const uint8_t>& out) {
  const uint64_t start = n * f.recordSize;
  if (!f.present || start + f.recordSize > f.bytes.size()) return false;
  out = f.bytes.subspan(start, f.recordSize);
  return true;
}

template <size_t N>
void ExpectRecord(const std::array<uint8_t, N>& got, std::span<const uint8_t> want,
                  const char* what) {
  FUZZ_CHECK(want.size() == N, want.size());
  for (size_t i = 0; i < N; ++i)
    if (got[i] != want[i]) fuzz::Fault(what, static_cast<long>(i));
}

// The counted string of a raw record, read without the frame's code: the
// length byte, the most `capacity` of it, then the characters.
std::string CountedText(std::span<const uint8_t> rec, size_t offset, size_t capacity) {
  size_t n = rec[offset];
  if (n > capacity) n = capacity;
  return std::string(reinterpret_cast<const char*>(rec.data() + offset + 1), n);
}

void CloseEveryHostFile() {
  frame::RunState& run = frame::Run();
  for (frame::HostFile* f :
       {&run.makeWild, &run.nodeInfo, &run.confDesc, &run.secLevel, &run.fileAreas}) {
    if (f->handle != dos::kNoHandle) dos::CloseFile(f->handle);
    f->handle = dos::kNoHandle;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzz::ScratchDir();
  fuzz::InputReader in(data, size);
  const uint8_t options = in.U8();
  const frame::Program program = static_cast<frame::Program>((options & 3) % 3);

  std::array<HostFileInput, 5> files = {{
      {"MAKEWILD.DAT", frame::HostConfig::kSize, {}, true},
      {"NODEINFO.DAT", frame::NodeRecord::kSize, {}, true},
      {"SECLEVEL.DAT", frame::SecurityLevelRecord::kSize, {}, true},
      {"CONFDESC.DAT", frame::ConferenceRecord::kSize, {}, true},
      {"FILEAREA.DAT", frame::FileAreaRecord::kSize, {}, true},
  }};
  std::array<uint16_t, 5> sizes{};
  for (uint16_t& s : sizes) s = in.U16();
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].bytes = in.Bytes(sizes[i]);
    files[i].present = (options & (0x08 << i)) == 0;  // bits 3..7: the file is missing
    if (files[i].present)
      fuzz::WriteScratchFile(files[i].name, files[i].bytes);
    else
      fuzz::RemoveScratchFile(files[i].name);
  }
  const std::span<const uint8_t> nodeText = in.Bytes(in.U8() % 12);
  const std::span<const uint8_t> levelText = in.Bytes(in.U8() % 13);
  const uint16_t conference = in.U16();
  std::array<int32_t, 3> areas{in.I32(), static_cast<int32_t>(in.U8()) - 1,
                               static_cast<int32_t>(in.U8())};

  if (options & 0x04)
    setenv("WCNODEID", std::string(nodeText.begin(), nodeText.end()).c_str(), 1);
  else
    unsetenv("WCNODEID");

  frame::ResetRunState(program);
  frame::RunState& run = frame::Run();
  run.hostDirectory = dir;

  fuzz::SurvivingRunEnd([&] {
    frame::ReadHostConfig();
    std::span<const uint8_t> want;
    FUZZ_CHECK(RecordOf(files[0], 0, want), files[0].bytes.size());
    ExpectRecord(run.hostConfig.bytes, want, "host config differs from MAKEWILD.DAT");
    FUZZ_CHECK(frame::ConferenceSlots(run.hostConfig) <= 1000,
               frame::ConferenceSlots(run.hostConfig));
    // Every accessor on the bytes as read.
    FUZZ_CHECK(frame::FileDbDirectory(run.hostConfig) == CountedText(want, 95, 67), 95);
    FUZZ_CHECK(frame::UserDbDirectory(run.hostConfig) == CountedText(want, 163, 67), 163);
    FUZZ_CHECK(frame::NodeInfoDirectory(run.hostConfig) == CountedText(want, 231, 67), 231);
    FUZZ_CHECK(frame::AttachmentDirectory(run.hostConfig) == CountedText(want, 299, 80), 299);
    FUZZ_CHECK(frame::NetworkType(run.hostConfig) == want[380], 380);
    FUZZ_CHECK(frame::DatabaseMode(run.hostConfig) == want[381], 381);
    FUZZ_CHECK(frame::DefaultNode(run.hostConfig) == want[794], 794);
    // The node directory is a path on the host; keep it to the scratch
    // directory, so an input never makes the run read elsewhere.
    text::PutText(run.hostConfig.bytes, frame::kNodeInfoDirectory, dir);

    frame::ResolveNodeNumber();
    if (!(options & 0x04)) FUZZ_CHECK(run.nodeNumber == want[794], run.nodeNumber);
    frame::ReadNodeRecord();
    FUZZ_CHECK(RecordOf(files[1], run.nodeNumber, want), run.nodeNumber);
    ExpectRecord(run.nodeRecord.bytes, want, "node record differs from NODEINFO.DAT");
    FUZZ_CHECK(frame::NodeLevel(run.nodeRecord) == CountedText(want, 0, 10), 0);
    FUZZ_CHECK(frame::NodeUserName(run.nodeRecord) == CountedText(want, 15, 25), 15);

    const std::string level = (options & 0x02) ? frame::NodeLevel(run.nodeRecord)
                                               : std::string(levelText.begin(), levelText.end());
    frame::FindSecurityLevel(level);
    // The first record whose name matches, else all zero.
    std::array<uint8_t, frame::SecurityLevelRecord::kSize> expected{};
    for (uint64_t k = 0; RecordOf(files[2], k, want); ++k) {
      if (CountedText(want, 0, 10) == level) {
        std::copy(want.begin(), want.end(), expected.begin());
        break;
      }
    }
    ExpectRecord(run.securityLevel.bytes, expected, "security level is not the first match");
    FUZZ_CHECK(frame::LevelClass(run.securityLevel) == expected[568], expected[568]);
    for (int bit = 0; bit < 256; ++bit)
      FUZZ_CHECK(frame::HasFileAreaBit(run.securityLevel, static_cast<uint8_t>(bit)) ==
                     (((expected[156 + bit / 8] >> (bit % 8)) & 1) != 0),
                 bit);

    if (program == frame::Program::kMessageTool) {
      frame::ReadConferenceRecord(conference);
      FUZZ_CHECK(RecordOf(files[3], conference, want), conference);
      ExpectRecord(run.conferenceRecord.bytes, want, "conference record differs");
      FUZZ_CHECK(frame::MessagePath(run.conferenceRecord) == CountedText(want, 519, 70), 519);
      FUZZ_CHECK(frame::ConferenceNumber(run.conferenceRecord) == (want[590] | want[591] << 8),
                 590);
      FUZZ_CHECK(frame::MaxMessages(run.conferenceRecord) == (want[598] | want[599] << 8), 598);
    }
    if (program == frame::Program::kFileTool) {
      frame::ReadFileAreaRecord();
      FUZZ_CHECK(RecordOf(files[4], 0, want), 0);
      ExpectRecord(run.fileArea.bytes, want, "file area record 0 differs");
      for (int32_t area : areas) {
        frame::FileAreaRecord got;
        const int e = frame::ReadFileAreaAt(area, got);
        if (area >= 0 && RecordOf(files[4], static_cast<uint32_t>(area), want)) {
          FUZZ_CHECK(e == 0, e);
          ExpectRecord(got.bytes, want, "file area record differs");
          FUZZ_CHECK(frame::AreaName(got) == CountedText(want, 31, 255), area);
        } else if (area >= 0 &&
                   (uint64_t{static_cast<uint32_t>(area)} + 1) * frame::FileAreaRecord::kSize <=
                       0xFFFFFFFFu) {
          FUZZ_CHECK(e == 100, e);  // past the end
        } else {
          FUZZ_CHECK(e != 0, e);  // before the start, or beyond a 32-bit position
        }
      }
    }
  });
  fuzz::SurvivingRunEnd([] { frame::CloseHostFiles(); });
  CloseEveryHostFile();
  return 0;
}
