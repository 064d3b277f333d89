// The lines a check's report is shown in: a finding, a note, the one-line
// summary of the figures, and all of them for one set.
#include "tools/check/report.h"

#include <sstream>

namespace check {

// FormatNote builds on this result, so a changed separator here shows in findings and notes alike.
std::string FormatFinding(const Finding& finding) {
  return finding.where + ": " + finding.what;
}

std::string FormatNote(const Finding& note) {
  return "note: " + FormatFinding(note);
}

// The verdict hangs on findings alone: a set with notes but no findings still reads "clean: ". The
// summary line comes last even when both lists are empty, so the result has at least one line.
std::vector<std::string> ReportLines(const Report& report) {
  std::vector<std::string> lines;
  for (const Finding& f : report.findings) lines.push_back(FormatFinding(f));
  for (const Finding& n : report.notes) lines.push_back(FormatNote(n));
  lines.push_back((report.ok() ? "clean: " : "damaged: ") + report.Summary());
  return lines;
}

std::string Report::Summary() const {
  std::ostringstream s;
  if (!dataPresent) {
    s << "data file missing";
  } else {
    // The count in file includes record 0, so records 0 to 10 show as 11. In "free 3/5" the walk
    // of the free chain met 3 records while the header states 5.
    s << "records " << recordLength << " bytes, high-water " << dataHighWater << ", "
      << recordsInFile << " in file, free " << dataFreeFound << "/" << dataFreeCount << "; keys "
      << keyCount;
  }
  for (const IndexFigures& i : indexes)
    s << "; index " << i.key << " (L " << i.keyLength << (i.duplicates ? ", dup" : "")
      << "): entries " << i.keysFound << "/" << i.entryCount << ", depth " << i.depth << ", pages "
      << i.treePages << ", free " << i.freePagesFound << "/" << i.freeCount << ", high-water "
      << i.highWater << ", leaked " << i.leakedPages;
  if (indexPresent) s << "; page rows " << pageRowsInFile;
  // Indexed by the numeric value of DiaState, so the texts must keep the enum's order; a new state
  // without a text would read past the end.
  static const char* const kDia[] = {"absent", "clean", "node slots", "journal"};
  s << "; DIA " << kDia[static_cast<int>(dia)];
  if (dia != DiaState::kAbsent) s << " (" << diaSize << " bytes)";
  if (dia == DiaState::kJournal) s << ", " << journalRecords << " journal records";
  if (kind != SetKind::kOther) {
    s << "; " << SetKindName(kind);
    if (contentChecked)
      s << ": " << storedRecords << " stored records, " << chainBlocks << " chain blocks";
    else
      s << ": contents not checked" << (contentSkipped.empty() ? "" : " (" + contentSkipped + ")");
  }
  // Counts list entries, not problems met: a Part capped at 100 that is given 130 findings adds
  // 101, the last one standing for the other 30.
  s << "; " << findings.size() << (findings.size() == 1 ? " finding" : " findings");
  if (!notes.empty()) s << ", " << notes.size() << (notes.size() == 1 ? " note" : " notes");
  return s.str();
}

const char* SetKindName(SetKind kind) {
  switch (kind) {
    case SetKind::kUsers:
      return "ALLUSERS";
    case SetKind::kFiles:
      return "ALLFILES";
    case SetKind::kMessages:
      return "message base";
    default:
      return "other";
  }
}

}  // namespace check
