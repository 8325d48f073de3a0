// The run's JSON report on standard output, made from whatever parts of the
// run came into being before it ended.
#ifndef KAVRO_REPORT_REPORT_COLLECTOR_H_
#define KAVRO_REPORT_REPORT_COLLECTOR_H_

#include <string>

#include "package/package_verdict.h"
#include "platform/console/console.h"
#include "platform/process/process.h"
#include "platform/serial/serial.h"
#include "platform/time/clock.h"
#include "platform/trace/trace.h"
#include "report/report_json.h"
#include "run/history_place.h"
#include "run/upgrade.h"

namespace kavro {

/// Writes |input| as the one JSON report of the run on standard output,
/// within the time that the last output of a run may take. True when it was
/// written whole; otherwise errno says why.
bool WriteReport(const ReportInput& input);

/// The line for standard error after a report could not be written, with
/// the reason of |error| (WriteReport's errno): "kavro-upgrade:
/// write(standard output): REASON: the JSON report is lost (I/O failure 103)".
std::string LostReportLine(int error);

/// The status of a job or run whose report was lost: one that would have
/// ended well (0, or 6: the modem already has the version) ends with
/// kIoWriteFailed, since a script would read success without a report; one
/// that failed keeps its own status.
int StatusWithLostReport(int status);

/// What the report at the end of the run reads, filled in as the run's parts
/// come into being: a run may end before any of them exists.
struct ReportSources {
  Upgrade* upgrade = nullptr;
  // The run's clock and screen, which end the phase under way; set with
  // |upgrade|.
  Clock* clock = nullptr;
  Console* console = nullptr;
  SerialLayer* serial = nullptr;
  Trace* trace = nullptr;
  ExitChain* exits = nullptr;
  /// The package as the check judged it, before the run took it over; the
  /// run's own (Upgrade::Verdict) is read where there is one.
  const PackageVerdict* package = nullptr;
  bool json = false;     // the report goes to standard output
  HistoryPlace history;  // where a run that reached a modem appends its report
};

/// The report of a run that ends with |status|, from |sources|: on standard
/// output with |sources.json|, and appended to the history where the run
/// reached a modem (a history that cannot be written leaves one line for
/// standard error and the status as it is). The package
/// is the one the run opened; its block is null where the run ended before.
/// A report that cannot be written leaves LostReportLine for standard error
/// and, where StatusWithLostReport says so, ends the run with that status.
void ReportRun(ReportSources& sources, int status);

}  // namespace kavro

#endif  // KAVRO_REPORT_REPORT_COLLECTOR_H_
