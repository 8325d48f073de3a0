// Reprogramming the modem: the download mode, the flash loader and the flash
// code sent as ASCII transfers, and the restart.
#ifndef KAVRO_DOWNLOAD_FLASH_DOWNLOAD_H_
#define KAVRO_DOWNLOAD_FLASH_DOWNLOAD_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/console/console.h"
#include "platform/process/process.h"
#include "platform/serial/serial.h"
#include "run/platform.h"
#include "run/upgrade.h"
#include "unpack/extracted_images.h"

namespace kavro {

/// The download's answers from the modem are collected into a buffer of its
/// own of this size; once full, it keeps the most recent characters.
inline constexpr size_t kDownloadResponseBufferSize = 255;

/// Reprograms the modem on |port|, through the services of |platform|, from
/// the two temporary files of |images| (held open since the extraction, or
/// else opened by name). Does nothing when |run_flag| is false. Otherwise it
/// returns only after a complete upload: the modem answered "ATZ" after its
/// restart, the screen holds "New modem firmware succesfully uploaded to
/// modem" alone, and both temporary files are deleted (a file that cannot be
/// deleted stays); the folder is left for the exit routine.
///
/// Ends the run with outcome 7 when a temporary file cannot be opened (before
/// anything is shown or sent); with outcome 8 when the modem does not enter
/// its download mode, the loader does not ask for the flash code, or a
/// transfer fails; with outcome 9 when the modem does not answer after its
/// restart. When a transfer cannot be made it reports "Failed to initialize
/// protocol" with the serial status and ends the run with a failure status of
/// its own (ReportProtocolFailure).
void FlashDownload(Platform& platform, Upgrade& upgrade, ExtractedImages& images, bool run_flag,
                   SerialPort* port);

/// Writes |message|, ": " and |number| on one line, then ends the run with
/// kOutcomeProtocolFailure: the upload did not happen, and a caller must not
/// read the run as a success. Used when a transfer cannot be set up.
[[noreturn]] void ReportProtocolFailure(Console& console, ExitChain& exits,
                                        const std::string& message, uint16_t number);

}  // namespace kavro

#endif  // KAVRO_DOWNLOAD_FLASH_DOWNLOAD_H_
