// The program's version, in one place for --version and the JSON report.
// The build takes it from the project's version (CMakeLists.txt), so that a
// release changes it there and nowhere else. The banner of the first screen
// is the screen's own text and does not follow it.
#ifndef KAVRO_RUN_VERSION_H_
#define KAVRO_RUN_VERSION_H_

#include <string>

namespace kavro {

/// "2.0".
const char* ProgramVersion();

/// "kavro-upgrade 2.0": the program as --version and the report name it.
std::string ProgramAndVersion();

/// Whether this program runs without a dynamic loader (the static carrier).
bool LinkedStatically();

/// The second line of --version: the OpenSSL and c-ares versions this
/// program runs with, and whether they are linked into it (the static
/// carrier, which a maker rebuilds to take up their fixes) or the system's.
std::string LibrariesLine();

}  // namespace kavro

#endif  // KAVRO_RUN_VERSION_H_
