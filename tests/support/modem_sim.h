// The simulated modem for end-to-end tests: kavro-modem-sim run in a folder
// of its own, its line reached through a symbolic link there.
#ifndef KAVRO_TESTS_SUPPORT_MODEM_SIM_H_
#define KAVRO_TESTS_SUPPORT_MODEM_SIM_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/spawned.h"

namespace kavro {

/// The fields of the simulator's summary line.
struct ModemSimSummary {
  std::vector<std::string> commands;  // every AT command line, in order
  uint64_t loader_bytes = 0;
  uint64_t flash_bytes = 0;
  uint64_t records = 0;
  uint64_t bad_records = 0;
  uint64_t idle_ms = 0;  // the line idle during the transfers
  uint64_t transfer_ms = 0;
  uint64_t ignored_bytes = 0;  // received at a rate the modem does not speak
};

/// Reads a "summary: ..." line; false when |line| is not one.
bool ParseModemSimSummary(std::string_view line, ModemSimSummary& summary);

class ModemSim {
 public:
  /// Starts the simulator with |args| besides its link, its summary file and
  /// its folder for saved images, and returns once the line is ready (the
  /// link exists). Throws std::runtime_error, with the simulator's account,
  /// when it does not come up within a few seconds.
  explicit ModemSim(std::vector<std::string> args = {});
  /// Kills the simulator if it still runs and removes its folder.
  ~ModemSim();
  ModemSim(const ModemSim&) = delete;
  ModemSim& operator=(const ModemSim&) = delete;

  /// The line: a symbolic link to the pseudo-terminal's slave side.
  const std::string& port() const { return port_; }
  /// The simulator's own temporary folder.
  const std::string& dir() const { return process_.dir(); }
  /// The images as the modem received them.
  std::string loader_path() const { return dir() + "/images/loader.srec"; }
  std::string flash_path() const { return dir() + "/images/flash.srec"; }

  /// Ends the simulator with SIGTERM and waits for it (killing it if it does
  /// not end within a few seconds). Gives its exit status, -1 when killed.
  int Stop();
  /// Waits up to |deadline| for the simulator to end by itself; true when it
  /// has ended.
  bool WaitForExit(std::chrono::milliseconds deadline);
  /// Waits up to |deadline| for |text| to show in the simulator's account.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds deadline) const;
  /// The simulator's account of events so far (its standard error).
  std::string Log() const;
  /// The summary the simulator wrote when it ended. Throws
  /// std::runtime_error when there is none.
  ModemSimSummary Summary() const;

 private:
  Spawned process_;
  std::string port_;
};

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_MODEM_SIM_H_
