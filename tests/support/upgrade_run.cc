// Runs one whole upgrade as a child process, so that every benchmark measures
// the same run.
#include "support/upgrade_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kavro-firmware-gen/firmware_gen.h"
#include "package/write/pack.h"
#include "platform/serial/com_port_number.h"
#include "support/spawned.h"

// Starts the programs that a benchmark needs as child processes, follows them by short polls and
// takes their resource use when they end. The usual path is a Workspace, firmware packed into it
// by MakeFirmware, a SimProcess in the same folder, then RunAgainstSimulator, which drives
// RunUpgrade, stops the simulator and reads its summary. The processes leave their results in
// files of fixed names in the workspace (sim.log, upgrade.out), which the checks and reports read
// afterwards, so one workspace serves one run at a time. Children are reaped through TakeChildEnd,
// where their usage is filled in. System calls that fail while setting up or waiting mostly end in
// a std::runtime_error.
extern char** environ;

namespace kavro::bench {
namespace {

using Steady = std::chrono::steady_clock;

// The poll step is also the error of a measured wall time: a child's end is noticed up to about 5
// ms late.
constexpr auto kPollStep = std::chrono::milliseconds(5);
constexpr auto kStartDeadline = std::chrono::seconds(10);
// How long a child may take to end by itself after SIGTERM before Terminate turns to SIGKILL.
constexpr auto kStopDeadline = std::chrono::seconds(10);

// Takes the error number as an argument because posix_spawn returns its error, while the other
// calls leave theirs in errno.
std::runtime_error Failure(const std::string& call, const std::string& subject, int error) {
  return std::runtime_error(call + "(" + subject + "): " + std::strerror(error));
}

// A file that cannot be opened reads as empty, so callers see a missing log or output as one
// without the text they look for.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWholeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the check, so that an error in writing out the last buffered bytes is noticed
  // too.
  out.close();
  if (!out) throw std::runtime_error("writing " + path + " failed");
}

// The handler does no more than store the number, which is all that is allowed safely at an
// arbitrary moment; RunUpgrade looks at it on each turn of its loop and does the clean-up there.
volatile sig_atomic_t g_signal = 0;

void OnSignal(int signal_number) { g_signal = signal_number; }

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// A child with standard input, output and error from files.
struct Spawned {
  pid_t pid = -1;
  Steady::time_point started;
};

// With |session| the child leads a session of its own, and |in| (a terminal)
// becomes its controlling terminal and its standard output too (|out| empty).
Spawned Spawn(const std::vector<std::string>& args, const std::string& in, const std::string& out,
              const std::string& err, const std::string& dir, char** env, bool session = false) {
  // posix_spawn wants writable char pointers, so the arguments are copied. The pointers in argv
  // point into these strings, which must stay unchanged until the spawn is done.
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In a session this descriptor is duplicated as standard output below, so it has to be open for
  // writing as well. It is also the first terminal that the new session leader opens, which on
  // Linux makes it the controlling terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), session ? O_RDWR : O_RDONLY,
                                   0);
  if (session) {
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The folder changes after the files are opened, so relative names among |in|, |out| and |err|
  // still count from the parent's folder.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  Spawned child;
  // Taken before the spawn, so that wall times include starting the process.
  child.started = Steady::now();
  // posix_spawn does not search PATH: args[0] has to be a path to the program.
  int error = posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw Failure("posix_spawn", args[0], error);
  return child;
}

// Reaps the child if it has ended (or waits for it when |block|); true once
// it has, with |usage| filled in.
bool Reap(const Spawned& child, bool block, ChildUsage& usage) {
  return TakeChildEnd(child.pid, child.started, block, usage);
}

// Kills the child with SIGKILL and takes its end within kKillDeadline
// (support/spawned.h); false, after a line on standard error that tells what
// it waits in, when it is still there: the run goes on rather than hang.
bool KillAndReapChild(const Spawned& child, ChildUsage& usage) {
  ::kill(child.pid, SIGKILL);
  const auto deadline = Steady::now() + kKillDeadline;
  // Even after SIGKILL a process stuck in the kernel can stay, so this polls against a deadline
  // instead of using a blocking wait.
  while (!Reap(child, false, usage)) {
    if (Steady::now() > deadline) {
      std::fprintf(stderr, "pid %d has not ended %lld s after SIGKILL: %s\n",
                   static_cast<int>(child.pid), static_cast<long long>(kKillDeadline.count()),
                   WaitState(child.pid).c_str());
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

// Ends the child with SIGTERM, then SIGKILL if it lingers.
ChildUsage Terminate(const Spawned& child) {
  ChildUsage usage;
  ::kill(child.pid, SIGTERM);
  const auto deadline = Steady::now() + kStopDeadline;
  while (!Reap(child, false, usage)) {
    if (Steady::now() > deadline) {
      KillAndReapChild(child, usage);
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return usage;
}

}  // namespace

// Without SA_RESTART in the flags, a signal interrupts a blocking call, which then fails with
// EINTR; the wait loops in TakeChildEnd start again in that case.
void EndOnSignals() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

// Works in two steps: waitid with WNOWAIT sees the end but leaves the child unreaped, so /proc can
// still be read, then wait4 reaps it and gives its rusage. Returns false with |usage| untouched
// while the child runs, and throws when wait4 fails, for example for a pid that was reaped before.
bool TakeChildEnd(pid_t pid, Steady::time_point started, bool block, ChildUsage& usage) {
  // An ended child still shows its counts until it is reaped.
  long write_calls = -1;
  siginfo_t ended{};
  int looked;
  do {
    looked =
        waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (looked < 0 && errno == EINTR);
  // With WNOHANG, waitid also returns 0 when nothing has ended and leaves si_pid at 0; comparing
  // the pid tells the two cases apart.
  if (looked == 0 && ended.si_pid == pid) write_calls = WriteCalls(pid);
  int status = 0;
  rusage used{};
  pid_t done;
  do {
    done = wait4(pid, &status, block ? 0 : WNOHANG, &used);
  } while (done < 0 && errno == EINTR);
  if (done < 0) throw Failure("wait4", std::to_string(pid), errno);
  if (done == 0) return false;
  // The raw wait status is kept, not the exit code: exit code 1 is stored as 256 on Linux. Read it
  // with the W macros or DescribeStatus.
  usage.status = status;
  usage.write_calls = write_calls;
  usage.user_s = Seconds(used.ru_utime);
  usage.sys_s = Seconds(used.ru_stime);
  usage.max_rss_kib = used.ru_maxrss;
  usage.wall_s = std::chrono::duration<double>(Steady::now() - started).count();
  return true;
}

// The shortest time the line can take for |bytes|. The conversion to double comes first, so the
// division keeps its fraction.
double LineSeconds(uint64_t bytes) { return static_cast<double>(bytes) * kBitsPerByte / kLineRate; }

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// VmHWM is the highest resident size so far. The line is missing once a process has ended, and the
// result is then 0, which lets RunUpgrade keep the largest value it has seen with std::max.
long PeakRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Matching at the start of the line keeps the nonvoluntary_ctxt_switches line out. Gives -1 when
// there is no count, because 0 is a valid one.
long VoluntarySwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::strtol(line.c_str() + 24, nullptr, 10);
    }
  }
  return -1;
}

// The first field of schedstat is the time spent on the CPU in nanoseconds; -1 when it cannot be
// read.
long long CpuNs(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  if (!(schedstat >> ns)) return -1;
  return ns;
}

// The kernel's syscw counts write system calls, not bytes. TakeChildEnd reads it between the
// child's end and its reaping, when the count is final.
long WriteCalls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("syscw:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Called again and again while the program runs, it moves through three states: waiting for the
// start line in the simulator's log, waiting for the end line, done. Each of the two moments is
// noticed at the first call after its line appears, so the span is accurate to about one poll.
void FlashWakeups::Watch(pid_t pid) {
  if (ended_) return;
  // The account is read first: a count taken after it sees the flash code
  // begin (or end) includes no wake-up from before.
  if (!started_) {
    if (!sim_.LogHas("taking the flash code")) return;
    start_count_ = VoluntarySwitches(pid);
    start_cpu_ns_ = CpuNs(pid);
    start_at_ = Steady::now();
    // If the count could not be read (-1), the state stays as it was, and the next call takes all
    // three start values afresh.
    started_ = start_count_ >= 0;
    return;
  }
  if (!sim_.LogHas("flash code complete")) return;
  end_count_ = VoluntarySwitches(pid);
  end_cpu_ns_ = CpuNs(pid);
  end_at_ = Steady::now();
  ended_ = end_count_ >= 0;
}

void PrintWakeups(const FlashWakeups& wakeups) {
  if (!wakeups.measured()) {
    std::printf("  wake-ups during the flash code: not measured\n");
    return;
  }
  std::printf("  wake-ups during the flash code: %ld in %.1f s = %.1f a second\n",
              wakeups.wakeups(), wakeups.seconds(), wakeups.per_second());
  std::printf("  CPU during the flash code: %.3f s in %.1f s = %.3f%% of one core\n",
              wakeups.cpu_s(), wakeups.seconds(),
              wakeups.seconds() > 0 ? 100.0 * wakeups.cpu_s() / wakeups.seconds() : 0.0);
}

// For example, 1536 gives "1.5 MiB (1536 KiB)".
std::string DescribeKib(long kib) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MiB (%ld KiB)", static_cast<double>(kib) / 1024.0, kib);
  return text;
}

Workspace::Workspace() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-bench-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so |pattern| holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw Failure("mkdtemp", pattern, errno);
  path_ = pattern;
}

Workspace::~Workspace() {
  std::error_code ignored;
  // The error_code form is used because a destructor must not throw; a folder that cannot be
  // removed is left where it is.
  std::filesystem::remove_all(path_, ignored);
}

// A |flash_size| of 0 stands for the delivered flash code; any other value has flash code of that
// size generated. The loader is the delivered one in both cases.
Firmware MakeFirmware(const Workspace& space, uint64_t flash_size, bool keep_images) {
  namespace fw = kavro::firmware;
  Firmware firmware;
  firmware.loader = space.File("loader.srec");
  firmware.flash = space.File("flash.srec");
  firmware.program = space.File("kavro-upgrade-packed");
  WriteWholeFile(firmware.loader, fw::DeliveredLoader());
  if (flash_size == 0) {
    WriteWholeFile(firmware.flash, fw::DeliveredFlash());
  } else {
    kavro::Result<void> written =
        fw::WriteFlashOfSize(firmware.flash, static_cast<int64_t>(flash_size), 1);
    if (!written) {
      throw std::runtime_error("flash code of " + std::to_string(flash_size) +
                               " bytes: " + written.failure().What());
    }
  }
  // The sizes are those of the S-record files as stored, and have to be taken here because the
  // files may be removed further down.
  firmware.loader_size = std::filesystem::file_size(firmware.loader);
  firmware.flash_size = std::filesystem::file_size(firmware.flash);

  PackRequest request;
  request.description = fw::kDeliveredDescription;
  request.loader = firmware.loader;
  request.flash = firmware.flash;
  request.output = firmware.program;
  // Another build's program (the one before a change) may be measured by
  // the same benchmark.
  const char* other = std::getenv("KAVRO_BENCH_PROGRAM");
  // An empty KAVRO_BENCH_PROGRAM counts as unset.
  request.program =
      other != nullptr && *other != '\0' ? other : std::string(KAVRO_BIN_DIR) + "/kavro-upgrade";
  std::string error = Pack(request);
  if (!error.empty()) throw std::runtime_error("packing the program: " + error);
  // Only after Pack has returned, since the request names the images by path.
  if (!keep_images) {
    std::filesystem::remove(firmware.loader);
    std::filesystem::remove(firmware.flash);
  }
  return firmware;
}

// The constructor returns once the simulator has made its link, so port() can be handed to the
// utility at once. Standard error goes to sim.log, which LogHas, Log and the failure reports read.
SimProcess::SimProcess(const Workspace& space, const std::vector<std::string>& args)
    : log_(space.File("sim.log")), summary_(space.File("sim.summary")), port_(space.File("modem")) {
  std::vector<std::string> argv = {std::string(KAVRO_BIN_DIR) + "/kavro-modem-sim", "--link", port_,
                                   "--summary", summary_};
  argv.insert(argv.end(), args.begin(), args.end());
  Spawned child = Spawn(argv, "/dev/null", space.File("sim.out"), log_, "", environ);
  pid_ = child.pid;
  started_ = child.started;

  const auto deadline = Steady::now() + kStartDeadline;
  struct stat info {};
  // lstat looks at the link itself, so the wait ends as soon as the link exists, whatever it
  // points to.
  while (::lstat(port_.c_str(), &info) != 0) {
    ChildUsage ignored;
    bool ended = Reap(child, false, ignored);
    if (ended || Steady::now() > deadline) {
      // The destructor does not run when a constructor throws, so a child that is still there has
      // to be ended here. One that Reap has already taken must not be signalled: its pid may
      // belong to another process by then.
      if (!ended) Terminate(child);
      pid_ = -1;
      throw std::runtime_error("kavro-modem-sim did not come up:\n" + Log());
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

SimProcess::~SimProcess() {
  // Reached with a live pid when Stop was not called, for instance while an exception passes
  // through. SIGKILL is enough there, as nobody is going to read a summary.
  if (pid_ > 0) {
    ChildUsage ignored;
    KillAndReapChild({pid_, started_}, ignored);
  }
}

bool SimProcess::LogHas(std::string_view text) const {
  return Log().find(text) != std::string::npos;
}

std::string SimProcess::Log() const { return ReadWholeFile(log_); }

ChildUsage SimProcess::Stop() {
  if (pid_ <= 0) throw std::runtime_error("the simulated modem was stopped already");
  // Read while the process is alive, since its peak is gone from /proc once it has ended.
  long peak = PeakRssKib(pid_);
  ChildUsage usage = Terminate({pid_, started_});
  usage.peak_rss_kib = peak;
  // Marks the process as taken, so the destructor leaves the pid alone and a second Stop throws.
  pid_ = -1;
  return usage;
}

ModemSimSummary SimProcess::Summary() const {
  ModemSimSummary summary;
  if (!ParseModemSimSummary(ReadWholeFile(summary_), summary)) {
    throw std::runtime_error("the simulated modem left no summary:\n" + Tail(log_, 10));
  }
  return summary;
}

namespace {

// The questions of a whole upgrade, in order, and the key that answers each.
struct Question {
  const char* text;
  const char* key;
};
// The proceed question stands here twice because the program asks it twice. The keys in order are
// the same as those RunUpgrade puts in its key file for a run without a terminal.
constexpr Question kQuestions[] = {
    {"Do you wish to proceed ? (Y/N)", "y"},
    {"Do you wish to proceed ? (Y/N)", "y"},
    {"to find it automatically.", "\r"},
    {"Do you wish to upload Modem firmware  ? (Y/N)", "y"},
};

// The terminal side of a run at a terminal: takes the program's output as a
// terminal does and types each answer once its question shows.
class Keyboard {
 public:
  explicit Keyboard(int master) : master_(master) {}
  // Takes what the program wrote, waiting up to |step| for it.
  void Take(std::chrono::milliseconds step) {
    pollfd out = {master_, POLLIN, 0};
    if (::poll(&out, 1, static_cast<int>(step.count())) <= 0) return;
    char bytes[65536];
    // Reads until nothing is left, so that the program does not block on a full terminal buffer.
    // This relies on the master being non-blocking, as RunUpgrade sets it; otherwise the last read
    // would hang.
    for (;;) {
      ssize_t got = ::read(master_, bytes, sizeof bytes);
      if (got <= 0) break;  // EAGAIN, or EIO once the program has gone
      output_.append(bytes, static_cast<size_t>(got));
    }
    while (next_ < std::size(kQuestions)) {
      // The search runs over the whole output from |searched_| on, so a question split between two
      // reads is still found. Moving |searched_| past each match keeps the first proceed question
      // from being answered as the second one too.
      size_t at = output_.find(kQuestions[next_].text, searched_);
      if (at == std::string::npos) break;
      searched_ = at + std::strlen(kQuestions[next_].text);
      const char* key = kQuestions[next_].key;
      if (::write(master_, key, std::strlen(key)) < 0) break;
      ++next_;
    }
  }
  const std::string& output() const { return output_; }

 private:
  int master_;
  std::string output_;
  size_t searched_ = 0;
  size_t next_ = 0;
};

}  // namespace

// Every turn of the loop reads the peak, calls |watch|, tries to reap, then looks at the signal,
// the deadline and |end_early|. A run that is cut short returns normally with the status of its
// end, so callers have to check it with UpgradeCompleted; a signal to the benchmark throws
// instead.
ChildUsage RunUpgrade(const Workspace& space, const std::string& program, const std::string& port,
                      std::chrono::seconds deadline, const std::function<bool()>& end_early,
                      const std::function<void(pid_t)>& watch, const RunSetting& setting) {
  const std::string keys = space.File("keys");
  // Without a terminal all the answers wait in standard input from the start, and the program
  // takes them as it comes to each question.
  WriteWholeFile(keys, "yy\ry");

  std::vector<std::string> env_text;
  // Port and trace settings of the caller's own shell are dropped, so that they cannot change
  // which device is used or add tracing to a measured run.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KAVRO_COM", 9) != 0 &&
        std::strncmp(*entry, "KAVRO_TRACE=", 12) != 0) {
      env_text.emplace_back(*entry);
    }
  }
  env_text.push_back("KAVRO_COM1=" + (setting.com1.empty() ? port : setting.com1));
  for (const std::string& entry : setting.environment) env_text.push_back(entry);
  for (int com = 2; com <= kComPortCount; ++com)
    env_text.push_back("KAVRO_COM" + std::to_string(com) + "=none");
  if (setting.trace) env_text.push_back("KAVRO_TRACE=" + space.File("trace.log"));
  // The pointers are gathered once |env_text| is complete: adding an entry later could move the
  // strings and leave them dangling.
  std::vector<char*> env;
  for (std::string& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);

  std::vector<std::string> argv = {program};
  if (!setting.strace_record.empty()) {
    argv.insert(argv.begin(), {"/usr/bin/strace", "-qq", "-y", "-o", setting.strace_record});
    // Goes in right behind strace's own name, so the order is strace, the extra options, the fixed
    // options, then the program.
    argv.insert(argv.begin() + 1, setting.strace_options.begin(), setting.strace_options.end());
  }
  Spawned child;
  std::unique_ptr<Keyboard> keyboard;
  int master = -1;
  std::string terminal;
  if (setting.terminal) {
    int slave = -1;
    winsize size = {25, 80, 0, 0};
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0)
      throw Failure("openpty", "", errno);
    // The name is kept because the child opens the terminal by path, and because CountStraceCalls
    // needs it to recognise the terminal in a record.
    terminal = ::ptsname(master);
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // A session of its own with the terminal as its controlling terminal, as
    // a shell in a terminal window starts it.
    child = Spawn(argv, terminal, "", space.File("upgrade.err"), space.path(), env.data(),
                  /*session=*/true);
    keyboard = std::make_unique<Keyboard>(master);
  } else {
    child = Spawn(argv, keys, space.File("upgrade.out"), space.File("upgrade.err"), space.path(),
                  env.data());
  }
  const auto end = Steady::now() + deadline;
  ChildUsage usage;
  long peak = 0;
  for (;;) {
    // Read before the reap: a child that has ended but is not yet reaped
    // has no address space left to report.
    peak = std::max(peak, PeakRssKib(child.pid));
    if (watch) watch(child.pid);
    if (Reap(child, false, usage)) break;
    if (g_signal != 0) {
      Terminate(child);
      if (master >= 0) ::close(master);
      throw std::runtime_error("ended by signal " + std::to_string(g_signal));
    }
    if (Steady::now() > end || (end_early && end_early())) {
      usage = Terminate(child);
      break;
    }
    if (keyboard) {
      // Take's wait for output stands in for the sleep, so answers go out as soon as a question
      // arrives.
      keyboard->Take(kPollStep);
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
  }
  if (keyboard) {
    // Picks up what the program wrote between the last turn and its end. The text then goes to
    // upgrade.out, where a run without a terminal has its output as well, so the checks need not
    // know which kind it was.
    keyboard->Take(std::chrono::milliseconds(0));
    WriteWholeFile(space.File("upgrade.out"), keyboard->output());
    ::close(master);
  }
  // Set after the loop because Terminate returns a fresh usage that would replace it.
  usage.peak_rss_kib = peak;
  usage.terminal = terminal;
  if (!setting.strace_record.empty()) usage.write_calls = -1;  // strace's, not the program's
  return usage;
}

// Turns each line of a strace record into a readable key and counts equal keys, most frequent
// first; the order among equal counts is not fixed. |terminal|, |port| and |trace| are compared
// with the paths that strace -y prints, which are those of the opened files, so a symbolic link's
// name would not match.
std::vector<std::pair<std::string, long>> CountStraceCalls(const std::string& record,
                                                           const std::string& terminal,
                                                           const std::string& port,
                                                           const std::string& trace) {
  // At a terminal the keyboard and the screen are one device: what is read
  // or polled there is the keyboard.
  auto subject = [&](const std::string& path, bool reading = false) -> std::string {
    if (path == terminal) return reading ? "the keyboard" : "the terminal";
    if (path == port) return "the port";
    if (path == trace) return "the trace";
    // Other files go by their last path component: "/tmp/x/upgrade.err" becomes "upgrade.err".
    if (path.rfind("pipe:", 0) == 0 || path.empty()) return "a pipe";
    return path.substr(path.find_last_of('/') + 1);
  };
  std::map<std::string, long> counts;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    size_t open = line.find('(');
    // Lines such as "+++ exited with 0 +++" and "--- SIGTERM ... ---" are no calls. A blank before
    // the bracket, checked below, also marks a line that does not begin with a plain call name.
    if (open == std::string::npos || open == 0 || line[0] == '+' || line[0] == '-') continue;
    std::string call = line.substr(0, open);
    if (call.find(' ') != std::string::npos) continue;
    // The first descriptor's path, as strace -y shows it: "5</dev/pts/3>".
    std::string path;
    size_t lt = line.find('<', open);
    size_t gt = lt == std::string::npos ? lt : line.find('>', lt);
    // The limit of 16 characters ties the path to the first argument; a "<" further on may be part
    // of the data written or of a later argument.
    if (lt != std::string::npos && gt != std::string::npos && lt < open + 16) {
      path = line.substr(lt + 1, gt - lt - 1);
    }
    std::string key = call;
    if (call == "write" || call == "read" || call == "writev" || call == "lseek") {
      key = "`" + call + "` " + (call == "read" ? "of " : "to ") + subject(path, call == "read");
    } else if (call == "ioctl") {
      // The request is the second argument, searched for behind the path, so that a comma in the
      // path does no harm.
      size_t comma = line.find(", ", gt == std::string::npos ? open : gt);
      size_t end = comma == std::string::npos ? comma : line.find_first_of(",)", comma + 2);
      std::string request =
          comma == std::string::npos ? "?" : line.substr(comma + 2, end - comma - 2);
      key = "`ioctl(" + request + ")` on " + subject(path);
    } else if (call == "poll" || call == "ppoll") {
      // The timeout is the third argument. In "poll([{fd=0</dev/pts/3>, events=POLLIN}], 1, 50) =
      // 1" the list ends at "], ", the next ", " follows the 1, and the text up to ")" is 50. With
      // /dev/pts/3 as the terminal the key is "`poll` of the keyboard, timeout 50".
      size_t close_list = line.find("], ");
      std::string timeout = "?";
      if (call == "poll" && close_list != std::string::npos) {
        size_t after = line.find(", ", close_list + 3);
        size_t end = after == std::string::npos ? after : line.find(')', after + 2);
        if (end != std::string::npos) timeout = line.substr(after + 2, end - after - 2);
      }
      key = "`" + call + "` " + (call == "poll" ? "of " : "on ") + subject(path, call == "poll") +
            (call == "poll" ? ", timeout " + timeout : "");
    } else {
      key = "`" + call + "`";
    }
    ++counts[key];
  }
  std::vector<std::pair<std::string, long>> sorted(counts.begin(), counts.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

// Asks for both exit status 0 and the closing message. The spelling "succesfully" is the one the
// program prints and has to stay.
bool UpgradeCompleted(const Workspace& space, const ChildUsage& run) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 &&
         ReadWholeFile(space.File("upgrade.out")).find("completed succesfully") !=
             std::string::npos;
}

std::string FailureReport(const Workspace& space, const ChildUsage& run) {
  return "the upgrade did not complete (" + DescribeStatus(run.status) + ")\n" +
         "  the program's last lines:\n" + Tail(space.File("upgrade.out"), 8) +
         "  its standard error:\n" + Tail(space.File("upgrade.err"), 8) +
         "  the simulated modem's account:\n" + Tail(space.File("sim.log"), 8);
}

bool ParseCount(const char* text, uint64_t& value) {
  // strtoull would accept leading blanks and a sign, and turn "-1" into a huge number, so the
  // first character has to be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  int shifts = 0;
  if (*end == 'K' || *end == 'k') shifts = 1;
  if (*end == 'M' || *end == 'm') shifts = 2;
  if (*end == 'G' || *end == 'g') shifts = 3;
  if (shifts > 0) ++end;
  // One suffix letter at most: "4K" gives 4096, while "4KB" is refused. |value| is written only on
  // success.
  if (*end != '\0') return false;
  for (int i = 0; i < shifts; ++i) {
    // Checked before each shift by 10 bits, so that a number too large for 64 bits is refused
    // instead of losing its top bits.
    if (parsed > (~0ULL >> 10)) return false;
    parsed <<= 10;
  }
  value = parsed;
  return true;
}

// Leaves |flash_size| as the caller set it when the option is absent; when it is repeated, the
// last one counts. Anything else, a malformed size included, prints |usage| and returns false.
bool ParseFlashSizeOnly(int argc, char** argv, const char* usage, uint64_t& flash_size) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--flash-size") == 0 && i + 1 < argc &&
        ParseCount(argv[i + 1], flash_size)) {
      ++i;
    } else {
      std::fputs(usage, stderr);
      return false;
    }
  }
  return true;
}

// Gives the last matching line without its trailing CRs and blanks, or an empty string when no
// line matches or the file cannot be read.
std::string LastLineWith(const std::string& path, std::string_view text) {
  std::ifstream in(path, std::ios::binary);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) last = line;
  }
  while (!last.empty() && (last.back() == '\r' || last.back() == ' ')) last.pop_back();
  return last;
}

std::string Tail(const std::string& path, int lines) {
  std::ifstream in(path, std::ios::binary);
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    // Dropping the oldest line at once keeps no more than |lines| in memory, however long the log
    // is.
    if (static_cast<int>(last.size()) > lines) last.pop_front();
  }
  std::string text;
  for (const std::string& line : last) text += "    " + line + "\n";
  return text;
}

// Gives the cost of plain cat writing |files| to a terminal line, with |drained| the bytes that
// came out at the other end. |drained| belongs to the reader thread until the join and may be read
// only after that.
ChildUsage CatIntoPty(const std::vector<std::string>& files, uint64_t& drained) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw Failure("openpty", "", errno);
  termios raw{};
  tcgetattr(slave, &raw);
  // Raw mode turns output processing off; otherwise the terminal would make CR LF of each line
  // feed and |drained| would exceed the size of the files.
  cfmakeraw(&raw);
  cfsetispeed(&raw, B38400);
  cfsetospeed(&raw, B38400);
  tcsetattr(slave, TCSANOW, &raw);

  // The reader drains the line until every writer has closed it (EIO).
  drained = 0;
  // Has to run alongside cat: a pseudo-terminal buffers little, so without a reader cat would
  // block and the wait below would not end.
  std::thread reader([master, &drained] {
    char buffer[4096];
    for (;;) {
      ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      drained += static_cast<uint64_t>(got);
    }
  });

  std::vector<std::string> argv_text = {"/bin/cat"};
  argv_text.insert(argv_text.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, slave);
  // The child must not hold the master, which belongs to the reading side alone.
  posix_spawn_file_actions_addclose(&actions, master);
  Spawned child;
  child.started = Steady::now();
  int error = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (error != 0) {
    reader.join();  // no writer is left: the reader sees the end
    ::close(master);
    throw Failure("posix_spawn", argv_text[0], error);
  }
  ChildUsage usage;
  Reap(child, true, usage);
  // Joined after the child is reaped: the reader first takes what is still buffered, then gets its
  // end from the closed line.
  reader.join();
  ::close(master);
  return usage;
}

bool RunAgainstSimulator(const Workspace& space, const Firmware& firmware, SimProcess& sim,
                         const char* bench, SimulatedUpgrade& out, const RunSetting& setting) {
  const double least = LineSeconds(firmware.total());
  // Half as much again as the line needs at the least, plus two minutes for everything else: a
  // least time of 100 s allows 270 s.
  auto deadline = std::chrono::seconds(static_cast<long>(least * 1.5) + 120);
  out.run = RunUpgrade(
      space, firmware.program, sim.port(), deadline, nullptr,
      [&](pid_t pid) { out.wakeups.Watch(pid); }, setting);
  // Stopped before the result is judged, so that its log is complete for a failure report and its
  // summary can be read after a success. |sim| therefore serves one call.
  sim.Stop();
  if (!UpgradeCompleted(space, out.run)) {
    std::fprintf(stderr, "%s: %s", bench, FailureReport(space, out.run).c_str());
    return false;
  }
  out.summary = sim.Summary();
  // What the modem counted as received, which is the basis for the least time of the bytes really
  // sent; the deadline above goes by the size of the firmware instead.
  out.sent = out.summary.loader_bytes + out.summary.flash_bytes;
  out.transfer_s = static_cast<double>(out.summary.transfer_ms) / 1000.0;
  out.idle_s = static_cast<double>(out.summary.idle_ms) / 1000.0;
  out.least_sent_s = LineSeconds(out.sent);
  return true;
}

}  // namespace kavro::bench
