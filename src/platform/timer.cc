#include "platform/timer.h"

namespace kavro {

uint32_t SecondsToTicks(uint32_t seconds) {
  return static_cast<uint32_t>(static_cast<uint64_t>(seconds) * 1675 / 92);
}

void ArmTimer(Clock& clock, EventTimer& timer, uint32_t ticks) {
  if (ticks > kTicksPerDay) ticks = kTicksPerDay;
  timer.start = clock.Ticks();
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

}  // namespace kavro
