// kavro-modem-sim: a KAVRO voice modem on a pseudo-terminal.
#include <cstdio>

#include "options.h"
#include "sim_loop.h"

// Turns the outcome of option parsing into the exit status: 0 after --help on standard output, 2
// after a bad command line on standard error, otherwise whatever RunSim returns.
int main(int argc, char** argv) {
  modem_sim::Options options;
  std::string error;
  switch (modem_sim::ParseOptions(argc, argv, options, error)) {
    case modem_sim::ParseResult::kHelp:
      std::fputs(modem_sim::Usage().c_str(), stdout);
      return 0;
    case modem_sim::ParseResult::kError:
      std::fprintf(stderr, "kavro-modem-sim: %s\nTry 'kavro-modem-sim --help'.\n", error.c_str());
      return 2;
    case modem_sim::ParseResult::kRun:
      break;
  }
  return modem_sim::RunSim(options);
}
