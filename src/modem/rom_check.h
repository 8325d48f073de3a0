// Asking the reprogrammed modem for its ROM check.
#ifndef KAVRO_MODEM_ROM_CHECK_H_
#define KAVRO_MODEM_ROM_CHECK_H_

#include "modem/modem_port.h"
#include "modem/response_reader.h"
#include "run/upgrade.h"

namespace kavro {

/// Clears the screen; with UpgradeAccepted clear nothing more happens.
/// Otherwise sends "ATI2" up to three times, 3 s each, until the modem
/// confirms its ROM check ("OKOK", or any "OK" for a package of the 560
/// model). Then asks the modem for its version with "ATI3", as the
/// identification does, and writes the success line when it names the
/// package's version (the whole versions the same as numbers, or the same
/// text where they do not read as numbers). Ends the run with outcome 11 when
/// no try is confirmed, and with kOutcomeVersionUnconfirmed when the modem
/// names another version or none. Keeps what it named in Facts.
void RomCheck(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader);

}  // namespace kavro

#endif  // KAVRO_MODEM_ROM_CHECK_H_
