// Feeds the package reader arbitrary program files, as a damaged download may
// give.
#include "fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kavro::fuzzing::Drive(kavro::fuzzing::RunPackageInput, data, size);
}
