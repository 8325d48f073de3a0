// Event timers on the tick clock.
#ifndef KAVRO_PLATFORM_TIME_TIMER_H_
#define KAVRO_PLATFORM_TIME_TIMER_H_

#include <cstdint>

#include "platform/time/clock.h"

namespace kavro {

/// A wait's start and expiry, in ticks of the day.
struct EventTimer {
  uint32_t start = 0;
  uint32_t expiry = 0;
};

/// |seconds| * 1675 / 92, rounded down: 3 s are 54 ticks, 10 s are 182.
uint32_t SecondsToTicks(uint32_t seconds);

/// Arms |timer| for |ticks| from now; more than a day counts as one day.
void ArmTimer(Clock& clock, EventTimer& timer, uint32_t ticks);

/// The same, with the time (Clock::NowNs) already read: reads no clock.
void ArmTimerAt(Clock& clock, EventTimer& timer, uint32_t ticks, int64_t now_ns);

/// True once the timer has run out. A wait of T ticks lasts at least T and
/// less than T + 1 ticks, also across the wrap of the count at midnight.
bool TimerExpired(Clock& clock, const EventTimer& timer);

/// The moment (Clock::NowNs) at which |timer| runs out: the first at which
/// TimerExpired says true; now when it has run out already. What a wait that
/// must end with the timer hands to the serial layer as its deadline. Reads
/// no tick.
int64_t TimerEndNs(Clock& clock, const EventTimer& timer);
/// The same, with the time already read.
int64_t TimerEndNs(Clock& clock, const EventTimer& timer, int64_t now_ns);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_TIME_TIMER_H_
