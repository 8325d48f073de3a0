// A simulated modem on COM 1 of an end-to-end run behind Debian's ser2net,
// which serves its line over RFC 2217 (inside TLS where asked); a failed
// test shows the run's trace and what ser2net wrote.
#ifndef KAVRO_TESTS_SUPPORT_SERVED_MODEM_H_
#define KAVRO_TESTS_SUPPORT_SERVED_MODEM_H_

#include <memory>
#include <string>
#include <vector>

#include "support/modem_sim.h"
#include "support/ser2net.h"
#include "support/upgrade_fixture.h"

namespace kavro {

struct ServedModem {
  /// Starts the modem with |flags| and ser2net with |options| in front of
  /// it, and makes COM 1 the server's URL. The run's trace goes to
  /// fx.trace_path() when it is started with fx.Traced().
  ServedModem(UpgradeFixture& fx, std::vector<std::string> flags,
              const Ser2netOptions& options = {});
  ~ServedModem();
  ServedModem(const ServedModem&) = delete;
  ServedModem& operator=(const ServedModem&) = delete;

  ModemSim& modem;
  std::unique_ptr<Ser2net> server;
  std::string trace;
};

}  // namespace kavro

#endif  // KAVRO_TESTS_SUPPORT_SERVED_MODEM_H_
