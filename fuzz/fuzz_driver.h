// What every libFuzzer program does with one input: runs its target's body
// and, when the body reports a broken promise, says which and aborts, so that
// libFuzzer keeps the input as a crash.
#ifndef KAVRO_FUZZ_FUZZ_DRIVER_H_
#define KAVRO_FUZZ_FUZZ_DRIVER_H_

#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_bodies.h"

namespace kavro::fuzzing {

inline int Drive(FuzzRun (*run)(const uint8_t* data, size_t size), const uint8_t* data,
                 size_t size) {
  const FuzzRun result = run(data, size);
  if (!result.violation.empty()) {
    const std::string line = "kavro: " + result.violation + " (the run: " + result.ending + ")";
    // The sanitizers' report goes where libFuzzer still writes when it has
    // closed the program's standard error.
    __sanitizer_report_error_summary(line.c_str());
    std::fprintf(stderr, "%s\n", line.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace kavro::fuzzing

#endif  // KAVRO_FUZZ_FUZZ_DRIVER_H_
