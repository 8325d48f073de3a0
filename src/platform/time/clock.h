// The PC clock tick and the millisecond pause.
#ifndef KAVRO_PLATFORM_TIME_CLOCK_H_
#define KAVRO_PLATFORM_TIME_CLOCK_H_

#include <poll.h>

#include <cstddef>
#include <cstdint>

namespace kavro {

/// Ticks in one day: the tick count starts again from 0 after this many.
inline constexpr uint32_t kTicksPerDay = 1573040;

/// The tick clock: 1675/92 (about 18.2) ticks a second. Abstract so that a
/// test's waits take no time: the real clock is SteadyClock (below), the
/// tests' is FakeClock (tests/fakes/fake_clock.h), which moves on by itself
/// when the program waits.
class Clock {
 public:
  virtual ~Clock() = default;
  /// The current tick count, 0 to kTicksPerDay - 1.
  virtual uint32_t Ticks() = 0;
  /// Returns after about |milliseconds|, without spinning.
  virtual void PauseMs(uint32_t milliseconds) = 0;
  /// Nanoseconds on the time line that the serial layer's waits take their
  /// deadlines on (CLOCK_MONOTONIC for the machine's clock).
  virtual int64_t NowNs() = 0;
  /// The tick count at |now_ns| on that line: what Ticks would have read
  /// then. Reads no clock, so a caller that has the time already (a wait's
  /// wake-up) need not read it again; a test's clock does not move on.
  virtual uint32_t TicksAtNs(int64_t now_ns) = 0;
  /// The moment on that line, |now_ns| or later, at which the tick count
  /// next reads |tick| (0 to kTicksPerDay - 1): |now_ns| when it reads |tick|
  /// then. Reads no tick: the count of a test's clock does not move on.
  virtual int64_t TickStartNs(uint32_t tick, int64_t now_ns) = 0;
  /// Sleeps as WaitReady (platform/time/ready_wait.h) does, with
  /// |deadline_ns| on this clock's time line: until one of the |count|
  /// descriptors of |fds| is ready, the deadline has passed or a signal came.
  /// A test's clock moves its time on to the deadline instead.
  virtual int WaitReady(pollfd* fds, size_t count, int64_t deadline_ns) = 0;
};

class ExitChain;

/// Nanoseconds on CLOCK_MONOTONIC.
int64_t MonotonicNs();

/// For a tick clock that counted |start_tick| at |origin_ns|: the moment, at
/// |now_ns| or after it, at which the count next reads |tick|.
int64_t TickStartNs(int64_t origin_ns, uint32_t start_tick, int64_t now_ns, uint32_t tick);

/// The machine's clock for the services that only read its time line and
/// sleep on it (the serial ports): one for the whole program.
Clock& MachineClock();

/// The tick clock of this machine: ticks counted on CLOCK_MONOTONIC from the
/// moment the clock was made, floor(seconds * 1675 / 92), wrapping to 0 after
/// kTicksPerDay. |start_tick| shifts the count (a test starts it just before
/// the wrap). The pause sleeps, ending the run early when a termination signal
/// arrives (|exits| may be null).
class SteadyClock : public Clock {
 public:
  explicit SteadyClock(ExitChain* exits = nullptr, uint32_t start_tick = 0);
  uint32_t Ticks() override { return TicksAtNs(MonotonicNs()); }
  uint32_t TicksAtNs(int64_t now_ns) override;
  void PauseMs(uint32_t milliseconds) override;
  int64_t NowNs() override { return MonotonicNs(); }
  int64_t TickStartNs(uint32_t tick, int64_t now_ns) override;
  int WaitReady(pollfd* fds, size_t count, int64_t deadline_ns) override;

 private:
  ExitChain* exits_;
  uint32_t start_tick_;
  int64_t start_ns_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_TIME_CLOCK_H_
