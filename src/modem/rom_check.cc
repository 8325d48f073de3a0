// The last word on an upload: only the modem itself can say that its new
// firmware is sound.
#include "modem/rom_check.h"

#include "modem/identify_modem.h"
#include "modem/modem_port.h"
#include "package/package_text.h"
#include "platform/text.h"
#include "run/ending_line.h"
#include "status/status.h"

namespace kavro {

namespace {

constexpr const char kSuccessLine[] = "Firmware upload to Modem completed succesfully";

constexpr int kRomCheckTries = 3;
constexpr uint32_t kRomCheckSeconds = 3;

}  // namespace

void RomCheck(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader) {
  Console& console = modem.console;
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
    answered = AwaitResponse(modem, *upgrade.ModemPort, reader, wait);
  }

  if (!answered) modem.exits.Terminate(kOutcomeModemChecksum);

  // A sound ROM is not yet the new firmware: the modem must name the
  // package's version, as it named its old one.
  const std::string answer = AskModemIdentity(modem, *upgrade.ModemPort, reader);
  upgrade.Facts.modem_answer_after = answer;
  upgrade.Facts.modem_version_after = WholeVersionText(answer);
  const std::string& expected = upgrade.Facts.package_version.empty()
                                    ? WholeVersionText(upgrade.Package.PackageDescription)
                                    : upgrade.Facts.package_version;
  const std::string& named = upgrade.Facts.modem_version_after;
  const VersionOrder order = CompareVersions(expected, named);
  // Versions that do not read as numbers must be the same text.
  const bool confirmed = order == VersionOrder::kSame ||
                         (order == VersionOrder::kUnknown && !named.empty() && named == expected);
  if (!confirmed) modem.exits.Terminate(kOutcomeVersionUnconfirmed);
  BeforeEndingLine(console, modem.exits);
  console.WriteLine(kSuccessLine);
  AfterEndingLine(console, modem.exits, kSuccessLine);
}

}  // namespace kavro
