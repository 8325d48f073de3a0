// Takes the COM ports' devices from ModemManager for the run and gives them back.
#include "modem/modem_manager_ports.h"

#include <string>

#include "platform/serial/com_port_number.h"

namespace kavro {

namespace {

std::string PortLabel(const ModemManagerPort& port, int index) {
  return ComPortNumber::OfIndex(index).name() + " (" + port.view.device + ")";
}

std::string RuleAdvice(const DeviceManagerView& view) {
  if (view.ignore_rule.empty()) return {};
  return "; to keep ModemManager off it for good, put this line in " + view.rule_file +
         " and run \"udevadm control --reload\" and \"udevadm trigger\": " + view.ignore_rule;
}

void HandBack(SystemHolds& holds, Console& console, int index) {
  console.Flush();  // ModemManager may take its time
  ModemManagerPort& port = holds.modem_manager_ports[index];
  if (!port.taken) return;
  holds.ReturnDevice(port.view.uid);
  port.taken = false;
}

// What standard error says of ModemManager and COM |index| + 1; empty where
// there is nothing to say.
std::string ModemManagerLine(const ModemManagerPort& port, int index) {
  const std::string label = PortLabel(port, index);
  switch (port.view.kind) {
    case DeviceManagerView::kNotRunning:
    case DeviceManagerView::kLeftAlone:
      return {};
    case DeviceManagerView::kHasModem:
      if (port.taken) {
        return "kavro-upgrade: ModemManager had the modem on " + label +
               "; it left the device alone for this run (mmcli --inhibit-device=" + port.view.uid +
               ") and has it back at the end";
      }
      return "kavro-upgrade: ModemManager has the modem on " + label +
             " and would not let it go (" + port.refusal + ")" + RuleAdvice(port.view);
    case DeviceManagerView::kMayProbe:
      return "kavro-upgrade: ModemManager runs and may probe " + label +
             ", and it can be asked to leave a device alone only once it has taken it as a "
             "modem (" +
             port.view.detail + ")" + RuleAdvice(port.view);
  }
  return {};
}

// Where the run ends before its port is known: the line of every port the
// search tried.
void ReportModemManagerAfterSearch(SystemHolds& holds, ExitChain& exits, const Upgrade& upgrade) {
  if (holds.modem_manager_reported) return;
  holds.modem_manager_reported = true;
  for (int i = 0; i < kComPortCount; ++i) {
    // The ports the search tried: those it found, or the one the user named.
    if (!upgrade.PortPresent[i] && i != upgrade.RunPort().index()) continue;
    std::string line = ModemManagerLine(holds.modem_manager_ports[i], i);
    if (!line.empty()) exits.AddReport(line);
  }
}

}  // namespace

void TakePortsFromModemManager(SystemHolds* holds, Console& console) {
  if (holds == nullptr) return;
  console.Flush();  // the screen stands while ModemManager lets go
  for (int i = 0; i < kComPortCount; ++i) {
    ModemManagerPort& port = holds->modem_manager_ports[i];
    port = ModemManagerPort{};
    port.view = holds->LookUpPort(i);
    if (port.view.kind != DeviceManagerView::kHasModem) continue;
    HoldResult taken = holds->TakeDevice(port.view.uid);
    port.taken = taken.kind == HoldResult::kHeld;
    if (!port.taken) port.refusal = taken.detail;
  }
}

void KeepRunPortFromModemManager(SystemHolds* holds, Console& console, ExitChain& exits,
                                 const Upgrade& upgrade) {
  if (holds == nullptr) return;
  const int run_index = upgrade.RunPort().index();
  for (int i = 0; i < kComPortCount; ++i) {
    if (i != run_index) HandBack(*holds, console, i);
  }
  if (!upgrade.RunPort().valid()) return;
  std::string line = ModemManagerLine(holds->modem_manager_ports[run_index], run_index);
  if (!line.empty()) exits.AddReport(line);
  holds->modem_manager_reported = true;
}

void HandPortsBackToModemManager(SystemHolds* holds, Console& console, ExitChain& exits,
                                 const Upgrade& upgrade) {
  if (holds == nullptr) return;
  // A search that found no modem may have met one that ModemManager talks to.
  ReportModemManagerAfterSearch(*holds, exits, upgrade);
  for (int i = 0; i < kComPortCount; ++i) HandBack(*holds, console, i);
}

}  // namespace kavro
