// One run of the campaign: its plan drawn, its folder laid, the program run
// against the simulated modem and driven through its questions while the
// faults strike, then judged.
#ifndef KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_CAMPAIGN_H_
#define KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_CAMPAIGN_H_

#include <cstdint>
#include <string>

#include "driven.h"
#include "plan.h"
#include "strike.h"

namespace kavro::soak {

// The longest a run may take: the longest of the program's own waits (60 s
// for room in a line that stopped, then the restart's 10 s, 4 s and six
// tries of 5 s) beside the line time of the small images and the questions.
inline constexpr auto kRunLimit = std::chrono::seconds(120);

class Campaign {
 public:
  /// |program| is the packed utility; |loader| and |flash| its images.
  Campaign(std::string program, std::string loader, std::string flash, int max_faults, bool verbose)
      : program_(std::move(program)),
        loader_(std::move(loader)),
        flash_(std::move(flash)),
        max_faults_(max_faults),
        verbose_(verbose) {}

  /// The run of |seed|.
  RunResult RunOne(uint64_t seed);

 private:
  void Run(const Plan& plan, const std::string& base, const std::string& work, RunResult& result);
  void Start(Scene& scene, Driven& run, const std::string& base);
  void Describe(Scene& scene);

  std::string program_;
  std::string loader_;
  std::string flash_;
  int max_faults_;
  bool verbose_;
};

}  // namespace kavro::soak

#endif  // KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_CAMPAIGN_H_
