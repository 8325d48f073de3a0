// The jobs beside the upgrade, each a short look at the program file or the
// machine that ends with its own status.
#include "cli/jobs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/usage.h"
#include "package/package_summary.h"
#include "platform/files/file_system.h"
#include "platform/process/io_failure.h"
#include "platform/process/process.h"
#include "platform/serial/com_ports.h"
#include "platform/serial/tty/serial_devices.h"
#include "platform/text.h"
#include "platform/trace/trace.h"

namespace kavro {

// A text that cannot be written ends the job as --package-info does, with
// the write failure's status and one line.
int WriteOut(const std::string &text) {
  bool written = std::fputs(text.c_str(), stdout) >= 0;
  written = std::fflush(stdout) == 0 && written && !std::ferror(stdout);
  if (written)
    return 0;
  std::fprintf(stderr,
               "kavro-upgrade: write(standard output): %s (I/O failure %d)\n",
               std::strerror(errno), kIoWriteFailed);
  return kIoWriteFailed;
}

int ShowHelp() {
  RealFileSystem files;
  return WriteOut(std::string(kUsage) +
                  CarriedFirmwareLine(
                      SummarizePackage(files, RunningProgramPath(), false)) +
                  "\n");
}

int ShowVersion() {
  return WriteOut("kavro-upgrade 2.0 (KAVRO UPGRADE UTILITY VERSION 2.0 FOR "
                  "KAVRO MODEM)\n");
}

int ShowPackageInfo() {
  RealFileSystem files;
  return PrintPackageInfo(files, RunningProgramPath(), stdout, stderr,
                          "kavro-upgrade");
}

int ListPorts() {
  auto devices = FindSerialDevices(SystemRoots{}, ComDeviceFromEnvironment);
  std::string text = devices.empty() ? "No serial devices.\n" : "";
  for (const auto &device : devices)
    text += SerialDeviceLine(device) + "\n";
  // Then what each COM port is set to and leads to, serial servers and
  // missing devices included: the mapping a run will use.
  ExitChain exits;
  Trace trace;
  ComPorts serial(exits, trace);
  for (int index = 0; index < 4; ++index) {
    text += VisibleText(serial.ComPortLine(index)) + "\n";
  }
  return WriteOut(text);
}

} // namespace kavro
