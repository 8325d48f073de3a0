// The report a script reads at the end of a run: one JSON object with the
// outcome and what the run learnt on its way.
#ifndef KAVRO_REPORT_REPORT_JSON_H_
#define KAVRO_REPORT_REPORT_JSON_H_

#include <string>
#include <vector>

#include "package/package_summary.h"
#include "platform/process/io_failure.h"
#include "platform/serial/com_ports.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_device.h"
#include "run/run_facts.h"
#include "status/status.h"

namespace kavro {

/// The version of the report's layout. Fields may be added under the same
/// version; none is ever changed or dropped.
inline constexpr int kReportSchema = 1;

/// What the report is made of. Everything but |status| and |message| may be
/// missing: a run that ended early knows less.
struct ReportInput {
  int status = 0;
  /// The row of |status| where the number alone cannot tell it (100: no
  /// package, or a read past the end); null to take the number's.
  const Status* status_row = nullptr;
  std::string message;                      // the outcome's words (see RunMessage)
  const RunFacts* facts = nullptr;          // what the run learnt; null when no run started
  int com = 0;                              // 1 to 4: the COM port of the run, once the run has one
  const PackageSummary* package = nullptr;  // the program file's package, checked
  bool check = false;                       // a --check, also one that ended before the run began
  const SignatureCheck* signature = nullptr;  // what its signature said, once looked for
  const PortIdentity* port = nullptr;         // the COM port in use, when one was chosen
  std::string port_failure;  // why that port could not be opened (its holder), if it could not
  std::string trace_file;    // the file the serial dialogue went to, if any
  std::vector<int> holders_unchecked;  // COM ports whose holders could not all be seen
};

/// The report as one line of JSON (no line end). Texts from outside the
/// program (the modem's answer, device names, the description) are kept as
/// they came, every byte that is no UTF-8 replaced by U+FFFD.
std::string RunReportJson(const ReportInput& input);

/// The report of --list-ports --json: |status| and |message|, then
/// "devices" (each serial device of the machine) and "com_ports" (COM 1 to
/// COM 4 as the run would use them), their fields as the man page lists.
/// The report of --history --json: |status| and |message|, then "history"
/// (the path) and "runs", each line of |lines| (newest first) as the object
/// it holds; a line that is no JSON object is left out.
std::string HistoryReportJson(int status, const std::string& message, const std::string& path,
                              const std::vector<std::string>& lines);

std::string PortListReportJson(int status, const std::string& message,
                               const std::vector<SerialDevice>& devices,
                               const std::vector<ComPortView>& com_ports);

/// The report of --check-trust --json: |status| and |message|, then "trust":
/// the folders read ("shipped_keys", "admin_keys", "revoked_folder",
/// "policy"; null for none), "keys" (each trusted key's "id" and "file"),
/// "revoked" (the ids), "revocations_unknown" (why the revoked folder is not
/// trusted, or null), "require_signature", "notes" and "refusals"
/// (TrustStore::invalid).
std::string TrustReportJson(int status, const std::string& message, const TrustFolders& folders,
                            const TrustStore& store);

/// The words of the run's outcome for the report: the status's screen or
/// report words (Status::ReportWords); for 0 after a check its last line,
/// for a signal its name; for an I/O failure what failed, the first of
/// |failures| (ExitChain::io_failures) with that number, as standard error's
/// line shows it without the program's name.
std::string RunMessage(int status, char port_digit, bool check,
                       const std::vector<IoFailure>& failures);

}  // namespace kavro

#endif  // KAVRO_REPORT_REPORT_JSON_H_
