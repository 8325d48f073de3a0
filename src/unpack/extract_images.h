// The integrity step: both images copied out of the program file into the
// temporary files that the download sends.
#ifndef KAVRO_UNPACK_EXTRACT_IMAGES_H_
#define KAVRO_UNPACK_EXTRACT_IMAGES_H_

#include "platform/console/console.h"
#include "platform/process/process.h"
#include "run/upgrade.h"
#include "unpack/extracted_images.h"

namespace kavro {

/// Copies the loader and the flash code named by upgrade.Package out of the
/// package file (read through the file system of |images|) into the
/// LoaderTempFile and the FlashTempFile, both new files in a folder the run
/// makes for itself (kRunFolderPrefix), through one 10000-byte buffer, never holding an image
/// whole. First it removes the folders that killed runs left behind (each named on standard error).
/// The screen shows "3 Check data integrity for Modem firmware" on row 1 and, after each pass of
/// the flash code, "Processing byte N OF M" at column 1 of row 2. Both images must be S-record text
/// with correct checksums, checked as they pass. |images| names what was made as soon as it is, and
/// holds both files open when they are complete.
///
/// Returns only when both files hold exactly their image; otherwise ends the
/// run: outcome 10 when the folder or a temporary file cannot be made, or a
/// write or close of one fails or stops short (a full disk); outcome 1 when
/// the program file ends inside an image, a size is 0 or a record is bad;
/// an I/O failure when the program file cannot be opened, positioned or
/// read. Every failure but a signal leaves one line for standard error that
/// names the file and what was wrong with it. Files left behind on a failure
/// are the exit routine's to remove.
void ExtractImages(Console& console, ExitChain& exits, Upgrade& upgrade, ExtractedImages& images);

}  // namespace kavro

#endif  // KAVRO_UNPACK_EXTRACT_IMAGES_H_
