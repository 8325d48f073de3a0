// The run state that the phases share. One Upgrade lives for the whole run;
// each item of the run state has one phase that sets it. The services the
// phases call are not part of it: each phase is handed those it uses.
#ifndef KAVRO_RUN_UPGRADE_H_
#define KAVRO_RUN_UPGRADE_H_

#include <array>
#include <memory>
#include <string>

#include "package/package_info.h"
#include "package/package_verdict.h"
#include "package/signature/trusted_keys.h"
#include "platform/serial/com_port_number.h"
#include "platform/serial/serial.h"
#include "run/run_facts.h"
#include "run/upgrade_options.h"

namespace kavro {

/// The run state. The names are those of the upgrade's design.
struct Upgrade {
  SerialPort* ModemPort = nullptr;  // clear when no port is open
  char PortDigit = '1';             // '1' to '4': the COM port in use
  /// PortDigit's port, for its other forms (index, number, name).
  ComPortNumber RunPort() const { return ComPortNumber::OfDigit(PortDigit); }
  bool ModemFound = false;
  std::array<bool, kComPortCount> PortPresent{};  // COM 1 to COM 4 known to the system
  bool UpgradeAccepted = false;
  PackageInfo Package;
  // The package as the run opened it, once: the file the header reader and
  // the extraction read, its signature's check and the summary of its bytes.
  // Null until OpenPackage.
  std::unique_ptr<PackageVerdict> Verdict;
  UpgradeOptions Options;
  // The package file: the running program's, or the one --package names.
  std::string PackagePath;
  // The keys, revocations and policy a signed package is judged by; none
  // (TrustFolders{}) unless the program names them.
  TrustFolders Trust{};
  RunFacts Facts;
};

}  // namespace kavro

#endif  // KAVRO_RUN_UPGRADE_H_
