// The run's JSON report: the sources that the run fills in as it goes, read
// once at its end.
#include "report/report_run.h"

#include <unistd.h>

#include "platform/files/file_system.h"
#include "run/outcome.h"

namespace kavro {

void WriteReport(const ReportInput &input) {
  WriteWithinLimit(STDOUT_FILENO, RunReportJson(input) + "\n", kLastOutputMs);
}

void ReportRun(ReportSources &sources, int status) {
  ReportInput input;
  input.status = status;
  Upgrade *upgrade = sources.upgrade;
  if (upgrade != nullptr)
    upgrade->EndPhase();
  const bool check = upgrade != nullptr && upgrade->Options.check;
  input.message =
      RunMessage(status, upgrade != nullptr ? upgrade->PortDigit : '1', check,
                 sources.exits->reports());
  input.upgrade = upgrade;
  if (!sources.package) {
    RealFileSystem files;
    sources.package = SummarizePackage(files, RunningProgramPath());
  }
  input.package = &*sources.package;
  // The port in use: the one the modem answered on, the one named on the
  // command line, or the one whose open failed.
  PortIdentity port;
  if (upgrade != nullptr && sources.serial != nullptr &&
      (upgrade->ModemFound || upgrade->Options.com != 0 ||
       status == kOutcomeComError)) {
    port = sources.serial->DescribePort(upgrade->PortDigit - '1');
    input.port = &port;
  }
  if (sources.trace != nullptr)
    input.trace_file = sources.trace->written_path();
  WriteReport(input);
}

} // namespace kavro
