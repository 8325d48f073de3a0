// What a run that crashes still tells: a line on standard error, the trace
// and a short report, written by the crash handler itself.
#ifndef KAVRO_REPORT_CRASH_REPORT_H_
#define KAVRO_REPORT_CRASH_REPORT_H_

#include <functional>
#include <string>

#include "platform/trace/trace.h"

namespace kavro {

/// Makes ready what a crash of this run tells (SetCrashReporter), with
/// async-signal-safe calls only, before the signal ends the process: one
/// line on standard error that names the signal and, during the download,
/// says that the modem waits in its download mode; the trace (|trace|, armed
/// here: Trace::WriteAfterCrash), and a line naming the file a record kept
/// in memory went to; with |json| a report on standard output unless the
/// run's own has begun (MarkReportBegun): schema, program, status (128 +
/// the signal), message, check (|check|) and trace, the other fields null
/// or empty, since nothing else can be gathered safely in a crash.
void ArmCrashReport(Trace& trace, bool json, bool check);

/// For a job with a report of its own form (--list-ports --json): a crash
/// tells its line on standard error and writes, unless the job's own report
/// has begun (MarkReportBegun), the report |make| gives for its status (128
/// + the signal) and message ("Crashed with signal SIGSEGV."), made here
/// beforehand for every crash signal.
void ArmJobCrashReport(
    const std::function<std::string(int status, const std::string& message)>& make);

/// The run's own report is being written: a crash from now on writes none,
/// so that standard output never carries two.
void MarkReportBegun();

}  // namespace kavro

#endif  // KAVRO_REPORT_CRASH_REPORT_H_
