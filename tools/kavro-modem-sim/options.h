// The simulated modem's command line.
#ifndef KAVRO_MODEM_SIM_OPTIONS_H_
#define KAVRO_MODEM_SIM_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace modem_sim {

/// What the modem is and how it misbehaves. Times are in milliseconds, byte
/// counts count bytes of the flash code.
struct Options {
  std::string link;          // symbolic link to the line's slave side; empty: none
  std::string summary_file;  // where the summary goes besides standard output
  std::string save_dir;      // where the received images go; empty: not saved
  std::string model = "KAVRO vimbra 560 Voice";
  std::string version = "1.10";
  std::string new_version = "1.20";  // after a flash whose code carries no version
  bool keep_version = false;         // after a flash, name the version from before
  int port_clock = 1;                // the PC port's UART runs 1, 2 or 4 times its programmed rate
  bool echo = true;
  bool pace = false;
  size_t take = 0;  // the most bytes one read takes from the line; 0: as the pace has it
  uint64_t reply_delay_ms = 0;
  uint64_t restart_ms = 3000;
  bool exit_after_restart = false;

  // Faults.
  bool no_answer = false;
  uint64_t late_answer_ms = 0;
  bool lowercase_ok = false;
  bool split_ok = false;
  bool garbage = false;
  bool no_download_initiated = false;
  bool no_flash_code_request = false;
  bool no_mmed = false;
  bool no_restart = false;
  uint64_t restart_after_tries = 1;
  bool rom_fail = false;
  int64_t stop_reading_at = -1;  // -1: never
  int64_t hangup_at = -1;        // -1: never
  std::string hangup_on;         // close the line when this command comes; empty: never
  uint64_t hangup_on_count = 1;  // ...the Nth time it comes
  int64_t mute_after = -1;       // answer only this many commands; -1: all
  std::string noise;             // sent ahead of every answer
  uint64_t byte_gap_ms = 0;      // every answer byte on its own, this far apart
};

/// What the command line asks for: a run, or the help text.
enum class Asked { kRun, kHelp };

/// The most bytes one read of the line may take.
inline constexpr size_t kMaxTake = 4096;

/// Reads the command line into |options|, or says what was wrong with it.
kavro::Result<Asked> ParseOptions(int argc, char** argv, Options& options);

/// The text --help prints.
std::string Usage();

}  // namespace modem_sim

#endif  // KAVRO_MODEM_SIM_OPTIONS_H_
