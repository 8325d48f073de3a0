// The speed probe's cases, for the modem on a tty and on a serial server:
// standard, 2-times and 4-times PC ports, each ending with the line at
// 38400 bit/s, announced when the port is a faster one.
#ifndef KAVRO_TESTS_E2E_SPEED_PROBE_CASES_H_
#define KAVRO_TESTS_E2E_SPEED_PROBE_CASES_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/upgrade_fixture.h"

namespace kavro {

struct ProbeCase {
  const char* name;
  const char* description;
  const char* model;
  int port_clock;
  const char* announcement;     // row 7, empty for a standard port
  std::vector<uint32_t> rates;  // every rate the line is set to, in order
  bool served;                  // also run through a serial server
};

inline void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

/// The simulated modem's flags for |c|.
inline std::vector<std::string> ProbeModemFlags(const ProbeCase& c) {
  return {"--model", c.model, "--port-clock", std::to_string(c.port_clock)};
}

inline const std::vector<ProbeCase>& ProbeCases() {
  static const std::vector<ProbeCase> cases = {
      {"Model560Standard",
       kModel560Description,
       "KAVRO vimbra 560 Voice",
       1,
       "",
       {9600, 38400},
       false},
      {"Model560Twice",
       kModel560Description,
       "KAVRO vimbra 560 Voice",
       2,
       "2 * speed port found.",
       {9600, 38400, 19200},
       true},
      {"Model560FourTimes",
       kModel560Description,
       "KAVRO vimbra 560 Voice",
       4,
       "4 * speed port found.",
       {9600, 38400, 19200, 9600},
       false},
      {"Model336Standard",
       kModel336Description,
       "KAVRO vimbra 336 Voice",
       1,
       "",
       {9600, 115200, 38400},
       false},
      {"Model336Twice",
       kModel336Description,
       "KAVRO vimbra 336 Voice",
       2,
       "2 * speed port found.",
       {9600, 115200, 57600, 19200},
       false},
      {"Model336FourTimes",
       kModel336Description,
       "KAVRO vimbra 336 Voice",
       4,
       "4 * speed port found.",
       {9600, 115200, 57600, 28800, 9600},
       true},
  };
  return cases;
}

/// The cases run through a serial server.
inline std::vector<ProbeCase> ServedProbeCases() {
  std::vector<ProbeCase> served;
  for (const ProbeCase& c : ProbeCases()) {
    if (c.served) served.push_back(c);
  }
  return served;
}

}  // namespace kavro

#endif  // KAVRO_TESTS_E2E_SPEED_PROBE_CASES_H_
