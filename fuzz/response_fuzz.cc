// Feeds the modem dialogue arbitrary answers, as a confused or hostile device
// may send.
#include "fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kavro::fuzzing::Drive(kavro::fuzzing::RunResponseInput, data, size);
}
