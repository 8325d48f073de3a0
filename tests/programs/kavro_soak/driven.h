// One program run of the campaign, driven through its questions, and what
// the campaign learns of a run.
#ifndef KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_DRIVEN_H_
#define KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_DRIVEN_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/modem_sim.h"
#include "support/terminal_session.h"

namespace kavro::soak {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr const char* kLoaderScreen = "Uploading flash loader";
inline constexpr const char* kRestartWait = "Waiting for modem to restart";

struct Driven {
  std::unique_ptr<ModemSim> modem;
  std::unique_ptr<TerminalSession> session;
  int answered = 0;            // the questions answered so far, of four
  bool blind = false;          // the screen cannot be read any more: keys go blind
  bool keyboard_gone = false;  // the terminal is closed: no key can be typed
  Clock::time_point last_blind{};
  std::optional<int> status;
  bool log_mode = false;

  /// The screen's output, or the log's in log mode.
  const std::string& Shown() const;
  bool Saw(const std::string& text) const { return Shown().find(text) != std::string::npos; }
  size_t Count(const std::string& text) const;
  /// Answers the question now on screen, if it has not been answered.
  void Answer();
};

/// Where and when one of the run's faults struck.
struct Strike {
  bool struck = false;
  bool in_download = false;      // the download had begun when the fault struck
  bool near_boundary = false;    // too close to its start or end to tell
  bool rom_check_asked = false;  // the modem had been asked for its ROM check
  std::optional<Clock::time_point> cue_seen;
};

/// What one run of the campaign came to.
struct RunResult {
  uint64_t seed = 0;
  std::vector<size_t> faults;  // none for a clean run
  std::vector<bool> struck;    // for each fault: it struck at its moment
  std::vector<int> statuses;
  std::vector<std::string> broken;
  bool skipped = false;  // the fault could not be set up here
  std::string note;
};

}  // namespace kavro::soak

#endif  // KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_DRIVEN_H_
