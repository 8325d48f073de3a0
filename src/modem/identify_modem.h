// Asking the modem who it is, checking it against the package, and asking
// the user whether to upload.
#ifndef KAVRO_MODEM_IDENTIFY_MODEM_H_
#define KAVRO_MODEM_IDENTIFY_MODEM_H_

#include <string>

#include "modem/response_reader.h"
#include "run/upgrade.h"

namespace kavro {

/// The modem's version cut from its answer to "ATI3" (its "OK" removed): the
/// 6 characters from the one before the first "." (fewer where the answer ends
/// sooner), empty when the answer holds no ".". Blanks are still in it.
std::string ModemVersionText(const std::string& answer);

/// The option as the command line gives it: "/O" for exactly "/o", otherwise
/// the first argument's first two characters (empty without an argument).
std::string OptionText(const std::string& first_argument);

/// The line a check (UpgradeOptions::check) ends with where the upload question
/// would be asked.
inline constexpr const char kCheckEndLine[] =
    "The check ends here: the modem matches and the upload would be offered.";

/// Sends "ATI3", shows the modem's answer (its echo and its "OK" taken away),
/// and checks that the package description contains the answer's model text
/// (up to and including its last "V"); outcome 4 when it does not. When the
/// modem's version differs from the package's, or the option "/O" was given,
/// shows both versions and asks whether to upload (--force counts as "/O";
/// with --yes the answer is Y, with --check the run ends there with 0 after
/// kCheckEndLine). Returns only with UpgradeAccepted set; ends the run with
/// outcome 5 when the user declines and with outcome 6 when the modem already
/// has the package's version. Keeps the answer, model and version in Facts;
/// |reader| is left holding the model text.
void IdentifyModem(Upgrade& upgrade, ResponseReader& reader);

}  // namespace kavro

#endif  // KAVRO_MODEM_IDENTIFY_MODEM_H_
