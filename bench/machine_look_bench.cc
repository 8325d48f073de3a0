// What the program's look at the machine before it opens a port costs on a
// machine with many processes, beside fuser(1) looking for the holders of
// the same device in the same run: the time from the program's exec to the
// open of the port, the CPU of a whole --check, and the system calls before
// the open for each process on the machine.
//   machine_look_bench [--processes N] [--runs R] [--program PATH]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/spread.h"
#include "support/upgrade_run.h"

// The --check run is traced once on the machine as it stands and once with the idle crowd added,
// and the difference in calls is shared out over the processes added. With the crowd still alive,
// the program and fuser then run in turn through RunChild, which times each child and, through an
// inotify watch, the first open of the port. Both get the environment built from environ, declared
// here because POSIX leaves that to the program. The first count has to come before the crowd
// exists, and the crowd has to outlive the timed runs.
extern char** environ;

namespace {

namespace b = kavro::bench;
using kavro::Spread;
using kavro::SpreadOf;
using Steady = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: machine_look_bench [--processes N] [--runs R]\n"
    "  --processes N  idle processes started beside the machine's own (default 10000)\n"
    "  --runs R       runs of the program and of fuser, in turn (default 7)\n"
    "The program measured is the one KAVRO_BENCH_PROGRAM names, or this build's.\n";

// N idle children, each asleep until the bench ends them (or ends itself).
class IdleCrowd {
 public:
  explicit IdleCrowd(long count) {
    for (long i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
      if (pid == 0) {
        // The kernel kills the child when its parent goes, so a bench that ends without running
        // the destructor leaves no crowd behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // pause returns after a handled signal, so it is looped; the child must never get past
        // this line into the parent's code.
        for (;;) pause();
      }
      pids_.push_back(pid);
    }
  }
  ~IdleCrowd() {
    // All are killed before the first wait, so they die side by side and not one after another.
    // The waits then clear the zombies, which would otherwise keep their entries in /proc.
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  // A copy would hold the same pids and kill and wait for them a second time.
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Counts the entries of /proc whose names begin with a digit, one a process; names such as self
// are passed over. Processes may come and go during the walk, so the figure is a snapshot.
long ProcessCount() {
  long count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) ++count;
  }
  return count;
}

struct Child {
  double wall_s = 0;
  double cpu_s = 0;
  double open_s = -1;  // from the exec to the port's open; -1 when never seen
  int status = -1;
};

// Runs |argv| to its end with |env|, output to |out|; with |watched| set,
// notes when that device is first opened (inotify's IN_OPEN).
Child RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& out, const std::string& watched) {
  int notify = -1;
  if (!watched.empty()) {
    // The watch is in place before the spawn, so an early open is not missed. Non-blocking,
    // because the loop below must also look for the child's end.
    notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify < 0 || inotify_add_watch(notify, watched.c_str(), IN_OPEN) < 0)
      throw std::runtime_error("inotify on " + watched + ": " + std::strerror(errno));
  }
  // posix_spawn takes char* arrays ended by a null pointer, so they point into these copies, which
  // must stay unchanged until the call is made.
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> arg_ptrs, env_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  for (auto& v : vars) env_ptrs.push_back(v.data());
  env_ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order added: output is opened first, then standard error joins it in
  // the same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Child child;
  pid_t pid = -1;
  // Taken before the spawn, so the times include the starting of the child.
  const auto started = Steady::now();
  // Gives back an error number and does not search PATH, so argv[0] has to be a path.
  int error = posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(error));
  b::ChildUsage usage;
  for (;;) {
    if (notify >= 0 && child.open_s < 0) {
      alignas(inotify_event) char events[4096];
      // The only watch is for IN_OPEN, so whatever arrives means the device was opened; the first
      // one sets the time and stops further reads.
      if (read(notify, events, sizeof events) > 0) {
        child.open_s = std::chrono::duration<double>(Steady::now() - started).count();
      }
    }
    if (b::TakeChildEnd(pid, started, false, usage)) break;
    // Polls every 100 us until the open is seen, which bounds how late it is noted, then every 1
    // ms to disturb the child less.
    usleep(notify >= 0 && child.open_s < 0 ? 100 : 1000);
  }
  child.wall_s = usage.wall_s;
  child.cpu_s = usage.cpu_s();
  child.status = usage.status;
  if (notify >= 0) close(notify);
  return child;
}

// The scale turns the stored unit into the printed one: 0.0123 s at 1000 prints as 12.300 ms,
// while ratios pass 1.
void PrintSpread(const char* what, const std::vector<double>& values, double scale,
                 const char* unit) {
  Spread s = SpreadOf(values);
  std::printf("  %-58s %9.3f %s  [%.3f to %.3f]\n", what, s.median * scale, unit, s.low * scale,
              s.high * scale);
}

// The program's environment: COM 1 the simulator's line, no other COM, its
// lock files in the workspace.
std::vector<std::string> ProgramEnvironment(const b::Workspace& space, const std::string& port) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Inherited KAVRO_ variables are dropped, so the caller's settings cannot change what is
    // measured or clash with those added below.
    if (std::strncmp(*entry, "KAVRO_", 6) != 0) env.emplace_back(*entry);
  }
  env.push_back("KAVRO_COM1=" + port);
  for (int com = 2; com <= 4; ++com) env.push_back("KAVRO_COM" + std::to_string(com) + "=none");
  env.push_back("KAVRO_LOCK_DIR=" + space.path());
  return env;
}

// The system calls a --check makes before it opens the port, from a strace
// record of the whole run.
long CallsBeforeOpen(const b::Workspace& space, const std::string& program,
                     const std::vector<std::string>& env, const std::string& port) {
  const std::string record = space.File("strace.txt");
  RunChild(
      {"/usr/bin/strace", "-f", "-qq", "-o", record, program, "--check", "--yes", "--com", "1"},
      env, space.File("strace.out"), "");
  std::ifstream in(record);
  long calls = 0;
  // Matches the path as strace quotes it, so port must be spelled as in KAVRO_COM1, not resolved
  // to the device.
  const std::string opened = "\"" + port + "\", O_RDWR";
  for (std::string line; std::getline(in, line);) {
    if (line.find(opened) != std::string::npos) return calls;
    // With -f, strace can split a call into an unfinished line and a resumed one; only the first
    // half counts, so a split call is still one.
    if (line.find("resumed>") == std::string::npos) ++calls;
  }
  // The open never showed up in the record.
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t processes = 10000, runs = 7;
  for (int i = 1; i < argc; i += 2) {
    // Options come in pairs of name and value, hence the step of 2. Zero processes are allowed,
    // but zero runs would leave no values for the medians.
    const bool known =
        i + 1 < argc &&
        ((std::strcmp(argv[i], "--processes") == 0 && b::ParseCount(argv[i + 1], processes)) ||
         (std::strcmp(argv[i], "--runs") == 0 && b::ParseCount(argv[i + 1], runs) && runs >= 1));
    if (!known) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  try {
    b::Workspace space;
    b::Firmware firmware = b::MakeFirmware(space, 40000, false);
    b::SimProcess sim(space, {});
    const std::string device = std::filesystem::canonical(sim.port()).string();
    const std::vector<std::string> env = ProgramEnvironment(space, sim.port());
    const std::vector<std::string> check = {firmware.program, "--check", "--yes", "--com", "1"};

    const long alone = ProcessCount();
    const long calls_alone = CallsBeforeOpen(space, firmware.program, env, sim.port());
    // Lives to the end of the try block, so the timed runs below all meet the crowded machine.
    IdleCrowd crowd(static_cast<long>(processes));
    const long crowded = ProcessCount();
    const long calls_crowded = CallsBeforeOpen(space, firmware.program, env, sim.port());
    std::printf("machine look: --check --yes --com 1 against the simulator on %s\n",
                device.c_str());
    std::printf("  processes on the machine: %ld, then %ld with %llu idle ones added\n", alone,
                crowded, static_cast<unsigned long long>(processes));
    // 1000 calls among 200 processes and 31000 among 10200 make 30000 / 10000 = 3.0 a process;
    // with no process added it prints 0.0.
    std::printf("  system calls before the port's open: %ld, then %ld: %.1f a process added\n",
                calls_alone, calls_crowded,
                crowded > alone ? static_cast<double>(calls_crowded - calls_alone) /
                                      static_cast<double>(crowded - alone)
                                : 0.0);

    std::vector<double> open_s, check_cpu, fuser_wall, fuser_cpu, open_ratio, cpu_ratio;
    int failed = 0;
    for (uint64_t run = 0; run < runs; ++run) {
      // The two take turns, so a slow change in the machine's load falls on both alike.
      Child program = RunChild(check, env, space.File("check.out"), device);
      Child fuser = RunChild({"/usr/bin/fuser", "-v", device}, env, space.File("fuser.out"), "");
      // A run ended by a signal, or whose open was not seen, is dropped together with its fuser
      // partner, which keeps the lists paired.
      if (!WIFEXITED(program.status) || program.open_s < 0) {
        ++failed;
        continue;
      }
      open_s.push_back(program.open_s);
      check_cpu.push_back(program.cpu_s);
      fuser_wall.push_back(fuser.wall_s);
      fuser_cpu.push_back(fuser.cpu_s);
      open_ratio.push_back(program.open_s / fuser.wall_s);
      cpu_ratio.push_back(fuser.cpu_s > 0 ? program.cpu_s / fuser.cpu_s : 0);
    }
    std::printf("  %llu runs each, in turn (median [lowest to highest]):\n",
                static_cast<unsigned long long>(runs));
    PrintSpread("exec to the port's open", open_s, 1000, "ms");
    PrintSpread("fuser -v on the same device, wall", fuser_wall, 1000, "ms");
    PrintSpread("exec to open against fuser -v, pair by pair", open_ratio, 1, "  ");
    PrintSpread("CPU of the whole --check", check_cpu, 1000, "ms");
    PrintSpread("CPU of fuser -v", fuser_cpu, 1000, "ms");
    PrintSpread("--check CPU against fuser -v CPU, pair by pair", cpu_ratio, 1, "  ");
    if (failed > 0) std::printf("  %d runs of the program failed: see its output\n", failed);
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "machine_look_bench: %s\n", error.what());
    return 1;
  }
}
