// ModemManager and the COM ports: a modem manager that talks to the modem
// while it takes its firmware can leave it unusable.
#ifndef KAVRO_MODEM_MODEM_MANAGER_PORTS_H_
#define KAVRO_MODEM_MODEM_MANAGER_PORTS_H_

#include "platform/console/console.h"
#include "platform/process/process.h"
#include "platform/system/system_holds.h"
#include "run/upgrade.h"

namespace kavro {

/// Before the search opens a port: asks ModemManager, through |holds|, to
/// leave alone the device of every COM port that it has as a modem
/// (TakenFromModemManager). A refusal is only remembered here; nothing ends
/// the run. Each of these does nothing where |holds| is null.
void TakePortsFromModemManager(SystemHolds* holds, Console& console);

/// Once the run's port (PortDigit) is known: hands back the devices of the
/// other COM ports, and leaves one line for standard error that says what
/// ModemManager does with the run's port: taken for the run's life, or why it
/// could not be and the udev rule that keeps ModemManager off the device.
void KeepRunPortFromModemManager(SystemHolds* holds, Console& console, ExitChain& exits,
                                 const Upgrade& upgrade);

/// At the end of the run, after the run's port is closed: hands every device
/// still taken back to ModemManager, which may probe it again.
void HandPortsBackToModemManager(SystemHolds* holds, Console& console, ExitChain& exits,
                                 const Upgrade& upgrade);

}  // namespace kavro

#endif  // KAVRO_MODEM_MODEM_MANAGER_PORTS_H_
