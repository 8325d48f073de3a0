// The run's JSON report, written with nlohmann::json so that every text from
// a modem, a device or the package is escaped the one right way.
#include "report/report_json.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "modem/identify_modem.h"
#include "package/package_text.h"
#include "platform/process/process.h"
#include "platform/text.h"
#include "run/version.h"
#include "status/status.h"

namespace kavro {

namespace {

using json = nlohmann::ordered_json;

// An empty text is "not known": null, so that a reader tells it from "".
json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The name a script reads: the row the run recorded, or the one its number
// has; null for a number the table does not know.
json StatusNameJson(int status, const Status* row) {
  // A row given by the caller wins because numbers are not unique: a search by number alone cannot
  // tell apart two rows that share one.
  if (row == nullptr) row = FindStatus(status);
  return row != nullptr ? json(row->name) : json(nullptr);
}

// A negative count stands for "not known"; 0 is a real count and stays 0.
json CountOrNull(int64_t count) { return count < 0 ? json(nullptr) : json(count); }

// The description as the package stores it, less the NUL bytes that fill
// its field.
std::string StoredDescription(const std::string& description) {
  // For "AB" and two NUL bytes the last other byte is at index 1, so 2 bytes are kept. A text of
  // nothing but NUL bytes gives npos, and npos + 1 wraps to 0, which leaves an empty text.
  return description.substr(0, description.find_last_not_of('\0') + 1);
}

json ImageJson(const ImageSummary& image) {
  return {{"size", image.size}, {"sha256", TextOrNull(image.sha256)}};
}

json PackageJson(const PackageSummary& package) {
  // With header_bytes at 0 the whole block is null, rather than an object whose texts are derived
  // from an empty description.
  if (package.header_bytes == 0) return nullptr;
  const std::string description = StoredDescription(package.description);
  return {
      {"description", description},
      {"model", PackageModelText(package.description)},
      {"version", PackageVersionText(package.description)},
      {"sound", package.status == kPackageInfoSound},
      {"loader", ImageJson(package.loader)},
      {"flash", ImageJson(package.flash)},
  };
}

// What protects a port inside TLS; null for any other transport.
json TlsJson(const std::string& transport, const std::string& version, const std::string& cipher,
             const std::string& peer_subject, const std::string& failure = {}) {
  if (transport != "tls") return nullptr;
  json tls = {{"version", TextOrNull(version)},
              {"cipher", TextOrNull(cipher)},
              {"peer_subject", TextOrNull(peer_subject)}};
  // The key exists only where there is a reason to give. PortJson passes none, so a run's port
  // never has it; the port list passes the view's own.
  if (!failure.empty()) tls["failure"] = failure;
  return tls;
}

// Null for a package without a signature file beside it.
json SignatureJson(const SignatureCheck* check) {
  if (check == nullptr || check->state == SignatureState::kUnsigned) return nullptr;
  const bool verified = check->state == SignatureState::kVerified;
  // Without a key id the trusted comment is null too. With one, an empty comment stays "", so that
  // it differs from an unknown one.
  return {
      {"file", check->file},
      {"key_id", TextOrNull(check->key_id)},
      {"trusted_comment", check->key_id.empty() ? json(nullptr) : json(check->trusted_comment)},
      {"verified", verified},
      {"key_file", TextOrNull(check->key_file)},
      {"reason", TextOrNull(check->reason)},
  };
}

json PortJson(const ReportInput& input) {
  // Both are needed: the identity comes from the port, the rates from the run's facts.
  if (input.port == nullptr || input.facts == nullptr) return nullptr;
  const PortIdentity& port = *input.port;
  json usb = nullptr;
  if (port.usb) {
    usb = {{"vendor_id", TextOrNull(port.vendor_id)},
           {"product_id", TextOrNull(port.product_id)},
           {"manufacturer", TextOrNull(port.manufacturer)},
           {"product", TextOrNull(port.product)},
           {"serial", TextOrNull(port.serial)}};
  }
  const RunFacts& facts = *input.facts;
  // line_rate is port_rate times port_clock, multiplied in 64 bits so that it does not wrap at 32:
  // 9600 and 4 give 38400. A rate or clock of 0 is shown as null, and then line_rate is null as
  // well.
  return {
      {"com", input.com},
      {"device", TextOrNull(port.device)},
      {"transport", TextOrNull(port.transport)},
      {"tls", TlsJson(port.transport, port.tls_version, port.tls_cipher, port.peer_subject)},
      {"by_id", port.by_id},
      {"by_path", port.by_path},
      {"usb", usb},
      {"rate", facts.port_rate == 0 ? json(nullptr) : json(facts.port_rate)},
      {"port_clock", facts.port_clock == 0 ? json(nullptr) : json(facts.port_clock)},
      {"line_rate",
       facts.port_rate == 0 || facts.port_clock == 0
           ? json(nullptr)
           : json(uint64_t{facts.port_rate} * static_cast<uint64_t>(facts.port_clock))},
      {"failure", TextOrNull(input.port_failure)},
  };
}

}  // namespace

// The cases are tried in order: a check that ended well, a signal, a row with words of its own, a
// recorded I/O failure, and last the bare number.
std::string RunMessage(int status, char port_digit, bool check,
                       const std::vector<IoFailure>& failures) {
  if (status == kOutcomeSuccess && check) return kCheckEndLine;
  const Status* row = FindStatus(status);
  if (row != nullptr && row->per_signal) {
    // With a base of 128, status 143 is signal 15, for which sigabbrev_np gives "TERM" without the
    // prefix: "Stopped by signal SIGTERM." It gives null for a signal it does not know, and then
    // the number is shown.
    const char* name = sigabbrev_np(status - kSignalStatusBase);
    return std::string("Stopped by signal ") +
           (name != nullptr ? std::string("SIG") + name
                            : std::to_string(status - kSignalStatusBase)) +
           ".";
  }
  if (row != nullptr && !row->io_failure) {
    return status == kOutcomeComError ? OutcomeMessage(status, port_digit)
                                      : std::string(row->ReportWords());
  }
  // An I/O failure keeps what failed; the report shows it as standard
  // error's line does.
  for (const IoFailure& failure : failures) {
    // The first failure recorded with this number speaks, the same one from which ReportRun takes
    // the status row, so name and message agree.
    if (failure.status->number == status) return VisibleText(failure.Line());
  }
  // Reached by a number without a row, or by an I/O status for which no failure was recorded.
  return "Ended with status " + std::to_string(status) + ".";
}

namespace {

// What every report starts with, whatever the job.
json ReportHead(int status, const Status* row, const std::string& message) {
  return {
      {"schema", kReportSchema}, {"program", ProgramAndVersion()},
      {"status", status},        {"status_name", StatusNameJson(status, row)},
      {"message", message},
  };
}

std::string Dump(const json& report) {
  // The report is one line, with text beyond ASCII kept as UTF-8. Bytes that are not valid UTF-8
  // become the replacement character; the library's default would throw and the report would not
  // be made.
  return report.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* KindName(ComPortView::Kind kind) {
  // There is no default case, so that a compiler can warn about a kind added later. The return
  // after the switch serves a value outside the enum.
  switch (kind) {
    case ComPortView::Kind::kNone:
      return nullptr;
    case ComPortView::Kind::kSerialServer:
      return "serial_server";
    case ComPortView::Kind::kPseudoTerminal:
      return "pseudo_terminal";
    case ComPortView::Kind::kCharacterDevice:
      return "character_device";
    case ComPortView::Kind::kNotCharacterDevice:
      return "not_a_character_device";
    case ComPortView::Kind::kMissing:
      return "missing";
  }
  return nullptr;
}

}  // namespace

std::string HistoryReportJson(int status, const std::string& message, const std::string& path,
                              const std::vector<std::string>& lines) {
  json report = ReportHead(status, nullptr, message);
  report["history"] = TextOrNull(path);
  json runs = json::array();
  for (const std::string& line : lines) {
    // A line that does not parse to an object is left out rather than failing the report, so
    // "runs" may hold fewer entries than |lines|. The order is kept.
    json run = json::parse(line, nullptr, false);
    if (run.is_object()) runs.push_back(std::move(run));
  }
  report["runs"] = std::move(runs);
  return Dump(report);
}

std::string TrustReportJson(int status, const std::string& message, const TrustFolders& folders,
                            const TrustStore& store) {
  json report = ReportHead(status, nullptr, message);
  // Started as an array because a default json value is null, and a store without keys must show
  // [].
  json keys = json::array();
  for (const TrustedKey& key : store.keys) {
    keys.push_back({{"id", KeyIdText(key.key.id)}, {"file", key.file}});
  }
  report["trust"] = {{"shipped_keys", TextOrNull(folders.shipped_keys)},
                     {"admin_keys", TextOrNull(folders.admin_keys)},
                     {"revoked_folder", TextOrNull(folders.revoked)},
                     {"policy", TextOrNull(folders.policy)},
                     {"keys", keys},
                     {"revoked", store.revoked},
                     {"revocations_unknown", TextOrNull(store.revocations_unknown)},
                     {"require_signature", store.require_signature},
                     {"notes", store.notes},
                     {"refusals", store.invalid}};
  return Dump(report);
}

std::string PortListReportJson(int status, const std::string& message,
                               const std::vector<SerialDevice>& devices,
                               const std::vector<ComPortView>& com_ports) {
  json report = ReportHead(status, nullptr, message);
  json listed = json::array();
  for (const SerialDevice& device : devices) {
    // Null marks a device that is not on USB; within the object a single unknown text is null. The
    // keys are those of PortJson's usb block, so a reader can match a listed device with a run's
    // port.
    json usb = nullptr;
    if (device.usb) {
      usb = {{"vendor_id", TextOrNull(device.vendor_id)},
             {"product_id", TextOrNull(device.product_id)},
             {"manufacturer", TextOrNull(device.manufacturer)},
             {"product", TextOrNull(device.product)},
             {"serial", TextOrNull(device.serial)}};
    }
    listed.push_back({{"name", device.name},
                      {"path", device.path},
                      {"by_id", device.by_id},
                      {"by_path", device.by_path},
                      {"driver", TextOrNull(device.driver)},
                      {"uart_type", device.uart ? json(device.uart_type) : json(nullptr)},
                      {"io_port", TextOrNull(device.io_port)},
                      {"usb", usb},
                      {"holders", TextOrNull(device.holders)},
                      {"holders_hidden", device.holders_hidden},
                      {"console", device.console},
                      {"coms", device.coms}});
  }
  json coms = json::array();
  for (const ComPortView& view : com_ports) {
    // Null for kNone. It is tested before a json value is made of it, because building a string
    // from a null pointer is undefined.
    const char* kind = KindName(view.kind);
    coms.push_back({{"com", view.com},
                    {"setting", view.setting},
                    {"device", TextOrNull(view.device)},
                    {"resolved", TextOrNull(view.resolved)},
                    {"kind", kind != nullptr ? json(kind) : json(nullptr)},
                    {"searched", view.searched},
                    {"reason", TextOrNull(view.reason)},
                    {"holders_hidden", view.holders_hidden},
                    {"transport", TextOrNull(view.transport)},
                    {"tls", TlsJson(view.transport, view.tls_version, view.tls_cipher,
                                    view.peer_subject, view.tls_failure)}});
  }
  report["devices"] = listed;
  report["com_ports"] = coms;
  return Dump(report);
}

// The top-level keys are set however far the run came, so a reader finds the same ones in each
// run's report. The parts that need the run's facts start as null or [] and are filled in only
// where facts exist.
std::string RunReportJson(const ReportInput& input) {
  json report = ReportHead(input.status, input.status_row, input.message);
  report["check"] = input.check;
  report["port"] = PortJson(input);
  json modem = nullptr;
  json sent = nullptr;
  json handed = nullptr;
  json phases = json::array();
  json passed_over = json::array();
  if (input.facts != nullptr) {
    const RunFacts& facts = *input.facts;
    // The modem's block hangs on its answer alone; the texts learned later in the run are null one
    // by one.
    if (!facts.modem_answer.empty()) {
      modem = {{"answer", facts.modem_answer},
               {"model", TextOrNull(facts.modem_model)},
               {"version", TextOrNull(facts.modem_version)},
               {"version_before", TextOrNull(facts.modem_version_before)},
               {"package_is", TextOrNull(facts.package_is)},
               {"answer_after", TextOrNull(facts.modem_answer_after)},
               {"version_after", TextOrNull(facts.modem_version_after)}};
    }
    // With facts present this is an object whose counts may each be null; without them "sent" as a
    // whole is null.
    sent = {{"loader", CountOrNull(facts.loader_bytes_sent)},
            {"flash", CountOrNull(facts.flash_bytes_sent)}};
    handed = {{"loader", CountOrNull(facts.loader_bytes_handed)},
              {"flash", CountOrNull(facts.flash_bytes_handed)}};
    for (const PhaseTime& phase : facts.phases) {
      // Milliseconds become seconds as a fraction, 1530 giving 1.53. A negative time counts as 0,
      // so that no phase shows less than nothing.
      phases.push_back({{"name", phase.name},
                        {"seconds", static_cast<double>(phase.ms < 0 ? 0 : phase.ms) / 1000.0}});
    }
    for (const PassedOverPort& port : facts.passed_over_ports) {
      passed_over.push_back(
          {{"com", port.com}, {"device", TextOrNull(port.device)}, {"reason", port.reason}});
    }
  }
  report["modem"] = modem;
  // Null in two cases: there is no package, or PackageJson finds header_bytes at 0.
  report["package"] = input.package != nullptr ? PackageJson(*input.package) : json(nullptr);
  report["signature"] = SignatureJson(input.signature);
  report["sent"] = sent;
  report["handed_to_device"] = handed;
  report["phases"] = phases;
  report["passed_over_ports"] = passed_over;
  report["trace"] = TextOrNull(input.trace_file);
  report["holders_unchecked"] = input.holders_unchecked;
  return Dump(report);
}

}  // namespace kavro
