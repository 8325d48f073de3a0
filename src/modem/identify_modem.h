// Asking the modem who it is, checking it against the package, and asking
// the user whether to upload.
#ifndef KAVRO_MODEM_IDENTIFY_MODEM_H_
#define KAVRO_MODEM_IDENTIFY_MODEM_H_

#include <string>

#include "modem/modem_port.h"
#include "modem/response_reader.h"
#include "platform/serial/serial.h"
#include "run/upgrade.h"

namespace kavro {

/// The modem's version cut from its answer to "ATI3" (its "OK" removed): the
/// 6 characters from the one before the first "." (fewer where the answer ends
/// sooner), empty when the answer holds no ".". Blanks are still in it.
std::string ModemVersionText(const std::string& answer);

/// The line a check (UpgradeOptions::check) ends with where the upload question
/// would be asked.
inline constexpr const char kCheckEndLine[] =
    "The check ends here: the modem matches and the upload would be offered.";

/// The line before the upload question where the versions cannot be ordered.
inline constexpr const char kVersionsUnorderedLine[] =
    "The versions do not read as numbers: whether this is a downgrade is not known.";

/// Sends "ATI3" on |port| and gives the modem's answer, its echo (while it is
/// all that has come) and its first "OK" taken away; what came within 2 s
/// when no "OK" did. |reader| is left holding the answer as collected.
std::string AskModemIdentity(ModemServices& modem, SerialPort& port, ResponseReader& reader);

/// Sends "ATI3", shows the modem's answer (its echo and its "OK" taken away),
/// and checks that the package description contains the answer's model text
/// (up to and including its last "V"); outcome 4 when it does not. When the
/// modem's version differs from the package's, or the option "/O" was given,
/// shows both versions and asks whether to upload (--force counts as "/O";
/// with --yes the answer is Y, with --check the run ends there with 0 after
/// kCheckEndLine). An unattended run (--yes, --check) whose package is older
/// than the modem's firmware, the whole versions read as numbers, ends there
/// with kOutcomeOlderPackage unless --allow-older was given; versions that do
/// not read as numbers are never refused, and a line says so. Returns only
/// with UpgradeAccepted set; ends the run with outcome 5 when the user
/// declines and with outcome 6 when the modem already has the package's
/// version. Keeps the answer, model and versions in Facts; |reader| is left
/// holding the model text.
void IdentifyModem(ModemServices& modem, Upgrade& upgrade, ResponseReader& reader);

}  // namespace kavro

#endif  // KAVRO_MODEM_IDENTIFY_MODEM_H_
