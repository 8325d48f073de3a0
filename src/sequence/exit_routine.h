// The end of every run: the outcome's message, the temporary files removed,
// the modem port closed.
#ifndef KAVRO_SEQUENCE_EXIT_ROUTINE_H_
#define KAVRO_SEQUENCE_EXIT_ROUTINE_H_

#include "run/platform.h"
#include "run/upgrade.h"
#include "unpack/extracted_images.h"

namespace kavro {

/// Installs the exit routine of the run state |upgrade| in front of the
/// routines installed so far in the exit chain of |platform|. At termination
/// with status S it writes S's message at the cursor and ends the line,
/// removes what the run made (|images|: the temporary files, then the run's
/// folder, passing over any failure), and closes the ModemPort when
/// ModemFound is set. When a signal ends the run during
/// the download (S is 128 + the signal), standard error ends with
/// StoppedDownloadAdvice, and the screen with kStoppedDownloadLine unless
/// standard error shows on it already.
void InstallExitRoutine(Platform& platform, Upgrade& upgrade, ExtractedImages& images);

}  // namespace kavro

#endif  // KAVRO_SEQUENCE_EXIT_ROUTINE_H_
