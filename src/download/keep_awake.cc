// Holds the machine awake for the download through logind.
#include "download/keep_awake.h"

#include "package/package_text.h"

namespace kavro {

std::string KeepAwakeReason(const Upgrade& upgrade) {
  std::string model = PackageModelText(upgrade.Package.PackageDescription);
  while (!model.empty() && model.back() == ' ') model.pop_back();
  if (model.empty()) model = "KAVRO";
  const int index = upgrade.RunPort().index();
  std::string port = upgrade.RunPort().name();
  if (upgrade.p.holds != nullptr && upgrade.RunPort().valid()) {
    std::string device = upgrade.p.holds->PortDevice(index);
    if (!device.empty()) port += " (" + device + ")";
  }
  return "Uploading new firmware to the " + model + " modem on " + port +
         "; a sleep or shutdown now would leave the modem unusable";
}

void KeepMachineAwake(Upgrade& upgrade) {
  if (upgrade.p.holds == nullptr || upgrade.p.holds->KeptAwake()) return;
  // logind may take its time: the screen shows what comes first.
  upgrade.p.console.Flush();
  upgrade.p.holds->KeepAwake("kavro-upgrade", KeepAwakeReason(upgrade));
}

void LetMachineSleep(Upgrade& upgrade) {
  if (upgrade.p.holds == nullptr || !upgrade.p.holds->KeptAwake()) return;
  upgrade.p.console.Flush();
  upgrade.p.holds->ReleaseAwake();
}

}  // namespace kavro
