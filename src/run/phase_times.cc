// The phases' times: how long each step of the run took, for its report.
#include "run/phase_times.h"

namespace kavro {

void BeginPhase(Clock& clock, Console& console, RunFacts& facts, const std::string& name) {
  EndPhase(clock, console, facts);
  facts.phases.push_back(PhaseTime{name, -1});
  facts.phase_started_ns = clock.NowNs();
}

void EndPhase(Clock& clock, Console& console, RunFacts& facts) {
  // What the phase drew stands on the screen before anything else happens.
  console.Flush();
  if (facts.phases.empty() || facts.phases.back().ms >= 0) return;
  facts.phases.back().ms = (clock.NowNs() - facts.phase_started_ns) / 1000000;
}

}  // namespace kavro
