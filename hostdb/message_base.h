// The conference message base of this run: opening (and creating) it, its
// status record, posting a message with its keys, making room by deleting
// the oldest unprotected message, deleting a message with its attachment
// file, and reading one message by number.
//
// One message base per run, database kind 0 of the access layer. Every
// change is made under the base's write lock (LockDatabase); each operation
// takes it only when the program does not hold it and releases only a lock
// it took, so a post holds it across both recomputations, the deletion of
// the oldest message, the storing and the keys. Every engine failure that is
// not an expected outcome ends the run through FatalError.
//
// Layouts (MessageHeader, MessageStatus, the keys, the base name and the
// creation parameters) are in message_record.h.
//
// Attachment files: a journal cannot bring a deleted file back, so the file
// of a message a change deletes is only noted while the change is made and
// deleted once the change is on disk for good: on a journaled base when the
// change's outermost journal group has ended, on an unjournaled one (which
// writes its pages and headers at the close) when the program has closed the
// base (DeletePendingAttachment). A change that fails, is rolled back or
// ends with the run before that deletes no file. A name from an exchange
// file deletes only an attachment: never a file of another directory, a host
// file or a file of a database set (NamesHostOrDatabaseFile).
//
// Numbering: HighMessage never falls, so numbers are never reused. The
// recomputation counts a stored message 65535 too, so after number 65535 has
// been given out the base reports itself full instead of computing 65535
// again. A post whose number is taken (a damaged status or index) stores
// nothing and says so; it never reports success.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hostdb/message_record.h"

namespace hostdb {

struct MessageBaseState {
  uint16_t conference = 0;                 // n of MSGnnn
  Key4Form key4Form = Key4Form::kSubject;  // from the opened base's key 4
  std::string attachmentDirectory;         // AttachmentDirectory of the host, as given
  // AttachmentName of the message a change deleted, while that change is
  // not yet on disk for good; empty when none is pending.
  std::string pendingAttachment;
};
MessageBaseState& MessageBase();
void ResetMessageBaseForTests();

// Opens MessagePath + "MSG" + n (at least three digits), creating it first
// with record length 512, the six keys and the status record when its data
// file is missing; records it as open kind 0 and takes the form of key 4
// from the opened base (length 4: by user number, else by subject).
// `attachmentDirectory` is kept for the deletion of attachment files.
// FatalError on failure.
void OpenMessageBase(std::string_view messagePath, uint16_t conference,
                     std::string_view attachmentDirectory);

// Record 1 of a new base: all counters 0 (FatalError unless it gets RecRef 1).
void CreateMessageStatus();
MessageStatus ReadMessageStatus();
void WriteMessageStatus(const MessageStatus& status);
// LowMessage, MessageCount and HighMessage (which only rises) from the keys.
void RecomputeMessageStatus();

enum class PostOutcome {
  kPosted,       // stored with its keys; the header's Number is set
  kFull,         // HighMessage is 65535: nothing stored, nothing deleted
  kNumberTaken,  // the computed number exists already: nothing stored
};

// Numbers the message in `m` (header and TextLength text bytes), makes room
// when the base holds `maxMessages` or more (0: no limit) by deleting one
// oldest unprotected message, and stores it with its keys. Without 0x0004
// SecondDate and SecondTime become none. `conferenceNumber` (the
// conference record's ConferenceNumber) names the conference in fatal
// errors. kFull and kNumberTaken write their line on standard output.
// The deleted message's attachment file is deleted at the end on a
// journaled base and left pending on an unjournaled one.
// REQUIRES: 247 + TextLength <= 12248.
PostOutcome PostMessage(MessageBuffer& m, uint16_t maxMessages, uint16_t conferenceNumber);

// Deletes the lowest-numbered message without 0x0080, if there is one.
void DeleteOldestMessage();

// Deletes the keys built from `h` and the chain at `ref`, and notes the
// message's attachment as pending. Called on its own (not inside a post) on
// a journaled base, it deletes the attachment file once its group has ended.
void DeleteMessage(const MessageHeader& h, int32_t ref);

// Deletes the pending attachment file, AttachmentDirectory +
// AttachmentName, when the name is a plain file name that names no host or
// database file; a refused name or a failed deletion gives the line "Unable
// to delete message attachment " + name on standard output. Nothing pending:
// nothing happens.
// REQUIRES: the change that deleted the message is on disk for good (its
// journal group ended, or the unjournaled base closed).
void DeletePendingAttachment();

// True when AttachmentName may be joined to the attachment directory: not
// empty, not "." or "..", no "/", "\" or ":".
bool IsPlainFileName(std::string_view name);

// True when `name` is, in any case, a host file (MAKEWILD.DAT, NODEINFO.DAT,
// CONFDESC.DAT, SECLEVEL.DAT, FILEAREA.DAT) or a file of a database set
// (ALLUSERS, ALLFILES or MSG and three or more digits, with .DAT, .IX or
// .DIA); trailing blanks and dots are disregarded.
bool NamesHostOrDatabaseFile(std::string_view name);

// Finds message `number` through key 1 and reads it into `m`, at most the
// 12248 bytes the buffer holds; `delivered` is the number of bytes read.
// False (IsamStatus tells why) when there is no such message or the read
// failed.
bool ReadMessage(uint16_t number, MessageBuffer& m, uint16_t& delivered);

}  // namespace hostdb
