// The trust folders of kavro-upgrade-test, the program as the end-to-end
// tests run it (the same main and library as kavro-upgrade; built with the
// tests and never installed): those under $KAVRO_TEST_TRUST_ROOT, and
// without it none at all, so that no test depends on the keys, revocations
// or policy of the machine it runs on.
#include <cstdlib>

#include "package/signature/trusted_keys.h"
#include "run/history_place.h"

namespace kavro {

TrustFolders ProgramTrustFolders() {
  const char* root = std::getenv("KAVRO_TEST_TRUST_ROOT");
  if (root == nullptr) return {};
  return MachineTrustFolders(root);
}

// Root's history of runs under $KAVRO_TEST_TRUST_ROOT too, and without it
// none: no test writes the machine's /var/log.
std::optional<std::string> ProgramHistoryRoot() {
  const char* root = std::getenv("KAVRO_TEST_TRUST_ROOT");
  if (root == nullptr) return std::nullopt;
  return std::string(root);
}

}  // namespace kavro
