// Makes sure that only the modem this package is for is offered the upload.
#include "modem/identify_modem.h"

#include <algorithm>

#include "modem/modem_port.h"
#include "package/package_text.h"
#include "platform/console/key_choice.h"
#include "platform/text.h"
#include "status/status.h"

namespace kavro {

namespace {

constexpr uint32_t kSettleMs = 500;
constexpr uint32_t kIdentifySeconds = 2;
constexpr long kModemVersionLength = 6;

}  // namespace

std::string ModemVersionText(const std::string& answer) {
  long dot = static_cast<long>(TextPos(answer, "."));
  if (dot == 0) return {};
  return TextCopy(answer, dot - 1, kModemVersionLength);
}

std::string AskModemIdentity(ModemServices& modem, SerialPort& port, ResponseReader& reader) {
  ResponseWait wait;
  wait.flush = true;
  wait.command = "ATI3";
  wait.pattern = "OK";
  wait.seconds = kIdentifySeconds;
  // The modem's echo of the command is dropped, but only while it is all that
  // has come. So is an "OK" with nothing before it: the late answer of a
  // modem slow to answer the speed probe, whose last try it answers after
  // the flush, never the answer to "ATI3", which names the model first.
  wait.buffer_test = [](ResponseReader& collected) {
    if (collected.text() == "ATI3" || collected.text() == "OK") collected.Empty();
  };
  // Whether "OK" came or not, the caller goes on with what was collected.
  AwaitResponse(modem, port, reader, wait);
  std::string answer = reader.text();
  size_t ok = TextPos(answer, "OK");
  if (ok != 0) answer.erase(ok - 1, 2);
  return answer;
}

void IdentifyModem(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader) {
  Console& console = modem.console;
  modem.clock.PauseMs(kSettleMs);
  console.WriteLine(std::string("2 Identifying modem on COM") + upgrade.PortDigit);

  std::string answer = AskModemIdentity(modem, *upgrade.ModemPort, reader);
  upgrade.Facts.modem_answer = reader.text();
  console.WriteOutside(answer);
  console.EndLine();

  std::string modem_version = ModemVersionText(answer);
  upgrade.Facts.modem_version_before = WholeVersionText(answer);

  // What is left up to the last capital V is the model text.
  size_t last_v = answer.rfind('V');
  answer.erase(last_v == std::string::npos ? 0 : last_v + 1);
  reader.Assign(answer);
  const std::string& description = upgrade.Package.PackageDescription;
  // A bare "V1.10" leaves "V", which every description holds: a device that
  // names no model (or only blanks) before its version is no modem of ours.
  const bool names_model = answer.size() > 1 && answer.find_first_not_of(' ') < answer.size() - 1;
  if (!names_model || !TextContains(description, answer)) {
    modem.exits.Terminate(kOutcomeModemMismatch);
  }

  modem_version.erase(std::remove(modem_version.begin(), modem_version.end(), ' '),
                      modem_version.end());
  // The model as it matched, without the "V" that opens the version.
  upgrade.Facts.modem_model = answer.substr(0, answer.empty() ? 0 : answer.size() - 1);
  while (!upgrade.Facts.modem_model.empty() && upgrade.Facts.modem_model.back() == ' ') {
    upgrade.Facts.modem_model.pop_back();
  }
  upgrade.Facts.modem_version = modem_version;
  const std::string package_version = PackageVersionText(description);
  // --force, or "/O" as the command line reads it.
  const bool forced = upgrade.Options.force;
  upgrade.Facts.package_version = WholeVersionText(description);
  const VersionOrder order =
      CompareVersions(upgrade.Facts.package_version, upgrade.Facts.modem_version_before);
  const char* order_name = VersionOrderName(order);
  upgrade.Facts.package_is = order_name != nullptr ? order_name : "";
  // Nobody at the keyboard weighs the two versions: an older package is not
  // uploaded unless the command line says so.
  const bool unattended = upgrade.Options.yes || upgrade.Options.check;

  if (modem_version != package_version || forced) {
    console.Write("Present Modem firmware version is : ");
    console.WriteOutside(modem_version);  // it came from the modem
    console.EndLine();
    console.Write("This program will upgrade your Modem firmware to version : ");
    // Cut from the package description, shown as the first screen shows it.
    console.WriteOutside(package_version);
    console.EndLine();
    if (order == VersionOrder::kUnknown) console.WriteLine(kVersionsUnorderedLine);
    if (order == VersionOrder::kOlder && unattended && !upgrade.Options.allow_older) {
      modem.exits.Terminate(kOutcomeOlderPackage);
    }
    // A check ends where the user would decide: the modem matches and would
    // be upgraded. Nothing has been written or sent for the download.
    if (upgrade.Options.check) {
      console.WriteLine(kCheckEndLine);
      modem.exits.Terminate(kOutcomeSuccess);
    }
    // Keys typed during the search and the identification must not start
    // the upload.
    console.DiscardTypeAhead();
    console.WriteLine("Do you wish to upload Modem firmware  ? (Y/N) ");
    const int key = upgrade.Options.yes ? 'Y' : ReadChoiceKey(console, "YyNn");
    upgrade.UpgradeAccepted = key == 'Y' || key == 'y';
  }
  if (upgrade.UpgradeAccepted) return;

  if (!forced && modem_version == package_version) modem.exits.Terminate(kOutcomeAlreadyUpgraded);
  modem.exits.Terminate(kOutcomeNotSelected);
}

}  // namespace kavro
