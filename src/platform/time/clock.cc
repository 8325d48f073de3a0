// The PC tick clock, derived from the monotonic clock so that timers keep their
// meaning on Linux.
#include "platform/time/clock.h"

#include <time.h>

#include <cerrno>

#include "platform/process/process.h"
#include "platform/time/ready_wait.h"

namespace kavro {

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

SteadyClock::SteadyClock(ExitChain* exits, uint32_t start_tick)
    : exits_(exits), start_tick_(start_tick % kTicksPerDay), start_ns_(MonotonicNs()) {}

uint32_t SteadyClock::TicksAtNs(int64_t now_ns) {
  // 1675/92 ticks a second; in nanoseconds: ns * 1675 / (92 * 10^9). The
  // product stays far inside 64 bits for centuries of uptime.
  int64_t elapsed_ns = now_ns - start_ns_;
  __int128 ticks = static_cast<__int128>(elapsed_ns) * 1675 / (92LL * 1000000000LL);
  return static_cast<uint32_t>((ticks + start_tick_) % kTicksPerDay);
}

int64_t TickStartNs(int64_t origin_ns, uint32_t start_tick, int64_t now_ns, uint32_t tick) {
  // Ticks counted from the origin, before the wrap: the one that reads
  // |tick| next lies less than a day ahead.
  auto count = static_cast<int64_t>(static_cast<__int128>(now_ns - origin_ns) * 1675 /
                                    (92LL * 1000000000LL));
  int64_t reads = (count + start_tick) % kTicksPerDay;
  int64_t ahead = (static_cast<int64_t>(tick % kTicksPerDay) - reads + kTicksPerDay) % kTicksPerDay;
  if (ahead == 0) return now_ns;
  // The first nanosecond at which the count has reached count + ahead.
  __int128 scaled = static_cast<__int128>(count + ahead) * (92LL * 1000000000LL);
  return origin_ns + static_cast<int64_t>((scaled + 1674) / 1675);
}

Clock& MachineClock() {
  static SteadyClock clock;
  return clock;
}

int SteadyClock::WaitReady(pollfd* fds, size_t count, int64_t deadline_ns) {
  return kavro::WaitReady(fds, count, deadline_ns);
}

int64_t SteadyClock::TickStartNs(uint32_t tick, int64_t now_ns) {
  return kavro::TickStartNs(start_ns_, start_tick_, now_ns, tick);
}

void SteadyClock::PauseMs(uint32_t milliseconds) {
  int64_t end_ns = MonotonicNs() + static_cast<int64_t>(milliseconds) * 1000000;
  for (;;) {
    if (exits_ != nullptr) exits_->CheckSignals();
    // Without the exit chain a signal that ends the run cuts the pause short.
    if (MonotonicNs() >= end_ns || PendingSignal() != 0) return;
    // One sleep for the whole pause: a signal that ends the run cuts it
    // short (the wait lets it in only while it sleeps, so none is missed),
    // and the screen is written out before it.
    kavro::WaitReady(nullptr, 0, end_ns);
  }
}

}  // namespace kavro
