// Whatever ends a run, the user gets one message and nothing the run made is
// left behind.
#include "sequence/exit_routine.h"

#include "download/keep_awake.h"
#include "modem/modem_manager_ports.h"
#include "status/status.h"

namespace kavro {

void InstallExitRoutine(Upgrade& upgrade, ExtractedImages& images) {
  upgrade.p.exits.Push([&upgrade, &images](int status) {
    ExitChain& exits = upgrade.p.exits;
    std::string message = OutcomeMessage(status, upgrade.PortDigit);
    if (!message.empty()) {
      upgrade.BeforeEndingLine();
      upgrade.p.console.Write(message);
      upgrade.p.console.EndLine();
      upgrade.AfterEndingLine(message);
    }
    if (status > kSignalStatusBase && exits.in_critical_span()) {
      // A deliberate stop in the middle of the upload: the user must know
      // that the modem cannot be used as it is. Standard error ends with it;
      // the screen too, unless it is the same terminal.
      if (!exits.screen_lost() && !StandardErrorIsStandardOutput()) {
        upgrade.p.console.WriteLine(kStoppedDownloadLine);
      }
      exits.SetClosingReport(StoppedDownloadAdvice(status - kSignalStatusBase));
    }
    // Only what this run made: a file or folder that cannot be removed is
    // passed over (the folder then stays, and a later run clears it).
    images.Remove();
    // The outcome stands on the screen before the clean-up's waits.
    upgrade.p.console.Flush();
    // A transfer cut short is counted while its port still stands.
    if (upgrade.Facts.count_transfer) {
      upgrade.Facts.count_transfer();
      upgrade.Facts.count_transfer = nullptr;
    }
    // The package file (or its sealed copy) goes; what its signature said
    // stays for the report.
    if (upgrade.Verdict) upgrade.Verdict->read.file.reset();
    if (upgrade.ModemFound) upgrade.p.serial.ClosePort(upgrade.ModemPort);
    // The port is closed: ModemManager may have it back, and the machine may
    // sleep again.
    HandPortsBackToModemManager(upgrade);
    LetMachineSleep(upgrade.p.holds, upgrade.p.console);
  });
}

}  // namespace kavro
