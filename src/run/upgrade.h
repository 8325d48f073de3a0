// The run: the platform services that the phases call and the run state that
// they share. One Upgrade lives for the whole run; each item of the run state
// has one phase that sets it.
#ifndef KAVRO_RUN_UPGRADE_H_
#define KAVRO_RUN_UPGRADE_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "package/package_info.h"
#include "platform/console/console.h"
#include "platform/files/file_system.h"
#include "platform/process/process.h"
#include "platform/serial/serial.h"
#include "platform/time/clock.h"
#include "platform/time/timer.h"

namespace kavro {

class TransferLayer;

inline constexpr size_t kResponseBufferSize = 100;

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
};

// A COM port that the search passed over, and why, in the words of its stderr line.
struct PassedOverPort {
  int com = 0;            // 1 to 4
  std::string device;     // the device or rfc2217:// name the COM port is set to
  std::string reason;     // e.g. "minicom (pid 8695, user ann) has it open"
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
  bool ResponseFound = false;
  int KeyChar = 0;                   // last key read, or last byte from the modem
  std::string ResponseBuffer;        // at most kResponseBufferSize characters
  unsigned ResponseIndex = 1;        // where the next kept character goes
  EventTimer ResponseTimer;
  PackageInfo Package;
  // What this run made, each empty until made and again once removed: the
  // run's folder and the LoaderTempFile and FlashTempFile inside it.
  std::string RunFolder;
  std::string LoaderTempFile;
  std::string FlashTempFile;
  std::vector<PassedOverPort> passed_over_ports;

  /// Ends the run with |outcome|; the exit routine writes its message.
  [[noreturn]] void Terminate(int outcome) { p.exits.Terminate(outcome); }
};

}  // namespace kavro

#endif  // KAVRO_RUN_UPGRADE_H_
