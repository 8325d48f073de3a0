// kavro-upgrade: upgrades the firmware of a KAVRO voice modem on a serial
// port with the firmware package appended to this program file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "package/package_summary.h"
#include "platform/console/console.h"
#include "platform/console/terminal_console.h"
#include "platform/files/file_system.h"
#include "platform/process/io_failure.h"
#include "platform/process/process.h"
#include "platform/process/system_holds.h"
#include "platform/serial/ascii_transfer.h"
#include "platform/serial/com_ports.h"
#include "platform/serial/trace.h"
#include "platform/serial/tty/serial_devices.h"
#include "platform/text.h"
#include "platform/time/clock.h"
#include "run/outcome.h"
#include "run/upgrade.h"
#include "sequence/command_line.h"
#include "sequence/exit_routine.h"
#include "sequence/run_report.h"
#include "sequence/upgrade_driver.h"

namespace {

constexpr const char kUsage[] =
    "Usage: kavro-upgrade [/O] [--yes] [--com N] [--force] [--check] [--json]\n"
    "Upgrades the firmware of a KAVRO voice modem on COM 1 to COM 4 with the\n"
    "firmware appended to this program file. Answer its questions with single keys.\n"
    "\n"
    "  /O, --force     offer the upload also when the modem already has this version\n"
    "  --yes, -y       answer Y to the proceed and upload questions; the port comes\n"
    "                  from the automatic search unless --com names it\n"
    "  --com N         use COM N (1 to 4), as \"S\" and then N would\n"
    "  --check         check the package, find and identify the modem, and end\n"
    "                  before anything is written or sent for the upload: 0 when\n"
    "                  the upload would be offered, 6 when the modem has this version\n"
    "  --json          one JSON report on standard output at the end of the run\n"
    "                  (man kavro-upgrade has its fields); the log on standard error\n"
    "  --package-info  show the firmware this program file carries and check it,\n"
    "                  without opening a port or writing a file (status 0 sound,\n"
    "                  1 damaged, 100 none)\n"
    "  --list-ports    show every serial device of this machine, who holds it and\n"
    "                  its COM port, then what each COM port leads to, and end\n"
    "                  (opens none of them)\n"
    "  --help, -h      show this text and end\n"
    "  --version       show the program's version and end\n"
    "\n"
    "Environment:\n"
    "  KAVRO_COM1 .. KAVRO_COM4  the device of each COM port (default /dev/ttyS0 ..\n"
    "                            /dev/ttyS3; empty or \"none\": no such port), or\n"
    "                            rfc2217://HOST:PORT for a port on a serial server\n"
    "                            (RFC 2217, e.g. ser2net); HOST is an IPv4 address,\n"
    "                            [IPv6] in brackets, or a name listed in /etc/hosts\n"
    "  KAVRO_LOCK_DIR=DIR        look for and make UUCP lock files (LCK..ttyS0) in\n"
    "                            DIR, not in /var/lock and /run/lock\n"
    "  KAVRO_TRACE=FILE          record the whole serial dialogue in FILE; without\n"
    "                            it a failed run leaves kavro-trace-DATE-TIME-PID.log\n"
    "\n"
    "The temporary files go to a folder the run makes for itself in the current\n"
    "directory, ./kavro-upgrade.XXXXXX, removed at its end; a folder that a killed\n"
    "run left there is removed by the next run. Files of other names stay untouched.\n"
    "\n"
    "The search sends nothing to a port that another program has open or locked\n"
    "(flock, TIOCEXCL, a live UUCP lock file), nor to the kernel's console: one\n"
    "line on standard error names each such port's holder. The run's port is\n"
    "locked for the whole run, with a UUCP lock file where the lock folder lets it.\n"
    "\n"
    "Where ModemManager runs and has a COM port's device as a modem, the run asks\n"
    "it to leave the device alone (mmcli --inhibit-device) and hands it back at\n"
    "the end; from the upload to the modem's check, logind is asked to hold off\n"
    "sleep, shutdown, idle and the lid switch (systemd-inhibit). Standard error\n"
    "and the trace say what was done.\n"
    "\n"
    "The exit status is the run's outcome (0 is success; 10: the temporary files\n"
    "could not be made or written; 12: the modem, once found, answers at no line\n"
    "rate;"
    " 64: a usage error); the README lists them all.\n";

constexpr const char kUsageLine[] =
    "Usage: kavro-upgrade [/O] [--yes] [--com N] [--force] [--check] [--json]   "
    "(kavro-upgrade --help tells more)\n";

// Writes |text| to standard output; a text that cannot be written ends the
// job as --package-info does, with the write failure's status and one line.
int WriteOut(const std::string& text) {
  bool written = std::fputs(text.c_str(), stdout) >= 0;
  written = std::fflush(stdout) == 0 && written && !std::ferror(stdout);
  if (written) return 0;
  std::fprintf(stderr, "kavro-upgrade: write(standard output): %s (I/O failure %d)\n",
               std::strerror(errno), kavro::kIoWriteFailed);
  return kavro::kIoWriteFailed;
}

// The one JSON report of a run on standard output.
void WriteReport(const kavro::ReportInput& input) {
  kavro::WriteWithinLimit(STDOUT_FILENO, kavro::RunReportJson(input) + "\n",
                          kavro::kLastOutputMs);
}

// What the report at the end of the run reads, filled in as the run's parts
// come into being: a run may end before any of them exists.
struct ReportSources {
  kavro::Upgrade* upgrade = nullptr;
  kavro::SerialLayer* serial = nullptr;
  kavro::Trace* trace = nullptr;
  kavro::ExitChain* exits = nullptr;
  std::optional<kavro::PackageSummary> package;
};

void ReportRun(ReportSources& sources, int status) {
  kavro::ReportInput input;
  input.status = status;
  kavro::Upgrade* upgrade = sources.upgrade;
  if (upgrade != nullptr) upgrade->EndPhase();
  const bool check = upgrade != nullptr && upgrade->Options.check;
  input.message = kavro::RunMessage(status, upgrade != nullptr ? upgrade->PortDigit : '1', check,
                                    sources.exits->reports());
  input.upgrade = upgrade;
  if (!sources.package) {
    kavro::RealFileSystem files;
    sources.package = kavro::SummarizePackage(files, kavro::RunningProgramPath());
  }
  input.package = &*sources.package;
  // The port in use: the one the modem answered on, the one named on the
  // command line, or the one whose open failed.
  kavro::PortIdentity port;
  if (upgrade != nullptr && sources.serial != nullptr &&
      (upgrade->ModemFound || upgrade->Options.com != 0 || status == kavro::kOutcomeComError)) {
    port = sources.serial->DescribePort(upgrade->PortDigit - '1');
    input.port = &port;
  }
  if (sources.trace != nullptr) input.trace_file = sources.trace->written_path();
  WriteReport(input);
}

}  // namespace

int main(int argc, char** argv) {
  kavro::FillClosedStandardStreams();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string first_argument = arguments.empty() ? "" : arguments.front();
  const kavro::CommandLine command = kavro::ParseCommandLine(arguments);
  // Nothing starts on a command line that cannot be meant: a mistyped option
  // must not begin an upgrade.
  if (!command.error.empty()) {
    std::fprintf(stderr, "kavro-upgrade: %s\n%s", command.error.c_str(), kUsageLine);
    // A script that asked for the report gets one for this too.
    if (std::find(arguments.begin(), arguments.end(), "--json") != arguments.end()) {
      kavro::ReportInput input;
      input.status = kavro::kStatusUsage;
      input.message = command.error;
      WriteReport(input);
    }
    return kavro::kStatusUsage;
  }
  switch (command.job) {
    case kavro::Job::kHelp: {
      kavro::RealFileSystem files;
      return WriteOut(std::string(kUsage) +
                      kavro::CarriedFirmwareLine(
                          kavro::SummarizePackage(files, kavro::RunningProgramPath(), false)) +
                      "\n");
    }
    case kavro::Job::kVersion:
      return WriteOut("kavro-upgrade 2.0 (KAVRO UPGRADE UTILITY VERSION 2.0 FOR KAVRO MODEM)\n");
    case kavro::Job::kPackageInfo: {
      kavro::RealFileSystem files;
      return kavro::PrintPackageInfo(files, kavro::RunningProgramPath(), stdout, stderr,
                                     "kavro-upgrade");
    }
    case kavro::Job::kListPorts: {
      auto devices =
          kavro::FindSerialDevices(kavro::SystemRoots{}, kavro::ComDeviceFromEnvironment);
      std::string text = devices.empty() ? "No serial devices.\n" : "";
      for (const auto& device : devices) text += kavro::SerialDeviceLine(device) + "\n";
      // Then what each COM port is set to and leads to, serial servers and
      // missing devices included: the mapping a run will use.
      kavro::ExitChain exits;
      kavro::Trace trace;
      kavro::ComPorts serial(exits, trace);
      for (int index = 0; index < 4; ++index) {
        text += kavro::VisibleText(serial.ComPortLine(index)) + "\n";
      }
      return WriteOut(text);
    }
    case kavro::Job::kUpgrade:
      break;
  }

  // With --json standard output carries the report alone.
  std::FILE* log = command.json ? stderr : stdout;
  ReportSources sources;
  if (command.options.check) {
    // A check judges the package first, as --package-info does.
    kavro::RealFileSystem files;
    sources.package = kavro::SummarizePackage(files, kavro::RunningProgramPath());
    std::fputs(kavro::FormatPackageSummary(*sources.package).c_str(), log);
    std::fflush(log);
    if (!sources.package->failure.empty()) {
      std::fprintf(stderr, "kavro-upgrade: %s (I/O failure %d)\n",
                   sources.package->failure.c_str(), sources.package->status);
    }
    if (sources.package->status != kavro::kPackageSound) {
      if (command.json) {
        kavro::ReportInput input;
        input.status = sources.package->status;
        input.message = sources.package->status == kavro::kPackageDamaged
                            ? kavro::OutcomeMessage(kavro::kOutcomeFirmwareChecksum, '1')
                            : sources.package->failure;
        input.package = &*sources.package;
        WriteReport(input);
      }
      return sources.package->status;
    }
  }

  kavro::InstallSignalHandlers();
  kavro::ExitChain exits;
  sources.exits = &exits;
  // Installed first, so that it runs last: after the ports are closed and the
  // trace is written, it reports the whole run.
  if (command.json) exits.Push([&sources](int status) { ReportRun(sources, status); });
  try {
    // The layers are made ready in this order: the process, the serial layer
    // with its clock, the console, the transfers. Their exit routines run the
    // other way round: the upgrade's first, then the serial layer's
    // end-of-program step, then the console's restore.
    kavro::SteadyClock clock(&exits);
    kavro::Trace trace(kavro::Trace::PathFromEnvironment(),
                       kavro::RunTraceFileName(getpid(), std::time(nullptr)));
    sources.trace = &trace;
    exits.set_note_sink([&trace](std::string_view text) { trace.Note(text); });
    kavro::HelperSystemHolds holds(kavro::ComDeviceFromEnvironment,
                                   [&trace](std::string_view text) { trace.Note(text); });
    kavro::ComPorts serial(exits, trace);
    sources.serial = &serial;
    kavro::TerminalConsole console(
        exits, command.json ? kavro::TerminalConsole::ScreenOn::kStandardErrorLog
                         : kavro::TerminalConsole::ScreenOn::kStandardOutput);
    exits.Push([&console](int) { console.Restore(); });
    exits.Push([&serial, &holds, &trace, &exits](int status) {
      serial.CloseAll();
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
                                           kavro::RunningProgramPath(), first_argument,
                                           &holds});
    upgrade.Options = command.options;
    sources.upgrade = &upgrade;
    try {
      kavro::UpgradeDriver(upgrade);
    } catch (const std::bad_alloc&) {
      // The layers still stand here, so their exit routines can run.
      exits.FailIo(kavro::kIoOutOfMemory, "memory ran out");
    }
  } catch (const kavro::Termination& end) {
    return end.status;
  } catch (const std::bad_alloc&) {
    std::fputs("kavro-upgrade: memory ran out while starting (I/O failure 108)\n", stderr);
    return kavro::kIoOutOfMemory;
  }
  return 0;
}
