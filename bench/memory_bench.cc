// The program's peak resident size for an upgrade with the
// delivered images and with a large flash image against the simulated modem
// taking bytes as fast as they come. No image is ever held whole, so both
// should stay at the same few MiB.
//
// The program paces itself to the 38400 bit/s line, so the large image would
// take hours to send (64 MiB: about 4.9 h). By default that run ends, with
// SIGTERM, after --big-seconds of flash code: by then the program has copied
// the whole image out of its own file, checked every record of it and sent
// the loader and the first part of the flash code. --whole sends it all.
//   memory_bench [--flash-size BYTES] [--big-size BYTES] [--big-seconds S] [--whole]
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "support/upgrade_run.h"

namespace {

namespace b = kavro::bench;
using Steady = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: memory_bench [--flash-size BYTES] [--big-size BYTES] [--big-seconds S] [--whole]\n"
    "  --flash-size BYTES  the first run's flash code (default: the delivered 390870 bytes)\n"
    "  --big-size BYTES    the large flash code, generated as it is written (default 64M;\n"
    "                      K, M, G allowed; 0 skips that run)\n"
    "  --big-seconds S     end the large run after S seconds of flash code (default 20)\n"
    "  --whole             send all of the large flash code (hours at 38400 bit/s)\n";

struct Measured {
  b::ChildUsage program;
  b::ChildUsage sim;
  b::Firmware firmware;
  double flash_seconds = 0;  // of flash code before the run was ended
  bool ended_early = false;
  std::string checked;      // the program's last line of the image check
  std::string transferred;  // its last count of bytes sent
};

// One upgrade; with |flash_seconds|, ended that long after the modem began to
// take the flash code.
std::optional<Measured> Measure(uint64_t flash_size, std::optional<double> flash_seconds) {
  b::Workspace space;
  Measured measured;
  measured.firmware = b::MakeFirmware(space, flash_size, false);
  b::SimProcess sim(space, {});
  std::optional<Steady::time_point> flash_began;
  auto end_early = [&] {
    if (!flash_seconds) return false;
    if (!flash_began) {
      if (!sim.LogHas("taking the flash code")) return false;
      flash_began = Steady::now();
    }
    measured.flash_seconds = std::chrono::duration<double>(Steady::now() - *flash_began).count();
    return measured.flash_seconds >= *flash_seconds;
  };
  const double least = b::LineSeconds(measured.firmware.total());
  auto deadline = std::chrono::seconds(static_cast<long>(least * 1.5) + 300);
  measured.program =
      b::RunUpgrade(space, measured.firmware.program, sim.port(), deadline, end_early);
  measured.sim = sim.Stop();
  measured.checked = b::LastLineWith(space.File("upgrade.out"), "Processing byte");
  measured.transferred = b::LastLineWith(space.File("upgrade.out"), "Bytes transferred");
  measured.ended_early = flash_seconds && flash_began && measured.flash_seconds >= *flash_seconds &&
                         WIFEXITED(measured.program.status) &&
                         WEXITSTATUS(measured.program.status) == 128 + SIGTERM;
  if (!measured.ended_early && !b::UpgradeCompleted(space, measured.program)) {
    std::fprintf(stderr, "memory_bench: flash code of %llu bytes: %s",
                 static_cast<unsigned long long>(measured.firmware.flash_size),
                 b::FailureReport(space, measured.program).c_str());
    return std::nullopt;
  }
  return measured;
}

void PrintRun(const char* what, const Measured& m) {
  std::printf("  %s: flash loader %llu + flash code %llu bytes\n", what,
              static_cast<unsigned long long>(m.firmware.loader_size),
              static_cast<unsigned long long>(m.firmware.flash_size));
  if (m.ended_early) {
    std::printf("    ended with SIGTERM after %.1f s of flash code, %.1f s into the run\n",
                m.flash_seconds, m.program.wall_s);
  } else {
    std::printf("    the whole upgrade, %.1f s\n", m.program.wall_s);
  }
  std::printf("    its last lines of the check and of the transfer: \"%s\", \"%s\"\n",
              m.checked.c_str(), m.transferred.c_str());
  std::printf("    kavro-upgrade peak resident size: %s\n",
              b::DescribeKib(m.program.peak_rss_kib).c_str());
  std::printf("    kavro-modem-sim peak resident size: %s\n",
              b::DescribeKib(m.sim.peak_rss_kib).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t flash_size = 0;
  uint64_t big_size = 64ULL << 20;
  uint64_t big_seconds = 20;
  bool whole = false;
  for (int i = 1; i < argc; ++i) {
    auto number = [&](const char* name, uint64_t& value) {
      if (std::strcmp(argv[i], name) != 0 || i + 1 >= argc || !b::ParseCount(argv[i + 1], value)) {
        return false;
      }
      ++i;
      return true;
    };
    if (number("--flash-size", flash_size) || number("--big-size", big_size) ||
        number("--big-seconds", big_seconds)) {
      continue;
    }
    if (std::strcmp(argv[i], "--whole") == 0) {
      whole = true;
      continue;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }

  b::EndOnSignals();
  try {
    std::printf(
        "memory: peak resident size of an upgrade against the simulated\n"
        "modem (unpaced); aim: the same few MiB whatever the image's size\n");
    std::printf(
        "  (each child's own high-water mark, VmHWM, read every 5 ms while it runs;\n"
        "  wait4's ru_maxrss carries the peak of the process that spawned it)\n");
    std::fflush(stdout);
    std::optional<Measured> delivered = Measure(flash_size, std::nullopt);
    if (!delivered) return 1;
    PrintRun(flash_size == 0 ? "delivered images" : "images", *delivered);
    std::fflush(stdout);
    if (big_size > 0) {
      std::optional<double> limit;
      if (!whole) limit = static_cast<double>(big_seconds);
      std::optional<Measured> big = Measure(big_size, limit);
      if (!big) return 1;
      PrintRun("large flash code", *big);
      std::printf("  peak of the large run against the delivered: %+.1f MiB\n",
                  static_cast<double>(big->program.peak_rss_kib - delivered->program.peak_rss_kib) /
                      1024.0);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "memory_bench: %s\n", error.what());
    return 1;
  }
}
