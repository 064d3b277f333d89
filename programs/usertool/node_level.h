// WriteNodeLevel: the one write of the utilities to a host configuration
// file. An update of a user ("U") stores the level it was given as NodeLevel
// of this node's record in NODEINFO.DAT, the level in effect for the user now
// on the node:
//
//   NODEINFO.DAT (NodeInfoDirectory), 238-byte records, record NodeNumber:
//     0   11  NodeLevel  counted string, capacity 10  <- written here
//     11  227 everything else, the host's             <- never written
//
// Only the 11 bytes of NodeLevel are written back. Rewriting the whole record
// as read would undo any change the host or another node made to the rest of
// the record between the read and the write (the file is shared and not
// locked).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/files.h"
#include "frame/host_records.h"

namespace usertool {

// Stores TrimBlanks(level), cut to 10 characters, as NodeLevel. The file is
// opened again, read-write with sharing deny-none; this handle replaces the
// read-only one of the run.
//   - cannot be opened: FatalError "NODEINFO.DAT was not found";
//   - record 0 unreadable: the screen is cleared, "Error reading
//     NODEINFO.DAT IOResult = " and the error number are shown on row 20, and
//     the run ends with exit code 99 (a failed update must not look like
//     success to the front end);
//   - the node's record cannot be read or written: run-time error report.
// The write is where the update's change begins: from it on, breaks are held
// to the end of the run (dos::HoldBreaksToEnd).
void WriteNodeLevel(std::string_view level);

// The write step of WriteNodeLevel: the NodeLevel bytes of `node` into
// record `nodeNumber` of the open NODEINFO.DAT `h`; a failure is the
// run-time error report at `place`.
void StoreNodeLevel(dos::Handle h, uint8_t nodeNumber, const frame::NodeRecord& node,
                    const std::string& place);

}  // namespace usertool
