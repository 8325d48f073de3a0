// The last word on an upload: only the modem itself can say that its new
// firmware is sound.
#include "modem/rom_check.h"

#include "modem/modem_port.h"
#include "platform/text.h"
#include "status/status.h"

namespace kavro {

namespace {

constexpr int kRomCheckTries = 3;
constexpr uint32_t kRomCheckSeconds = 3;

}  // namespace

void RomCheck(Upgrade& upgrade, ResponseReader& reader) {
  Console& console = upgrade.p.console;
  console.Clear();
  bool answered = false;
  if (!upgrade.UpgradeAccepted) return;

  // The 336 modem confirms with two "OK" in a row; the 560 modem with one.
  const bool single_ok = TextContains(upgrade.Package.PackageDescription, "KAVRO vimbra 560");
  ResponseWait wait;
  wait.flush = true;  // leftovers from the restart must not count
  wait.command = "ATI2";
  wait.pattern = "OKOK";
  wait.seconds = kRomCheckSeconds;
  wait.also_found = [single_ok](std::string_view buffer) {
    return single_ok && TextContains(buffer, "OK");
  };
  for (int tries = 0; tries < kRomCheckTries && !answered; ++tries) {
    answered = AwaitResponse(upgrade, *upgrade.ModemPort, reader, wait);
  }

  if (!answered) upgrade.Terminate(kOutcomeModemChecksum);
  console.WriteLine("Firmware upload to Modem completed succesfully");
}

}  // namespace kavro
