// Whatever ends a run, the user gets one message and nothing the run made is
// left behind.
#include "sequence/exit_routine.h"

#include "download/keep_awake.h"
#include "modem/modem_manager_ports.h"
#include "run/ending_line.h"
#include "status/status.h"

namespace kavro {

void InstallExitRoutine(Platform& platform, Upgrade& upgrade, ExtractedImages& images) {
  // The routine holds the services, not |platform|: a caller may gather
  // them in a record that is gone before the chain runs.
  platform.exits.Push([&console = platform.console, &exits = platform.exits,
                       &serial = platform.serial, holds = platform.holds, &upgrade,
                       &images](int status) {
    std::string message = OutcomeMessage(status, upgrade.PortDigit);
    if (!message.empty()) {
      BeforeEndingLine(console, exits);
      console.Write(message);
      console.EndLine();
      AfterEndingLine(console, exits, message);
    }
    if (status > kSignalStatusBase && exits.in_critical_span()) {
      // A deliberate stop in the middle of the upload: the user must know
      // that the modem cannot be used as it is. Standard error ends with it;
      // the screen too, unless it is the same terminal.
      if (!exits.screen_lost() && !StandardErrorIsStandardOutput()) {
        console.WriteLine(kStoppedDownloadLine);
      }
      exits.SetClosingReport(StoppedDownloadAdvice(status - kSignalStatusBase));
    }
    // Only what this run made: a file or folder that cannot be removed is
    // passed over (the folder then stays, and a later run clears it).
    images.Remove();
    // The outcome stands on the screen before the clean-up's waits.
    console.Flush();
    // The images' bytes handed are counted while their port still stands.
    if (upgrade.Facts.count_transfer) {
      upgrade.Facts.count_transfer();
      upgrade.Facts.count_transfer = nullptr;
    }
    // The package file (or its sealed copy) goes; what its signature said
    // stays for the report.
    if (upgrade.Verdict) upgrade.Verdict->read.file.reset();
    if (upgrade.ModemFound) serial.ClosePort(upgrade.ModemPort);
    // The port is closed: ModemManager may have it back, and the machine may
    // sleep again.
    HandPortsBackToModemManager(holds, console, exits, upgrade);
    LetMachineSleep(holds, console);
  });
}

}  // namespace kavro
