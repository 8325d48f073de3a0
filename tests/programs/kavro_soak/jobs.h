// The campaign's job runner: workers in processes of their own, each taking
// every J-th run, and their results back over pipes, one line a run.
#ifndef KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_JOBS_H_
#define KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_JOBS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "driven.h"

namespace kavro::soak {

/// A run's result as one line: seed, faults, statuses, then the notes and
/// the broken promises, each escaped onto the line.
std::string Encode(const RunResult& result);
RunResult Decode(const std::string& line);

/// Runs |runs| runs, |jobs| at a time: run i gets the seed |seed| + i and
/// is run by |run_one| in a worker process. Each result is given to
/// |report| as it comes. False when a worker could not be started.
bool RunJobs(uint64_t runs, uint64_t seed, int jobs,
             const std::function<RunResult(uint64_t seed)>& run_one,
             const std::function<void(RunResult result)>& report);

}  // namespace kavro::soak

#endif  // KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_JOBS_H_
