// A run of the upgrade from the command line's options to its status: the
// layers made ready in their order, the report armed, the phases run.
#ifndef KAVRO_SEQUENCE_RUN_UPGRADE_H_
#define KAVRO_SEQUENCE_RUN_UPGRADE_H_

#include <memory>
#include <string>

#include "package/package_verdict.h"
#include "package/signature/trusted_keys.h"
#include "platform/serial/com_mapping.h"
#include "run/history_place.h"
#include "run/upgrade_options.h"

namespace kavro {

/// What a run is asked to do, as the command line and the program give it.
struct RunRequest {
  UpgradeOptions options;
  std::string package_path;  // the package file: --package's or this program's
  bool json = false;         // the report on standard output, the log on standard error
  TrustFolders trust;        // the keys, revocations and policy a signature is judged by
  HistoryPlace history;      // where the runs are kept
};

/// Runs the upgrade |request| asks for over the ports of |coms| and returns
/// its status. |judged|: the package as a check opened it already, which the
/// run reads on in place of opening it again; null to open it in the run.
int RunUpgrade(const RunRequest& request, const ComMapping& coms,
               std::unique_ptr<PackageVerdict> judged = nullptr);

}  // namespace kavro

#endif  // KAVRO_SEQUENCE_RUN_UPGRADE_H_
