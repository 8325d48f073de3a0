// What a run that crashes still tells: a line on standard error, the trace
// and a short report, written by the crash handler itself.
#ifndef KAVRO_REPORT_CRASH_REPORT_H_
#define KAVRO_REPORT_CRASH_REPORT_H_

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

/// The run's own report is being written: a crash from now on writes none,
/// so that standard output never carries two.
void MarkReportBegun();

}  // namespace kavro

#endif  // KAVRO_REPORT_CRASH_REPORT_H_
