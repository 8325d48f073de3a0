// Many upgrades on one machine at once, each with its own simulated modem
// pacing its line at 38400 bit/s: whether every run still ends well, keeps
// its line busy and costs next to no CPU when a rack is upgraded in one go.
//   fleet_bench [--flash-size BYTES] [N...]   (default: N = 1, 16 and 64)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/upgrade_run.h"

namespace {

namespace b = kavro::bench;

constexpr const char* kUsage =
    "usage: fleet_bench [--flash-size BYTES] [N...]\n"
    "  --flash-size BYTES  flash code of BYTES bytes (K, M, G allowed) in place of the\n"
    "                      delivered 390870 bytes, for a quicker run\n"
    "  N                   how many upgrades run at once, one round each (default 1 16 64)\n";

// One upgrade of the round and what came of it.
struct Run {
  std::unique_ptr<b::Workspace> space;
  // Declared after space, so it is destroyed first, before the workspace it was started with.
  std::unique_ptr<b::SimProcess> sim;
  b::ChildUsage usage;
  bool ok = false;
  double idle_share = 0;  // of the transfer time
  double ratio = 0;       // transfer time against the line's least
  std::string failure;
  std::vector<std::string> idle_notes;  // the simulator's, one a pause of the line
};

// Runs on a thread of its own and writes to its own Run alone, so the runs need no lock. A
// std::exception is turned into a failure text here, because one that leaves a thread's function
// calls std::terminate and would take the other upgrades down with it.
void RunOne(Run& run, const std::string& program, std::chrono::seconds deadline) {
  try {
    run.usage = b::RunUpgrade(*run.space, program, run.sim->port(), deadline);
    // The simulator is stopped before its summary and log are read, and ahead of the early return,
    // so a failed run stops its simulator too.
    run.sim->Stop();
    run.ok = b::UpgradeCompleted(*run.space, run.usage);
    if (!run.ok) {
      run.failure = b::FailureReport(*run.space, run.usage);
      return;
    }
    kavro::ModemSimSummary summary = run.sim->Summary();
    const double transfer = static_cast<double>(summary.transfer_ms) / 1000.0;
    const double idle = static_cast<double>(summary.idle_ms) / 1000.0;
    // With no transfer time the share is 0, not a division by zero; 500 ms idle in 100000 ms gives
    // 0.005, printed as 0.500%.
    run.idle_share = transfer > 0 ? idle / transfer : 0;
    // The simulator names each moment the line stood idle and where.
    std::istringstream log(run.sim->Log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("line idle ") != std::string::npos) run.idle_notes.push_back(line);
    }
    // The least time is that of the bytes the modem counted, loader and flash code together: 100.2
    // s for bytes that need 100 s gives 1.002.
    run.ratio = transfer / b::LineSeconds(summary.loader_bytes + summary.flash_bytes);
  } catch (const std::exception& error) {
    // A later step can throw after ok was set to true, so it is taken back here.
    run.ok = false;
    run.failure = error.what();
  }
}

// N upgrades at once; prints the round's figures. False when a run failed.
bool Round(int count, const b::Firmware& firmware) {
  // Sized once and never grown, since the threads hold references to its elements.
  std::vector<Run> runs(static_cast<size_t>(count));
  for (Run& run : runs) {
    // The simulators are created before the clock starts, so the round's wall time leaves their
    // creation out.
    run.space = std::make_unique<b::Workspace>();
    run.sim = std::make_unique<b::SimProcess>(*run.space, std::vector<std::string>{"--pace"});
  }
  // Half as much again as the line needs, plus 120 s for the rest of a run: images with 100 s of
  // line get 270 s.
  const auto deadline =
      std::chrono::seconds(static_cast<long>(b::LineSeconds(firmware.total()) * 1.5) + 120);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // std::thread copies its arguments; std::ref hands over the element itself, so the results land
  // in runs.
  for (Run& run : runs) threads.emplace_back(RunOne, std::ref(run), firmware.program, deadline);
  // The figures below read runs without a lock, which holds only once the threads are joined.
  for (std::thread& thread : threads) thread.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  int ok = 0;
  double worst_idle = 0, worst_ratio = 0, cpu = 0, worst_cpu_share = 0, run_wall = 0;
  for (const Run& run : runs) {
    // CPU and wall time are added up before the check of ok, so failed runs count in them; the
    // idle share and the ratio come from completed runs only.
    cpu += run.usage.cpu_s();
    run_wall += run.usage.wall_s;
    if (run.usage.wall_s > 0) {
      worst_cpu_share = std::max(worst_cpu_share, run.usage.cpu_s() / run.usage.wall_s);
    }
    if (!run.ok) continue;
    ++ok;
    worst_idle = std::max(worst_idle, run.idle_share);
    worst_ratio = std::max(worst_ratio, run.ratio);
  }
  // Total CPU over total wall time weights long runs more: 0.2 s in 100 s and 0.4 s in 300 s give
  // 0.15%, where the mean of the two shares would be 0.167%.
  const double cpu_share = run_wall > 0 ? cpu / run_wall : 0;
  std::printf("N = %d: %d of %d runs ok in %.1f s\n", count, ok, count, wall);
  std::printf("  worst line idle during the transfers: %.3f%%   (aim: under 0.5%%)\n",
              100.0 * worst_idle);
  std::printf("  worst transfer time against the line's least: %.4f times   (aim: under 1.002)\n",
              worst_ratio);
  std::printf(
      "  CPU per upgrade: %.3f%% of one core on average (%.2f s over %.1f s a run), "
      "worst %.3f%%   (aim: under 0.3%%)\n",
      100.0 * cpu_share, cpu / count, run_wall / count, 100.0 * worst_cpu_share);
  std::vector<double> shares, seconds;
  for (const Run& run : runs) {
    if (run.usage.wall_s > 0) shares.push_back(run.usage.cpu_s() / run.usage.wall_s);
    seconds.push_back(run.usage.cpu_s());
  }
  // Sorts the caller's vector in place, which is why front() and back() are the lowest and highest
  // afterwards; an even count takes the mean of the middle two, so 1, 2, 4, 8 gives 3. The vector
  // must not be empty.
  auto median = [](std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  if (!shares.empty()) {
    const double share = median(shares);
    std::printf("  CPU per upgrade: median %.3f%% of one core [%.3f%% to %.3f%%]\n", 100.0 * share,
                100.0 * shares.front(), 100.0 * shares.back());
    const double used = median(seconds);
    std::printf("  CPU time per upgrade: median %.3f s [%.3f s to %.3f s]\n", used, seconds.front(),
                seconds.back());
  }
  for (const Run& run : runs) {
    if (!run.ok) std::printf("  a run failed: %s\n", run.failure.c_str());
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    for (const std::string& note : runs[i].idle_notes) {
      std::printf("  run %zu: %s\n", i + 1, note.c_str());
    }
  }
  std::fflush(stdout);
  return ok == count;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t flash_size = 0;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    uint64_t value = 0;
    if (std::strcmp(argv[i], "--flash-size") == 0 && i + 1 < argc &&
        b::ParseCount(argv[i + 1], value)) {
      flash_size = value;
      ++i;
    } else if (b::ParseCount(argv[i], value) && value >= 1 && value <= 512) {
      // The bound of 512 checked above keeps the cast to int exact and limits the threads and
      // simulators of a round.
      counts.push_back(static_cast<int>(value));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (counts.empty()) counts = {1, 16, 64};

  b::EndOnSignals();
  try {
    b::Workspace space;
    b::Firmware firmware = b::MakeFirmware(space, flash_size, false);
    std::printf(
        "fleet: N upgrades at once, each with its own modem pacing its line at %.0f "
        "bit/s; %u CPUs\n",
        b::kLineRate, std::thread::hardware_concurrency());
    std::printf("  images: flash loader %llu + flash code %llu = %llu bytes, %.1f s of line\n",
                static_cast<unsigned long long>(firmware.loader_size),
                static_cast<unsigned long long>(firmware.flash_size),
                static_cast<unsigned long long>(firmware.total()),
                b::LineSeconds(firmware.total()));
    std::fflush(stdout);
    bool all_ok = true;
    // Round stands left of the && so that later rounds still run after one has failed.
    for (int count : counts) all_ok = Round(count, firmware) && all_ok;
    return all_ok ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fleet_bench: %s\n", error.what());
    return 1;
  }
}
