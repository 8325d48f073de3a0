// Timers that survive the midnight wrap of the tick count, as every modem wait
// relies on.
#include "platform/time/timer.h"

namespace kavro {

uint32_t SecondsToTicks(uint32_t seconds) {
  return static_cast<uint32_t>(static_cast<uint64_t>(seconds) * 1675 / 92);
}

void ArmTimer(Clock& clock, EventTimer& timer, uint32_t ticks) {
  if (ticks > kTicksPerDay) ticks = kTicksPerDay;
  timer.start = clock.Ticks();
  timer.expiry = timer.start + ticks;
}

void ArmTimerAt(Clock& clock, EventTimer& timer, uint32_t ticks, int64_t now_ns) {
  if (ticks > kTicksPerDay) ticks = kTicksPerDay;
  timer.start = clock.TicksAtNs(now_ns);
  timer.expiry = timer.start + ticks;
}

bool TimerExpired(Clock& clock, const EventTimer& timer) {
  uint32_t now = clock.Ticks();
  if (now > timer.expiry) return true;
  // The count went back to 0 at midnight since the timer was armed: the
  // expiry lies in yesterday's numbering.
  if (now < timer.start) return now + kTicksPerDay > timer.expiry;
  return false;
}

int64_t TimerEndNs(Clock& clock, const EventTimer& timer) {
  return TimerEndNs(clock, timer, clock.NowNs());
}

int64_t TimerEndNs(Clock& clock, const EventTimer& timer, int64_t now) {
  // The timer runs out when the count first reads expiry + 1 (in
  // tomorrow's numbering after midnight). While it runs, the count lies
  // between its start and that tick, so it reads that tick again before it
  // reads the start again; once it has run out, the start comes first.
  const int64_t end = clock.TickStartNs((timer.expiry + 1) % kTicksPerDay, now);
  const int64_t restart = clock.TickStartNs(timer.start % kTicksPerDay, now);
  return restart == now || end < restart ? end : now;
}

}  // namespace kavro
