// The jobs of kavro-upgrade that are not an upgrade: the help, the version,
// the package's description, the machine's serial ports, and the refusal of
// a command line that cannot be run. None of them opens a port or writes a
// file.
#ifndef KAVRO_CLI_JOBS_H_
#define KAVRO_CLI_JOBS_H_

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "package/signature/trusted_keys.h"
#include "platform/process/process.h"
#include "platform/serial/com_mapping.h"
#include "platform/serial/com_ports.h"
#include "run/history_place.h"

namespace kavro {

/// Writes |text| to standard output. Returns 0, or, when it cannot be
/// written, kIoWriteFailed after one line on standard error.
int WriteOut(const std::string& text);

/// With |json| a job writes its text on standard error and one JSON report
/// on standard output (its status and its message); a report that cannot be
/// written ends the job with kIoWriteFailed after one line on standard error.

/// A command line that cannot be run (|command|.error): its line and the
/// usage on standard error, and with --json a report of it too. Returns
/// kOutcomeUsage.
int RefuseCommandLine(const CommandLine& command);

/// The devices of COM 1 to COM 4 from the environment, COM 1's taken from
/// --port where the command line gives it, with a line on standard error
/// where that stands in for KAVRO_COM1.
ComMapping ComMappingOf(const CommandLine& command);

/// --help: the usage text and the line on the firmware this file carries.
int ShowHelp(bool json);

/// --version: the program's version and its banner.
int ShowVersion(bool json);

/// --package-info: what this program file (or |package|, where it is not
/// empty) carries, checked, with its signature; its status is the verdict
/// (PrintPackageVerdict) against the keys of |trust|. |require_signature|: an
/// unsigned package is refused.
int ShowPackageInfo(const std::string& package, bool require_signature, const TrustFolders& trust);

/// What --list-ports tells, through |serial|: the serial devices under the
/// layer's system roots and who holds each, then a view of each COM port (a
/// signal in between ends it through |exits|); |text| is the lines written.
struct PortListing {
  std::vector<SerialDevice> devices;
  std::vector<ComPortView> views;
  std::string text;
};
PortListing ListPortsOf(ComPorts& serial, ExitChain& exits);

/// --list-ports: every serial device of the machine and who holds it, then
/// what each COM port is set to and leads to; with |json| that as the
/// report's fields, and nothing on standard error.
int ListPorts(const ComMapping& coms, bool json);

/// --history: the runs that reached a modem, newest first, one line each
/// (when, the status, the port, the model, the version before and after);
/// with |json| the report's "runs", each run's whole report. A history that
/// cannot be read ends the job with kIoReadFailed after one line on
/// standard error.
int ShowHistory(const HistoryPlace& place, bool json);

/// --check-trust: the keys, revocations and policy of |trust| as a run reads
/// them, the notes and each refusal (FormatTrustStore; with |json| the
/// report's fields, TrustReportJson). 0 when a run may go on,
/// kOutcomeTrustSettingsInvalid when the settings stop every run.
int CheckTrust(const TrustFolders& trust, bool json);

}  // namespace kavro

#endif  // KAVRO_CLI_JOBS_H_
