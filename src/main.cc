// kavro-upgrade: upgrades the firmware of a KAVRO voice modem on a serial
// port with the firmware package appended to this program file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "package/package_summary.h"
#include "platform/console/console.h"
#include "platform/console/terminal_console.h"
#include "platform/files/file_system.h"
#include "platform/process/io_failure.h"
#include "platform/process/process.h"
#include "platform/serial/ascii_transfer.h"
#include "platform/serial/com_ports.h"
#include "platform/serial/trace.h"
#include "platform/serial/tty/serial_devices.h"
#include "platform/text.h"
#include "platform/time/clock.h"
#include "run/upgrade.h"
#include "sequence/upgrade_driver.h"

namespace {

constexpr const char kUsage[] =
    "Usage: kavro-upgrade [/O]\n"
    "Upgrades the firmware of a KAVRO voice modem on COM 1 to COM 4 with the\n"
    "firmware appended to this program file. Answer its questions with single keys.\n"
    "\n"
    "  /O              offer the upload also when the modem already has this version\n"
    "  --package-info  show the firmware this program file carries and check it,\n"
    "                  without opening a port or writing a file (status 0 sound,\n"
    "                  1 damaged, 100 none)\n"
    "  --list-ports    show every serial device of this machine and its COM port,\n"
    "                  one a line, and end (opens none of them)\n"
    "  --help, -h      show this text and end\n"
    "  --version       show the program's version and end\n"
    "\n"
    "Environment:\n"
    "  KAVRO_COM1 .. KAVRO_COM4  the device of each COM port (default /dev/ttyS0 ..\n"
    "                            /dev/ttyS3; empty or \"none\": no such port), or\n"
    "                            rfc2217://HOST:PORT for a port on a serial server\n"
    "                            (RFC 2217, e.g. ser2net); HOST is an IPv4 address,\n"
    "                            [IPv6] in brackets, or a name listed in /etc/hosts\n"
    "  KAVRO_TRACE=FILE          record the whole serial dialogue in FILE\n"
    "\n"
    "The temporary files go to a folder the run makes for itself in the current\n"
    "directory, ./kavro-upgrade.XXXXXX, removed at its end; a folder that a killed\n"
    "run left there is removed by the next run. Files of other names stay untouched.\n"
    "\n"
    "The exit status is the run's outcome (0 is success; 10: the temporary files\n"
    "could not be made or written; 12: the modem, once found, answers at no line\n"
    "rate;"
    " 64: a usage error); the README lists them all.\n";

// The exit status of a command line that cannot be run (sysexits' EX_USAGE).
constexpr int kStatusUsage = 64;

// An argument that starts with "-" is an option: the ones above, as the
// first argument, or -h and --help anywhere. Gives the first that is not one
// of them, or nothing.
const char* UnknownOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.empty() || argument[0] != '-') continue;
    if (argument == "-h" || argument == "--help") continue;
    if (i == 1 && (argument == "--package-info" || argument == "--version" ||
                   argument == "--list-ports")) {
      continue;
    }
    return argv[i];
  }
  return nullptr;
}

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  kavro::FillClosedStandardStreams();
  std::string first_argument = argc > 1 ? argv[1] : "";
  // Nothing starts on a command line that cannot be meant: a mistyped option
  // must not begin an upgrade.
  if (const char* unknown = UnknownOption(argc, argv); unknown != nullptr && !AsksForHelp(argc, argv)) {
    std::fprintf(stderr,
                 "kavro-upgrade: unknown option %s\n"
                 "Usage: kavro-upgrade [/O]   (kavro-upgrade --help tells more)\n",
                 kavro::VisibleText(unknown).c_str());
    return kStatusUsage;
  }
  if (AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    kavro::RealFileSystem files;
    std::puts(kavro::CarriedFirmwareLine(
                  kavro::SummarizePackage(files, kavro::RunningProgramPath(), false))
                  .c_str());
    return 0;
  }
  if (first_argument == "--package-info") {
    kavro::RealFileSystem files;
    return kavro::PrintPackageInfo(files, kavro::RunningProgramPath(), stdout, stderr,
                                   "kavro-upgrade");
  }
  if (first_argument == "--version") {
    std::puts("kavro-upgrade 2.0 (KAVRO UPGRADE UTILITY VERSION 2.0 FOR KAVRO MODEM)");
    return 0;
  }

  if (first_argument == "--list-ports") {
    auto devices = kavro::FindSerialDevices(kavro::SystemRoots{}, kavro::ComDeviceFromEnvironment);
    if (devices.empty()) std::puts("No serial devices.");
    for (const auto& device : devices) std::puts(kavro::SerialDeviceLine(device).c_str());
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "kavro-upgrade: write(standard output): %s (I/O failure %d)\n",
                 std::strerror(errno), kavro::kIoConsoleFailed);
    return kavro::kIoConsoleFailed;
  }

  kavro::InstallSignalHandlers();
  kavro::ExitChain exits;
  try {
    // The layers are made ready in this order: the process, the serial layer
    // with its clock, the console, the transfers. Their exit routines run the
    // other way round: the upgrade's first, then the serial layer's
    // end-of-program step, then the console's restore.
    kavro::SteadyClock clock(&exits);
    kavro::Trace trace(kavro::Trace::PathFromEnvironment());
    exits.set_note_sink([&trace](std::string_view text) { trace.Note(text); });
    kavro::ComPorts serial(exits, trace);
    kavro::TerminalConsole console(exits);
    exits.Push([&console](int) { console.Restore(); });
    exits.Push([&serial, &trace, &exits](int status) {
      serial.CloseAll();
      std::string line = trace.Finish(status);
      if (!line.empty()) exits.AddReport(line);
    });
    console.Start();
    kavro::RealFileSystem files;
    kavro::TransferLayer transfers(serial, clock, files, &exits);

    kavro::Upgrade upgrade(kavro::Platform{console, exits, files, serial, clock, transfers,
                                           kavro::RunningProgramPath(), first_argument});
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
