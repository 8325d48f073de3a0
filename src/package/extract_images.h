// The integrity step: both images copied out of the program file into the
// temporary files that the download sends.
#ifndef KAVRO_PACKAGE_EXTRACT_IMAGES_H_
#define KAVRO_PACKAGE_EXTRACT_IMAGES_H_

#include "sequence/upgrade.h"

namespace kavro {

/// Copies the loader and the flash code named by upgrade.Package out of the
/// running program file into kLoaderTempFile and kFlashTempFile (each created
/// afresh), through one 10000-byte buffer, never holding an image whole. The
/// screen shows "3 Check data integrity for Modem firmware" on row 1 and,
/// after each pass of the flash code, "Processing byte N OF M" at column 1 of
/// row 2. Both images must be S-record text with correct checksums, checked
/// as they pass.
///
/// Returns only when both files hold exactly their image; otherwise ends the
/// run: outcome 10 when a temporary file cannot be created; outcome 1 when
/// the program file ends inside an image, a pass reads nothing, the disk is
/// full, a file size disagrees with the header or a record is bad; an I/O
/// failure when the program file cannot be opened, positioned or read, or a
/// temporary file reports a write error. Files left behind on a failure are
/// the exit routine's to remove.
void ExtractImages(Upgrade& upgrade);

}  // namespace kavro

#endif  // KAVRO_PACKAGE_EXTRACT_IMAGES_H_
