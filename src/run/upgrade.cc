// The run's own bookkeeping of its steps, kept for the report at its end.
#include "run/upgrade.h"

namespace kavro {

void Upgrade::BeginPhase(const std::string& name) {
  EndPhase();
  Facts.phases.push_back(PhaseTime{name, -1});
  Facts.phase_started_ns = p.clock.NowNs();
}

void Upgrade::BeforeEndingLine() {
  p.console.Flush();
  if (!p.console.WritesLog() && StandardErrorIsStandardOutput()) p.exits.WriteReports();
}

void Upgrade::AfterEndingLine(const std::string& line) {
  if (!p.console.WritesLog() && StandardErrorIsStandardOutput()) p.exits.SetEndingLine(line);
}

void Upgrade::EndPhase() {
  // What the phase drew stands on the screen before anything else happens.
  p.console.Flush();
  if (Facts.phases.empty() || Facts.phases.back().ms >= 0) return;
  Facts.phases.back().ms = (p.clock.NowNs() - Facts.phase_started_ns) / 1000000;
}

}  // namespace kavro
