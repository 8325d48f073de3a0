// Feeds the telnet client arbitrary server bytes, as a broken serial server may
// send.
#include "fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kavro::fuzzing::Drive(kavro::fuzzing::RunTelnetInput, data, size);
}
