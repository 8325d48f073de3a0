#include "platform/time/timer.h"

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"

namespace kavro {
namespace {

TEST(SecondsToTicks, RoundsDown) {
  const struct {
    uint32_t seconds;
    uint32_t ticks;
  } kCases[] = {{1, 18}, {2, 36}, {3, 54}, {4, 72}, {5, 91}, {10, 182}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(SecondsToTicks(c.seconds), c.ticks);
  }
}

// How long a wait of |ticks| armed at |start_tick| lasts on the clock.
double WaitSeconds(uint32_t start_tick, uint32_t ticks) {
  FakeClock clock(start_tick, 1000);
  EventTimer timer;
  ArmTimer(clock, timer, ticks);
  double armed = clock.seconds();
  while (!TimerExpired(clock, timer)) {
  }
  return clock.seconds() - armed;
}

TEST(TimerExpired, LastsItsTicksAlsoAcrossMidnight) {
  const double tick = 92.0 / 1675.0;
  for (uint32_t start : {0u, 1000u, kTicksPerDay - 5, kTicksPerDay - 72, kTicksPerDay - 1}) {
    SCOPED_TRACE(start);
    double lasted = WaitSeconds(start, 72);
    // At least T ticks and less than T + 1, to within the clock's 1-ms step.
    EXPECT_GE(lasted, 72 * tick - 0.001);
    EXPECT_LT(lasted, 73 * tick + 0.001);
  }
}

TEST(TimerEndNs, IsTheFirstMomentTheTimerHasRunOutAlsoAcrossMidnight) {
  for (uint32_t start : {0u, 1000u, kTicksPerDay - 5, kTicksPerDay - 72, kTicksPerDay - 1}) {
    for (uint64_t into_tick_us : {0u, 1u, 30000u}) {
      SCOPED_TRACE(std::to_string(start) + " + " + std::to_string(into_tick_us) + " us");
      FakeClock clock(start, 0);  // moves only when told to
      clock.AdvanceUs(into_tick_us);
      EventTimer timer;
      ArmTimer(clock, timer, 72);
      const int64_t end = TimerEndNs(clock, timer);
      EXPECT_EQ(clock.NowNs() % 1000, 0);
      // The fake clock counts whole microseconds: the last one before the
      // end still runs, the first one at or after it has run out.
      clock.AdvanceUs(static_cast<uint64_t>((end - 1) / 1000 - clock.NowNs() / 1000));
      EXPECT_FALSE(TimerExpired(clock, timer));
      EXPECT_EQ(TimerEndNs(clock, timer), end) << "the end stays put while the timer runs";
      clock.AdvanceUs(1);
      while (clock.NowNs() < end) clock.AdvanceUs(1);
      EXPECT_TRUE(TimerExpired(clock, timer));
      EXPECT_EQ(TimerEndNs(clock, timer), clock.NowNs());
      clock.AdvanceMs(5000);
      EXPECT_EQ(TimerEndNs(clock, timer), clock.NowNs()) << "long run out: now, not tomorrow";
    }
  }
}

TEST(ArmTimer, CutsAWaitLongerThanADay) {
  FakeClock clock(10);
  EventTimer timer;
  ArmTimer(clock, timer, kTicksPerDay + 500);
  EXPECT_EQ(timer.expiry - timer.start, kTicksPerDay);
}

}  // namespace
}  // namespace kavro
