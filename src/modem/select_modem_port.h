// Finding the modem: on the COM port the user names, or by testing in turn
// the ports that the system knows.
#ifndef KAVRO_MODEM_SELECT_MODEM_PORT_H_
#define KAVRO_MODEM_SELECT_MODEM_PORT_H_

#include <string>

#include "modem/modem_port.h"
#include "modem/response_reader.h"
#include "platform/console/console.h"
#include "platform/process/process.h"
#include "platform/serial/serial.h"
#include "run/run_facts.h"
#include "run/upgrade.h"

namespace kavro {

/// Asks whether the user names the port ("S") or lets the program search
/// (Enter), and tests the port or ports. Returns only with ModemFound set, the
/// ModemPort open at 9600 on PortDigit's port and the modem's answer to "ATZ"
/// in |reader|. When no port answers the run ends with outcome 3: a
/// searched port is closed first, a port the user named is left open for the
/// serial layer's end-of-program step. A port that cannot be opened ends the
/// run with outcome 13 at once.
void SelectModemPort(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader);

/// What the system knows of a serial port at the UART base address
/// |base_address|: the layer's look at the COM port with that standard
/// address (0x3F8, 0x2F8, 0x3E8, 0x2E8 for COM 1 to COM 4); never usable at
/// any other address. Opens nothing.
PortCheck LookAtAddress(SerialLayer& serial, uint16_t base_address);

/// Sets PortPresent for each of COM 1 to COM 4 that the system knows at its
/// standard base address and that the search may use, clearing the others,
/// and writes the line that names them ("Found COM " and "1 ", "2 ", ...).
/// A port that the search may not use (another program has it, it is
/// missing, not a serial device, closed to the user, the kernel's console)
/// is passed over: it goes into Facts.passed_over_ports, and a line on standard
/// error says why. A port set to no device on purpose is not mentioned.
void ListPorts(Console& console, SerialLayer& serial, ExitChain& exits, Upgrade& upgrade);

/// Opens PortDigit's port at 9600, sends "ATZ" and waits up to 4 s for "OK".
/// Sets ModemFound when it comes, and writes the result line either way. The
/// port stays open in both cases. In the automatic search (|searching|) a
/// port that another program took since it was listed is passed over as
/// ListPorts does, with "No response on COM" and the digit, and nothing is
/// sent; a port the user chose ends the run with outcome 13 then.
void TestPort(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader,
              bool searching = false);

/// Records COM |com| (on |device|) as passed over by the search for |reason|
/// in |facts| and writes its line for standard error.
void PassOverPort(ExitChain& exits, RunFacts& facts, int com, const std::string& device,
                  const std::string& reason);

}  // namespace kavro

#endif  // KAVRO_MODEM_SELECT_MODEM_PORT_H_
