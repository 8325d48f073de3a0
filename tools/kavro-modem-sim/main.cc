// kavro-modem-sim: a KAVRO voice modem on a pseudo-terminal.
#include <cstdio>

#include "options.h"
#include "sim_loop.h"

// Parses the options and hands them to RunSim, whose result becomes the exit status; --help prints
// the usage and gives 0, a refused command line gives 2.
int main(int argc, char** argv) {
  modem_sim::Options options;
  kavro::Result<modem_sim::Asked> asked = modem_sim::ParseOptions(argc, argv, options);
  if (!asked) {
    std::fprintf(stderr, "kavro-modem-sim: %s\nTry 'kavro-modem-sim --help'.\n",
                 asked.failure().reason.c_str());
    return 2;
  }
  if (*asked == modem_sim::Asked::kHelp) {
    std::fputs(modem_sim::Usage().c_str(), stdout);
    return 0;
  }
  return modem_sim::RunSim(options);
}
