// What a whole upgrade costs the machine: the program's CPU time (user and
// system, as the kernel counts it for the child) against the simulated modem
// taking bytes as fast as they come, beside cat writing the same two images
// into the same kind of pseudo-terminal. The program paces itself to the
// line, so its run lasts as long as the line needs; cat does not.
//   upgrade_cost_bench [--flash-size BYTES]   (default: the delivered images)
#include <sys/wait.h>

#include <cstdio>
#include <exception>

#include "support/upgrade_run.h"

namespace {

constexpr const char* kUsage =
    "usage: upgrade_cost_bench [--flash-size BYTES]\n"
    "  --flash-size BYTES  flash code of BYTES bytes (K, M, G allowed) in place of the\n"
    "                      delivered 390870 bytes, for a quicker run\n";

void PrintRow(const char* name, const kavro::bench::ChildUsage& usage) {
  std::printf("  %-16s %9.3f s %9.3f s %9.3f s %9.1f s %8.2f%%\n", name, usage.user_s, usage.sys_s,
              usage.cpu_s(), usage.wall_s,
              usage.wall_s > 0 ? 100.0 * usage.cpu_s() / usage.wall_s : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  namespace b = kavro::bench;
  uint64_t flash_size = 0;
  if (!b::ParseFlashSizeOnly(argc, argv, kUsage, flash_size)) return 2;

  b::EndOnSignals();
  try {
    b::Workspace space;
    b::Firmware firmware = b::MakeFirmware(space, flash_size, true);
    b::SimProcess sim(space, {});
    b::SimulatedUpgrade upgrade(sim);
    if (!b::RunAgainstSimulator(space, firmware, sim, "upgrade_cost_bench", upgrade)) return 1;
    const b::ChildUsage& run = upgrade.run;
    const b::FlashWakeups& wakeups = upgrade.wakeups;

    uint64_t drained = 0;
    b::ChildUsage cat = b::CatIntoPty({firmware.loader, firmware.flash}, drained);
    if (!WIFEXITED(cat.status) || WEXITSTATUS(cat.status) != 0 || drained != firmware.total()) {
      std::fprintf(stderr,
                   "upgrade_cost_bench: cat into a pty: %s, %llu of %llu bytes came through\n",
                   b::DescribeStatus(cat.status).c_str(), static_cast<unsigned long long>(drained),
                   static_cast<unsigned long long>(firmware.total()));
      return 1;
    }

    std::printf(
        "CPU cost: a whole upgrade against the simulated modem (unpaced), and cat of\n"
        "the same images into a pseudo-terminal whose other side a reader drains\n");
    std::printf("  images: flash loader %llu + flash code %llu = %llu bytes\n",
                static_cast<unsigned long long>(firmware.loader_size),
                static_cast<unsigned long long>(firmware.flash_size),
                static_cast<unsigned long long>(firmware.total()));
    std::printf("  %-16s %11s %11s %11s %11s %9s\n", "", "user", "system", "CPU", "wall",
                "CPU/wall");
    PrintRow("kavro-upgrade", run);
    PrintRow("cat into a pty", cat);
    const double cat_cpu = cat.cpu_s() > 0 ? cat.cpu_s() : 1e-6;
    std::printf("  ratio of CPU time, kavro-upgrade to cat: %.0f to 1\n", run.cpu_s() / cat_cpu);
    std::printf("  kavro-upgrade: %.2f us of CPU a byte sent, %.2f%% of one core over its run\n",
                1e6 * run.cpu_s() / static_cast<double>(firmware.total()),
                100.0 * run.cpu_s() / run.wall_s);
    b::PrintWakeups(wakeups);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "upgrade_cost_bench: %s\n", error.what());
    return 1;
  }
}
