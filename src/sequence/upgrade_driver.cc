// The order of the phases in one place, so that a reader sees the whole upgrade
// at once.
#include "sequence/upgrade_driver.h"

#include "download/flash_download.h"
#include "download/keep_awake.h"
#include "modem/identify_modem.h"
#include "modem/modem_manager_ports.h"
#include "modem/response_reader.h"
#include "modem/rom_check.h"
#include "modem/select_modem_port.h"
#include "modem/speed_probe.h"
#include "package/package_text.h"
#include "platform/console/key_choice.h"
#include "run/phase_times.h"
#include "sequence/exit_routine.h"
#include "status/status.h"
#include "unpack/extract_images.h"
#include "unpack/open_package.h"
#include "unpack/read_package_header.h"

namespace kavro {

namespace {

// The cut texts are shown as outside text, no longer than an answer buffer
// holds: the description comes from the appended package, and a NUL in it
// must not reach the terminal raw.
void WriteCut(Console& console, const std::string& cut) {
  console.WriteOutside(cut.substr(0, kResponseBufferSize));
}

}  // namespace

void ShowFirstScreen(Console& console, const PackageInfo& package) {
  const std::string& description = package.PackageDescription;
  console.MoveTo(1, 1);
  console.WriteLine("KAVRO UPGRADE UTILITY VERSION 2.0 FOR KAVRO MODEM");
  console.WriteLine("Program date 04-02-1997.");
  console.MoveTo(1, 5);
  console.Write("This upgrade is designed for :  ");
  WriteCut(console, PackageModelText(description));
  console.EndLine();
  console.EndLine();
  console.Write("Modem firmware version ");
  WriteCut(console, PackageVersionText(description));
  console.MoveTo(1, 9);
  console.WriteLine("In order to upgrade your modem successfully it is very important that you : ");
  console.EndLine();
  console.WriteLine("1. Close all other programs.");
  console.WriteLine("2. Make sure the modem is turned ON");
  console.EndLine();
}

void ShowPlanScreen(Console& console) {
  console.WriteLine("The upgrade procedure will consist of the following steps :");
  console.WriteLine("1. Identifying the COM port on witch your Modem is attached.");
  console.WriteLine("2. Check Modem firmware integrity.");
  console.WriteLine("3. Upload Modem firmware.");
  console.WriteLine("4. Check if upload checksum is correct.");
  console.EndLine();
}

void ConfirmProceed(Console& console, ExitChain& exits, const UpgradeOptions& options) {
  console.DiscardTypeAhead();
  console.WriteLine("Do you wish to proceed ? (Y/N) ");
  // A run told to go on, or only to check, answers yes itself.
  const bool answered = options.yes || options.check;
  int key = answered ? 'Y' : ReadChoiceKey(console, "YyNn");
  if (key == 'y') key = 'Y';
  if (key == 'n') key = 'N';
  if (key == 'N') exits.Terminate(kOutcomeRefused);
  console.Clear();
}

void UpgradeDriver(Platform& platform, Upgrade& upgrade, ExtractedImages& images) {
  InstallExitRoutine(platform, upgrade, images);
  Console& console = platform.console;
  ExitChain& exits = platform.exits;
  console.Clear();
  console.SetBreakCheck(false);
  // The upgrade's own sequence clears both flags here; a new Upgrade has
  // them clear already, so this changes nothing.
  upgrade.ModemFound = false;
  upgrade.UpgradeAccepted = false;
  // The modem phases' one answer buffer; the download keeps its own.
  ResponseReader answers;
  ModemServices modem{console, platform.serial, platform.clock, exits};
  auto begin_phase = [&platform, &upgrade](const char* name) {
    BeginPhase(platform.clock, platform.console, upgrade.Facts, name);
  };

  begin_phase("package");
  ReadPackageHeader(platform.files, exits, upgrade);
  CheckPackageSignature(platform.files, exits, upgrade);
  begin_phase("questions");
  ShowFirstScreen(console, upgrade.Package);
  ConfirmProceed(console, exits, upgrade.Options);
  ShowPlanScreen(console);
  ConfirmProceed(console, exits, upgrade.Options);

  begin_phase("search");
  TakePortsFromModemManager(platform.holds, console);
  SelectModemPort(modem, upgrade, answers);
  KeepRunPortFromModemManager(platform.holds, console, exits, upgrade);
  begin_phase("speed_probe");
  SpeedProbe(modem, upgrade, answers);
  if (upgrade.ModemPort != nullptr) upgrade.Facts.port_rate = upgrade.ModemPort->Rate();
  begin_phase("identify");
  IdentifyModem(modem, upgrade, answers);
  // IdentifyModem returns only with the flag set, so the test always
  // passes; the upgrade's sequence names it, and the run flag of
  // FlashDownload is that flag.
  if (upgrade.UpgradeAccepted) {
    begin_phase("extract");
    ExtractImages(console, exits, upgrade, images);
    begin_phase("download");
    FlashDownload(platform, upgrade, images, upgrade.UpgradeAccepted, upgrade.ModemPort);
  }
  // Set again, as the upgrade's sequence does, so that the ROM check is
  // active in every case.
  upgrade.UpgradeAccepted = true;
  begin_phase("rom_check");
  RomCheck(modem, upgrade, answers);
  LetMachineSleep(platform.holds, console);
  EndPhase(platform.clock, console, upgrade.Facts);
  exits.EndCriticalSpan();
  exits.Terminate(kOutcomeSuccess);
}

}  // namespace kavro
