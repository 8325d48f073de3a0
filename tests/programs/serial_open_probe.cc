// Opens the device named on the command line as COM 1 through the serial
// layer and says what came of it: the status on standard output, the report
// lines on standard error. A test runs it as another user.
#include <cstdio>
#include <string>

#include "platform/process/process.h"
#include "platform/serial/com_ports.h"
#include "platform/trace/trace.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: serial_open_probe DEVICE\n");
    return 64;
  }
  std::printf("probe ran\n");
  kavro::ExitChain exits;
  kavro::Trace trace;
  std::string device = argv[1];
  kavro::ComPorts layer(exits, trace, [&](int) { return device; });
  kavro::SerialPort* port = layer.OpenPort(0, 9600);
  std::printf("status %d\n", layer.SerialStatus());
  std::fflush(stdout);
  layer.ClosePort(port);
  try {
    exits.Terminate(0);
  } catch (const kavro::Termination&) {
  }
  return 0;
}
