// Feeds the S-record check arbitrary text, cut anywhere.
#include "fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kavro::fuzzing::Drive(kavro::fuzzing::RunSrecordInput, data, size);
}
