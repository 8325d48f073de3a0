// What a whole upgrade costs when the modem's side of the line drains a few
// bytes at a time, as a UART's transmitter or a USB adapter does: against the
// simulated modem pacing the line at 38400 bit/s and reading at most N bytes
// at a time, the program's write calls (console and trace included) per byte
// sent, its CPU over the whole run, the line's idle share and the transfer
// time against the line's least, and its wake-ups a second and CPU in the
// flash code;
// in the log mode or at a terminal, with or without the trace; under strace,
// its system calls by call and by what they went to.
//   line_reader_bench --take N [--terminal] [--trace] [--strace] [--flash-size BYTES]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "support/upgrade_run.h"

namespace {

constexpr const char* kUsage =
    "usage: line_reader_bench --take N [--terminal] [--trace] [--strace] [--flash-size BYTES]\n"
    "  --take N            the simulated modem reads at most N bytes (1 to 4096) at a time\n"
    "  --terminal          the program at an 80 x 25 pseudo-terminal, as a person runs it;\n"
    "                      without it, its output goes to a file (the log mode)\n"
    "  --trace             with KAVRO_TRACE set to a file\n"
    "  --strace            under strace: its system calls by call, in place of its CPU\n"
    "  --flash-size BYTES  flash code of BYTES bytes (K, M, G allowed) in place of the\n"
    "                      delivered 390870 bytes, for a quicker run\n";

}  // namespace

int main(int argc, char** argv) {
  namespace b = kavro::bench;
  uint64_t flash_size = 0;
  uint64_t take = 0;
  b::RunSetting setting;
  bool strace = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--terminal") == 0) {
      setting.terminal = true;
    } else if (std::strcmp(argv[i], "--trace") == 0) {
      setting.trace = true;
    } else if (std::strcmp(argv[i], "--strace") == 0) {
      strace = true;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--flash-size") == 0 &&
               b::ParseCount(argv[i + 1], flash_size)) {
      ++i;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--take") == 0 &&
               b::ParseCount(argv[i + 1], take) && take >= 1 && take <= 4096) {
      ++i;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (take == 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  b::EndOnSignals();
  try {
    b::Workspace space;
    b::Firmware firmware = b::MakeFirmware(space, flash_size, false);
    b::SimProcess sim(space, {"--pace", "--take", std::to_string(take)});
    b::SimulatedUpgrade upgrade(sim);
    if (strace) setting.strace_record = space.File("strace.txt");
    const std::string port = std::filesystem::canonical(sim.port()).string();
    if (!b::RunAgainstSimulator(space, firmware, sim, "line_reader_bench", upgrade, setting)) {
      return 1;
    }
    const b::ChildUsage& run = upgrade.run;
    const b::FlashWakeups& wakeups = upgrade.wakeups;
    const uint64_t sent = upgrade.sent;
    const double transfer = upgrade.transfer_s;
    const double idle = upgrade.idle_s;
    const double least_sent = upgrade.least_sent_s;
    const double per_call =
        run.write_calls > 0 ? static_cast<double>(sent) / static_cast<double>(run.write_calls) : 0;

    const std::string mode =
        std::string(setting.terminal ? "terminal" : "log") + (setting.trace ? " + trace" : "");
    std::printf(
        "reader of %llu bytes at a time, the line paced at %.0f bit/s, %s, %llu bytes sent:\n",
        static_cast<unsigned long long>(take), b::kLineRate, mode.c_str(),
        static_cast<unsigned long long>(sent));
    if (setting.trace) {
      std::error_code ignored;
      std::printf("  the trace: %llu bytes\n",
                  static_cast<unsigned long long>(
                      std::filesystem::file_size(space.File("trace.log"), ignored)));
    }
    if (strace) {
      std::printf("  system calls of the program under strace, over the whole run:\n");
      std::printf("  | calls | count |\n  |---|---|\n");
      for (const auto& [call, count] : b::CountStraceCalls(
               setting.strace_record, run.terminal, port,
               setting.trace ? std::filesystem::canonical(space.File("trace.log")).string() : "")) {
        std::printf("  | %s | %ld |\n", call.c_str(), count);
      }
      return 0;
    }
    std::printf("  write calls: %ld = one per %.1f bytes sent   (aim: one per 128 or more)\n",
                run.write_calls, per_call);
    std::printf(
        "  CPU: user %.3f s + system %.3f s = %.3f s over %.1f s = %.3f%% of one core"
        "   (aim: under 0.2%%)\n",
        run.user_s, run.sys_s, run.cpu_s(), run.wall_s,
        run.wall_s > 0 ? 100.0 * run.cpu_s() / run.wall_s : 0.0);
    std::printf(
        "  line idle during the transfers: %.3f s of %.3f s = %.3f%%   (aim: under 0.2%%)\n", idle,
        transfer, transfer > 0 ? 100.0 * idle / transfer : 0.0);
    std::printf(
        "  transfer time against the line's least (%.3f s): %.4f times   (aim: under 1.002)\n",
        least_sent, least_sent > 0 ? transfer / least_sent : 0.0);
    b::PrintWakeups(wakeups);
    std::printf("  row: | %s | %llu | %ld | %.1f | %.3f%% | %.3f%% | %.3f%% | %.4f | %.1f |\n",
                mode.c_str(), static_cast<unsigned long long>(take), run.write_calls, per_call,
                run.wall_s > 0 ? 100.0 * run.cpu_s() / run.wall_s : 0.0,
                wakeups.seconds() > 0 ? 100.0 * wakeups.cpu_s() / wakeups.seconds() : 0.0,
                transfer > 0 ? 100.0 * idle / transfer : 0.0,
                least_sent > 0 ? transfer / least_sent : 0.0, wakeups.per_second());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "line_reader_bench: %s\n", error.what());
    return 1;
  }
}
