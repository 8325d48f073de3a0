// The wiring of a run: each layer made ready before the next, each with its
// exit routine, so that whatever ends the run unwinds them in turn.
#include "sequence/run_upgrade.h"

#include <unistd.h>

#include <ctime>
#include <new>
#include <string>

#include "platform/console/terminal_console.h"
#include "platform/files/file_system.h"
#include "platform/process/process.h"
#include "platform/serial/com_ports.h"
#include "platform/system/system_holds.h"
#include "platform/time/clock.h"
#include "platform/trace/trace.h"
#include "report/crash_report.h"
#include "report/report_collector.h"
#include "run/own_files.h"
#include "run/platform.h"
#include "run/upgrade.h"
#include "sequence/upgrade_driver.h"
#include "status/status.h"
#include "transfer/ascii_transfer.h"

namespace kavro {

int RunUpgrade(const RunRequest &request, const ComMapping &coms,
               std::unique_ptr<PackageVerdict> judged) {
  ReportSources sources;
  sources.package = judged.get();
  // From here on a signal ends the run with 128 + n (a check has them
  // from its package phase on).
  InstallSignalHandlers();
  ExitChain exits;
  sources.exits = &exits;
  // Installed first, so that it runs last: after the ports are closed and the
  // trace is written, it reports the whole run.
  sources.json = request.json;
  sources.history = request.history;
  exits.Push([&sources](int status) { ReportRun(sources, status); });
  try {
    // The layers are made ready in this order: the process, the serial layer
    // with its clock, the console, the transfers. Their exit routines run the
    // other way round: the upgrade's first, then the serial layer's
    // end-of-program step, then the console's restore.
    SteadyClock clock(&exits);
    // The trace never takes the place of a file the run reads or reports into.
    const RunFiles own_files = RunOwnFiles(request.package_path, request.json, request.history);
    // A check ends before any file is written: it leaves no record of a
    // failure behind either (KAVRO_TRACE still gets one).
    Trace trace(
        Trace::PathFromEnvironment(),
        request.options.check ? std::string() : RunTraceFileName(getpid(), std::time(nullptr)),
        Trace::kDefaultKeptBytes, &own_files);
    sources.trace = &trace;
    // A crash still says what it can: the line, the trace, a short report.
    ArmCrashReport(trace, request.json, request.options.check);
    exits.set_note_sink([&trace](std::string_view text) { trace.Note(text); });
    HelperSystemHolds holds(coms.Namer(), [&trace](std::string_view text) { trace.Note(text); });
    ComPorts serial(exits, trace, coms.Namer());
    sources.serial = &serial;
    TerminalConsole console(exits, request.json ? TerminalConsole::ScreenOn::kStandardErrorLog
                                                : TerminalConsole::ScreenOn::kStandardOutput);
    exits.Push([&console](int) { console.Restore(); });
    exits.Push([&serial, &holds, &trace, &exits](int status) {
      serial.CloseAll();
      if (RunFailed(status)) {
        std::string unchecked = UncheckedPortsLine(serial.UncheckedPorts());
        if (!unchecked.empty()) exits.AddReport(unchecked);
      }
      // Whatever the run still holds of logind and ModemManager goes once
      // every port is closed.
      holds.ReleaseAll();
      std::string line = trace.Finish(status);
      if (!line.empty()) exits.AddReport(line);
    });
    console.Start();
    RealFileSystem files;
    TransferLayer transfers(serial, clock, files, &exits);

    Platform platform{console, exits, files, serial, clock, transfers, &holds};
    Upgrade upgrade;
    upgrade.Options = request.options;
    upgrade.PackagePath = request.package_path;
    upgrade.Trust = request.trust;
    upgrade.Verdict = std::move(judged);
    sources.upgrade = &upgrade;
    sources.clock = &clock;
    sources.console = &console;
    // Outlives the exit chain's run, which removes what is left of it.
    ExtractedImages images(files);
    try {
      UpgradeDriver(platform, upgrade, images);
    } catch (const std::bad_alloc &) {
      // The layers still stand here, so their exit routines can run.
      exits.FailIo(kIoOutOfMemory, "", "", "memory ran out");
    }
  } catch (const Termination &end) {
    return end.status;
  } catch (const std::bad_alloc &) {
    std::fputs("kavro-upgrade: memory ran out while starting (I/O failure 108)\n", stderr);
    return kIoOutOfMemory;
  }
  return 0;
}

}  // namespace kavro
