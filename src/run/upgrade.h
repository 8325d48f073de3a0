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
#include "platform/console/console.h"
#include "platform/files/file_system.h"
#include "platform/process/process.h"
#include "platform/system/system_holds.h"
#include "platform/serial/serial.h"
#include "platform/time/clock.h"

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
  std::string program_path;    // the running program file
  std::string first_argument;  // empty when there is none
  // logind and ModemManager; none where the run asks no system service.
  SystemHolds* holds = nullptr;
};

/// What the command line asks of the run beyond the questions at the keyboard.
/// All clear: the run asks every question, as at the keyboard.
struct UpgradeOptions {
  bool yes = false;    // Y to both proceed questions and to the upload question
  int com = 0;         // 1 to 4: that COM port, as "S" and its digit would; 0: ask
  bool force = false;  // offer the upload also when the modem has this version (/O)
  bool check = false;  // end where the upload question would be asked, with 0
};

// A COM port that the search passed over, and why, in the words of its stderr line.
struct PassedOverPort {
  int com = 0;            // 1 to 4
  std::string device;     // the device or rfc2217:// name the COM port is set to
  std::string reason;     // e.g. "minicom (pid 8695, user ann) has it open"
};

/// One step of the run and how long it took, for the run's report.
struct PhaseTime {
  std::string name;  // "package", "questions", "search", "speed_probe", ...
  int64_t ms = -1;   // -1 while it is under way
};

/// What the run learnt on its way, for the report a script reads at its end.
/// Each item is set by the phase that learns it and stays empty (or 0) when
/// the run ended before.
struct RunFacts {
  uint32_t port_rate = 0;   // bit/s the port is set to after the speed probe
  int port_clock = 0;       // 1, 2 or 4 times its programmed rate; 0: not probed
  std::string modem_answer; // the ATI3 answer as collected, "OK" included
  std::string modem_model;  // the model text that matched the package
  std::string modem_version;
  // Of each image: the bytes known to have left for the modem (the display's
  // "Bytes transferred"), and those handed to the device, which the modem
  // may have had too. -1: not sent.
  int64_t loader_bytes_sent = -1;
  int64_t flash_bytes_sent = -1;
  int64_t loader_bytes_handed = -1;
  int64_t flash_bytes_handed = -1;
  // Counts the transfer under way afresh, for a run that ends in it; empty
  // when none is.
  std::function<void()> count_transfer;
  std::vector<PhaseTime> phases;  // in the order they ran; the last may be cut short
  int64_t phase_started_ns = 0;
};

// How ModemManager stood to a COM port's device, and what this run took.
struct ModemManagerPort {
  DeviceManagerView view;
  bool taken = false;    // ModemManager leaves view.uid alone until it is handed back
  std::string refusal;   // ModemManager's words when it would not let the device go
};

/// The run state. The names are those of the upgrade's design.
struct Upgrade {
  explicit Upgrade(const Platform& platform) : p(platform) {}

  Platform p;

  SerialPort* ModemPort = nullptr;   // clear when no port is open
  char PortDigit = '1';              // '1' to '4': the COM port in use
  bool ModemFound = false;
  std::array<bool, 4> PortPresent{};  // COM 1 to COM 4 known to the system
  bool UpgradeAccepted = false;
  PackageInfo Package;
  UpgradeOptions Options;
  std::vector<PassedOverPort> passed_over_ports;
  RunFacts Facts;

  /// Ends the phase under way in Facts.phases (if any) and starts |name|.
  void BeginPhase(const std::string& name);
  /// Ends the phase under way, if any; what it drew goes to the screen.
  void EndPhase();
  // What ModemManager was asked for each COM port, and whether logind keeps
  // the machine awake.
  std::array<ModemManagerPort, 4> ModemManagerPorts;
  bool ModemManagerReported = false;  // standard error has its line
  bool MachineKeptAwake = false;

  /// Ends the run with |outcome|; the exit routine writes its message.
  [[noreturn]] void Terminate(int outcome) { p.exits.Terminate(outcome); }
};

}  // namespace kavro

#endif  // KAVRO_RUN_UPGRADE_H_
