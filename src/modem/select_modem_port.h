// Finding the modem: on the COM port the user names, or by testing in turn
// the ports that the system knows.
#ifndef KAVRO_MODEM_SELECT_MODEM_PORT_H_
#define KAVRO_MODEM_SELECT_MODEM_PORT_H_

#include "run/upgrade.h"

namespace kavro {

/// Asks whether the user names the port ("S") or lets the program search
/// (Enter), and tests the port or ports. Returns only with ModemFound set, the
/// ModemPort open at 9600 on PortDigit's port and the modem's answer to "ATZ"
/// in the ResponseBuffer. When no port answers the run ends with outcome 3: a
/// searched port is closed first, a port the user named is left open for the
/// serial layer's end-of-program step. A port that cannot be opened ends the
/// run with outcome 13 at once.
void SelectModemPort(Upgrade& upgrade);

/// Sets PortPresent for each of COM 1 to COM 4 that the system knows at its
/// standard base address, clearing the others, and writes the line that
/// names them ("Found COM " and "1 ", "2 ", ...).
void ListPorts(Upgrade& upgrade);

/// Opens PortDigit's port at 9600, sends "ATZ" and waits up to 4 s for "OK".
/// Sets ModemFound when it comes, and writes the result line either way. The
/// port stays open in both cases.
void TestPort(Upgrade& upgrade);

}  // namespace kavro

#endif  // KAVRO_MODEM_SELECT_MODEM_PORT_H_
