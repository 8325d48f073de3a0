// Asking the reprogrammed modem for its ROM check.
#ifndef KAVRO_MODEM_ROM_CHECK_H_
#define KAVRO_MODEM_ROM_CHECK_H_

#include "modem/response_reader.h"
#include "run/upgrade.h"

namespace kavro {

/// Clears the screen; with UpgradeAccepted clear nothing more happens.
/// Otherwise sends "ATI2" up to three times, 3 s each, until the modem
/// confirms its ROM check ("OKOK", or any "OK" for a package of the 560
/// model), then writes the success line. Ends the run with outcome 11 when
/// no try is confirmed.
void RomCheck(Upgrade& upgrade, ResponseReader& reader);

}  // namespace kavro

#endif  // KAVRO_MODEM_ROM_CHECK_H_
