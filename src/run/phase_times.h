// The run's own bookkeeping of its steps, kept for the report at its end.
#ifndef KAVRO_RUN_PHASE_TIMES_H_
#define KAVRO_RUN_PHASE_TIMES_H_

#include <string>

#include "platform/console/console.h"
#include "platform/time/clock.h"
#include "run/run_facts.h"

namespace kavro {

/// Ends the phase under way in |facts|.phases (if any) and starts |name|,
/// timed by |clock|.
void BeginPhase(Clock& clock, Console& console, RunFacts& facts, const std::string& name);

/// Ends the phase under way in |facts|, if any; what it drew goes to the
/// screen of |console| first.
void EndPhase(Clock& clock, Console& console, RunFacts& facts);

}  // namespace kavro

#endif  // KAVRO_RUN_PHASE_TIMES_H_
