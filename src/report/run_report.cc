// The run's JSON report, written with nlohmann::json so that every text from
// a modem, a device or the package is escaped the one right way.
#include "report/run_report.h"

#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "modem/identify_modem.h"
#include "package/package_text.h"
#include "platform/process/process.h"
#include "run/outcome.h"
#include "sequence/exit_routine.h"

namespace kavro {

namespace {

using json = nlohmann::ordered_json;

// An empty text is "not known": null, so that a reader tells it from "".
json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The count -1 marks an image that was not sent and becomes null, while 0 stays the number 0.
json CountOrNull(int64_t count) { return count < 0 ? json(nullptr) : json(count); }

// The description as the package stores it, less the NUL bytes that fill
// its field.
std::string StoredDescription(const std::string& description) {
  // For a text that is empty or all NUL the search gives npos, and npos + 1 wraps to 0, so the
  // result is empty. NUL bytes before the last other character stay.
  return description.substr(0, description.find_last_not_of('\0') + 1);
}

json ImageJson(const ImageSummary& image) {
  return {{"size", image.size}, {"sha256", TextOrNull(image.sha256)}};
}

json PackageJson(const PackageSummary& package) {
  // A summary without header bytes makes the whole entry null, not an object with empty fields.
  if (package.header_bytes == 0) return nullptr;
  const std::string description = StoredDescription(package.description);
  // Model and version are cut from the description with its NUL fill still on; only the
  // "description" field takes the shortened text.
  return {
      {"description", description},
      {"model", PackageModelText(package.description)},
      {"version", PackageVersionText(package.description)},
      {"sound", package.status == kPackageSound},
      {"loader", ImageJson(package.loader)},
      {"flash", ImageJson(package.flash)},
  };
}

// Needs both the port's identity and the upgrade, since the COM digit and the rates come from the
// latter; without either the entry is null.
json PortJson(const ReportInput& input) {
  const Upgrade* upgrade = input.upgrade;
  if (input.port == nullptr || upgrade == nullptr) return nullptr;
  const PortIdentity& port = *input.port;
  json usb = nullptr;
  if (port.usb) {
    usb = {{"vendor_id", TextOrNull(port.vendor_id)},
           {"product_id", TextOrNull(port.product_id)},
           {"manufacturer", TextOrNull(port.manufacturer)},
           {"product", TextOrNull(port.product)},
           {"serial", TextOrNull(port.serial)}};
  }
  const RunFacts& facts = upgrade->Facts;
  // The line rate is the product of rate and clock, so 115200 with clock 4 gives 460800. One
  // factor is widened to 64 bits first, so that the product cannot overflow 32. If either is 0,
  // not known, the product is null too.
  return {
      {"com", upgrade->PortDigit - '0'},
      {"device", TextOrNull(port.device)},
      {"by_id", port.by_id},
      {"by_path", port.by_path},
      {"usb", usb},
      {"rate", facts.port_rate == 0 ? json(nullptr) : json(facts.port_rate)},
      {"port_clock", facts.port_clock == 0 ? json(nullptr) : json(facts.port_clock)},
      {"line_rate", facts.port_rate == 0 || facts.port_clock == 0
                        ? json(nullptr)
                        : json(uint64_t{facts.port_rate} * static_cast<uint64_t>(facts.port_clock))},
  };
}

}  // namespace

// The tests run from the particular to the general, and the first that fits gives the words; the
// last return catches every status that none of them knows.
std::string RunMessage(int status, char port_digit, bool check,
                       const std::vector<std::string>& reports) {
  if (status == kOutcomeSuccess) {
    return check ? kCheckEndLine : "Firmware upload to Modem completed succesfully";
  }
  if (status == kOutcomeRefused) return "The user answered N to a proceed question.";
  std::string message = OutcomeMessage(status, port_digit);
  if (!message.empty()) return message;
  // Takes in signals 1 to 64. sigabbrev_np gives the name without its "SIG", so 15 reads "Stopped
  // by signal SIGTERM."; for a signal without a name it gives null, and a number stands in.
  if (status > kSignalStatusBase && status < kSignalStatusBase + 65) {
    const char* name = sigabbrev_np(status - kSignalStatusBase);
    return std::string("Stopped by signal ") + (name != nullptr ? std::string("SIG") + name
                                                               : std::to_string(status - 128)) +
           ".";
  }
  if (status == kStatusProtocolFailure) return "Failed to initialize protocol.";
  // An I/O failure says what failed in its line on standard error.
  const std::string tag = "(I/O failure " + std::to_string(status) + ")";
  for (const std::string& report : reports) {
    // The tag has to end the line. The size is compared first, because a shorter line would make
    // the subtraction wrap and compare throw. The tag's opening words keep status 5 from matching
    // a line that ends in 105.
    if (report.size() < tag.size() || report.compare(report.size() - tag.size(), tag.size(), tag) != 0) {
      continue;
    }
    std::string_view line = report;
    constexpr std::string_view kProgram = "kavro-upgrade: ";
    if (line.substr(0, kProgram.size()) == kProgram) line.remove_prefix(kProgram.size());
    return std::string(line);
  }
  return "Ended with status " + std::to_string(status) + ".";
}

std::string RunReportJson(const ReportInput& input) {
  json report = {
      {"schema", kReportSchema},
      {"program", "kavro-upgrade 2.0"},
      {"status", input.status},
      {"message", input.message},
  };
  const Upgrade* upgrade = input.upgrade;
  report["check"] = upgrade != nullptr && upgrade->Options.check;
  report["port"] = PortJson(input);
  json modem = nullptr;
  json sent = nullptr;
  // Both lists start as arrays, so that a run without entries reports [] and not null.
  json phases = json::array();
  json passed_over = json::array();
  if (upgrade != nullptr) {
    const RunFacts& facts = upgrade->Facts;
    if (!facts.modem_answer.empty()) {
      modem = {{"answer", facts.modem_answer},
               {"model", TextOrNull(facts.modem_model)},
               {"version", TextOrNull(facts.modem_version)}};
    }
    // Once there is an upgrade this is an object, even if both of its counts are null.
    sent = {{"loader", CountOrNull(facts.loader_bytes_sent)},
            {"flash", CountOrNull(facts.flash_bytes_sent)}};
    for (const PhaseTime& phase : facts.phases) {
      // A phase still under way holds -1 and counts as 0 seconds; 1500 ms is written as 1.5.
      phases.push_back({{"name", phase.name},
                        {"seconds", static_cast<double>(phase.ms < 0 ? 0 : phase.ms) / 1000.0}});
    }
    for (const PassedOverPort& port : upgrade->passed_over_ports) {
      passed_over.push_back(
          {{"com", port.com}, {"device", TextOrNull(port.device)}, {"reason", port.reason}});
    }
  }
  // These keys are set even when their value is null, so a reader finds the same ones in every
  // report, in the order set here.
  report["modem"] = modem;
  report["package"] = input.package != nullptr ? PackageJson(*input.package) : json(nullptr);
  report["sent"] = sent;
  report["phases"] = phases;
  report["passed_over_ports"] = passed_over;
  report["trace"] = TextOrNull(input.trace_file);
  // The indent of -1 keeps the report on one line. With the default error handler, dump would
  // throw on a byte that is no UTF-8 and the report would be lost.
  return report.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kavro
