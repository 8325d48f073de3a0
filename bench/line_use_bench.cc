// How well a whole upgrade uses the line: against the simulated modem taking
// bytes no faster than a 38400 bit/s line carries them, the share of the
// transfer time in which the line stood idle (aim: under 1%), and the time
// against the least the line needs for the bytes sent.
//   line_use_bench [--flash-size BYTES]   (default: the delivered images)
#include <cstdio>
#include <exception>

#include "support/upgrade_run.h"

namespace {

constexpr const char* kUsage =
    "usage: line_use_bench [--flash-size BYTES]\n"
    "  --flash-size BYTES  flash code of BYTES bytes (K, M, G allowed) in place of the\n"
    "                      delivered 390870 bytes, for a quicker run\n";

}  // namespace

int main(int argc, char** argv) {
  namespace b = kavro::bench;
  uint64_t flash_size = 0;
  if (!b::ParseFlashSizeOnly(argc, argv, kUsage, flash_size)) return 2;

  b::EndOnSignals();
  try {
    b::Workspace space;
    b::Firmware firmware = b::MakeFirmware(space, flash_size, false);
    std::printf("line use: a whole upgrade, the simulated modem pacing the line at %.0f bit/s\n",
                b::kLineRate);
    std::printf("  images: flash loader %llu + flash code %llu = %llu bytes\n",
                static_cast<unsigned long long>(firmware.loader_size),
                static_cast<unsigned long long>(firmware.flash_size),
                static_cast<unsigned long long>(firmware.total()));
    std::fflush(stdout);

    b::SimProcess sim(space, {"--pace"});
    b::SimulatedUpgrade upgrade(sim);
    if (!b::RunAgainstSimulator(space, firmware, sim, "line_use_bench", upgrade)) return 1;
    const b::ChildUsage& run = upgrade.run;
    const b::FlashWakeups& wakeups = upgrade.wakeups;
    const kavro::ModemSimSummary& summary = upgrade.summary;
    const uint64_t sent = upgrade.sent;
    const double transfer = upgrade.transfer_s;
    const double idle = upgrade.idle_s;
    const double least_sent = upgrade.least_sent_s;

    std::printf("  the modem took %llu bytes in %llu records, %llu bad\n",
                static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(summary.records),
                static_cast<unsigned long long>(summary.bad_records));
    std::printf("  line idle during the transfers: %.3f s of %.3f s = %.3f%%   (aim: under 1%%)\n",
                idle, transfer, transfer > 0 ? 100.0 * idle / transfer : 0.0);
    std::printf("  the line's least time for %llu bytes (10 bits a byte): %.3f s\n",
                static_cast<unsigned long long>(sent), least_sent);
    std::printf("  transfer time against it: %.3f s = %.4f times (%+.2f%%)\n", transfer,
                transfer / least_sent, 100.0 * (transfer / least_sent - 1.0));
    std::printf("  whole run (questions, probes, checks, restart): %.1f s = %.3f times\n",
                run.wall_s, run.wall_s / least_sent);
    b::PrintWakeups(wakeups);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "line_use_bench: %s\n", error.what());
    return 1;
  }
}
