/*
 * Runs the simulator as a child process and reads back what it leaves in its folder: a symbolic
 * link for the line, a log and a summary. The constructor starts it and waits for the link; Log
 * and WaitForLog reread the log file at each call. Summary parses its file and throws unless the
 * parser accepts the text, so call it after Stop, or after WaitForExit has returned true.
 */
#include "support/modem_sim.h"

#include <signal.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

namespace kavro {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr auto kStopDeadline = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(5);

// Takes decimal digits alone, with no sign or blank, and leaves |value| as it was on failure.
bool ParseNumber(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  uint64_t parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
  }
  value = parsed;
  return true;
}

}  // namespace

// Splits the line at spaces into key=value fields: "summary: commands=AT,ATI records=12" gives two
// commands and records 12. Unknown keys are skipped, but a field without '=' or a malformed number
// rejects the line. |summary| is written only on success.
bool ParseModemSimSummary(std::string_view line, ModemSimSummary& summary) {
  constexpr std::string_view kHead = "summary: ";
  if (line.substr(0, kHead.size()) != kHead) return false;
  line.remove_prefix(kHead.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ModemSimSummary parsed;
  // The commands field must be there even if its value is empty; absent number fields stay 0.
  bool saw_commands = false;
  while (!line.empty()) {
    size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    // The first '=' ends the key, so a command may hold further ones.
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = field.substr(0, eq);
    std::string_view value = field.substr(eq + 1);
    if (key == "commands") {
      saw_commands = true;
      while (!value.empty()) {
        size_t comma = value.find(',');
        parsed.commands.emplace_back(value.substr(0, comma));
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
      }
      continue;
    }
    struct {
      std::string_view name;
      uint64_t* field;
    } const kNumbers[] = {
        {"loader_bytes", &parsed.loader_bytes},
        {"flash_bytes", &parsed.flash_bytes},
        {"records", &parsed.records},
        {"bad_records", &parsed.bad_records},
        {"idle_ms", &parsed.idle_ms},
        {"transfer_ms", &parsed.transfer_ms},
        {"ignored_bytes", &parsed.ignored_bytes},
    };
    for (const auto& number : kNumbers) {
      if (key == number.name && !ParseNumber(value, *number.field)) return false;
    }
  }
  if (!saw_commands) return false;
  summary = std::move(parsed);
  return true;
}

ModemSim::ModemSim(std::vector<std::string> args)
    : process_("kavro-modem-sim"), port_(process_.dir() + "/modem") {
  std::vector<std::string> argv = {std::string(KAVRO_BIN_DIR) + "/kavro-modem-sim",
                                   "--link",
                                   port_,
                                   "--summary",
                                   process_.dir() + "/summary",
                                   "--save",
                                   process_.dir() + "/images"};
  argv.insert(argv.end(), args.begin(), args.end());
  process_.Start(std::move(argv), "stdout", "log");
  struct stat info {};
  // lstat looks at the link itself, not at what it points to. When the wait fails, Log() is read
  // before the throw unwinds process_.
  if (!process_.WaitUntil([&] { return ::lstat(port_.c_str(), &info) == 0; }, kStartDeadline)) {
    throw std::runtime_error("kavro-modem-sim did not come up:\n" + Log());
  }
}

ModemSim::~ModemSim() = default;

int ModemSim::Stop() {
  process_.Signal(SIGTERM);
  if (!process_.WaitForExit(kStopDeadline)) process_.Kill();
  return process_.status();
}

bool ModemSim::WaitForExit(std::chrono::milliseconds deadline) {
  return process_.WaitForExit(deadline);
}

// The log is read once before the clock is checked, so text already there is found even with a
// zero deadline.
bool ModemSim::WaitForLog(std::string_view text, std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

std::string ModemSim::Log() const { return process_.ReadFile("log"); }

ModemSimSummary ModemSim::Summary() const {
  ModemSimSummary summary;
  std::string text = process_.ReadFile("summary");
  if (!ParseModemSimSummary(text, summary)) {
    throw std::runtime_error("kavro-modem-sim left no summary; its account:\n" + Log());
  }
  return summary;
}

}  // namespace kavro
