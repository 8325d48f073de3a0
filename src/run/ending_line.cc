// Lines for standard error and the run's last line on one terminal: the
// last line the user reads is the one that says how the run ended.
#include "run/ending_line.h"

namespace kavro {

void BeforeEndingLine(Console& console, ExitChain& exits) {
  console.Flush();
  if (!console.WritesLog() && StandardErrorIsStandardOutput()) exits.WriteReports();
}

void AfterEndingLine(Console& console, ExitChain& exits, const std::string& line) {
  if (!console.WritesLog() && StandardErrorIsStandardOutput()) exits.SetEndingLine(line);
}

}  // namespace kavro
