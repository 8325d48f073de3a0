// The one file the build hands the version to, so that a new version
// rebuilds only this.
#include "run/version.h"

#include <ares.h>
#include <openssl/crypto.h>
#include <sys/auxv.h>

#ifndef KAVRO_VERSION
#error "the build defines KAVRO_VERSION from the project's version"
#endif

namespace kavro {

const char* ProgramVersion() { return KAVRO_VERSION; }

std::string ProgramAndVersion() { return std::string("kavro-upgrade ") + KAVRO_VERSION; }

bool LinkedStatically() {
  // The kernel names the dynamic loader's base address to a program that
  // has one; a statically linked program has none.
  return getauxval(AT_BASE) == 0;
}

std::string LibrariesLine() {
  const std::string libraries =
      std::string(OpenSSL_version(OPENSSL_VERSION)) + " and c-ares " + ares_version(nullptr);
  if (LinkedStatically()) {
    return "Linked in statically: " + libraries +
           " (their fixes reach this file only when it is built again).";
  }
  return "Shared libraries of the system: " + libraries + ".";
}

}  // namespace kavro
