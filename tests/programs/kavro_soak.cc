// The fault campaign: many whole upgrades against the simulated modem, each
// with faults drawn from a seed, each held to the same promises. A broken
// promise names the run's seed, and `--seed SEED --runs 1` (with the same
// --faults) replays that run.
//   kavro_soak [--runs N] [--seed S] [--jobs J] [--faults K] [--verbose]
// --faults K draws up to K faults a run, at most one of each side (default 1).
// Run i of a campaign has the seed S + i. The exit status is 0 when no run
// broke a promise, 1 when one did, 2 on a usage or set-up error.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "firmware_gen/firmware_gen.h"
#include "support/modem_sim.h"
#include "support/ser2net.h"
#include "support/terminal_session.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kLoaderRecords = 24;
constexpr int kFlashRecords = 160;
constexpr const char* kPlanHeading = "The upgrade procedure will consist of the following steps :";
constexpr const char* kLoaderScreen = "Uploading flash loader";
constexpr const char* kFlashScreen = "4 Uploading flash code";
constexpr const char* kRestartWait = "Waiting for modem to restart";
// The longest a run may take: the longest of the program's own waits (60 s
// for room in a line that stopped, then the restart's 10 s, 4 s and six
// tries of 5 s) beside the line time of the small images and the questions.
constexpr auto kRunLimit = std::chrono::seconds(120);

// The faults, one a run; the first is a run without a fault.
enum class Fault {
  kNone,
  // The modem's.
  kHangUpAtByte,
  kStopsReading,
  kLateAnswers,
  kByteGaps,
  kNoise,
  kGarbage,
  kNoRestart,
  kRomCheckError,
  // The process's.
  kSigterm,
  kSigint,
  kSighup,
  kSigtstp,
  kSigkill,
  kTerminalClosed,
  kOutputReaderGone,
  kFullDisk,
  kFolderRemoved,
  // The machine's.
  kSecondRun,
  kPortOpenedBefore,
  kPortOpenedDuring,
  // The network's.
  kServerKilled,
  kServerStopped,
  kConnectionReset,
  kCount
};

struct FaultInfo {
  const char* name;
  const char* side;
};

constexpr FaultInfo kFaults[] = {
    {"none", "-"},
    {"hang-up at a byte", "modem"},
    {"stops reading", "modem"},
    {"late answers", "modem"},
    {"byte gaps", "modem"},
    {"noise", "modem"},
    {"garbage", "modem"},
    {"no restart", "modem"},
    {"ROM check error", "modem"},
    {"SIGTERM", "process"},
    {"SIGINT", "process"},
    {"SIGHUP", "process"},
    {"SIGTSTP", "process"},
    {"SIGKILL, then a run", "process"},
    {"terminal closed", "process"},
    {"output's reader gone", "process"},
    {"full disk", "process"},
    {"work folder removed", "process"},
    {"second run in the folder", "machine"},
    {"port opened before", "machine"},
    {"port opened during", "machine"},
    {"server killed", "network"},
    {"server stopped", "network"},
    {"connection reset", "network"},
};
static_assert(std::size(kFaults) == static_cast<size_t>(Fault::kCount));

const char* Name(Fault fault) { return kFaults[static_cast<size_t>(fault)].name; }

bool IsRoot() { return geteuid() == 0; }

const char* Side(Fault fault) { return kFaults[static_cast<size_t>(fault)].side; }

// One fault of a run, with when it strikes and its number.
struct Drawn {
  Fault fault = Fault::kNone;
  milliseconds delay{0};  // when the fault strikes after its cue
  int64_t number = 0;     // a byte count, a number of free pages ...
};

// What one run is made of, all drawn from its seed.
struct Plan {
  uint64_t seed = 0;
  std::vector<Drawn> faults;  // none for a clean run
  bool network = false;   // COM 1 on ser2net
  bool trace = false;     // KAVRO_TRACE set
  bool log_mode = false;  // standard output to a pipe
  std::vector<std::string> modem_flags;

  bool Has(Fault fault) const { return Find(fault) != nullptr; }
  const Drawn* Find(Fault fault) const {
    for (const Drawn& drawn : faults) {
      if (drawn.fault == fault) return &drawn;
    }
    return nullptr;
  }
};

// A fault that strikes at a moment of the run, not from its start.
bool HasMoment(Fault fault) {
  switch (fault) {
    case Fault::kSigterm:
    case Fault::kSigint:
    case Fault::kSighup:
    case Fault::kSigtstp:
    case Fault::kSigkill:
    case Fault::kTerminalClosed:
    case Fault::kOutputReaderGone:
    case Fault::kFolderRemoved:
    case Fault::kSecondRun:
    case Fault::kPortOpenedDuring:
    case Fault::kServerKilled:
    case Fault::kServerStopped:
    case Fault::kConnectionReset:
      return true;
    default:
      return false;
  }
}

bool IsNetwork(Fault fault) { return std::strcmp(Side(fault), "network") == 0; }
bool HoldsPort(Fault fault) {
  return fault == Fault::kPortOpenedBefore || fault == Fault::kPortOpenedDuring;
}

// Whether |fault| can join the run's faults: one of each side, a lock on the
// line only where the run opens the line itself (a serial server's line is
// locked on its own machine), and a run killed outright followed by the one
// next run of its folder.
bool Joins(const Plan& plan, Fault fault) {
  if (fault == Fault::kNone) return false;
  for (const Drawn& drawn : plan.faults) {
    if (std::strcmp(Side(drawn.fault), Side(fault)) == 0) return false;
  }
  if (HoldsPort(fault) && plan.network) return false;
  if (IsNetwork(fault) && (plan.Has(Fault::kPortOpenedBefore) || plan.Has(Fault::kPortOpenedDuring))) {
    return false;
  }
  const bool killed = fault == Fault::kSigkill || plan.Has(Fault::kSigkill);
  const bool second = fault == Fault::kSecondRun || plan.Has(Fault::kSecondRun);
  return !(killed && second);
}

// Draws up to |max_faults| faults: the first one as a run of one fault draws
// it, so that one fault a run replays the same runs; each further draw that
// gives no fault or one that cannot join the others adds none.
Plan Draw(uint64_t seed, int64_t flash_size, int max_faults) {
  std::mt19937_64 random(seed);
  auto between = [&](int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  Plan plan;
  plan.seed = seed;
  std::vector<Fault> choices;
  for (int f = 0; f < static_cast<int>(Fault::kCount); ++f) {
    Fault fault = static_cast<Fault>(f);
    if (fault == Fault::kFullDisk && !IsRoot()) continue;  // a tmpfs needs root
    choices.push_back(fault);
  }
  auto pick = [&] {
    return choices[static_cast<size_t>(between(0, static_cast<int64_t>(choices.size()) - 1))];
  };
  const Fault first = pick();
  plan.trace = between(0, 1) == 1;
  plan.modem_flags = {"--pace", "--restart-ms", std::to_string(between(200, 800))};
  auto add = [&](std::initializer_list<std::string> flags) {
    plan.modem_flags.insert(plan.modem_flags.end(), flags);
  };
  auto draw = [&](Fault fault) {
    Drawn drawn;
    drawn.fault = fault;
    switch (fault) {
      case Fault::kNone:
        plan.network = between(0, 3) == 0;
        break;
      case Fault::kHangUpAtByte:
        add({"--hangup-at", std::to_string(between(1, flash_size - 1))});
        break;
      case Fault::kStopsReading:
        add({"--stop-reading-at", std::to_string(between(0, flash_size - 1))});
        break;
      case Fault::kLateAnswers:
        drawn.number = between(10, 1200);
        add({"--late-answer", std::to_string(drawn.number)});
        break;
      case Fault::kByteGaps:
        add({"--byte-gap", std::to_string(between(1, 40))});
        break;
      case Fault::kNoise: {
        std::string noise;
        for (int64_t i = between(1, 12); i > 0; --i) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(between(0, 255)));
          noise += hex;
        }
        add({"--noise", noise});
        break;
      }
      case Fault::kGarbage:
        add({"--garbage"});
        break;
      case Fault::kNoRestart:
        add({"--no-restart"});
        break;
      case Fault::kRomCheckError:
        add({"--rom-fail"});
        break;
      case Fault::kSigterm:
      case Fault::kSigint:
      case Fault::kSighup:
      case Fault::kSigtstp:
      case Fault::kSigkill:
      case Fault::kTerminalClosed:
        drawn.delay = milliseconds(between(0, 9000));
        break;
      case Fault::kOutputReaderGone:
        plan.log_mode = true;
        drawn.delay = milliseconds(between(0, 9000));
        break;
      case Fault::kFullDisk:
        // Free pages of the small tmpfs: from none to more than both images need.
        drawn.number = between(0, 5);
        break;
      case Fault::kFolderRemoved:
        drawn.delay = milliseconds(between(0, 2500));
        break;
      case Fault::kSecondRun:
        drawn.delay = milliseconds(between(0, 4000));
        break;
      case Fault::kPortOpenedBefore:
        break;
      case Fault::kPortOpenedDuring:
        drawn.delay = milliseconds(between(0, 3000));
        break;
      case Fault::kServerKilled:
      case Fault::kServerStopped:
      case Fault::kConnectionReset:
        plan.network = true;
        drawn.delay = milliseconds(between(0, 2600));
        break;
      case Fault::kCount:
        break;
    }
    if (fault != Fault::kNone) plan.faults.push_back(drawn);
  };
  draw(first);
  for (int k = 1; k < max_faults; ++k) {
    const Fault next = pick();
    if (Joins(plan, next)) draw(next);
  }
  return plan;
}

// A relay between the program and ser2net that can reset the program's
// connection, as a router or a firewall that drops it does.
class ResettingRelay {
 public:
  explicit ResettingRelay(uint16_t server_port) : server_port_(server_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ResettingRelay() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  void Reset() { reset_ = true; }

 private:
  void Run() {
    int client = -1;
    int server = -1;
    while (!stop_) {
      if (reset_ && client >= 0) {
        linger hard = {1, 0};  // close with a reset, not an orderly end
        setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(client);
        close(server);
        client = server = -1;
      }
      pollfd fds[3] = {{listener_, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 3, 50) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0 && (client >= 0 || reset_)) {
          close(accepted);  // one connection, and none after the reset
        } else if (accepted >= 0) {
          client = accepted;
          server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address = {};
          address.sin_family = AF_INET;
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          address.sin_port = htons(server_port_);
          if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(client);
            close(server);
            client = server = -1;
          }
        }
      }
      for (int from = 1; from <= 2 && client >= 0; ++from) {
        if ((fds[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        ssize_t n = read(fds[from].fd, buffer, sizeof buffer);
        int to = from == 1 ? server : client;
        if (n <= 0 || write(to, buffer, static_cast<size_t>(n)) != n) {
          close(client);
          close(server);
          client = server = -1;
        }
      }
    }
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }

  uint16_t server_port_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reset_{false};
  std::thread thread_;
};

// One file or folder of the user's as it stood before the run.
struct Entry {
  bool folder = false;
  mode_t mode = 0;
  std::string bytes;
};

using Snapshot = std::map<std::string, Entry>;

// The user's files in the working folder, laid out to tempt a careless
// clean-up: files with the run's names, and folders with the run folders'
// form of name.
void LayUserFiles(const std::string& dir) {
  auto file = [&](const std::string& name, const std::string& bytes) {
    WriteFileBytes(dir + "/" + name, bytes);
  };
  file("tmp.001", "the user's own tmp.001\n");
  file("TMP.002", "the user's own TMP.002\n");
  file("notes.txt", "notes\n");
  fs::create_directory(dir + "/kavro-upgrade.backup");
  file("kavro-upgrade.backup/tmp.001", "a backup of tmp.001\n");
  file("kavro-upgrade.backup/tmp.002", "a backup of tmp.002\n");
  file("kavro-upgrade.backup/notes.txt", "backup notes\n");
  fs::create_directory(dir + "/kavro-upgrade.ABCDEF");
  chmod((dir + "/kavro-upgrade.ABCDEF").c_str(), 0755);
  file("kavro-upgrade.ABCDEF/tmp.001", "kept by the user\n");
  mkdir((dir + "/kavro-upgrade.Zq7x0A").c_str(), 0700);  // empty, and the run's mode
}

Snapshot Take(const std::string& dir) {
  Snapshot snapshot;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    Entry entry;
    entry.folder = S_ISDIR(st.st_mode);
    entry.mode = st.st_mode;
    if (S_ISREG(st.st_mode)) entry.bytes = ReadFileBytes(it->path());
    snapshot[fs::relative(it->path(), dir).string()] = entry;
  }
  return snapshot;
}

// The run folders in |dir| that are not the user's of |before|.
std::vector<std::string> RunFoldersIn(const std::string& dir, const Snapshot& before) {
  std::vector<std::string> folders;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("kavro-upgrade.", 0) == 0 && before.count(name) == 0) folders.push_back(name);
  }
  return folders;
}

// One program run of the campaign, driven through its questions.
struct Driven {
  std::unique_ptr<ModemSim> modem;
  std::unique_ptr<TerminalSession> session;
  int answered = 0;  // the questions answered so far, of four
  bool blind = false;  // the screen cannot be read any more: keys go blind
  bool keyboard_gone = false;  // the terminal is closed: no key can be typed
  Clock::time_point last_blind{};
  std::optional<int> status;
  bool log_mode = false;

  const std::string& Shown() {
    return log_mode ? session->StandardOutput() : session->Output();
  }
  bool Saw(const std::string& text) { return Shown().find(text) != std::string::npos; }
  size_t Count(const std::string& text) {
    size_t count = 0;
    const std::string& shown = Shown();
    for (size_t at = shown.find(text); at != std::string::npos; at = shown.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  // Answers the question now on screen, if it has not been answered.
  void Answer() {
    if (!session->running() || keyboard_gone) return;
    if (blind) {
      if (Clock::now() - last_blind > milliseconds(400)) {
        session->Type("y\r");
        last_blind = Clock::now();
      }
      return;
    }
    const std::string proceed(kProceedQuestion);
    if (answered == 0 && Count(proceed) >= 1) {
      session->Type("y");
      answered = 1;
    } else if (answered == 1 && Count(proceed) >= 2) {
      session->Type("y");
      answered = 2;
    } else if (answered == 2 && Saw(std::string(kPortQuestion))) {
      session->Type("\r");
      answered = 3;
    } else if (answered == 3 && Saw(std::string(kUploadQuestion))) {
      session->Type("Y");
      answered = 4;
    }
  }
};

struct Outcome {
  uint64_t seed = 0;
  std::vector<Fault> faults;  // none for a clean run
  std::vector<bool> struck;   // for each fault: it struck at its moment
  std::vector<int> statuses;
  std::vector<std::string> broken;
  bool skipped = false;  // the fault could not be set up here
  std::string note;
};

std::string Join(const std::vector<int>& values) {
  std::string text;
  for (int v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
  return text;
}

std::string Names(const std::vector<Fault>& faults) {
  if (faults.empty()) return Name(Fault::kNone);
  std::string text;
  for (Fault fault : faults) text += (text.empty() ? "" : " + ") + std::string(Name(fault));
  return text;
}

// Where and when one of the run's faults struck.
struct Strike {
  bool struck = false;
  bool in_download = false;    // the download had begun when the fault struck
  bool near_boundary = false;  // too close to its start or end to tell
  std::optional<Clock::time_point> cue_seen;
};

class Campaign {
 public:
  Campaign(std::string program, std::string loader, std::string flash, int max_faults,
           bool verbose)
      : program_(std::move(program)),
        loader_(std::move(loader)),
        flash_(std::move(flash)),
        max_faults_(max_faults),
        verbose_(verbose) {}

  Outcome RunOne(uint64_t seed) {
    Plan plan = Draw(seed, static_cast<int64_t>(flash_.size()), max_faults_);
    Outcome outcome;
    outcome.seed = seed;
    for (const Drawn& drawn : plan.faults) outcome.faults.push_back(drawn.fault);
    std::string base = (fs::temp_directory_path() / "kavro-soak-run-XXXXXX").string();
    if (mkdtemp(base.data()) == nullptr) {
      outcome.broken.push_back(std::string("mkdtemp: ") + std::strerror(errno));
      return outcome;
    }
    const std::string work = base + "/work";
    fs::create_directory(work);
    bool mounted = false;
    try {
      if (const Drawn* full = plan.Find(Fault::kFullDisk)) {
        mounted = MountSmallDisk(work, full->number, outcome);
        if (!mounted) {
          outcome.skipped = true;
          fs::remove_all(base);
          return outcome;
        }
      }
      LayUserFiles(work);
      if (plan.Has(Fault::kFullDisk)) FillDisk(work);
      Run(plan, base, work, outcome);
    } catch (const std::exception& error) {
      outcome.broken.push_back(std::string("set-up: ") + error.what());
    }
    if (mounted) umount2(work.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return outcome;
  }

 private:
  bool MountSmallDisk(const std::string& work, int64_t free_pages, Outcome& outcome) {
    // The user's files and the filler take 12 pages; what is left is free.
    const std::string options = "size=" + std::to_string((12 + free_pages) * 4096) + ",mode=0755";
    if (mount("tmpfs", work.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      outcome.note = std::string("mount tmpfs: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // Fills the small disk so that exactly its free pages are left: the filler
  // takes what the user's files leave of the first 12 pages.
  void FillDisk(const std::string& work) {
    uint64_t used = 0;
    for (const auto& [name, entry] : Take(work)) {
      if (!entry.folder) used += (entry.bytes.size() + 4095) / 4096;
    }
    const uint64_t filler_pages = used < 12 ? 12 - used : 0;
    WriteFileBytes(work + "/filler.bin", std::string(filler_pages * 4096, 'f'));
  }

  void Run(const Plan& plan, const std::string& base, const std::string& work, Outcome& outcome) {
    const Snapshot before = Take(work);
    std::vector<std::unique_ptr<Driven>> runs;
    std::unique_ptr<Ser2net> server;
    std::unique_ptr<ResettingRelay> relay;
    int held_port = -1;  // another program's hold on the modem's line

    auto start = [&](Driven& run) {
      SessionOptions options;
      options.argv = {program_};
      std::string com1 = run.modem->port();
      // Only the first run goes through the serial server: its faults are
      // the first run's, and a later run in the folder has a line of its own.
      if (plan.network && runs.empty()) {
        server = std::make_unique<Ser2net>(run.modem->port());
        com1 = server->url();
        if (plan.Has(Fault::kConnectionReset)) {
          relay = std::make_unique<ResettingRelay>(server->port());
          com1 = relay->url();
        }
      }
      options.environment = {"KAVRO_COM1=" + com1, "KAVRO_COM2=none", "KAVRO_COM3=none",
                             "KAVRO_COM4=none"};
      if (plan.trace) {
        options.environment.push_back("KAVRO_TRACE=" + base + "/trace" +
                                      std::to_string(runs.size()) + ".log");
      } else {
        options.environment.push_back("KAVRO_TRACE=");
      }
      options.directory = work;
      options.separate_standard_error = true;
      options.capture_standard_output = plan.log_mode;
      run.log_mode = plan.log_mode;
      run.session = std::make_unique<TerminalSession>(options);
    };

    auto first = std::make_unique<Driven>();
    first->modem = std::make_unique<ModemSim>(plan.modem_flags);
    if (plan.Has(Fault::kPortOpenedBefore)) held_port = HoldPort(first->modem->port());
    start(*first);
    runs.push_back(std::move(first));

    const Clock::time_point began = Clock::now();
    std::vector<Strike> strikes(plan.faults.size());
    std::optional<Clock::time_point> download_seen;
    std::optional<Clock::time_point> stopped_at;  // SIGTSTP or SIGSTOP given
    bool continued = false;
    bool ser2net_stopped = false;
    std::vector<std::string> killed_left;  // run folders a SIGKILL left
    Driven& main = *runs[0];
    auto struck = [&](Fault fault) {
      for (size_t f = 0; f < plan.faults.size(); ++f) {
        if (plan.faults[f].fault == fault) return strikes[f].struck;
      }
      return false;
    };

    auto all_ended = [&] {
      for (auto& run : runs) {
        if (run->session->running()) return false;
      }
      return true;
    };

    while (!all_ended() && Clock::now() - began < kRunLimit) {
      for (auto& run : runs) {
        run->session->WaitFor([] { return false; }, milliseconds(runs.size() > 1 ? 10 : 25));
        run->Answer();
      }
      const Clock::time_point now = Clock::now();
      if (!download_seen && main.Saw(kLoaderScreen)) download_seen = now;

      for (size_t f = 0; f < plan.faults.size(); ++f) {
        const Drawn& drawn = plan.faults[f];
        Strike& strike = strikes[f];
        // The cue after which the fault's delay counts.
        if (!strike.cue_seen) {
          switch (drawn.fault) {
            case Fault::kSigterm:
            case Fault::kSigint:
            case Fault::kSighup:
            case Fault::kSigtstp:
            case Fault::kSigkill:
            case Fault::kTerminalClosed:
            case Fault::kOutputReaderGone:
            case Fault::kSecondRun:
              strike.cue_seen = began;
              break;
            case Fault::kFolderRemoved:
            case Fault::kServerKilled:
            case Fault::kServerStopped:
            case Fault::kConnectionReset:
              if (main.Saw(kLoaderScreen)) strike.cue_seen = now;
              break;
            case Fault::kPortOpenedDuring:
              if (main.answered >= 3) strike.cue_seen = now;
              break;
            default:
              break;
          }
        }
        if (!strike.struck && strike.cue_seen && now - *strike.cue_seen >= drawn.delay &&
            main.session->running()) {
          strike.struck = true;
          strike.in_download = download_seen.has_value();
          strike.near_boundary =
              (download_seen && now - *download_seen < milliseconds(150)) ||
              (!download_seen && main.Saw("Do you wish to upload")) ||
              main.Saw(std::string(kSuccessLine)) || main.Saw("New modem firmware");
          Hit(drawn.fault, main, runs, server.get(), relay.get(), work, outcome, start);
          if (drawn.fault == Fault::kSigtstp) stopped_at = now;
          if (drawn.fault == Fault::kServerStopped) ser2net_stopped = true;
        }
      }
      // After SIGKILL, the next run in the folder clears what the killed one
      // left.
      if (struck(Fault::kSigkill) && runs.size() == 1 &&
          !main.session->running()) {
        auto next = std::make_unique<Driven>();
        next->modem = std::make_unique<ModemSim>(std::vector<std::string>{"--restart-ms", "300"});
        killed_left = RunFoldersIn(work, before);
        start(*next);
        runs.push_back(std::move(next));
      }
      if (stopped_at && !continued && now - *stopped_at > milliseconds(300 + plan.seed % 1200)) {
        main.session->Kill(SIGCONT);
        continued = true;
      }
    }
    if (ser2net_stopped && server) server->Signal(SIGCONT);
    for (auto& run : runs) {
      if (run->session->running()) {
        outcome.broken.push_back(
            "a run passed its time limit of " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRunLimit).count()) +
            " s");
        run->session->Kill(SIGKILL);
      }
      run->status = run->session->WaitExit(milliseconds(5000));
      outcome.statuses.push_back(run->status.value_or(-1));
    }
    if (held_port >= 0) close(held_port);

    for (const Strike& strike : strikes) outcome.struck.push_back(strike.struck);
    Judge(plan, runs, work, before, strikes, outcome);
    if (runs.size() > 1 && plan.Has(Fault::kSigkill)) {
      const std::string said = runs[1]->session->StandardError();
      for (const std::string& folder : killed_left) {
        if (said.find("removed ./" + folder + ", left behind by an earlier run") ==
            std::string::npos) {
          outcome.broken.push_back("the next run did not clear " + folder);
        }
      }
    }
    if (verbose_ || !outcome.broken.empty()) {
      outcome.note += "--- kavro-modem-sim";
      for (const std::string& flag : plan.modem_flags) outcome.note += " " + flag;
      outcome.note += "\n";
      for (auto& run : runs) {
        std::string error = run->session->StandardError();
        if (!error.empty()) {
          outcome.note += "--- standard error ---\n" + error;
        }
        outcome.note += "--- screen ---\n" +
                        (run->log_mode ? run->session->StandardOutput() : run->session->Screen()) +
                        "\n";
      }
    }
    relay.reset();
    server.reset();
    for (auto& run : runs) {
      run->session.reset();
      run->modem.reset();
    }
  }

  // Opens the modem's line as another program would, and takes its lock.
  static int HoldPort(const std::string& device) {
    int fd = open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  template <typename Start>
  void Hit(Fault fault, Driven& main, std::vector<std::unique_ptr<Driven>>& runs,
              Ser2net* server, ResettingRelay* relay, const std::string& work, Outcome& outcome,
              Start& start) {
    switch (fault) {
      case Fault::kSigterm:
        main.session->Kill(SIGTERM);
        break;
      case Fault::kSigint:
        main.session->Kill(SIGINT);
        break;
      case Fault::kSighup:
        main.session->Kill(SIGHUP);
        break;
      case Fault::kSigtstp:
        main.session->Kill(SIGTSTP);
        break;
      case Fault::kSigkill:
        main.session->Kill(SIGKILL);
        break;
      case Fault::kTerminalClosed:
        main.session->CloseTerminal();
        main.keyboard_gone = true;
        break;
      case Fault::kOutputReaderGone:
        main.session->CloseStandardOutput();
        main.blind = true;
        break;
      case Fault::kFolderRemoved: {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(work, ignored)) {
          const std::string name = entry.path().filename().string();
          if (name.rfind("kavro-upgrade.", 0) == 0 && name != "kavro-upgrade.backup" &&
              name != "kavro-upgrade.ABCDEF" && name != "kavro-upgrade.Zq7x0A") {
            fs::remove_all(entry.path(), ignored);
          }
        }
        break;
      }
      case Fault::kSecondRun: {
        auto second = std::make_unique<Driven>();
        std::vector<std::string> flags = {"--pace", "--restart-ms", "300"};
        second->modem = std::make_unique<ModemSim>(flags);
        start(*second);
        runs.push_back(std::move(second));
        break;
      }
      case Fault::kPortOpenedDuring: {
        int fd = open(main.modem->port().c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
          // Only while the run holds the port: after the search found the
          // modem and before the run's last line (the port closes there).
          const bool holding = main.Saw("Modem found on COM1") &&
                               !main.Saw(std::string(kSuccessLine)) && main.session->running();
          if (flock(fd, LOCK_EX | LOCK_NB) == 0 && holding) {
            outcome.broken.push_back("another program took the lock of the line in use");
          }
          close(fd);
        }
        break;
      }
      case Fault::kServerKilled:
        if (server != nullptr) server->Kill();
        break;
      case Fault::kServerStopped:
        if (server != nullptr) server->Signal(SIGSTOP);
        break;
      case Fault::kConnectionReset:
        if (relay != nullptr) relay->Reset();
        break;
      default:
        break;
    }
  }

  // The statuses that the README gives for the run's faults where they
  // struck. Whichever fault takes effect first decides the run, and which
  // one that is depends on timing the campaign cannot see exactly (a
  // signal's delivery beside a modem's hang-up at a byte), so each fault's
  // statuses stand. Yet a fault that rules success out (a hang-up, a failing
  // ROM check, a signal that ends the run) rules it out for the run: no
  // fault can mend another's, so 0 stands only where every fault allows it.
  std::set<int> Allowed(const Plan& plan, const Driven& run, const std::vector<Strike>& strikes) {
    if (plan.faults.empty()) return {0};
    std::set<int> allowed;
    bool success = true;
    for (size_t f = 0; f < plan.faults.size(); ++f) {
      const std::set<int> own = Allowed(plan.faults[f], run, strikes[f]);
      allowed.insert(own.begin(), own.end());
      success = success && own.count(0) != 0;
    }
    if (!success) allowed.erase(0);
    return allowed;
  }

  // The statuses that the README gives for one fault where it struck.
  std::set<int> Allowed(const Drawn& drawn, const Driven& run, const Strike& strike) {
    const bool struck = strike.struck;
    const bool in_download = strike.in_download;
    const bool near_boundary = strike.near_boundary;
    auto signal_or_own = [&](int signal_number, bool continues_in_download) -> std::set<int> {
      if (!struck) return {0};
      if (near_boundary) return {0, 128 + signal_number};
      if (in_download && continues_in_download) return {0};
      return {128 + signal_number};
    };
    switch (drawn.fault) {
      case Fault::kNoise:
      case Fault::kGarbage:
        // Junk before the identification's answer leaves no model text to
        // match: the modem is not taken for this upgrade's.
        return {0, 4};
      case Fault::kNone:
      case Fault::kByteGaps:
      case Fault::kFolderRemoved:
      case Fault::kSecondRun:
      case Fault::kPortOpenedDuring:
        return {0};
      case Fault::kLateAnswers:
        // An answer later than its wait (the identification's 2 s hold the
        // model line and the "OK", each late) fails where it came: no modem
        // found (3), none that matches (4), no rate of the probe (12), the
        // download's waits (8, 9) or the ROM check (11).
        if (drawn.number <= 300) return {0};
        return {0, 3, 4, 8, 9, 11, 12};
      case Fault::kHangUpAtByte:
        return {8};
      case Fault::kStopsReading:
        // A modem that stops within the last few bytes stops after the port
        // has handed the device every byte (a pseudo-terminal tells nothing
        // of what it still holds): the transfer is complete, the restart
        // fails (9). Earlier, the queue fills and the upload fails (8).
        return {8, 9};
      case Fault::kNoRestart:
        return {9};
      case Fault::kRomCheckError:
        return {11};
      case Fault::kSigterm:
        return signal_or_own(SIGTERM, false);
      case Fault::kSigint:
        return signal_or_own(SIGINT, false);
      case Fault::kSighup:
        return signal_or_own(SIGHUP, true);
      case Fault::kTerminalClosed: {
        // The kernel fails the terminal's writes (EIO) a moment before its
        // SIGHUP arrives: a screen write in between ends the run with 106.
        std::set<int> allowed = signal_or_own(SIGHUP, true);
        if (allowed.count(128 + SIGHUP) != 0) allowed.insert(106);
        return allowed;
      }
      case Fault::kSigtstp:
        return {0};
      case Fault::kSigkill:
        if (!struck) return {0};
        return near_boundary ? std::set<int>{0, 128 + SIGKILL} : std::set<int>{128 + SIGKILL};
      case Fault::kOutputReaderGone:
        // A write to the gone reader fails the screen (106) before the
        // download; during it the screen goes quiet and the upload goes on.
        if (!struck || (in_download && !near_boundary)) return {0};
        return near_boundary ? std::set<int>{0, 106} : std::set<int>{106};
      case Fault::kFullDisk:
        return {0, 10};
      case Fault::kPortOpenedBefore:
        return {3};
      case Fault::kServerKilled:
      case Fault::kServerStopped:
      case Fault::kConnectionReset:
        // While the images go out a lost server gives 8; after them, the
        // restart wait meets it (9, or 13 for a line lost).
        // A screen the run lost (a gone reader, a hang-up in the download)
        // shows nothing of where it was after that, so every status of the
        // fault after its cue stands.
        if (!struck) return {0};
        if (run.blind ||
            run.session->StandardError().find("the screen is lost") != std::string::npos ||
            (run.log_mode ? run.session->StandardOutput() : run.session->Output()).find(kRestartWait) !=
                std::string::npos) {
          return {8, 9, 13};
        }
        return {8};
      case Fault::kCount:
        break;
    }
    return {};
  }

  void Judge(const Plan& plan, std::vector<std::unique_ptr<Driven>>& runs, const std::string& work,
             const Snapshot& before, const std::vector<Strike>& strikes, Outcome& outcome) {
    auto struck = [&](Fault fault) {
      for (size_t f = 0; f < plan.faults.size(); ++f) {
        if (plan.faults[f].fault == fault) return strikes[f].struck;
      }
      return false;
    };
    for (size_t i = 0; i < runs.size(); ++i) {
      Driven& run = *runs[i];
      const int status = run.status.value_or(-1);
      const std::string who = runs.size() > 1 ? "run " + std::to_string(i + 1) + ": " : "";
      // A later run in the folder meets only the full disk of the first's
      // faults.
      const std::set<int> allowed = i == 0                         ? Allowed(plan, run, strikes)
                                    : plan.Has(Fault::kFullDisk) ? std::set<int>{0, 10}
                                                                 : std::set<int>{0};
      if (allowed.count(status) == 0) {
        std::vector<int> list(allowed.begin(), allowed.end());
        outcome.broken.push_back(who + "status " + std::to_string(status) + ", not one of " +
                                 Join(list) + " for " + Names(outcome.faults));
      }
      // Status 0 only for a modem that holds both images and passed its ROM check.
      if (status == 0) {
        run.modem->Stop();
        const bool images = ReadFileBytes(run.modem->loader_path()) == loader_ &&
                            ReadFileBytes(run.modem->flash_path()) == flash_;
        bool rom_checked = false;
        try {
          const ModemSimSummary summary = run.modem->Summary();
          rom_checked = std::find(summary.commands.begin(), summary.commands.end(), "ATI2") !=
                        summary.commands.end();
        } catch (const std::exception&) {
        }
        const bool rom_fails = std::find(plan.modem_flags.begin(), plan.modem_flags.end(),
                                         "--rom-fail") != plan.modem_flags.end();
        if (!images || !rom_checked || (rom_fails && i == 0)) {
          outcome.broken.push_back(who + "status 0, but the modem " +
                                   (!images ? "lacks an image" : "had no passing ROM check"));
        }
      }
      const std::string error = run.session->StandardError();
      if (error.find("Sanitizer") != std::string::npos ||
          error.find("runtime error:") != std::string::npos) {
        outcome.broken.push_back(who + "a sanitizer report");
      }
      // The terminal closed, or a process killed outright that could put
      // nothing back.
      const bool terminal_gone =
          i == 0 && (struck(Fault::kTerminalClosed) || struck(Fault::kSigkill));
      if (!terminal_gone &&
          run.session->TerminalSettings() != run.session->InitialTerminalSettings()) {
        outcome.broken.push_back(who + "the terminal was left as " +
                                 run.session->TerminalSettings());
      }
    }
    const Snapshot after = Take(work);
    for (const auto& [name, entry] : before) {
      auto found = after.find(name);
      if (found == after.end()) {
        outcome.broken.push_back("the user's " + name + " is missing");
      } else if (found->second.bytes != entry.bytes || found->second.mode != entry.mode ||
                 found->second.folder != entry.folder) {
        outcome.broken.push_back("the user's " + name + " changed");
      }
    }
    for (const auto& [name, entry] : after) {
      // The record of a failed run is the program's to leave.
      if (before.count(name) != 0 || (name.rfind("kavro-trace", 0) == 0 && name.ends_with(".log"))) {
        continue;
      }
      outcome.broken.push_back(name.rfind("kavro-upgrade.", 0) == 0
                                   ? "a run's folder left: " + name
                                   : "a file left: " + name);
    }
  }

  std::string program_;
  std::string loader_;
  std::string flash_;
  int max_faults_;
  bool verbose_;
};

struct Options {
  uint64_t runs = 100;
  uint64_t seed = 0;
  bool seed_given = false;
  int jobs = 4;
  int faults = 1;  // at most this many faults a run
  bool verbose = false;
};

int Usage() {
  std::fprintf(stderr,
               "usage: kavro_soak [--runs N] [--seed S] [--jobs J] [--faults K] [--verbose]\n");
  return 2;
}

// Writes one run's outcome as a line to the campaign's pipe: seed, fault,
// statuses, then the broken promises and notes, each escaped onto the line.
std::string Encode(const Outcome& o) {
  auto escape = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\t') {
        out += ' ';
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string faults;
  for (size_t f = 0; f < o.faults.size(); ++f) {
    faults += (faults.empty() ? "" : " ") + std::to_string(static_cast<int>(o.faults[f])) +
              (f < o.struck.size() && o.struck[f] ? "*" : "");
  }
  std::string line = std::to_string(o.seed) + "\t" + faults + "\t" + Join(o.statuses) + "\t" + (o.skipped ? "1" : "0") + "\t" +
                     escape(o.note);
  for (const std::string& b : o.broken) line += "\t" + escape(b);
  return line + "\n";
}

Outcome Decode(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  auto unescape = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        out += text[i + 1] == 'n' ? '\n' : text[i + 1];
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  Outcome o;
  if (fields.size() < 5) return o;
  o.seed = std::stoull(fields[0]);
  for (size_t f = 0; f < fields[1].size();) {
    size_t space = fields[1].find(' ', f);
    const std::string word = fields[1].substr(f, space - f);
    o.faults.push_back(static_cast<Fault>(std::stoi(word)));
    o.struck.push_back(word.ends_with('*'));
    if (space == std::string::npos) break;
    f = space + 1;
  }
  size_t s = 0;
  while (s < fields[2].size()) {
    size_t space = fields[2].find(' ', s);
    o.statuses.push_back(std::stoi(fields[2].substr(s, space - s)));
    if (space == std::string::npos) break;
    s = space + 1;
  }
  o.skipped = fields[3] == "1";
  o.note = unescape(fields[4]);
  for (size_t i = 5; i < fields.size(); ++i) o.broken.push_back(unescape(fields[i]));
  return o;
}

int Main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    try {
      if (arg == "--runs") {
        auto v = value();
        if (!v) return Usage();
        options.runs = std::stoull(*v);
      } else if (arg == "--seed") {
        auto v = value();
        if (!v) return Usage();
        options.seed = std::stoull(*v);
        options.seed_given = true;
      } else if (arg == "--jobs") {
        auto v = value();
        if (!v) return Usage();
        options.jobs = std::max(1, std::stoi(*v));
      } else if (arg == "--faults") {
        auto v = value();
        if (!v) return Usage();
        options.faults = std::stoi(*v);
        if (options.faults < 1) return Usage();
      } else if (arg == "--verbose") {
        options.verbose = true;
      } else {
        return Usage();
      }
    } catch (const std::exception&) {
      return Usage();
    }
  }
  if (!options.seed_given) {
    std::random_device device;
    options.seed = (static_cast<uint64_t>(device()) << 20) ^ device();
  }
  // One fault a run says nothing of the number, as before it could be set.
  const std::string faults_arg =
      options.faults > 1 ? " --faults " + std::to_string(options.faults) : "";
  std::printf("kavro_soak: %llu runs from seed %llu, %d at a time%s\n",
              static_cast<unsigned long long>(options.runs),
              static_cast<unsigned long long>(options.seed), options.jobs,
              options.faults > 1 ? (", up to " + std::to_string(options.faults) + " faults a run").c_str()
                                 : "");
  std::fflush(stdout);

  // The firmware, packed once for every run.
  std::string dir = (fs::temp_directory_path() / "kavro-soak-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string loader = firmware::SmallLoader(kLoaderRecords, 7);
  const std::string flash = firmware::SmallFlash(kFlashRecords, 7);
  const std::string program = dir + "/kavro-upgrade";
  WriteFileBytes(dir + "/loader.srec", loader);
  WriteFileBytes(dir + "/flash.srec", flash);
  std::string output;
  if (RunProgram({BuiltProgram("kavro-pack"), "--description", kModel560Description, "--loader",
                  dir + "/loader.srec", "--flash", dir + "/flash.srec", "--output", program,
                  BuiltProgram("kavro-upgrade")},
                 &output) != 0) {
    std::fprintf(stderr, "kavro_soak: kavro-pack failed:\n%s", output.c_str());
    fs::remove_all(dir);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  // Workers in processes of their own, each taking every J-th run.
  std::vector<std::pair<pid_t, int>> workers;
  for (int job = 0; job < options.jobs; ++job) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 2;
    pid_t pid = fork();
    if (pid == 0) {
      close(pipe_fds[0]);
      Campaign campaign(program, loader, flash, options.faults, options.verbose);
      for (uint64_t i = static_cast<uint64_t>(job); i < options.runs;
           i += static_cast<uint64_t>(options.jobs)) {
        std::string line = Encode(campaign.RunOne(options.seed + i));
        if (write(pipe_fds[1], line.data(), line.size()) < 0) break;
      }
      _exit(0);
    }
    close(pipe_fds[1]);
    workers.emplace_back(pid, pipe_fds[0]);
  }

  std::vector<Outcome> outcomes;
  std::vector<std::string> partial(workers.size());
  size_t open_pipes = workers.size();
  while (open_pipes > 0) {
    std::vector<pollfd> fds;
    for (auto& [pid, fd] : workers) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (size_t w = 0; w < workers.size(); ++w) {
      if (workers[w].second < 0 || (fds[w].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[65536];
      ssize_t n = read(workers[w].second, buffer, sizeof buffer);
      if (n <= 0) {
        close(workers[w].second);
        workers[w].second = -1;
        --open_pipes;
        continue;
      }
      partial[w].append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = partial[w].find('\n')) != std::string::npos;) {
        Outcome o = Decode(partial[w].substr(0, end));
        partial[w].erase(0, end + 1);
        std::printf("  run %llu: %-26s status %-7s %s\n",
                    static_cast<unsigned long long>(o.seed - options.seed), Names(o.faults).c_str(),
                    o.skipped ? "-" : Join(o.statuses).c_str(),
                    o.skipped ? ("not run: " + o.note).c_str()
                    : o.broken.empty() ? "ok"
                                       : ("BROKEN (seed " + std::to_string(o.seed) + faults_arg + ")").c_str());
        for (const std::string& b : o.broken) std::printf("      %s\n", b.c_str());
        if ((options.verbose || !o.broken.empty()) && !o.note.empty() && !o.skipped) {
          std::printf("%s", o.note.c_str());
        }
        std::fflush(stdout);
        outcomes.push_back(std::move(o));
      }
    }
  }
  for (auto& [pid, fd] : workers) waitpid(pid, nullptr, 0);
  fs::remove_all(dir);

  // The table.
  std::map<std::string, int> per_fault;
  std::map<int, int> per_status;
  std::map<std::string, int> per_side;
  std::map<size_t, int> per_count;  // runs by their number of faults
  std::map<std::string, int> per_fault_struck;  // of the faults with a moment, those that came
  int broken_runs = 0;
  int skipped = 0;
  std::vector<uint64_t> broken_seeds;
  for (const Outcome& o : outcomes) {
    if (o.skipped) {
      ++skipped;
      continue;
    }
    if (o.faults.empty()) {
      ++per_fault[Name(Fault::kNone)];
      ++per_side[Side(Fault::kNone)];
    }
    for (size_t f = 0; f < o.faults.size(); ++f) {
      ++per_fault[Name(o.faults[f])];
      ++per_side[Side(o.faults[f])];
      if (o.struck[f]) ++per_fault_struck[Name(o.faults[f])];
    }
    ++per_count[o.faults.size()];
    for (int status : o.statuses) ++per_status[status];
    if (!o.broken.empty()) {
      ++broken_runs;
      broken_seeds.push_back(o.seed);
    }
  }
  std::printf("\nkavro_soak: seed %llu\n", static_cast<unsigned long long>(options.seed));
  std::printf("%-28s %6zu\n", "runs", outcomes.size() - static_cast<size_t>(skipped));
  if (skipped > 0) std::printf("%-28s %6d\n", "not run (no tmpfs here)", skipped);
  std::printf("faults:\n");
  for (const auto& [side, count] : per_side) std::printf("  %-26s %6d\n", side.c_str(), count);
  for (const FaultInfo& info : kFaults) {
    auto found = per_fault.find(info.name);
    if (found == per_fault.end()) continue;
    // Beside several faults, a fault with a moment of its own often finds
    // the run already ended by another: how many struck tells what was tried.
    if (options.faults > 1 && HasMoment(static_cast<Fault>(&info - kFaults))) {
      std::printf("    %-24s %6d  (struck %d)\n", info.name, found->second,
                  per_fault_struck[info.name]);
    } else {
      std::printf("    %-24s %6d\n", info.name, found->second);
    }
  }
  if (options.faults > 1) {
    std::printf("runs by their number of faults:\n");
    for (const auto& [count, runs] : per_count) std::printf("  %-26zu %6d\n", count, runs);
  }
  std::printf("runs per status:\n");
  for (const auto& [status, count] : per_status) std::printf("  %-26d %6d\n", status, count);
  std::printf("%-28s %6d\n", "broken promises", broken_runs);
  for (uint64_t seed : broken_seeds) {
    std::printf("  replay: scripts/soak --runs 1 --seed %llu%s\n",
                static_cast<unsigned long long>(seed), faults_arg.c_str());
  }
  return broken_runs == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kavro

int main(int argc, char** argv) { return kavro::Main(argc, argv); }
