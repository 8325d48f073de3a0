#include "sequence/exit_routine.h"

#include "sequence/outcome.h"

namespace kavro {

std::string OutcomeMessage(int status, char port_digit) {
  switch (status) {
    case kOutcomeFirmwareChecksum: return "Checksum fail in firmware.";
    case kOutcomeNoModem: return "There was not found a modem.";
    case kOutcomeModemMismatch: return "The modem does not match this upgrade.";
    case kOutcomeNotSelected: return "There was not selected any firmware.";
    case kOutcomeAlreadyUpgraded: return "The Modem is already upgraded.";
    case kOutcomeTempRead: return "Error reading temp file.";
    case kOutcomeUploadFailed: return "Upload failed. Turn off Modem and try again.";
    case kOutcomeRestartFailed: return "Modem failed to restart. Turn off Modem and try again.";
    case kOutcomeTempCreate: return "Error creating temp file. Disk write protected ?.";
    case kOutcomeModemChecksum: return "Checksum fail in Modem. Turn off Modem and try again.";
    case kOutcomeComPortFail: return "Com port fail.";
    case kOutcomeComError: return std::string("Unexpected error on COM") + port_digit;
    default: return {};
  }
}

void InstallExitRoutine(Upgrade& upgrade) {
  upgrade.p.exits.Push([&upgrade](int status) {
    std::string message = OutcomeMessage(status, upgrade.PortDigit);
    if (!message.empty()) {
      upgrade.p.console.Write(message);
      upgrade.p.console.EndLine();
    }
    // Leftovers of an earlier run go too; a file that is not there, or that
    // cannot be removed, is passed over.
    upgrade.p.files.Remove(kLoaderTempFile);
    upgrade.p.files.Remove(kFlashTempFile);
    if (upgrade.ModemFound) upgrade.p.serial.ClosePort(upgrade.ModemPort);
  });
}

void ReportProtocolFailure(Upgrade& upgrade, const std::string& message, uint16_t number) {
  upgrade.p.console.Write(message + ": " + std::to_string(number));
  upgrade.p.console.EndLine();
  upgrade.Terminate(kStatusProtocolFailure);
}

}  // namespace kavro
