// The jobs beside the upgrade, each a short look at the program file or the
// machine that ends with its own status.
#include "cli/jobs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/usage.h"
#include "package/package_summary.h"
#include "package/package_verdict.h"
#include "platform/files/file_system.h"
#include "platform/process/process.h"
#include "platform/serial/com_port_number.h"
#include "platform/serial/com_ports.h"
#include "platform/serial/tty/serial_devices.h"
#include "platform/text.h"
#include "platform/trace/trace.h"
#include "report/crash_report.h"
#include "report/history.h"
#include "report/report_collector.h"
#include "report/report_json.h"
#include "run/version.h"
#include "status/status.h"

namespace kavro {

namespace {
// The listing itself, which a signal ends with Termination.
int ListPortsUntilSignal(const ComMapping &coms, bool json);
}  // namespace

// A text that cannot be written ends the job as --package-info does, with
// the write failure's status and one line.
int WriteOut(const std::string &text) {
  bool written = std::fputs(text.c_str(), stdout) >= 0;
  written = std::fflush(stdout) == 0 && written && !std::ferror(stdout);
  if (written) return 0;
  std::fprintf(stderr, "kavro-upgrade: write(standard output): %s (I/O failure %d)\n",
               std::strerror(errno), kIoWriteFailed.number);
  return kIoWriteFailed;
}

// Ends a job that tells |text|: on standard output, or with |json| on
// standard error beside the report, whose message is |message|.
int EndJob(bool json, const std::string &text, const std::string &message) {
  if (!json) return WriteOut(text);
  // Standard error may be gone too; the report still says how the job ended.
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  ReportInput input;
  input.status = 0;
  input.message = message;
  if (WriteReport(input)) return 0;
  std::fprintf(stderr, "%s\n", LostReportLine(errno).c_str());
  return StatusWithLostReport(input.status);
}

int RefuseCommandLine(const CommandLine &command) {
  std::fprintf(stderr, "kavro-upgrade: %s\n%s", command.error.c_str(), kUsageLine);
  // A script that asked for the report gets one for this too.
  if (command.json) {
    ReportInput input;
    input.status = kOutcomeUsage;
    input.message = command.error;
    if (!WriteReport(input)) std::fprintf(stderr, "%s\n", LostReportLine(errno).c_str());
  }
  return kOutcomeUsage;
}

ComMapping ComMappingOf(const CommandLine &command) {
  if (!command.port.empty()) {
    // The command line wins over the environment, and says so.
    const std::string set = ComDeviceFromEnvironment(0);
    if (std::getenv("KAVRO_COM1") != nullptr && set != command.port) {
      std::fprintf(stderr, "kavro-upgrade: --port %s stands in for KAVRO_COM1=%s\n",
                   VisibleText(command.port).c_str(), VisibleText(set).c_str());
    }
  }
  return ComMapping::FromEnvironment(command.port);
}

int ShowHelp(bool json) {
  RealFileSystem files;
  return EndJob(json,
                std::string(kUsage) +
                    CarriedFirmwareLine(SummarizePackage(files, RunningProgramPath(), false)) +
                    "\n",
                "The help text is on standard error.");
}

int ShowVersion(bool json) {
  const std::string version =
      ProgramAndVersion() + " (KAVRO UPGRADE UTILITY VERSION 2.0 FOR KAVRO MODEM)";
  return EndJob(json, version + "\n" + LibrariesLine() + "\n", version);
}

int ShowPackageInfo(const std::string &package, bool require_signature, const TrustFolders &trust) {
  RealFileSystem files;
  const std::string path = package.empty() ? RunningProgramPath() : package;
  const PackageVerdict verdict =
      OpenPackageVerdict(files, path, VisibleText(path), require_signature, trust);
  return PrintPackageVerdict(verdict, stdout, stderr, "kavro-upgrade");
}

int CheckTrust(const TrustFolders &trust, bool json) {
  const TrustStore store = LoadTrustStore(trust, getuid());
  const Status &status = store.invalid.empty() ? kOutcomeSuccess : kOutcomeTrustSettingsInvalid;
  if (!json) {
    for (const std::string &refusal : store.invalid)
      std::fprintf(stderr, "kavro-upgrade: %s\n", refusal.c_str());
    return WriteOut(FormatTrustStore(trust, store)) == 0 ? status.number : kIoWriteFailed.number;
  }
  const std::string message =
      store.invalid.empty() ? "The trust settings are sound." : std::string(status.ReportWords());
  if (WriteWithinLimit(STDOUT_FILENO, TrustReportJson(status, message, trust, store) + "\n",
                       kLastOutputMs))
    return status;
  std::fprintf(stderr, "%s\n", LostReportLine(errno).c_str());
  return kIoWriteFailed;
}

PortListing ListPortsOf(ComPorts &serial, ExitChain &exits) {
  PortListing listing;
  // The serial devices under the layer's roots, and who holds them and the
  // COM ports' devices, from one pass over the processes.
  listing.devices = serial.ListDevicesAndHolders();
  if (listing.devices.empty()) listing.text = "No serial devices.\n";
  for (const auto &device : listing.devices) listing.text += SerialDeviceLine(device) + "\n";
  // Then what each COM port is set to and leads to, serial servers and
  // missing devices included: the mapping a run will use.
  for (int index = 0; index < kComPortCount; ++index) {
    exits.CheckSignals();
    listing.views.push_back(serial.ViewComPort(index));
    listing.text += VisibleText(serial.ComPortLine(listing.views.back())) + "\n";
  }
  return listing;
}

int ListPorts(const ComMapping &coms, bool json) {
  // A signal ends the listing with 128 + n, and with --json its report, as it
  // ends a run; so does a crash.
  InstallSignalHandlers();
  if (json) {
    ArmJobCrashReport([](int status, const std::string &message) {
      return PortListReportJson(status, message, {}, {});
    });
  }
  try {
    return ListPortsUntilSignal(coms, json);
  } catch (const Termination &end) {
    if (!json) return end.status;
    MarkReportBegun();
    if (WriteWithinLimit(
            STDOUT_FILENO,
            PortListReportJson(end.status, RunMessage(end.status, '1', false, {}), {}, {}) + "\n",
            kLastOutputMs))
      return end.status;
    std::fprintf(stderr, "%s\n", LostReportLine(errno).c_str());
    return end.status;
  }
}

namespace {

int ListPortsUntilSignal(const ComMapping &coms, bool json) {
  ExitChain exits;
  Trace trace;
  ComPorts serial(exits, trace, coms.Namer());
  const PortListing listing = ListPortsOf(serial, exits);
  exits.CheckSignals();
  // What a run would warn of or note on the way (a client key that others
  // can read) is said here too.
  exits.WriteReports();
  if (!json) return WriteOut(listing.text);
  MarkReportBegun();
  const size_t count = listing.devices.size();
  const std::string message =
      count == 0 ? "No serial devices."
                 : std::to_string(count) + " serial device" + (count == 1 ? "" : "s") + ".";
  if (WriteWithinLimit(STDOUT_FILENO,
                       PortListReportJson(0, message, listing.devices, listing.views) + "\n",
                       kLastOutputMs))
    return 0;
  std::fprintf(stderr, "%s\n", LostReportLine(errno).c_str());
  return kIoWriteFailed;
}

}  // namespace

namespace {

// One run of the history as a line: when, how it ended, where, what.
std::string HistoryRunLine(const std::string &line) {
  using json = nlohmann::json;
  const json run = json::parse(line, nullptr, false);
  if (!run.is_object()) return "(a line that is no report)";
  auto text = [](const json &value) {
    return value.is_string()   ? value.get<std::string>()
           : value.is_number() ? value.dump()
                               : std::string("?");
  };
  auto field = [&](const char *object, const char *name) {
    if (!run.contains(object) || !run[object].is_object() || !run[object].contains(name)) {
      return std::string("?");
    }
    return text(run[object][name]);
  };
  std::string out = text(run.value("time", json())) + "  " + text(run.value("status", json())) +
                    " " + text(run.value("status_name", json()));
  if (run.value("check", false)) out += " (check)";
  out += "  COM" + field("port", "com") + " " + field("port", "device");
  out += "  " + field("modem", "model") + " " + field("modem", "version_before");
  const std::string after = field("modem", "version_after");
  if (after != "?") {
    out += " -> " + after;
  } else if (field("sent", "flash") == "?") {
    out += ", not uploaded (the package's " + field("package", "version") + ")";
  } else {
    out += " -> " + field("package", "version") + " (not confirmed)";
  }
  return VisibleText(out);
}

}  // namespace

int ShowHistory(const HistoryPlace &place, bool json) {
  if (!place.on()) {
    const std::string message = "No history of runs is kept: " + place.why_none + ".";
    return EndJob(json, message + "\n", message);
  }
  const Result<std::vector<std::string>> read = ReadHistory(place.path);
  if (!read) {
    std::fprintf(stderr, "kavro-upgrade: %s (I/O failure %d)\n", read.failure().reason.c_str(),
                 kIoReadFailed.number);
    return kIoReadFailed;
  }
  const std::vector<std::string> &lines = *read;
  const std::string message = std::to_string(lines.size()) + " run" +
                              (lines.size() == 1 ? "" : "s") + " in " + place.path + ".";
  if (json) {
    if (WriteWithinLimit(STDOUT_FILENO, HistoryReportJson(0, message, place.path, lines) + "\n",
                         kLastOutputMs))
      return 0;
    std::fprintf(stderr, "%s\n", LostReportLine(errno).c_str());
    return kIoWriteFailed;
  }
  std::string text = lines.empty() ? "No runs yet in " + place.path + ".\n"
                                   : "Runs in " + place.path + ", newest first:\n";
  for (const std::string &line : lines) text += HistoryRunLine(line) + "\n";
  return WriteOut(text);
}

}  // namespace kavro
