// tandrix check HOST|SET: the integrity check of every set of the host with
// the structure checker's library (tools/check), which reads the files
// itself, for reading only and with no lock taken. One line per finding and
// note, each led by the database's name, then its verdict line ("clean:" or
// "damaged:" and the figures). A check that a write of another program
// overlapped is repeated (settled_read.h); when none ran undisturbed, a
// note says so and the findings stand. A database the host has not made yet
// is named as such and is no finding.
//
// Exit code: 0 every set clean, 1 findings, 2 usage.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "tools/check/check.h"
#include "tools/tandrix/exit_codes.h"
#include "tools/tandrix/progress.h"
#include "tools/tandrix/settled_read.h"
#include "tools/tandrix/target.h"
#include "tools/tandrix/tool.h"

namespace tandrix {

namespace {

struct CheckOptions {
  TargetOptions target;
  bool allowJournal = false;
  bool structureOnly = false;
};

void RunCheck(Tool& tool, const CheckOptions& options) {
  const Target target = ResolveTarget(options.target);
  check::Options checkOptions;
  checkOptions.allowJournal = options.allowJournal;
  checkOptions.checkContent = !options.structureOnly;
  int present = 0;
  for (const Database& db : target.databases) present += db.present ? 1 : 0;

  Progress progress(tool.err, "check", static_cast<uint64_t>(present), "databases");
  bool findings = false;
  for (const Database& db : target.databases) {
    if (!db.present) {
      tool.out << db.label << ": not made yet (no " << db.files.data << ")\n";
      continue;
    }
    check::Report report;
    const bool settled = ReadSettled(db.files, [&] {
      report = check::CheckFileSet(check::FileSetPaths{db.files.data, db.files.index, db.files.dia},
                                   checkOptions);
    });
    // The lines go out with the bar off the line, never into it.
    progress.Hide();
    for (const std::string& line : check::ReportLines(report))
      tool.out << db.label << ": " << line << "\n";
    if (!settled)
      tool.out << db.label
               << ": note: written by another program during every attempt of the check; "
                  "run it again when the set is idle\n";
    findings = findings || !report.ok();
    tool.out.flush();
    progress.Advance();
  }
  tool.exitCode = findings ? kExitFindings : kExitDone;
}

}  // namespace

void AddCheckCommand(CLI::App& app, Tool& tool) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* check = app.add_subcommand(
      "check",
      "integrity check of every set: one line per finding; exit 0 clean, 1 findings, 2 usage; "
      "read-only, takes no lock");
  AddTargetOptions(*check, options->target);
  check->add_flag("--allow-journal", options->allowJournal,
                  "a journal awaiting roll-back is not a finding");
  check->add_flag("--structure-only", options->structureOnly,
                  "no check of the keys and chains against the records");
  check->callback([&tool, options] { RunCheck(tool, *options); });
}

}  // namespace tandrix
