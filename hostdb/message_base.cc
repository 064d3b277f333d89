// The conference message base: open and create, the status record, posting,
// deleting and reading messages (the policy is in message_base.h).
#include "hostdb/message_base.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "dos/console.h"
#include "dos/files.h"
#include "dos/names.h"
#include "dos/process.h"
#include "hostdb/change.h"
#include "hostdb/database.h"
#include "hostdb/file_record.h"
#include "hostdb/retry.h"
#include "hostdb/user_record.h"
#include "isam/isam.h"
#include "isam/keycode.h"
#include "text/flags.h"

namespace hostdb {

namespace {

constexpr DbKind kBase = DbKind::kMessages;
constexpr uint16_t kLastNumber = 65535;

MessageBaseState& State() {
  static MessageBaseState state;
  return state;
}

isam::IsamFile* Base() {
  return DatabaseHandle(kBase);
}

std::string ConferenceText(uint16_t n) {
  return text::NumberToText(n);
}

// The number held in a key-1 key (its first two bytes).
uint16_t NumberOfKey(const isam::Key& k) {
  return k.length >= 2 ? isam::DecodeWordKey(k) : 0;
}

// At the end of a change of its own (no group of the base still open): on
// a journaled base the change is committed now, so the attachment of the
// message it deleted goes. An unjournaled base writes the change at its
// close; the attachment stays pending until then.
void SettleAttachment() {
  if (Base() != nullptr && isam::IsJournaled(Base()) && !isam::JournalGroupOpen(Base()))
    DeletePendingAttachment();
}

// ---- Attachment names ----------------------------------------------------------

// Compared as the file services match names: without regard to case.
bool NameIs(std::string_view name, std::string_view fixed) {
  return dos::NamesMatch(name, fixed);
}

constexpr std::string_view kHostFileNames[] = {"MAKEWILD.DAT", "NODEINFO.DAT", "CONFDESC.DAT",
                                               "SECLEVEL.DAT", "FILEAREA.DAT"};
constexpr std::string_view kSetExtensions[] = {"DAT", "IX", "DIA"};

// ALLUSERS, ALLFILES, or MSG and at least three digits (every conference's
// message base, whatever conference this run is for).
bool IsSetBaseName(std::string_view base) {
  if (NameIs(base, kUserDbName) || NameIs(base, kFileDbName)) return true;
  constexpr size_t kDigitsAt = 3;
  if (base.size() < kDigitsAt + 3 || !NameIs(base.substr(0, kDigitsAt), "MSG")) return false;
  return std::all_of(base.begin() + kDigitsAt, base.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

MessageBaseState& MessageBase() {
  return State();
}

void ResetMessageBaseForTests() {
  State() = MessageBaseState{};
}

void OpenMessageBase(std::string_view messagePath, uint16_t conference,
                     std::string_view attachmentDirectory) {
  MessageBaseState& state = State();
  state.conference = conference;
  state.attachmentDirectory = std::string(attachmentDirectory);
  const std::string name = MessageBaseName(messagePath, conference);
  const std::string openError =
      "Error opening conference " + ConferenceText(conference) + " message database";

  // The making of a new base ends with its status record: the making lock
  // is held until it is there.
  SetMaker maker(
      SetMaking{name, kMessageRecordLength, kMessageKeyCount, kMessageKeyDescriptors,
                kMessageStatusRecord, openError,
                "Unable to create conference " + ConferenceText(conference) + " message database"});
  maker.MakeIfMissing();
  // A new set that cannot be opened gets no status record: stop here rather
  // than hand a missing handle to the lock.
  isam::IsamFile* handle = nullptr;
  RetryOpenIsamFile(handle, name, &maker);
  if (!isam::Status().ok) FatalErrorInChange(kBase, LastEngineCode(), openError);
  MarkDatabaseOpen(kBase, handle);
  // A base that this node has just made, or that another node is making or
  // left half made, may not have its status record yet: whichever node
  // takes the lock first adds it.
  if (isam::RecordHighWater(handle) < kMessageStatusRecord) {
    CreateMessageStatus();
    if (!isam::Status().ok) FatalErrorInChange(kBase, LastEngineCode(), openError);
  }
  maker.Release();

  // A set of another shape (record length, key count) is not a message base
  // this layer can keep: the status record and the keys would not fit.
  if (isam::RecordLength(handle) != kMessageRecordLength ||
      isam::IndexCount(handle) < kMessageKeyCount)
    FatalErrorInChange(kBase, LastEngineCode(), openError);
  state.key4Form = Key4FormFor(isam::IndexKeyLength(handle, 4));
}

void CreateMessageStatus() {
  ChangeScope change(kBase);
  // Another node that made the base at the same moment may have added it
  // already (the lock brought its header in).
  if (isam::RecordHighWater(Base()) >= kMessageStatusRecord) return;
  const MessageBlock block = StatusBlock(MessageStatus{});
  int32_t ref = 0;
  isam::AddRecord(Base(), ref, block.data());
  if (!isam::Status().ok || ref != kMessageStatusRecord)
    change.Fail("Unable to add message status record");
}

MessageStatus ReadMessageStatus() {
  MessageBlock block{};
  RetryReadRecord(Base(), kMessageStatusRecord, block.data());
  if (!isam::Status().ok)
    FatalErrorInChange(kBase, LastEngineCode(), "Error reading message status record");
  return StatusFromBlock(block);
}

void WriteMessageStatus(const MessageStatus& status) {
  const MessageBlock block = StatusBlock(status);
  ChangeScope change(kBase);
  isam::WriteRecord(Base(), kMessageStatusRecord, block.data(), false);
  if (!isam::Status().ok) change.Fail("Error writing message status record");
}

void RecomputeMessageStatus() {
  ChangeScope change(kBase);
  isam::IsamFile* f = Base();
  MessageStatus status = ReadMessageStatus();

  const int32_t all = RetryKeyCount(f, 1);
  const int32_t uncounted = RetryKeyCount(f, 6);
  SetMessageCount(status, static_cast<uint16_t>(all - uncounted));

  int32_t ref = 0;
  isam::Key k = isam::EncodeWordKey(0);
  RetryKeyAbove(f, 1, ref, k);
  SetLowMessage(status, isam::Status().ok ? NumberOfKey(k) : 0);

  // The highest number below 65535, or 65535 itself when a message has it:
  // a base that gave out 65535 must report itself full rather than compute
  // 65535 again.
  uint16_t high = 0;
  k = isam::EncodeWordKey(kLastNumber);
  RetryLookupKey(f, 1, ref, k);
  if (isam::Status().ok) {
    high = kLastNumber;
  } else {
    RetrySeekKey(f, 1, ref, k);
    if (isam::Status().ok) high = NumberOfKey(k);
  }
  if (high > HighMessage(status)) SetHighMessage(status, high);

  WriteMessageStatus(status);
}

namespace {

// The post as one change of the base; its lock (when taken here) is
// released when this returns.
PostOutcome PostInGroup(MessageBuffer& m, uint16_t maxMessages, uint16_t conferenceNumber) {
  ChangeScope change(kBase);
  const std::string conference = ConferenceText(conferenceNumber);
  const std::string failure = "Error adding message in conference " + conference;
  change.Begin(failure);
  isam::IsamFile* f = Base();
  RecomputeMessageStatus();
  const MessageStatus status = ReadMessageStatus();
  if (HighMessage(status) == kLastNumber) {
    dos::WriteOutputLine("Unable to save, message database is full.");
    change.Commit(failure);
    return PostOutcome::kFull;
  }

  if (maxMessages > 0 && RetryKeyCount(f, 1) >= maxMessages) DeleteOldestMessage();

  MessageHeader h = HeaderOf(m);
  const uint16_t number = static_cast<uint16_t>(HighMessage(status) + 1);
  SetNumber(h, number);
  if (!text::HasFlag(MessageFlags(h), kMsgFlagNoKey5)) {
    text::PutNumber(h.bytes, kSecondDate, text::kNoDate);
    text::PutNumber(h.bytes, kSecondTime, static_cast<uint32_t>(text::kNoTime));
  }
  PutHeader(m, h);

  const Key4Form form = State().key4Form;
  int32_t ref = 0;
  RetryLookupKey(f, 1, ref, MessageKey(h, 1, form));
  if (isam::Status().ok) {
    // Only a damaged status record or index gets here: keep the message
    // that holds the number and tell the front end that nothing was saved.
    dos::WriteOutputLine("Unable to save, message number " + text::NumberToText(number) +
                         " is taken.");
    RecomputeMessageStatus();
    change.Commit(failure);
    return PostOutcome::kNumberTaken;
  }
  if (isam::ClassifyError() != 1) change.Fail(failure);

  const uint32_t length =
      kMessageHeaderSize +
      std::min<uint32_t>(TextLength(h), kMessageBufferSize - kMessageHeaderSize);
  isam::AddChained(f, m.bytes.data(), static_cast<uint16_t>(length), ref);
  if (!isam::Status().ok) change.Fail(failure);
  for (int key = 1; key <= kMessageKeyCount; ++key) {
    const isam::Key k = MessageKey(h, key, form);
    if (k.length == 0) continue;
    isam::InsertKey(f, key, ref, k);
    if (!isam::Status().ok) change.Fail("Error adding key in conference " + conference);
  }

  RecomputeMessageStatus();
  change.Commit(failure);
  return PostOutcome::kPosted;
}

}  // namespace

PostOutcome PostMessage(MessageBuffer& m, uint16_t maxMessages, uint16_t conferenceNumber) {
  const PostOutcome outcome = PostInGroup(m, maxMessages, conferenceNumber);
  SettleAttachment();
  return outcome;
}

void DeleteOldestMessage() {
  ChangeScope change(kBase);
  isam::IsamFile* f = Base();
  RetryResetKeyPosition(f, 1);
  bool done = false;
  while (isam::Status().ok && !done) {
    int32_t ref = 0;
    isam::Key k;
    RetryNextKeyEntry(f, 1, ref, k);
    if (!isam::Status().ok) break;
    MessageHeader h;
    uint16_t length = kMessageHeaderSize;
    isam::ReadChained(f, ref, h.bytes.data(), length);
    if (isam::Status().ok && !text::HasFlag(MessageFlags(h), kMsgFlagProtected)) {
      done = true;
      DeleteMessage(h, ref);
    }
  }
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

// The attachment directory is often the directory of the host files and the
// databases (it is the host's default), and an attachment name comes from an
// exchange file: a message must never delete one of those files, whatever
// directories they lie in. Trailing blanks and dots are dropped as a DOS or
// Windows file service drops them.
bool NamesHostOrDatabaseFile(std::string_view name) {
  const size_t end = name.find_last_not_of(" .");
  name = end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1);
  for (std::string_view host : kHostFileNames)
    if (NameIs(name, host)) return true;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  return std::any_of(std::begin(kSetExtensions), std::end(kSetExtensions),
                     [&](std::string_view e) { return NameIs(extension, e); }) &&
         IsSetBaseName(name.substr(0, dot));
}

void DeletePendingAttachment() {
  MessageBaseState& state = State();
  if (state.pendingAttachment.empty()) return;
  const std::string attachment = std::move(state.pendingAttachment);
  state.pendingAttachment.clear();
  // Only a plain file name is joined to the attachment directory, so no
  // message can delete a file elsewhere, and none that the host or a
  // database keeps there.
  const bool deleted = IsPlainFileName(attachment) && !NamesHostOrDatabaseFile(attachment) &&
                       dos::DeleteFile(state.attachmentDirectory + attachment) == dos::kOk;
  if (!deleted) dos::WriteOutputLine("Unable to delete message attachment " + attachment);
}

void DeleteMessage(const MessageHeader& h, int32_t ref) {
  {
    ChangeScope change(kBase);
    isam::IsamFile* f = Base();
    change.Begin("Deleting message record");
    const Key4Form form = State().key4Form;
    for (int key = 1; key <= kMessageKeyCount; ++key) {
      const isam::Key k = MessageKey(h, key, form);
      if (k.length == 0) continue;
      isam::RemoveKey(f, key, ref, k);
      if (!isam::Status().ok) change.Fail("Deleting message key");
    }
    isam::FreeChain(f, ref);
    if (!isam::Status().ok) change.Fail("Deleting message record");
    // A post deletes at most one message. A second deletion while an earlier
    // one is pending (two on an unjournaled base before its close) keeps the
    // earlier: the later message's file stays where it is.
    if (State().pendingAttachment.empty()) State().pendingAttachment = AttachmentName(h);
    change.Commit("Deleting message record");
  }
  SettleAttachment();
}

bool ReadMessage(uint16_t number, MessageBuffer& m, uint16_t& delivered) {
  isam::IsamFile* f = Base();
  delivered = 0;
  int32_t ref = 0;
  RetryLookupKey(f, 1, ref, isam::EncodeWordKey(number));
  if (!isam::Status().ok) return false;
  uint16_t length = kMessageBufferSize;
  RetryReadChained(f, ref, m.bytes.data(), length);
  if (!isam::Status().ok) return false;
  delivered = length;
  return true;
}

}  // namespace hostdb
