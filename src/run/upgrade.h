// The run: the platform services that the phases call and the run state that
// they share. One Upgrade lives for the whole run; each item of the run state
// has one phase that sets it.
#ifndef KAVRO_RUN_UPGRADE_H_
#define KAVRO_RUN_UPGRADE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package/package_info.h"
#include "package/package_verdict.h"
#include "platform/console/console.h"
#include "platform/files/file_system.h"
#include "platform/process/process.h"
#include "platform/serial/com_port_number.h"
#include "platform/serial/serial.h"
#include "platform/system/system_holds.h"
#include "platform/time/clock.h"
#include "run/run_facts.h"
#include "run/upgrade_options.h"

namespace kavro {

class TransferLayer;

/// The services of the platform, made ready before the run starts.
struct Platform {
  Console& console;
  ExitChain& exits;
  FileSystem& files;
  SerialLayer& serial;
  Clock& clock;
  TransferLayer& transfers;
  std::string program_path;  // the package file: the running program's or --package's
  // logind and ModemManager, and what the run holds of them; none where the
  // run asks no system service.
  SystemHolds* holds = nullptr;
  // The keys, revocations and policy a signed package is judged by; none
  // (TrustFolders{}) unless the program names them.
  TrustFolders trust{};
};

/// The run state. The names are those of the upgrade's design.
struct Upgrade {
  explicit Upgrade(const Platform& platform) : p(platform) {}

  Platform p;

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
  RunFacts Facts;

  /// Ends the phase under way in Facts.phases (if any) and starts |name|.
  void BeginPhase(const std::string& name);
  /// Ends the phase under way, if any; what it drew goes to the screen.
  void EndPhase();

  /// Just before the run's ending line: hands the screen's frame out and,
  /// where standard error shows on the same terminal, writes the lines
  /// gathered for it (ExitChain::AddReport) first, so that the ending line
  /// stays the last text the user reads.
  void BeforeEndingLine();
  /// Just after the run's ending line |line|: where standard error shows on
  /// the same terminal, the lines the clean-up adds for it (the trace's
  /// name, the ports left unchecked) are followed by |line| again.
  void AfterEndingLine(const std::string& line);

  /// Ends the run with |outcome|; the exit routine writes its message.
  [[noreturn]] void Terminate(int outcome) { p.exits.Terminate(outcome); }
};

}  // namespace kavro

#endif  // KAVRO_RUN_UPGRADE_H_
