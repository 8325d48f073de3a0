// How well a whole upgrade keeps its pace through a serial server: Debian's
// ser2net in front of the simulated modem taking bytes no faster than a
// 38400 bit/s line, over plain RFC 2217 and inside TLS (a test CA's
// certificates). The line's idle share, the transfer time against the line's
// least, and the program's CPU over its run.
//   serial_server_bench [--flash-size BYTES]   (default: the delivered images)
#include <cstdio>
#include <exception>
#include <string>

#include "support/ser2net.h"
#include "support/test_ca.h"
#include "support/upgrade_run.h"

namespace {

constexpr const char* kUsage =
    "usage: serial_server_bench [--flash-size BYTES]\n"
    "  --flash-size BYTES  flash code of BYTES bytes (K, M, G allowed) in place of the\n"
    "                      delivered 390870 bytes, for a quicker run\n";

}  // namespace

int main(int argc, char** argv) {
  namespace b = kavro::bench;
  uint64_t flash_size = 0;
  if (!b::ParseFlashSizeOnly(argc, argv, kUsage, flash_size)) return 2;
  b::EndOnSignals();
  try {
    kavro::TestCa ca;
    for (bool tls : {false, true}) {
      b::Workspace space;
      b::Firmware firmware = b::MakeFirmware(space, flash_size, false);
      b::SimProcess sim(space, {"--pace"});
      kavro::Ser2net server(sim.port(),
                            tls ? kavro::TlsServer(ca, "server") : kavro::Ser2netOptions{});
      b::RunSetting setting;
      setting.com1 = server.url();
      setting.environment = {"KAVRO_TLS_CA=" + ca.Cert("ca")};
      std::printf("through ser2net, %s: %s, images %llu + %llu bytes\n",
                  tls ? "inside TLS" : "plain RFC 2217", server.url().c_str(),
                  static_cast<unsigned long long>(firmware.loader_size),
                  static_cast<unsigned long long>(firmware.flash_size));
      std::fflush(stdout);
      b::SimulatedUpgrade upgrade(sim);
      if (!b::RunAgainstSimulator(space, firmware, sim, "serial_server_bench", upgrade, setting)) {
        return 1;
      }
      const b::ChildUsage& run = upgrade.run;
      std::printf(
          "  line idle during the transfers: %.3f s of %.3f s = %.3f%%   (aim: under 0.5%%)\n",
          upgrade.idle_s, upgrade.transfer_s,
          upgrade.transfer_s > 0 ? 100.0 * upgrade.idle_s / upgrade.transfer_s : 0.0);
      std::printf(
          "  transfer time against the line's least (%.3f s): %.4f times   (aim: under 1.002)\n",
          upgrade.least_sent_s, upgrade.transfer_s / upgrade.least_sent_s);
      std::printf(
          "  CPU: %.3f s (user %.3f s, system %.3f s) over %.1f s = %.3f%% of one core"
          "   (aim: under 0.5%%)\n",
          run.cpu_s(), run.user_s, run.sys_s, run.wall_s,
          run.wall_s > 0 ? 100.0 * run.cpu_s() / run.wall_s : 0.0);
      b::PrintWakeups(upgrade.wakeups);
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "serial_server_bench: %s\n", error.what());
    return 1;
  }
}
