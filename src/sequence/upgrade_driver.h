// The upgrade from start to end: the two opening screens, the proceed
// questions and the phases in their fixed order.
#ifndef KAVRO_SEQUENCE_UPGRADE_DRIVER_H_
#define KAVRO_SEQUENCE_UPGRADE_DRIVER_H_

#include "platform/console/console.h"
#include "platform/process/process.h"
#include "run/platform.h"
#include "run/upgrade.h"
#include "unpack/extracted_images.h"

namespace kavro {

/// Runs the whole upgrade on |platform|, made ready, with the run state
/// |upgrade|; each phase gets the services it uses. The images go to
/// |images|, which must outlive the exit chain. Never returns: every run ends
/// by terminating with its outcome, 0 after a complete upgrade.
[[noreturn]] void UpgradeDriver(Platform& platform, Upgrade& upgrade, ExtractedImages& images);

/// Asks "Do you wish to proceed ? (Y/N) " and waits for Y or N in either
/// case, ignoring every other key without output. On Y it clears the screen
/// and returns; on N it ends the run with outcome 2. --yes and --check
/// (|options|) answer Y.
void ConfirmProceed(Console& console, ExitChain& exits, const UpgradeOptions& options);

/// The first screen: banner, program date, the target model and firmware
/// version cut from the package description, and the advice. Ends with the
/// cursor on row 14, where the proceed question goes.
void ShowFirstScreen(Console& console, const PackageInfo& package);

/// The plan of the upgrade's four steps, on a cleared screen.
void ShowPlanScreen(Console& console);

}  // namespace kavro

#endif  // KAVRO_SEQUENCE_UPGRADE_DRIVER_H_
