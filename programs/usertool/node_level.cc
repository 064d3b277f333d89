// WriteNodeLevel (see node_level.h).
#include "programs/usertool/node_level.h"

#include <array>
#include <string>

#include "dos/console.h"
#include "dos/files.h"
#include "dos/process.h"
#include "frame/host_records.h"
#include "frame/messages.h"
#include "frame/run_state.h"
#include "hostdb/database.h"
#include "text/text.h"

namespace usertool {

namespace {

constexpr int kReadPastEnd = 100;
constexpr int kDiskWriteError = 101;
constexpr int kNodeInfoReadExitCode = hostdb::kFatalExitCode;  // 99
constexpr int kErrorRow = 20;
constexpr size_t kLevelCharacters = 10;

// Reads record `record` whole: 0, a DOS error number, or kReadPastEnd.
int ReadNodeAt(dos::Handle h, uint32_t record, frame::NodeRecord& out) {
  uint32_t position = 0;
  // The record number is widened before the multiplication, so the byte offset is worked out in 64
  // bits.
  if (dos::DosError e = dos::SeekFile(h, int64_t{record} * frame::NodeRecord::kSize,
                                      dos::Whence::kStart, position))
    return e;
  uint32_t done = 0;
  if (dos::DosError e = dos::ReadFile(h, out.bytes.data(), frame::NodeRecord::kSize, done))
    return e;
  // A read past the end can succeed and still deliver too few bytes, so the count is compared too;
  // a partly filled `out` is never reported as 0.
  return done == frame::NodeRecord::kSize ? 0 : kReadPastEnd;
}

}  // namespace

void WriteNodeLevel(std::string_view level) {
  frame::RunState& run = frame::Run();
  frame::HostFile& file = run.nodeInfo;
  const std::string path = frame::NodeInfoDirectory(run.hostConfig) + std::string(file.fileName);

  dos::Handle h = dos::kNoHandle;
  // The new handle is opened before the old one is closed and `run.nodeInfo` is changed only after
  // that, so the run's state never names a file that failed to open.
  if (dos::OpenFile(path, dos::Access::kReadWrite, dos::Sharing::kDenyNone, h) != dos::kOk)
    hostdb::FatalError(hostdb::LastEngineCode(), "NODEINFO.DAT was not found");
  // The read-write handle replaces the read-only one for the rest of the run.
  if (file.handle != dos::kNoHandle) dos::CloseFile(file.handle);
  file.handle = h;
  file.path = path;

  frame::NodeRecord node;
  // Record 0 only proves that the file can be read; its bytes in `node` are replaced by the node's
  // own record below.
  if (int e = ReadNodeAt(h, 0, node)) {
    dos::ClearScreen();
    dos::WriteAt(
        kErrorRow, 1, frame::kBrightWhite,
        "Error reading NODEINFO.DAT IOResult = " + text::NumberToText(static_cast<int32_t>(e)));
    dos::Terminate(kNodeInfoReadExitCode);
  }
  const std::string place = "WriteNodeLevel NODEINFO.DAT record " +
                            text::NumberToText(static_cast<int32_t>(run.nodeNumber));
  if (int e = ReadNodeAt(h, run.nodeNumber, node)) dos::RunError(e, place);
  // This changes the copy in memory only. Blanks are trimmed before the cut, so leading ones do
  // not use up the 10 characters.
  frame::SetNodeLevel(node, text::TrimBlanks(level).substr(0, kLevelCharacters));

  // The update's change begins here, with the node's level, before the user
  // record's: a break from now on lets the update finish.
  dos::HoldBreaksToEnd();
  StoreNodeLevel(h, run.nodeNumber, node, place);
}

void StoreNodeLevel(dos::Handle h, uint8_t nodeNumber, const frame::NodeRecord& node,
                    const std::string& place) {
  const text::Field& f = frame::kNodeLevel;
  uint32_t position = 0;
  // The seek goes to the field, not just to the record: with NodeLevel at offset 0, node 3 gives 3
  // * 238 + 0 = 714.
  if (dos::DosError e = dos::SeekFile(h, int64_t{nodeNumber} * frame::NodeRecord::kSize + f.offset,
                                      dos::Whence::kStart, position))
    dos::RunError(e, place);
  uint32_t done = 0;
  if (dos::DosError e = dos::WriteFile(h, node.bytes.data() + f.offset, f.width, done))
    dos::RunError(e, place);
  // DOS reports a full disk as a successful write of fewer bytes, so a short count has to be
  // turned into an error here.
  if (done != f.width) dos::RunError(kDiskWriteError, place);
}

}  // namespace usertool
