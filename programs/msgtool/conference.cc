// TANDRIX2's conference: parameter 3, its CONFDESC.DAT record and its message
// base.
#include <optional>

#include "dos/console.h"
#include "dos/process.h"
#include "frame/frame.h"
#include "hostdb/message_base.h"
#include "programs/msgtool/msgtool.h"

namespace msgtool {

// Without a conference no command can work: saying so before anything is
// opened beats leaving the front end with a silent run.
uint16_t ConferenceParameter() {
  const std::string parameter = dos::ParamStr(3);
  const std::optional<uint32_t> n = text::TextToNumber(parameter, text::NumberWidth::k16);
  if (!n) {
    dos::WriteConsoleLine("Conference number missing or not a number: " + parameter);
    dos::Terminate(1);
  }
  return static_cast<uint16_t>(*n);
}

void OpenConference(uint16_t conference) {
  frame::ReadConferenceRecord(conference);
  const frame::RunState& run = frame::Run();
  hostdb::OpenMessageBase(frame::MessagePath(run.conferenceRecord), conference,
                          frame::AttachmentDirectory(run.hostConfig));
}

}  // namespace msgtool
