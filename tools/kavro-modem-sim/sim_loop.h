// The simulated modem's run: the line, the modem and the clock that paces
// them, until a signal, a hang-up or the end of the session.
#ifndef KAVRO_MODEM_SIM_SIM_LOOP_H_
#define KAVRO_MODEM_SIM_SIM_LOOP_H_

#include <string>

#include "modem.h"
#include "options.h"

namespace modem_sim {

/// The one-line account printed at the end:
/// "summary: commands=ATZ,at,... loader_bytes=N flash_bytes=N records=N
/// bad_records=N idle_ms=N transfer_ms=N ignored_bytes=N". A comma, a blank
/// or a control character inside a command shows as "?".
std::string FormatSummary(const ModemStats& stats, Clock::duration idle);

/// Runs the modem until it ends; gives the process's exit status (0 when it
/// ended as asked, 1 when the line could not be set up or failed).
int RunSim(const Options& options);

}  // namespace modem_sim

#endif  // KAVRO_MODEM_SIM_SIM_LOOP_H_
