#include "plan.h"

#include <unistd.h>

namespace kavro::soak {

bool Plan::Any(Trait trait) const {
  for (const Drawn& drawn : faults) {
    if (drawn.kind().Has(trait)) return true;
  }
  return false;
}

// Whether |fault| can join the run's faults: one of each side, a lock on the
// line only where the run opens the line itself (a serial server's line is
// locked on its own machine), and one fault a run that a later run in the
// folder follows.
bool Plan::Joins(size_t fault) const {
  if (fault == kNoFault) return false;
  const FaultKind& kind = Fault(fault);
  for (const Drawn& drawn : faults) {
    if (drawn.kind().side == kind.side) return false;
  }
  if (kind.Has(kHoldsLine) && (network || Any(kDns))) return false;
  if ((kind.Has(kServer) || kind.Has(kDns)) && Any(kHoldsLine)) return false;
  return !(kind.Has(kRunsAgain) && Any(kRunsAgain));
}

Plan Draw(uint64_t seed, int64_t flash_size, int max_faults) {
  Plan plan;
  plan.seed = seed;
  Drawing drawing(seed, flash_size, plan);
  std::vector<size_t> choices;
  for (size_t fault = 0; fault < Faults().size(); ++fault) {
    if (Fault(fault).Has(kNeedsRoot) && geteuid() != 0) continue;
    choices.push_back(fault);
  }
  auto pick = [&] {
    return choices[static_cast<size_t>(
        drawing.Between(0, static_cast<int64_t>(choices.size()) - 1))];
  };
  const size_t first = pick();
  plan.trace = drawing.Between(0, 1) == 1;
  plan.modem_flags = {"--pace", "--restart-ms", std::to_string(drawing.Between(200, 800))};
  auto draw = [&](size_t fault) {
    Drawn drawn;
    drawn.fault = fault;
    const FaultKind& kind = Fault(fault);
    if (kind.draw != nullptr) kind.draw(drawing, drawn);
    if (kind.Has(kServer)) plan.network = true;
    if (kind.Has(kRelay)) plan.relay = true;
    if (kind.Has(kTls) && plan.tls_certificate.empty()) plan.tls_certificate = "server";
    if (kind.Has(kLogMode)) plan.log_mode = true;
    if (kind.HasMoment())
      drawn.delay = std::chrono::milliseconds(drawing.Between(0, kind.latest_ms));
    if (fault != kNoFault) plan.faults.push_back(drawn);
  };
  draw(first);
  for (int k = 1; k < max_faults; ++k) {
    const size_t next = pick();
    if (plan.Joins(next)) draw(next);
  }
  return plan;
}

}  // namespace kavro::soak
