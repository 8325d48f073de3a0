// What one run of the campaign is made of, all drawn from its seed: the same
// seed (and the same --faults) draws the same run.
#ifndef KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_PLAN_H_
#define KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_PLAN_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "faults.h"

namespace kavro::soak {

/// One fault of a run, with when it strikes and its number.
struct Drawn {
  size_t fault = kNoFault;
  std::chrono::milliseconds delay{0};  // when the fault strikes after its cue
  int64_t number = 0;                  // a byte count, a number of free pages ...

  const FaultKind& kind() const { return Fault(fault); }
};

struct Plan {
  uint64_t seed = 0;
  std::vector<Drawn> faults;  // none for a clean run
  bool network = false;       // COM 1 on ser2net
  bool relay = false;         // and the connection through a relay that can reset it
  /// The relay holds each new connection this long before it passes it on:
  /// every TLS handshake takes as long.
  int64_t relay_hold_ms = 0;
  /// The TLS server asks for a client certificate (ser2net's clientauth),
  /// and the run has none: it closes the line right after each handshake.
  bool server_wants_client_certificate = false;
  /// KAVRO_TLS_CA names another user's link, in a shared sticky folder, to a
  /// hashed folder of the CA of tls_certificate (a man in the middle's).
  bool planted_ca_link = false;
  /// The server inside TLS with this certificate of the test CA ("server":
  /// the good one); empty: plain RFC 2217.
  std::string tls_certificate;
  /// COM 1 named by a DNS name that the run's name server does not know (2)
  /// or with no name server answering (1); 0: no such fault.
  int dns = 0;
  bool trace = false;                 // KAVRO_TRACE set
  bool log_mode = false;              // standard output to a pipe
  std::optional<int64_t> free_pages;  // the work folder on a small tmpfs with these pages free
  std::vector<std::string> modem_flags;
  std::vector<std::string> arguments;  // the program's, after its name
  std::string standard_output;         // "" (the terminal or the log's pipe), "/dev/full", "closed"
  std::vector<std::string> environment;  // beside the COM ports and the trace

  /// Whether one of the run's faults has |trait|.
  bool Any(Trait trait) const;
  bool Joins(size_t fault) const;
};

/// What a fault's draw works with: the seed's numbers, in turn.
class Drawing {
 public:
  Drawing(uint64_t seed, int64_t flash_size, Plan& plan)
      : random_(seed), flash_size_(flash_size), plan_(plan) {}

  int64_t Between(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random_);
  }
  /// Adds to the simulated modem's flags.
  void Flags(std::initializer_list<std::string> flags) {
    plan_.modem_flags.insert(plan_.modem_flags.end(), flags);
  }
  int64_t flash_size() const { return flash_size_; }
  Plan& plan() { return plan_; }

 private:
  std::mt19937_64 random_;
  int64_t flash_size_;
  Plan& plan_;
};

/// Draws up to |max_faults| faults: the first one as a run of one fault draws
/// it, so that one fault a run replays the same runs; each further draw that
/// gives no fault or one that cannot join the others adds none.
Plan Draw(uint64_t seed, int64_t flash_size, int max_faults);

}  // namespace kavro::soak

#endif  // KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_PLAN_H_
