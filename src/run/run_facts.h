// What a run learnt on its way, kept apart from the run's working state: the
// phases fill it and the report at the run's end reads it.
#ifndef KAVRO_RUN_RUN_FACTS_H_
#define KAVRO_RUN_RUN_FACTS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavro {

// A COM port that the search passed over, and why, in the words of its stderr line.
struct PassedOverPort {
  int com = 0;         // 1 to 4
  std::string device;  // the device or rfc2217:// name the COM port is set to
  std::string reason;  // e.g. "minicom (pid 8695, user ann) has it open"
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
  uint32_t port_rate = 0;     // bit/s the port is set to after the speed probe
  int port_clock = 0;         // 1, 2 or 4 times its programmed rate; 0: not probed
  std::string modem_answer;   // the ATI3 answer as collected, "OK" included
  std::string modem_model;    // the model text that matched the package
  std::string modem_version;  // as the identification cuts it, one digit before the "."
  // The whole versions after the last "V": the modem's before the upload,
  // the package's, and the modem's after the ROM check (empty until then).
  std::string modem_version_before;
  std::string package_version;
  std::string modem_answer_after;  // the ATI3 answer after the ROM check, "OK" taken off
  std::string modem_version_after;
  // How the package's version stands to the modem's: "newer", "same" or
  // "older"; empty where either does not read as numbers, or before the
  // identification.
  std::string package_is;
  // Of each image: the bytes known to have left for the modem (the display's
  // "Bytes transferred"), and those handed to the device, which the modem
  // may have had too. -1: not sent.
  int64_t loader_bytes_sent = -1;
  int64_t flash_bytes_sent = -1;
  int64_t loader_bytes_handed = -1;
  int64_t flash_bytes_handed = -1;
  // Counts the bytes handed of the images sent so far afresh, for a run that
  // ends in the download: a transfer ends with its last byte still queued at
  // most, which leaves after it. Empty outside the download.
  std::function<void()> count_transfer;
  std::vector<PhaseTime> phases;  // in the order they ran; the last may be cut short
  int64_t phase_started_ns = 0;
  std::vector<PassedOverPort> passed_over_ports;  // in the order the search met them
};

}  // namespace kavro

#endif  // KAVRO_RUN_RUN_FACTS_H_
