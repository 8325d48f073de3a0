// Finding out whether the PC's serial port runs at 1, 2 or 4 times the rate
// it is programmed with, and leaving it at the rate that gives the modem its
// 38400 bit/s line.
#ifndef KAVRO_MODEM_SPEED_PROBE_H_
#define KAVRO_MODEM_SPEED_PROBE_H_

#include <cstdint>

#include "modem/modem_port.h"
#include "modem/response_reader.h"
#include "run/upgrade.h"

namespace kavro {

/// The two modem models, which are probed differently.
enum class ProbeModel {
  k336,  // "AT", 2 s a try, buffer emptied before each try, probed at a 115200 line
  k560,  // "at", 1 s a try, one buffer for the tries at a rate, probed at 38400
};

/// Reopens the ModemPort at |rate| and tries the model's command up to three
/// times. Returns true when the modem answered "OK". Ends the run with
/// outcome 13 when the reopen fails.
bool ProbeRate(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader, uint32_t rate,
               ProbeModel model);

/// Probes the port for the model that the package description names and
/// leaves the ModemPort open at 38400, 19200 or 9600 for a standard, 2-times
/// or 4-times port, announcing the faster ports ("2 * speed port found.",
/// "4 * speed port found.") and telling the serial layer the port's factor.
/// Ends the run with outcome 12 when the modem answers at none of the rates.
/// For a description that names neither model it returns at once, with the
/// port as discovery left it.
void SpeedProbe(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader);

}  // namespace kavro

#endif  // KAVRO_MODEM_SPEED_PROBE_H_
