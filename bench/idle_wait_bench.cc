// How much CPU a silent wait on the modem costs: a port on a pseudo-terminal
// that nobody answers, polled with CharWaiting for 4 seconds as the
// program's response wait polls it, its timer's end handed to the port.
// Prints the figures; the aim is under 0.1% of one core.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/process/process.h"
#include "platform/serial/com_ports.h"
#include "platform/time/clock.h"
#include "platform/trace/trace.h"

namespace {

// The process's CPU time as the scheduler counts it, exact rather than
// sampled at the clock tick.
double CpuSeconds() {
  timespec used;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// How often the process has slept and been woken.
long Wakeups() {
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  return used.ru_nvcsw;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    std::perror("posix_openpt");
    return 1;
  }
  std::string slave = name;

  kavro::ExitChain exits;
  kavro::Trace trace;
  kavro::ComPorts layer(exits, trace, [&](int) { return slave; });
  kavro::SerialPort* port = layer.OpenPort(0, 38400);
  if (port == nullptr) {
    std::fprintf(stderr, "the port did not open\n");
    return 1;
  }
  port->SetHardwareFlow(1800, 200, true, true);
  port->FlushInput();
  port->SendText("ATZ\r");  // never answered

  using Steady = std::chrono::steady_clock;
  auto start = Steady::now();
  auto end =
      start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  // The response wait hands its timer's end to the port.
  const int64_t end_ns = kavro::MonotonicNs() + static_cast<int64_t>(seconds * 1e9);
  double cpu_start = CpuSeconds();
  long wakeups_start = Wakeups();
  long polls = 0;
  while (Steady::now() < end) {
    if (port->CharWaiting(end_ns)) port->ReadChar();
    ++polls;
  }
  double cpu = CpuSeconds() - cpu_start;
  long wakeups = Wakeups() - wakeups_start;
  double wall = std::chrono::duration<double>(Steady::now() - start).count();
  layer.ClosePort(port);
  close(master);

  std::printf(
      "silent wait on a pty: %.2f s, %ld polls (%.1f a second), %ld wake-ups (%.1f a second)\n",
      wall, polls, static_cast<double>(polls) / wall, wakeups, static_cast<double>(wakeups) / wall);
  std::printf("CPU time %.4f s: %.3f%% of one core (aim: under 0.1%%)\n", cpu, 100.0 * cpu / wall);
  return 0;
}
