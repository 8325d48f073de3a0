// The one file the build hands the version to, so that a new version
// rebuilds only this.
#include "run/version.h"

#ifndef KAVRO_VERSION
#error "the build defines KAVRO_VERSION from the project's version"
#endif

namespace kavro {

const char* ProgramVersion() { return KAVRO_VERSION; }

std::string ProgramAndVersion() { return std::string("kavro-upgrade ") + KAVRO_VERSION; }

}  // namespace kavro
