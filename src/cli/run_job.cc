// A check tells the package's verdict before it asks the modem anything, and
// the run it goes on with reads the very package it judged.
#include "cli/run_job.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "package/package_summary.h"
#include "package/package_verdict.h"
#include "platform/files/file_system.h"
#include "platform/process/process.h"
#include "platform/trace/trace.h"
#include "report/crash_report.h"
#include "report/report_collector.h"
#include "report/report_json.h"
#include "status/status.h"

namespace kavro {

namespace {

// The lines on standard error of a package that ends the check, as the run
// would write them; returns the failure that names the status, if any.
std::string TellRefusal(const PackageVerdict& verdict, const std::string& shown) {
  const Status& status = *verdict.status;
  const PackageSummary& summary = verdict.summary;
  std::string failure = summary.failure;
  if (failure.empty() && status.io_failure) {
    failure = HeaderCutFailure(shown, summary.image_end, summary.header_bytes).What();
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "kavro-upgrade: %s (I/O failure %d)\n", failure.c_str(), status.number);
  }
  if (&status == &kIoNoPackage) {
    std::fprintf(stderr, "kavro-upgrade: %s\n",
                 AddFirmwareHint(shown, summary.linked_dynamically).c_str());
  }
  if (status == kOutcomeTrustSettingsInvalid) {
    for (const std::string& line : verdict.read.trust_invalid)
      std::fprintf(stderr, "kavro-upgrade: %s\n", line.c_str());
  }
  if (status == kOutcomeSignatureInvalid || status == kOutcomeSignatureMissing) {
    const std::string refusal =
        SignatureRefusal(verdict.signature(), shown, SignatureRequiredBy(verdict));
    std::fprintf(stderr, "kavro-upgrade: %s\n", refusal.c_str());
  }
  return failure;
}

void ReportRefusal(const PackageVerdict& verdict, const std::string& failure) {
  const Status& status = *verdict.status;
  ReportInput input;
  input.status = status;
  input.status_row = &status;
  input.message = status == kOutcomeFirmwareChecksum ? OutcomeMessage(kOutcomeFirmwareChecksum, '1')
                  : !failure.empty() ? failure + " (I/O failure " + std::to_string(status) + ")"
                                     : std::string(status.ReportWords());
  input.check = true;
  input.package = &verdict.summary;
  input.signature = &verdict.signature();
  if (!WriteReport(input)) std::fprintf(stderr, "%s\n", LostReportLine(errno).c_str());
}

}  // namespace

RunRequest RunRequestOf(const CommandLine& command, const TrustFolders& trust,
                        const HistoryPlace& history) {
  RunRequest request;
  request.options = command.options;
  request.package_path = command.package.empty() ? RunningProgramPath() : command.package;
  request.json = command.json;
  request.trust = trust;
  request.history = history;
  return request;
}

int RunCheck(const RunRequest& request, const ComMapping& coms) {
  RealFileSystem files;
  const std::string shown = ProgramFileName(request.package_path);
  auto verdict = std::make_unique<PackageVerdict>(OpenPackageVerdict(
      files, request.package_path, shown, request.options.require_signature, request.trust));
  if (const int signal_number = PendingSignal(); signal_number != 0) {
    const int status = SignalStatus(signal_number);
    if (request.json) {
      ReportInput input;
      input.status = status;
      input.message = RunMessage(status, '1', true, {});
      input.check = true;
      if (!WriteReport(input)) std::fprintf(stderr, "%s\n", LostReportLine(errno).c_str());
    }
    return status;
  }
  // With --json standard output carries the report alone.
  std::FILE* log = request.json ? stderr : stdout;
  std::fputs(FormatPackageVerdict(*verdict).c_str(), log);
  std::fflush(log);
  for (const std::string& note : verdict->read.notes) {
    std::fprintf(stderr, "kavro-upgrade: %s\n", note.c_str());
  }
  // A check ends as the run would, with the run's status and words.
  if (*verdict->status != kOutcomeSuccess) {
    const std::string failure = TellRefusal(*verdict, shown);
    if (request.json) ReportRefusal(*verdict, failure);
    return *verdict->status;
  }
  return RunUpgrade(request, coms, std::move(verdict));
}

int RunJob(const CommandLine& command, const ComMapping& coms, const TrustFolders& trust,
           const HistoryPlace& history) {
  const RunRequest request = RunRequestOf(command, trust, history);
  // A check's package phase, like the run after it, ends of a signal with
  // 128 + n and its report, and a crash there still reports.
  InstallSignalHandlers();
  Trace no_dialogue_yet;
  ArmCrashReport(no_dialogue_yet, request.json, request.options.check);
  if (command.options.check) return RunCheck(request, coms);
  return RunUpgrade(request, coms);
}

}  // namespace kavro
