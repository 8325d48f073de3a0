// The fault campaign: many whole upgrades against the simulated modem, each
// with faults drawn from a seed, each held to the same promises. A broken
// promise names the run's seed, and `--seed SEED --runs 1` (with the same
// --faults) replays that run.
//   kavro_soak [--runs N] [--seed S] [--jobs J] [--faults K] [--verbose]
// --faults K draws up to K faults a run, at most one of each side (default 1).
// Run i of a campaign has the seed S + i. The exit status is 0 when no run
// broke a promise, 1 when one did, 2 on a usage or set-up error.
// The pieces stand in kavro_soak/: the faults' table (faults.cc), planning
// (plan.cc), striking (strike.cc), judging (judge.cc), one run
// (campaign.cc) and the job runner (jobs.cc).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kavro-firmware-gen/firmware_gen.h"
#include "kavro_soak/campaign.h"
#include "kavro_soak/jobs.h"
#include "support/upgrade_fixture.h"

namespace kavro::soak {
namespace {

namespace fs = std::filesystem;

constexpr int kLoaderRecords = 24;
constexpr int kFlashRecords = 160;

struct Options {
  uint64_t runs = 100;
  uint64_t seed = 0;
  bool seed_given = false;
  int jobs = 4;
  int faults = 1;  // at most this many faults a run
  bool verbose = false;
};

// "137 0": a run's statuses, each of its program runs'.
std::string Join(const std::vector<int>& statuses) {
  std::string text;
  for (int status : statuses) text += (text.empty() ? "" : " ") + std::to_string(status);
  return text;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kavro_soak [--runs N] [--seed S] [--jobs J] [--faults K] [--verbose]\n");
  return 2;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--verbose") {
      options.verbose = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    try {
      if (arg == "--runs") {
        options.runs = std::stoull(value);
      } else if (arg == "--seed") {
        options.seed = std::stoull(value);
        options.seed_given = true;
      } else if (arg == "--jobs") {
        options.jobs = std::max(1, std::stoi(value));
      } else if (arg == "--faults") {
        options.faults = std::stoi(value);
        if (options.faults < 1) return std::nullopt;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!options.seed_given) {
    std::random_device device;
    options.seed = (static_cast<uint64_t>(device()) << 20) ^ device();
  }
  return options;
}

// The table of the campaign: runs by fault, side, number of faults and
// status, and the broken runs' replays.
int PrintTable(const Options& options, const std::vector<RunResult>& results,
               const std::string& faults_arg) {
  std::map<std::string, int> per_fault;
  std::map<int, int> per_status;
  std::map<std::string, int> per_side;
  std::map<size_t, int> per_count;              // runs by their number of faults
  std::map<std::string, int> per_fault_struck;  // of the faults with a moment, those that came
  int broken_runs = 0;
  int skipped = 0;
  std::vector<uint64_t> broken_seeds;
  for (const RunResult& o : results) {
    if (o.skipped) {
      ++skipped;
      continue;
    }
    if (o.faults.empty()) {
      ++per_fault[Fault(kNoFault).name];
      ++per_side[SideName(Fault(kNoFault).side)];
    }
    for (size_t f = 0; f < o.faults.size(); ++f) {
      const FaultKind& kind = Fault(o.faults[f]);
      ++per_fault[kind.name];
      ++per_side[SideName(kind.side)];
      if (o.struck[f]) ++per_fault_struck[kind.name];
    }
    ++per_count[o.faults.size()];
    for (int status : o.statuses) ++per_status[status];
    if (!o.broken.empty()) {
      ++broken_runs;
      broken_seeds.push_back(o.seed);
    }
  }
  std::printf("\nkavro_soak: seed %llu\n", static_cast<unsigned long long>(options.seed));
  std::printf("%-28s %6zu\n", "runs", results.size() - static_cast<size_t>(skipped));
  if (skipped > 0) std::printf("%-28s %6d\n", "not run (no tmpfs here)", skipped);
  std::printf("faults:\n");
  for (const auto& [side, count] : per_side) std::printf("  %-26s %6d\n", side.c_str(), count);
  for (const FaultKind& kind : Faults()) {
    auto found = per_fault.find(kind.name);
    if (found == per_fault.end()) continue;
    // Beside several faults, a fault with a moment of its own often finds
    // the run already ended by another: how many struck tells what was tried.
    if (options.faults > 1 && kind.HasMoment()) {
      std::printf("    %-24s %6d  (struck %d)\n", kind.name, found->second,
                  per_fault_struck[kind.name]);
    } else {
      std::printf("    %-24s %6d\n", kind.name, found->second);
    }
  }
  if (options.faults > 1) {
    std::printf("runs by their number of faults:\n");
    for (const auto& [count, runs] : per_count) std::printf("  %-26zu %6d\n", count, runs);
  }
  std::printf("runs per status:\n");
  for (const auto& [status, count] : per_status) {
    std::printf("  %-26s %6d\n", StatusNames({status}).c_str(), count);
  }
  std::printf("%-28s %6d\n", "broken promises", broken_runs);
  for (uint64_t seed : broken_seeds) {
    std::printf("  replay: scripts/soak --runs 1 --seed %llu%s\n",
                static_cast<unsigned long long>(seed), faults_arg.c_str());
  }
  return broken_runs == 0 ? 0 : 1;
}

int Main(int argc, char** argv) {
  const std::optional<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) return Usage();
  const Options& options = *parsed;
  // One fault a run says nothing of the number, as before it could be set.
  const std::string faults_arg =
      options.faults > 1 ? " --faults " + std::to_string(options.faults) : "";
  std::printf("kavro_soak: %llu runs from seed %llu, %d at a time%s\n",
              static_cast<unsigned long long>(options.runs),
              static_cast<unsigned long long>(options.seed), options.jobs,
              options.faults > 1
                  ? (", up to " + std::to_string(options.faults) + " faults a run").c_str()
                  : "");
  std::fflush(stdout);

  // The firmware, packed once for every run.
  std::string dir = (fs::temp_directory_path() / "kavro-soak-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string loader = firmware::SmallLoader(kLoaderRecords, 7);
  const std::string flash = firmware::SmallFlash(kFlashRecords, 7);
  const std::string program = dir + "/kavro-upgrade";
  WriteFileBytes(dir + "/loader.srec", loader);
  WriteFileBytes(dir + "/flash.srec", flash);
  std::string output;
  if (RunProgram({BuiltProgram("kavro-pack"), "--description", kModel560Description, "--loader",
                  dir + "/loader.srec", "--flash", dir + "/flash.srec", "--output", program,
                  UpgradeProgram()},
                 &output) != 0) {
    std::fprintf(stderr, "kavro_soak: kavro-pack failed:\n%s", output.c_str());
    fs::remove_all(dir);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // A run that crashes (the crash fault) leaves no core file in the user's
  // folder, whatever this machine's settings.
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

  Campaign campaign(program, loader, flash, options.faults, options.verbose);
  std::vector<RunResult> results;
  auto report = [&](RunResult o) {
    std::printf("  run %llu: %-26s status %-7s %s\n",
                static_cast<unsigned long long>(o.seed - options.seed),
                FaultNames(o.faults).c_str(), o.skipped ? "-" : Join(o.statuses).c_str(),
                o.skipped ? ("not run: " + o.note).c_str()
                : o.broken.empty()
                    ? "ok"
                    : ("BROKEN (seed " + std::to_string(o.seed) + faults_arg + ")").c_str());
    for (const std::string& b : o.broken) std::printf("      %s\n", b.c_str());
    if ((options.verbose || !o.broken.empty()) && !o.note.empty() && !o.skipped) {
      std::printf("%s", o.note.c_str());
    }
    std::fflush(stdout);
    results.push_back(std::move(o));
  };
  const bool ran = RunJobs(
      options.runs, options.seed, options.jobs,
      [&](uint64_t seed) { return campaign.RunOne(seed); }, report);
  fs::remove_all(dir);
  if (!ran) return 2;
  return PrintTable(options, results, faults_arg);
}

}  // namespace
}  // namespace kavro::soak

int main(int argc, char** argv) { return kavro::soak::Main(argc, argv); }
