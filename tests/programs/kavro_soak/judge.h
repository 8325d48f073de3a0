// How a run is judged: the statuses its faults allow, the images the modem
// holds, the terminal and the user's files as they were.
#ifndef KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_JUDGE_H_
#define KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_JUDGE_H_

#include <string>
#include <vector>

#include "driven.h"
#include "plan.h"
#include "strike.h"

namespace kavro::soak {

/// One fault as the run it struck in saw it.
struct Seen {
  const Drawn& drawn;
  const Strike& strike;
  const Driven& run;

  bool struck() const { return strike.struck; }
};

/// The statuses that the README gives for the run's faults where they
/// struck, for the first run of |plan|.
Statuses Allowed(const Plan& plan, const Driven& run, const std::vector<Strike>& strikes);

/// Every promise of the scene's runs, once they have ended: broken ones go
/// to the scene's result.
void Judge(Scene& scene, const std::vector<Strike>& strikes, const std::string& loader,
           const std::string& flash);

}  // namespace kavro::soak

#endif  // KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_JUDGE_H_
