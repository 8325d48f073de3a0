#include "support/modem_sim.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kavro {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr auto kStopDeadline = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(5);

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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

bool ParseModemSimSummary(std::string_view line, ModemSimSummary& summary) {
  constexpr std::string_view kHead = "summary: ";
  if (line.substr(0, kHead.size()) != kHead) return false;
  line.remove_prefix(kHead.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ModemSimSummary parsed;
  bool saw_commands = false;
  while (!line.empty()) {
    size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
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
        {"loader_bytes", &parsed.loader_bytes}, {"flash_bytes", &parsed.flash_bytes},
        {"records", &parsed.records},           {"bad_records", &parsed.bad_records},
        {"idle_ms", &parsed.idle_ms},           {"transfer_ms", &parsed.transfer_ms},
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

ModemSim::ModemSim(std::vector<std::string> args) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-modem-sim-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp(" + pattern + "): " + std::strerror(errno));
  }
  dir_ = pattern;
  port_ = dir_ + "/modem";

  std::vector<std::string> argv_text = {std::string(KAVRO_BIN_DIR) + "/kavro-modem-sim",
                                        "--link", port_, "--summary", dir_ + "/summary",
                                        "--save", dir_ + "/images"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    std::filesystem::remove_all(dir_);
    throw std::runtime_error(std::string("posix_spawn(") + argv[0] + "): " + std::strerror(error));
  }

  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  struct stat info {};
  while (::lstat(port_.c_str(), &info) != 0) {
    if (Reap(false) || std::chrono::steady_clock::now() > deadline) {
      std::string log = Log();
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Reap(true);
      }
      std::filesystem::remove_all(dir_);
      throw std::runtime_error("kavro-modem-sim did not come up:\n" + log);
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

ModemSim::~ModemSim() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool ModemSim::Reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return true;
}

int ModemSim::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!WaitForExit(kStopDeadline)) {
      ::kill(pid_, SIGKILL);
      Reap(true);
    }
  }
  return status_;
}

bool ModemSim::WaitForExit(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

bool ModemSim::WaitForLog(std::string_view text, std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

std::string ModemSim::Log() const { return ReadWholeFile(dir_ + "/log"); }

ModemSimSummary ModemSim::Summary() const {
  ModemSimSummary summary;
  std::string text = ReadWholeFile(dir_ + "/summary");
  if (!ParseModemSimSummary(text, summary)) {
    throw std::runtime_error("kavro-modem-sim left no summary; its account:\n" + Log());
  }
  return summary;
}

}  // namespace kavro
