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

/// What tells of a crash once the clean-up is done, before the signal ends
/// the process: |signal_number| is the crash's, |during_critical_span| whether
/// a critical span was open (ExitChain::BeginCriticalSpan). It runs in the
/// signal handler, so it may use only async-signal-safe calls.
using CrashReporter = void (*)(int signal_number, bool during_critical_span);

/// Makes |reporter| the one ReportCrash calls (null: none).
void SetCrashReporter(CrashReporter reporter);

/// Calls the reporter set, if there is one. For the crash handler.
void ReportCrash(int signal_number, bool during_critical_span);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_PROCESS_CRASH_CLEANUP_H_
