// kavro-upgrade: upgrades the firmware of a KAVRO voice modem on a serial
// port with the firmware package appended to this program file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/jobs.h"
#include "cli/usage.h"
#include "package/package_summary.h"
#include "package/package_verdict.h"
#include "platform/console/terminal_console.h"
#include "platform/files/file_system.h"
#include "platform/process/process.h"
#include "platform/serial/com_ports.h"
#include "platform/system/system_holds.h"
#include "platform/text.h"
#include "platform/time/clock.h"
#include "platform/trace/trace.h"
#include "report/crash_report.h"
#include "report/report_collector.h"
#include "report/report_json.h"
#include "run/history_place.h"
#include "run/own_files.h"
#include "run/upgrade.h"
#include "sequence/exit_routine.h"
#include "sequence/upgrade_driver.h"
#include "status/status.h"
#include "transfer/ascii_transfer.h"

int main(int argc, char **argv) {
  kavro::FillClosedStandardStreams();
  // A reader that has gone shows as a write error, which every job turns
  // into its status, never as a death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string first_argument = arguments.empty() ? "" : arguments.front();
  const kavro::CommandLine command = kavro::ParseCommandLine(arguments);
  // Nothing starts on a command line that cannot be meant: a mistyped option
  // must not begin an upgrade.
  if (!command.error.empty()) {
    std::fprintf(stderr, "kavro-upgrade: %s\n%s", command.error.c_str(), kavro::kUsageLine);
    // A script that asked for the report gets one for this too.
    if (command.json) {
      kavro::ReportInput input;
      input.status = kavro::kOutcomeUsage;
      input.message = command.error;
      if (!kavro::WriteReport(input))
        std::fprintf(stderr, "%s\n", kavro::LostReportLine(errno).c_str());
    }
    return kavro::kOutcomeUsage;
  }
  // The devices of COM 1 to COM 4, read once: the ports, the system holds
  // and --list-ports all go by this one mapping.
  const kavro::ComMapping coms = kavro::ComMapping::FromEnvironment(command.port);
  if (!command.port.empty()) {
    // The command line wins over the environment, and says so.
    const std::string set = kavro::ComDeviceFromEnvironment(0);
    if (std::getenv("KAVRO_COM1") != nullptr && set != command.port) {
      std::fprintf(stderr, "kavro-upgrade: --port %s stands in for KAVRO_COM1=%s\n",
                   kavro::VisibleText(command.port).c_str(), kavro::VisibleText(set).c_str());
    }
  }
  // The keys, revocations and policy that signed packages are judged by:
  // the machine's, which nothing in the environment moves.
  const kavro::TrustFolders trust = kavro::ProgramTrustFolders();
  // Where the runs are kept: the machine's log for root, nothing moves it.
  const kavro::HistoryPlace history = kavro::MachineHistoryPlace(kavro::ProgramHistoryRoot());
  switch (command.job) {
    case kavro::Job::kHelp:
      return kavro::ShowHelp(command.json);
    case kavro::Job::kVersion:
      return kavro::ShowVersion(command.json);
    case kavro::Job::kPackageInfo:
      return kavro::ShowPackageInfo(command.package, command.options.require_signature, trust);
    case kavro::Job::kListPorts:
      return kavro::ListPorts(coms, command.json);
    case kavro::Job::kHistory:
      return kavro::ShowHistory(history, command.json);
    case kavro::Job::kUpgrade:
      break;
  }

  // The package comes from the file --package names, or from this program's.
  const std::string package_path =
      command.package.empty() ? kavro::RunningProgramPath() : command.package;

  // With --json standard output carries the report alone.
  std::FILE *log = command.json ? stderr : stdout;
  kavro::ReportSources sources;
  std::unique_ptr<kavro::PackageVerdict> verdict;
  // A check's package phase, like the run after it, ends of a signal with
  // 128 + n and its report, and a crash there still reports.
  kavro::InstallSignalHandlers();
  kavro::Trace no_dialogue_yet;
  kavro::ArmCrashReport(no_dialogue_yet, command.json, command.options.check);
  if (command.options.check) {
    // A check judges the package first, as --package-info does; the run
    // then goes on with the package as judged.
    kavro::RealFileSystem files;
    const std::string shown = kavro::ProgramFileName(package_path);
    verdict = std::make_unique<kavro::PackageVerdict>(kavro::OpenPackageVerdict(
        files, package_path, shown, command.options.require_signature, trust));
    sources.package = verdict.get();
    const kavro::PackageSummary &summary = verdict->summary;
    if (const int signal_number = kavro::PendingSignal(); signal_number != 0) {
      const int status = kavro::SignalStatus(signal_number);
      if (command.json) {
        kavro::ReportInput input;
        input.status = status;
        input.message = kavro::RunMessage(status, '1', true, {});
        input.check = true;
        if (!kavro::WriteReport(input))
          std::fprintf(stderr, "%s\n", kavro::LostReportLine(errno).c_str());
      }
      return status;
    }
    std::fputs(kavro::FormatPackageVerdict(*verdict).c_str(), log);
    std::fflush(log);
    for (const std::string &note : verdict->read.notes)
      std::fprintf(stderr, "kavro-upgrade: %s\n", note.c_str());
    // A check ends as the run would, with the run's status and words.
    const kavro::Status &status = *verdict->status;
    std::string failure = summary.failure;
    if (failure.empty() && status.io_failure) {
      failure = kavro::HeaderCutFailure(shown, summary.image_end, summary.header_bytes).What();
    }
    if (!failure.empty()) {
      std::fprintf(stderr, "kavro-upgrade: %s (I/O failure %d)\n", failure.c_str(), status.number);
    }
    if (&status == &kavro::kIoNoPackage) {
      std::fprintf(stderr, "kavro-upgrade: %s\n", kavro::AddFirmwareHint(shown).c_str());
    }
    if (status == kavro::kOutcomeSignatureInvalid || status == kavro::kOutcomeSignatureMissing) {
      const std::string refusal = kavro::SignatureRefusal(verdict->signature(), shown,
                                                          kavro::SignatureRequiredBy(*verdict));
      std::fprintf(stderr, "kavro-upgrade: %s\n", refusal.c_str());
    }
    if (status != kavro::kPackageInfoSound) {
      if (command.json) {
        kavro::ReportInput input;
        input.status = status;
        input.status_row = &status;
        input.message = status == kavro::kPackageInfoDamaged
                            ? kavro::OutcomeMessage(kavro::kOutcomeFirmwareChecksum, '1')
                        : !failure.empty()
                            ? failure + " (I/O failure " + std::to_string(status) + ")"
                            : std::string(status.ReportWords());
        input.check = true;
        input.package = &summary;
        input.signature = &verdict->signature();
        if (!kavro::WriteReport(input))
          std::fprintf(stderr, "%s\n", kavro::LostReportLine(errno).c_str());
      }
      return status;
    }
  }

  kavro::ExitChain exits;
  sources.exits = &exits;
  // Installed first, so that it runs last: after the ports are closed and the
  // trace is written, it reports the whole run.
  sources.json = command.json;
  sources.history = history;
  exits.Push([&sources](int status) { kavro::ReportRun(sources, status); });
  try {
    // The layers are made ready in this order: the process, the serial layer
    // with its clock, the console, the transfers. Their exit routines run the
    // other way round: the upgrade's first, then the serial layer's
    // end-of-program step, then the console's restore.
    kavro::SteadyClock clock(&exits);
    // The trace never takes the place of a file the run reads or reports into.
    const kavro::RunFiles own_files = kavro::RunOwnFiles(package_path, command.json, history);
    // A check ends before any file is written: it leaves no record of a
    // failure behind either (KAVRO_TRACE still gets one).
    kavro::Trace trace(kavro::Trace::PathFromEnvironment(),
                       command.options.check
                           ? std::string()
                           : kavro::RunTraceFileName(getpid(), std::time(nullptr)),
                       kavro::Trace::kDefaultKeptBytes, &own_files);
    sources.trace = &trace;
    // A crash still says what it can: the line, the trace, a short report.
    kavro::ArmCrashReport(trace, command.json, command.options.check);
    exits.set_note_sink([&trace](std::string_view text) { trace.Note(text); });
    kavro::HelperSystemHolds holds(coms.Namer(),
                                   [&trace](std::string_view text) { trace.Note(text); });
    kavro::ComPorts serial(exits, trace, coms.Namer());
    sources.serial = &serial;
    kavro::TerminalConsole console(exits, command.json
                                              ? kavro::TerminalConsole::ScreenOn::kStandardErrorLog
                                              : kavro::TerminalConsole::ScreenOn::kStandardOutput);
    exits.Push([&console](int) { console.Restore(); });
    exits.Push([&serial, &holds, &trace, &exits](int status) {
      serial.CloseAll();
      if (kavro::RunFailed(status)) {
        std::string unchecked = kavro::UncheckedPortsLine(serial.UncheckedPorts());
        if (!unchecked.empty()) exits.AddReport(unchecked);
      }
      // Whatever the run still holds of logind and ModemManager goes once
      // every port is closed.
      holds.ReleaseAll();
      std::string line = trace.Finish(status);
      if (!line.empty()) exits.AddReport(line);
    });
    console.Start();
    kavro::RealFileSystem files;
    kavro::TransferLayer transfers(serial, clock, files, &exits);

    kavro::Upgrade upgrade(kavro::Platform{console, exits, files, serial, clock, transfers,
                                           package_path, first_argument, &holds, trust});
    upgrade.Options = command.options;
    upgrade.Verdict = std::move(verdict);
    sources.upgrade = &upgrade;
    // Outlives the exit chain's run, which removes what is left of it.
    kavro::ExtractedImages images(files);
    try {
      kavro::UpgradeDriver(upgrade, images);
    } catch (const std::bad_alloc &) {
      // The layers still stand here, so their exit routines can run.
      exits.FailIo(kavro::kIoOutOfMemory, "", "", "memory ran out");
    }
  } catch (const kavro::Termination &end) {
    return end.status;
  } catch (const std::bad_alloc &) {
    std::fputs("kavro-upgrade: memory ran out while starting (I/O failure 108)\n", stderr);
    return kavro::kIoOutOfMemory;
  }
  return 0;
}
