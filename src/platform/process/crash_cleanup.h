// What a crash must not leave behind: the files and the folder the run made.
#ifndef KAVRO_PLATFORM_PROCESS_CRASH_CLEANUP_H_
#define KAVRO_PLATFORM_PROCESS_CRASH_CLEANUP_H_

#include <string>

namespace kavro {

/// Remembers |path|, a file (unlinked) or a folder (rmdir'ed), for
/// RemoveRememberedAfterCrash. Returns false, remembering nothing, when the
/// path is longer than the room kept for it or eight paths are remembered
/// already. Not for a signal handler.
bool RememberForCrash(const std::string& path, bool is_folder);

/// Forgets |path| once the run has removed it, or handed it over, itself.
void ForgetForCrash(const std::string& path);

/// Removes every remembered path, newest first, and forgets it. Uses only
/// async-signal-safe calls, so a crash handler may call it; it ignores every
/// failure (a file already gone, a folder that is not empty).
void RemoveRememberedAfterCrash();

}  // namespace kavro

#endif  // KAVRO_PLATFORM_PROCESS_CRASH_CLEANUP_H_
