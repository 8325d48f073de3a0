// A tick clock that time in a test moves on by itself, so that a 10-second
// wait takes no time.
#ifndef KAVRO_TESTS_FAKES_FAKE_CLOCK_H_
#define KAVRO_TESTS_FAKES_FAKE_CLOCK_H_

#include <cstdint>
#include <vector>

#include "platform/time/clock.h"
#include "platform/time/ready_wait.h"

namespace kavro {

class FakeClock : public Clock {
 public:
  /// Time starts at |start_tick|; every Ticks() call moves it on by
  /// |step_us| microseconds (a poll costs a little time).
  explicit FakeClock(uint32_t start_tick = 0, uint64_t step_us = 100)
      : start_tick_(start_tick), step_us_(step_us) {}

  uint32_t Ticks() override {
    uint32_t ticks = TicksAt(now_us_);
    now_us_ += step_us_;
    return ticks;
  }
  uint32_t TicksAtNs(int64_t now_ns) override {
    return TicksAt(now_ns < 0 ? 0 : static_cast<uint64_t>(now_ns / 1000));
  }
  void PauseMs(uint32_t milliseconds) override {
    NotifySleep(NowNs() + int64_t{milliseconds} * 1000000);
    pauses.push_back(milliseconds);
    now_us_ += uint64_t{milliseconds} * 1000;
  }

  /// The fake time line, which the fake serial ports' waits count on.
  int64_t NowNs() override { return static_cast<int64_t>(now_us_) * 1000; }
  int64_t TickStartNs(uint32_t tick, int64_t now_ns) override {
    return kavro::TickStartNs(0, start_tick_, now_ns, tick);
  }

  /// Nothing is ever ready: the time moves on to the deadline (a deadline
  /// that never comes leaves it where it is).
  int WaitReady(pollfd* fds, size_t count, int64_t deadline_ns) override {
    NotifySleep(deadline_ns);
    for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
    if (deadline_ns != kNoDeadline && deadline_ns > NowNs()) {
      now_us_ = static_cast<uint64_t>((deadline_ns + 999) / 1000);
    }
    ++waits;
    return 0;
  }

  void AdvanceUs(uint64_t us) { now_us_ += us; }
  void AdvanceMs(uint64_t ms) { now_us_ += ms * 1000; }
  uint64_t now_us() const { return now_us_; }
  uint64_t now_ms() const { return now_us_ / 1000; }
  double seconds() const { return static_cast<double>(now_us_) / 1e6; }

  /// The tick count at |us| microseconds after the start.
  uint32_t TicksAt(uint64_t us) const {
    return static_cast<uint32_t>((us * 1675 / 92000000 + start_tick_) % kTicksPerDay);
  }

  std::vector<uint32_t> pauses;  // every PauseMs, in order
  int waits = 0;                 // WaitReady calls

 private:
  uint32_t start_tick_;
  uint64_t step_us_;
  uint64_t now_us_ = 0;
};

}  // namespace kavro

#endif  // KAVRO_TESTS_FAKES_FAKE_CLOCK_H_
