// The first phase of the upgrade: the package header of the program file.
#ifndef KAVRO_UNPACK_READ_PACKAGE_HEADER_H_
#define KAVRO_UNPACK_READ_PACKAGE_HEADER_H_

#include "platform/files/file_system.h"
#include "platform/process/process.h"
#include "run/upgrade.h"

namespace kavro {

/// Finds the firmware package behind the executable image of the package
/// file (the running program's own, or --package's) and fills
/// upgrade.Package from its header: the 39 description bytes as stored, NUL
/// bytes included, both sizes, LoaderOffset (the image's end + 48) and
/// LoaderEnd. Tests only the marker: one that is not 1 ends the
/// run with outcome 1. A file that cannot be opened, positioned or read ends
/// the run with an I/O failure; a file that ends where the image ends (no
/// package appended) or inside the header ends it with failure 100. The sizes
/// are not checked against the file here. The file is read through
/// upgrade.Verdict (OpenPackage opens it through |files| first where nothing
/// has), which stays open for the extraction.
void ReadPackageHeader(FileSystem& files, ExitChain& exits, Upgrade& upgrade);

}  // namespace kavro

#endif  // KAVRO_UNPACK_READ_PACKAGE_HEADER_H_
