// What the program costs while the modem takes the flash code, beside the
// least a program can do for the same line: R upgrades at an 80 x 25
// terminal, each against its own simulator pacing its line at 38400 bit/s,
// side by side with R paced loops that send the same images in 256-byte
// blocks to simulators of the same kind (a write and a sleep a block). Then
// one more upgrade under strace: its system calls a wake-up in the flash
// code, the console's frames included.
//   wakeup_bench [--flash-size BYTES] [--runs R]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/spread.h"
#include "support/upgrade_run.h"

namespace {

namespace b = kavro::bench;
using kavro::Spread;
using kavro::SpreadOf;
using Steady = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: wakeup_bench [--flash-size BYTES] [--runs R]\n"
    "  --flash-size BYTES  flash code of BYTES bytes (default 100K; 0: the delivered 390870)\n"
    "  --runs R            upgrades and loops side by side (default 7)\n"
    "The program measured is the one KAVRO_BENCH_PROGRAM names, or this build's.\n";

// The block size sets the loop's rhythm: one write and one sleep for each 256 bytes.
constexpr size_t kBlock = 256;

// The stream's state is not checked, so a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sends "AT**", the loader and the flash code to |port| in 256-byte blocks,
// each when the line has carried the one before; reads nothing. Gives its
// CPU share over its run.
double PacedLoop(const std::string& port, const std::string& bytes) {
  // RunSideBySide calls this from several threads at once. The child has only the forking thread,
  // so until it ends it must not need a lock another thread may have held: it allocates and prints
  // nothing, and leaves by _exit, which skips the parent's buffers and destructors.
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) _exit(3);
    termios mode{};
    tcgetattr(fd, &mode);
    cfmakeraw(&mode);
    cfsetspeed(&mode, B38400);
    mode.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &mode);
    // The time the line needs for a full block. A shorter last block is followed by the same wait.
    const int64_t block_ns = static_cast<int64_t>(kBlock * b::kBitsPerByte / b::kLineRate * 1e9);
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (size_t at = 0; at < bytes.size(); at += kBlock) {
      size_t count = std::min(kBlock, bytes.size() - at);
      if (write(fd, bytes.data() + at, count) < 0 && errno != EINTR) _exit(4);
      // The next due time counts from the last due time, not from now, so the time spent in write
      // does not add up to a drift. Whole seconds are carried over because tv_nsec must stay under
      // 1000000000: 950000000 + 66000000 gives one second more and 16000000.
      int64_t next = due.tv_nsec + block_ns;
      due.tv_sec += static_cast<time_t>(next / 1000000000);
      due.tv_nsec = static_cast<long>(next % 1000000000);
      // The due time is absolute, so sleeping again after a signal does not lengthen the wait. The
      // call returns its error instead of setting errno.
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
    }
    _exit(0);
  }
  b::ChildUsage loop;
  b::TakeChildEnd(pid, Steady::now(), true, loop);
  // A share of -1 marks a loop that failed or cannot be measured; RunSideBySide leaves it out,
  // while 0 still counts.
  if (!WIFEXITED(loop.status) || WEXITSTATUS(loop.status) != 0) return -1;
  return loop.wall_s > 0 ? loop.cpu_s() / loop.wall_s : -1;
}

// The values stay as they were measured and |scale| applies only in print: a share of 0.0042 with
// scale 100 shows as 0.420. The count of runs tells how many gave a figure.
void PrintSpread(const char* what, const std::vector<double>& values, double scale,
                 const char* unit) {
  Spread s = SpreadOf(values);
  std::printf("  %-54s %8.3f%s [%.3f to %.3f], %zu runs\n", what, s.median * scale, unit,
              s.low * scale, s.high * scale, values.size());
}

// The system clock and not Steady, because strace -ttt stamps its lines in seconds since the epoch
// and the two are compared.
double EpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The upgrade under strace: its calls in the flash code, by call.
void CountWakeupCalls(const b::Firmware& firmware) {
  b::Workspace space;
  b::SimProcess sim(space, {"--pace"});
  b::RunSetting setting;
  setting.terminal = true;
  setting.strace_record = space.File("strace.txt");
  // The parsing below depends on both options: -f puts a process id before each line, -ttt a time
  // stamp after it.
  setting.strace_options = {"-f", "-ttt"};
  double start = 0, end = 0;
  // Each time is kept from the first call that finds its line in the log, with 0 for not seen yet;
  // the end is looked for only once the start is known.
  auto watch = [&](pid_t) {
    if (start == 0 && sim.LogHas("taking the flash code")) start = EpochSeconds();
    if (start != 0 && end == 0 && sim.LogHas("flash code complete")) end = EpochSeconds();
  };
  // Three times the line's own time, cut to whole seconds, and two minutes more: 30.5 s on the
  // line gives 91 + 120 = 211 s.
  const auto deadline =
      std::chrono::seconds(static_cast<long>(b::LineSeconds(firmware.total()) * 3) + 120);
  b::ChildUsage run =
      b::RunUpgrade(space, firmware.program, sim.port(), deadline, nullptr, watch, setting);
  sim.Stop();
  if (start == 0 || end == 0) {
    std::printf("  calls a wake-up: not measured (%s)\n", b::DescribeStatus(run.status).c_str());
    return;
  }
  std::ifstream in(setting.strace_record);
  std::map<std::string, long> by_call;
  long calls = 0, sleeps = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string pid, stamp;
    fields >> pid >> stamp;
    const double at = std::atof(stamp.c_str());
    // A call that another thread interrupts takes two lines in the record, "unfinished" and
    // "resumed"; skipping the second counts it once.
    if (at < start || at > end || line.find("resumed>") != std::string::npos) continue;
    std::string rest;
    std::getline(fields, rest);
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string::npos) continue;
    // The name is what stands before the bracket: "812 1700000000.250000 ppoll([...], 1, ...) = 1"
    // gives "ppoll".
    const std::string call = rest.substr(begin, rest.find('(', begin) - begin);
    if (call.empty() || call[0] == '+' || call[0] == '-') continue;  // signals, exits
    ++by_call[call];
    ++calls;
    // Each ppoll stands for one wake-up, so 1200 calls with 400 ppoll make 3.00 calls a wake-up.
    if (call == "ppoll") ++sleeps;
  }
  std::printf("  under strace at a terminal, %.1f s of flash code: %ld calls, %ld ppoll\n",
              end - start, calls, sleeps);
  std::printf("  calls a wake-up in the flash code (console frames included): %.2f\n",
              sleeps > 0 ? static_cast<double>(calls) / static_cast<double>(sleeps) : 0.0);
  // The count comes first in the pair so that sorting through reverse iterators puts the most
  // frequent call on top.
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [call, count] : by_call) sorted.emplace_back(count, call);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [count, call] : sorted) {
    std::printf("    %-16s %7ld  %.2f a wake-up\n", call.c_str(), count,
                sleeps > 0 ? static_cast<double>(count) / static_cast<double>(sleeps) : 0.0);
  }
  std::printf("  the paced loop: 2 calls a block (write, clock_nanosleep)\n");
}

// |runs| upgrades at a terminal and |runs| paced loops at once, each against
// its own paced simulator: the program's CPU share in the flash code and its
// wake-ups a second, and each loop's CPU share.
void RunSideBySide(const b::Firmware& firmware, const std::string& images, uint64_t runs,
                   std::vector<double>& program, std::vector<double>& loop,
                   std::vector<double>& wakeups) {
  // Members are destroyed in reverse order, so the result goes before the simulator it was built
  // from, and that before its workspace. |ok| stays false when the thread throws.
  struct Upgrade {
    std::unique_ptr<b::Workspace> space;
    std::unique_ptr<b::SimProcess> sim;
    std::unique_ptr<b::SimulatedUpgrade> result;
    bool ok = false;
  };
  struct Loop {
    std::unique_ptr<b::Workspace> space;
    std::unique_ptr<b::SimProcess> sim;
    double share = -1;
  };
  // Sized once and never grown, because the threads hold references to the elements.
  std::vector<Upgrade> upgrades(runs);
  std::vector<Loop> loops(runs);
  // All simulators are made before the first thread starts, so a constructor that throws leaves no
  // running thread behind; destroying an unjoined std::thread would end the program.
  for (auto& u : upgrades) {
    u.space = std::make_unique<b::Workspace>();
    u.sim = std::make_unique<b::SimProcess>(*u.space, std::vector<std::string>{"--pace"});
    u.result = std::make_unique<b::SimulatedUpgrade>(*u.sim);
  }
  for (auto& l : loops) {
    l.space = std::make_unique<b::Workspace>();
    l.sim = std::make_unique<b::SimProcess>(*l.space, std::vector<std::string>{"--pace"});
  }
  std::vector<std::thread> threads;
  b::RunSetting terminal;
  terminal.terminal = true;
  for (auto& u : upgrades) {
    threads.emplace_back([&u, &firmware, &terminal] {
      // An exception that left the thread's function would end the whole program, so it is
      // reported here and the other runs go on.
      try {
        u.ok =
            b::RunAgainstSimulator(*u.space, firmware, *u.sim, "wakeup_bench", *u.result, terminal);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "wakeup_bench: %s\n", error.what());
      }
    });
  }
  for (auto& l : loops) {
    threads.emplace_back([&l, &images] {
      try {
        l.share = PacedLoop(l.sim->port(), images);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "wakeup_bench: %s\n", error.what());
      }
    });
  }
  // Each thread writes only to its own element, so no lock is needed, but the results may be read
  // only after the joins.
  for (auto& t : threads) t.join();
  for (auto& u : upgrades) {
    const b::FlashWakeups& w = u.result->wakeups;
    // Runs that failed or have no measured time are left out, which also keeps the divisions below
    // from a zero.
    if (!u.ok || !w.measured() || w.seconds() <= 0) continue;
    program.push_back(w.cpu_s() / w.seconds());
    wakeups.push_back(w.per_second());
  }
  for (auto& l : loops) {
    if (l.share >= 0) loop.push_back(l.share);
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t flash_size = uint64_t{100} * 1024, runs = 7;
  // Options come in pairs of name and value; a name without a value, an unknown name or a count of
  // runs outside 1 to 64 prints the usage and ends with 2.
  for (int i = 1; i < argc; i += 2) {
    const bool known =
        i + 1 < argc &&
        ((std::strcmp(argv[i], "--flash-size") == 0 && b::ParseCount(argv[i + 1], flash_size)) ||
         (std::strcmp(argv[i], "--runs") == 0 && b::ParseCount(argv[i + 1], runs) && runs >= 1 &&
          runs <= 64));
    if (!known) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  b::EndOnSignals();
  try {
    b::Workspace space;
    b::Firmware firmware = b::MakeFirmware(space, flash_size, true);
    const std::string images = "AT**\r" + ReadAll(firmware.loader) + ReadAll(firmware.flash);
    std::printf(
        "wake-ups: flash loader %llu + flash code %llu bytes, %zu upgrades at a terminal "
        "beside %zu paced loops of %zu-byte blocks\n",
        static_cast<unsigned long long>(firmware.loader_size),
        static_cast<unsigned long long>(firmware.flash_size), static_cast<size_t>(runs),
        static_cast<size_t>(runs), kBlock);
    std::fflush(stdout);

    std::vector<double> program, loop, wakeups;
    RunSideBySide(firmware, images, runs, program, loop, wakeups);
    PrintSpread("CPU in the flash code, at a terminal", program, 100, "%");
    PrintSpread("CPU of the paced loop", loop, 100, "%");
    // Medians keep one disturbed run from deciding the ratio: 0.6% against 0.2% gives 3.00.
    const double ratio =
        SpreadOf(loop).median > 0 ? SpreadOf(program).median / SpreadOf(loop).median : 0.0;
    std::printf("  the program against the loop (medians): %.2f times\n", ratio);
    PrintSpread("wake-ups a second in the flash code", wakeups, 1, "");
    std::fflush(stdout);
    // Runs after the side-by-side measurement has ended, so that strace's load does not weigh on
    // those CPU shares.
    CountWakeupCalls(firmware);
    // Success needs a figure from every upgrade; a failed loop or an unmeasured strace run does
    // not change the exit status.
    return program.size() == runs ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "wakeup_bench: %s\n", error.what());
    return 1;
  }
}
