// Feeds the key decoder arbitrary terminal bytes, as a user or a broken
// terminal may send.
#include "fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kavro::fuzzing::Drive(kavro::fuzzing::RunKeyDecoderInput, data, size);
}
