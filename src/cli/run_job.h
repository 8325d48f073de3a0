// The job of a run: an upgrade, or with --check the package's verdict first
// and then the run up to where the upload would be offered.
#ifndef KAVRO_CLI_RUN_JOB_H_
#define KAVRO_CLI_RUN_JOB_H_

#include "cli/command_line.h"
#include "package/signature/trusted_keys.h"
#include "platform/serial/com_mapping.h"
#include "run/history_place.h"
#include "sequence/run_upgrade.h"

namespace kavro {

/// What |command| asks of a run: its options, its package (--package's, or
/// this program's file), its report, the keys of |trust| and the runs'
/// |history|.
RunRequest RunRequestOf(const CommandLine& command, const TrustFolders& trust,
                        const HistoryPlace& history);

/// A check (--check): judges the package first, as --package-info does, and
/// writes its lines (on standard error with --json). A package that would
/// end the run ends the check there, with the run's status and its words on
/// standard error, and with --json its report; a sound one goes on, read on
/// from the same opening, as a run that ends where the upload question would
/// be asked (RunUpgrade).
int RunCheck(const RunRequest& request, const ComMapping& coms);

/// The run |command| asks for: RunCheck with --check, otherwise RunUpgrade.
int RunJob(const CommandLine& command, const ComMapping& coms, const TrustFolders& trust,
           const HistoryPlace& history);

}  // namespace kavro

#endif  // KAVRO_CLI_RUN_JOB_H_
