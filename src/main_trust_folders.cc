// The trust folders of kavro-upgrade: the machine's own. Linked beside main
// and kept out of the library, so that no build of the program, and nothing
// in its environment, can point it at other keys, revocations or policy.
#include "package/signature/trusted_keys.h"

namespace kavro {

TrustFolders ProgramTrustFolders() { return MachineTrustFolders(); }

}  // namespace kavro
