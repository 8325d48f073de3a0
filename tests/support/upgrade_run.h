// What the benchmarks of a whole upgrade share: test firmware packed into the
// program, the simulated modem, and the program run to its end as a child
// whose CPU time and peak memory the kernel reports.
#ifndef KAVRO_TESTS_SUPPORT_UPGRADE_RUN_H_
#define KAVRO_TESTS_SUPPORT_UPGRADE_RUN_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/modem_sim.h"

namespace kavro::bench {

/// The line rate of every transfer, and its 10 bits a byte (8N1).
inline constexpr double kLineRate = 38400.0;
inline constexpr double kBitsPerByte = 10.0;

/// Makes SIGINT, SIGTERM and SIGHUP end the bench by an exception out of the
/// running upgrade, so that the children are ended and the temporary
/// folders (with images of many MiB) removed on the way out.
void EndOnSignals();

/// How long the line takes to carry |bytes| at 38400 bit/s.
double LineSeconds(uint64_t bytes);

/// What the kernel counted for a child that has ended (wait4).
///
/// wait4's ru_maxrss is no measure of the child alone: the kernel carries
/// the peak of the address space that the child replaced at its exec, which
/// for a spawned child is this process's own. |peak_rss_kib| is the child's
/// own high-water mark (VmHWM), read while it runs.
struct ChildUsage {
  int status = -1;  // the wait status
  double user_s = 0;
  double sys_s = 0;
  long max_rss_kib = 0;   // ru_maxrss: at least this process's peak
  long peak_rss_kib = 0;  // the child's own peak resident size
  double wall_s = 0;      // from its start to its end
  long write_calls = -1;  // its write system calls (syscw), -1 when unknown
  std::string terminal;   // the device of its terminal, in a run at one
  double cpu_s() const { return user_s + sys_s; }
};

/// Takes the end of the child |pid|, started at |started|, with what the
/// kernel counted for it: false while it still runs, unless |block|, which
/// waits for its end. Throws std::runtime_error when wait4 fails.
bool TakeChildEnd(pid_t pid, std::chrono::steady_clock::time_point started, bool block,
                  ChildUsage& usage);

/// "exit status 0", "ended by signal 15".
std::string DescribeStatus(int status);
/// The high-water mark of the resident size of the running process |pid|
/// (VmHWM), 0 when it cannot be read.
long PeakRssKib(pid_t pid);
/// How often the running process |pid| has gone to sleep and been woken
/// (voluntary_ctxt_switches), -1 when it cannot be read.
long VoluntarySwitches(pid_t pid);
/// The CPU time the running process |pid| has had so far, in nanoseconds
/// (the first field of /proc/PID/schedstat), -1 when it cannot be read.
long long CpuNs(pid_t pid);
/// The write system calls that the process |pid| has made so far (syscw in
/// /proc/PID/io: write, writev, pwrite), -1 when it cannot be read. A child
/// that has ended but is not yet reaped still tells.
long WriteCalls(pid_t pid);
/// "12.3 MiB (12595 KiB)".
std::string DescribeKib(long kib);

/// A temporary folder, removed with everything in it.
class Workspace {
 public:
  /// Throws std::runtime_error when the folder cannot be made.
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

/// Test firmware and the program file that carries it.
struct Firmware {
  std::string loader;   // the flash loader's S-record file
  std::string flash;    // the flash code's S-record file
  std::string program;  // the packed program
  uint64_t loader_size = 0;
  uint64_t flash_size = 0;
  uint64_t total() const { return loader_size + flash_size; }
};

/// Writes the delivered loader and either the delivered flash code
/// (|flash_size| 0) or flash code of exactly |flash_size| bytes, generated
/// as it is written, and packs both into a copy of the program in |space|.
/// Drops the image files when |keep_images| is false (the program file holds
/// them). The bare program is this build's, or the one KAVRO_BENCH_PROGRAM
/// names. Throws std::runtime_error when anything fails.
Firmware MakeFirmware(const Workspace& space, uint64_t flash_size, bool keep_images);

/// kavro-modem-sim as a child, its line reached through a link in |space|.
class SimProcess {
 public:
  /// Starts the simulator with |args| besides its link and summary file, and
  /// returns once the line is ready. Throws std::runtime_error, with the
  /// simulator's account, when it does not come up.
  SimProcess(const Workspace& space, const std::vector<std::string>& args);
  /// Kills the simulator if it still runs.
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& port() const { return port_; }
  /// True once |text| shows in the simulator's account.
  bool LogHas(std::string_view text) const;
  std::string Log() const;
  /// Ends the simulator with SIGTERM (SIGKILL after a few seconds) and gives
  /// what it used, its peak resident size read just before the end.
  ChildUsage Stop();
  /// The summary it wrote when it ended. Throws std::runtime_error when
  /// there is none.
  ModemSimSummary Summary() const;

 private:
  std::string log_;
  std::string summary_;
  std::string port_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
};

/// The wake-ups of the program while the modem took the flash code: between
/// the simulator's "taking the flash code" and "flash code complete".
class FlashWakeups {
 public:
  explicit FlashWakeups(const SimProcess& sim) : sim_(sim) {}
  /// Looks at the simulator's account and the program |pid|; RunUpgrade's
  /// |watch| calls it every few milliseconds.
  void Watch(pid_t pid);
  /// True once the whole flash code went through while watched.
  bool measured() const { return ended_; }
  double seconds() const { return std::chrono::duration<double>(end_at_ - start_at_).count(); }
  long wakeups() const { return end_count_ - start_count_; }
  /// The program's CPU time while the modem took the flash code: its steady
  /// cost, without what the start (the package check, the search) costs.
  double cpu_s() const { return static_cast<double>(end_cpu_ns_ - start_cpu_ns_) / 1e9; }
  double per_second() const {
    return seconds() > 0 ? static_cast<double>(wakeups()) / seconds() : 0;
  }

 private:
  const SimProcess& sim_;
  bool started_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point start_at_, end_at_;
  long start_count_ = 0, end_count_ = 0;
  long long start_cpu_ns_ = 0, end_cpu_ns_ = 0;
};

/// Prints the line of |wakeups|: how many, over how long, how many a second.
void PrintWakeups(const FlashWakeups& wakeups);

/// How the program meets its user in a run, and what watches it.
struct RunSetting {
  /// Standard input and output on a pseudo-terminal of 80 x 25 that the bench
  /// reads as a terminal would, each key typed once its question shows (a
  /// keyboard drops what was typed ahead); otherwise the keys come from a
  /// file and the output goes to one (the log mode).
  bool terminal = false;
  /// KAVRO_TRACE set to a file in the workspace (RunUpgrade's trace.log).
  bool trace = false;
  /// Runs the program under strace, its record in this file (the program's
  /// own CPU and write calls are then not measured); empty: no strace.
  std::string strace_record;
  /// More of strace's options ("-f", "-ttt").
  std::vector<std::string> strace_options;
  /// COM 1's name in place of the simulator's port (a serial server's
  /// rfc2217:// or rfc2217s:// name in front of it); empty: the port.
  std::string com1;
  /// More of the program's environment, "NAME=value".
  std::vector<std::string> environment;
};

/// Runs |program| in |space| with the keys of a whole upgrade ("yy", Enter
/// to find the port, "y"), COM 1 at |port| and no other COM, as |setting|
/// says; its screen (or log) ends in |space|'s upgrade.out, its standard
/// error in upgrade.err. Its peak resident size is read every few
/// milliseconds while it runs, and |watch| (when given) is called as often
/// with its process id. |end_early| is asked as often;
/// when it says so, or when |deadline| has passed, the program is ended with
/// SIGTERM. Returns once the program has ended; throws std::runtime_error,
/// once it has ended, when a signal came for the bench (EndOnSignals).
ChildUsage RunUpgrade(const Workspace& space, const std::string& program, const std::string& port,
                      std::chrono::seconds deadline,
                      const std::function<bool()>& end_early = nullptr,
                      const std::function<void(pid_t)>& watch = nullptr,
                      const RunSetting& setting = {});

/// The system calls of a strace record, by call and by what they went to:
/// "write to the terminal", "ioctl(TIOCOUTQ) on the port", "poll of the
/// keyboard, timeout 0". |terminal|, |port| and |trace| are the paths that
/// strace shows for those descriptors. Most frequent first.
std::vector<std::pair<std::string, long>> CountStraceCalls(const std::string& record,
                                                           const std::string& terminal,
                                                           const std::string& port,
                                                           const std::string& trace);

/// True when the run ended with status 0 and the program's last words say
/// the firmware went in.
bool UpgradeCompleted(const Workspace& space, const ChildUsage& run);
/// The ends of the program's output and of the simulator's account, for a
/// run that did not complete.
std::string FailureReport(const Workspace& space, const ChildUsage& run);

/// The last line of the file at |path| that holds |text|, empty when none.
std::string LastLineWith(const std::string& path, std::string_view text);

/// The last |lines| lines of the file at |path|, indented.
std::string Tail(const std::string& path, int lines);

/// A whole number of bytes or seconds from the command line; a suffix K, M
/// or G multiplies by 1024 once, twice or three times. False when |text| is
/// no such number.
bool ParseCount(const char* text, uint64_t& value);

/// Reads a command line that takes "--flash-size BYTES" at most into
/// |flash_size|. False, with |usage| written to standard error, otherwise.
bool ParseFlashSizeOnly(int argc, char** argv, const char* usage, uint64_t& flash_size);

/// Runs "cat |files|" with its output into a fresh pseudo-terminal, raw at
/// 38400 bit/s like the modem's line, whose other side a thread drains.
/// |drained| gets the bytes that came through.
ChildUsage CatIntoPty(const std::vector<std::string>& files, uint64_t& drained);

/// What one whole upgrade against a simulated modem gave.
struct SimulatedUpgrade {
  ChildUsage run;
  FlashWakeups wakeups;
  ModemSimSummary summary;
  uint64_t sent = 0;        // bytes of both images that the modem took
  double transfer_s = 0;    // the transfers' time, as the modem counted it
  double idle_s = 0;        // the line's idle time during the transfers
  double least_sent_s = 0;  // the line's least time for |sent|

  explicit SimulatedUpgrade(const SimProcess& sim) : wakeups(sim) {}
};

/// Runs the upgrade of |firmware| against |sim| (its deadline one and a half
/// times the line's least time for the images, plus two minutes), watching
/// the wake-ups of the flash code, then stops |sim| and reads its summary.
/// False, after one line on standard error headed |bench|, when the upgrade
/// did not complete.
bool RunAgainstSimulator(const Workspace& space, const Firmware& firmware, SimProcess& sim,
                         const char* bench, SimulatedUpgrade& out, const RunSetting& setting = {});

}  // namespace kavro::bench

#endif  // KAVRO_TESTS_SUPPORT_UPGRADE_RUN_H_
