// The run's ending line stays the last text the user reads, also where
// standard error shows on the same terminal as the screen.
#ifndef KAVRO_RUN_ENDING_LINE_H_
#define KAVRO_RUN_ENDING_LINE_H_

#include <string>

#include "platform/console/console.h"
#include "platform/process/process.h"

namespace kavro {

/// Just before the run's ending line: hands the screen's frame out and,
/// where standard error shows on the same terminal, writes the lines
/// gathered for it (ExitChain::AddReport) first, so that the ending line
/// stays the last text the user reads.
void BeforeEndingLine(Console& console, ExitChain& exits);

/// Just after the run's ending line |line|: where standard error shows on
/// the same terminal, the lines the clean-up adds for it (the trace's
/// name, the ports left unchecked) are followed by |line| again.
void AfterEndingLine(Console& console, ExitChain& exits, const std::string& line);

}  // namespace kavro

#endif  // KAVRO_RUN_ENDING_LINE_H_
