// Holds the machine awake for the download through logind.
#include "download/keep_awake.h"

#include "package/package_text.h"

namespace kavro {

// Takes and releases the hold on sleep, and words the reason shown for it. KeepMachineAwake and
// LetMachineSleep both ask KeptAwake first, so a hold is taken only when there is none and
// released only when there is one.
std::string KeepAwakeReason(SystemHolds* holds, const std::string& description,
                            ComPortNumber port) {
  std::string model = PackageModelText(description);
  while (!model.empty() && model.back() == ' ') model.pop_back();
  // A description that gives no model, or only blanks, still makes a whole sentence: "the KAVRO
  // modem on".
  if (model.empty()) model = "KAVRO";
  std::string shown = port.name();
  if (holds != nullptr && port.valid()) {
    std::string device = holds->PortDevice(port.index());
    // A device "/dev/ttyS0" adds " (/dev/ttyS0)"; without one the name stands alone.
    if (!device.empty()) shown += " (" + device + ")";
  }
  return "Uploading new firmware to the " + model + " modem on " + shown +
         "; a sleep or shutdown now would leave the modem unusable";
}

void KeepMachineAwake(SystemHolds* holds, Console& console, const std::string& description,
                      ComPortNumber port) {
  if (holds == nullptr || holds->KeptAwake()) return;
  // logind may take its time: the screen shows what comes first.
  console.Flush();
  holds->KeepAwake("kavro-upgrade", KeepAwakeReason(holds, description, port));
}

void LetMachineSleep(SystemHolds* holds, Console& console) {
  if (holds == nullptr || !holds->KeptAwake()) return;
  console.Flush();
  holds->ReleaseAwake();
}

}  // namespace kavro
