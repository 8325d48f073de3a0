// The run's JSON report: the sources that the run fills in as it goes, read
// once at its end.
#include "report/report_collector.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/process/io_failure.h"
#include "report/crash_report.h"
#include "report/history.h"
#include "run/phase_times.h"
#include "status/status.h"

namespace kavro {

bool WriteReport(const ReportInput &input) {
  MarkReportBegun();
  return WriteWithinLimit(STDOUT_FILENO, RunReportJson(input) + "\n", kLastOutputMs);
}

std::string LostReportLine(int error) {
  // A pipe that took nothing for the whole wait says EAGAIN, which tells a
  // reader nothing.
  const std::string reason =
      error == EAGAIN || error == EWOULDBLOCK
          ? "it took nothing for " + std::to_string(kLastOutputMs / 1000) + " s"
          : std::strerror(error);
  return "kavro-upgrade: write(standard output): " + reason +
         ": the JSON report is lost (I/O failure " + std::to_string(kIoWriteFailed) + ")";
}

int StatusWithLostReport(int status) {
  return status == kOutcomeSuccess || status == kOutcomeAlreadyUpgraded ? kIoWriteFailed : status;
}

void ReportRun(ReportSources &sources, int status) {
  const bool history =
      sources.history.on() && sources.upgrade != nullptr && sources.upgrade->ModemFound;
  if (!sources.json && !history) return;
  ReportInput input;
  input.status = status;
  // The failure that ended the run names its row: a bare program and a cut
  // header share 100.
  for (const IoFailure &failure : sources.exits->io_failures()) {
    if (failure.status->number == status) {
      input.status_row = failure.status;
      break;
    }
  }
  Upgrade *upgrade = sources.upgrade;
  if (upgrade != nullptr) EndPhase(*sources.clock, *sources.console, upgrade->Facts);
  const bool check = upgrade != nullptr && upgrade->Options.check;
  input.message = RunMessage(status, upgrade != nullptr ? upgrade->PortDigit : '1', check,
                             sources.exits->io_failures());
  if (upgrade != nullptr) {
    input.facts = &upgrade->Facts;
    input.com = upgrade->RunPort().number();
    input.check = input.check || upgrade->Options.check;
  }
  const PackageVerdict *verdict =
      upgrade != nullptr && upgrade->Verdict ? upgrade->Verdict.get() : sources.package;
  if (verdict != nullptr) {
    input.package = &verdict->summary;
    input.signature = &verdict->signature();
  }
  // The port in use: the one the modem answered on, the one named on the
  // command line, or the one whose open failed.
  PortIdentity port;
  if (upgrade != nullptr && sources.serial != nullptr &&
      (upgrade->ModemFound || upgrade->Options.com != 0 || status == kOutcomeComError)) {
    port = sources.serial->DescribePort(upgrade->RunPort().index());
    input.port = &port;
    // A port that could not be opened says why, its holder included, as its
    // line on standard error does.
    const OpenFailure &failure = sources.serial->LastOpenFailure();
    if (status == kOutcomeComError && failure.com == upgrade->RunPort().number())
      input.port_failure = failure.reason;
  }
  if (sources.trace != nullptr) input.trace_file = sources.trace->written_path();
  if (sources.serial != nullptr) input.holders_unchecked = sources.serial->UncheckedPorts();
  // The history keeps every run that reached a modem, a check's too. A
  // history that cannot be written costs the run nothing but a line.
  if (sources.history.on() && upgrade != nullptr && upgrade->ModemFound) {
    const std::string failure =
        AppendHistory(sources.history.path, HistoryLine(RunReportJson(input), std::time(nullptr)),
                      geteuid() == 0);
    if (!failure.empty()) {
      sources.exits->AddReport("kavro-upgrade: the history of runs is not kept: " + failure);
    }
  }
  if (!sources.json) return;
  if (WriteReport(input)) return;
  sources.exits->AddReport(LostReportLine(errno));
  // The report is the last exit routine, so ending the run again here only
  // changes its status.
  if (StatusWithLostReport(status) != status)
    sources.exits->Terminate(StatusWithLostReport(status));
}

}  // namespace kavro
