// The run's JSON report on standard output, made from whatever parts of the
// run came into being before it ended.
#ifndef KAVRO_REPORT_REPORT_RUN_H_
#define KAVRO_REPORT_REPORT_RUN_H_

#include <optional>

#include "package/package_summary.h"
#include "platform/process/process.h"
#include "platform/serial/serial.h"
#include "platform/trace/trace.h"
#include "report/run_report.h"
#include "run/upgrade.h"

namespace kavro {

/// Writes |input| as the one JSON report of the run on standard output,
/// within the time that the last output of a run may take.
void WriteReport(const ReportInput& input);

/// What the report at the end of the run reads, filled in as the run's parts
/// come into being: a run may end before any of them exists.
struct ReportSources {
  Upgrade* upgrade = nullptr;
  SerialLayer* serial = nullptr;
  Trace* trace = nullptr;
  ExitChain* exits = nullptr;
  std::optional<PackageSummary> package;
};

/// The report of a run that ends with |status|, from |sources|. A package
/// that was not judged yet is judged here, from the running program's file.
void ReportRun(ReportSources& sources, int status);

}  // namespace kavro

#endif  // KAVRO_REPORT_REPORT_RUN_H_
