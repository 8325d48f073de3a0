// The trust folders of kavro-upgrade: the machine's own. Linked beside main
// and kept out of the library, so that no build of the program, and nothing
// in its environment, can point it at other keys, revocations or policy.
#include "package/signature/trusted_keys.h"
#include "run/history_place.h"

namespace kavro {

TrustFolders ProgramTrustFolders() { return MachineTrustFolders(); }

// Root's history of runs, likewise: the machine's /var/log.
std::optional<std::string> ProgramHistoryRoot() { return std::string(); }

}  // namespace kavro
