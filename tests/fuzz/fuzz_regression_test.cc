// The inputs that fuzzing once broke the program with, and the seeds it
// starts from, replayed through the same bodies the fuzz targets run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_bodies.h"

namespace kavro::fuzzing {
namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FuzzRun Replay(const FuzzTarget& target, const std::string& input) {
  // The runs end the way the program does, some with a line on standard error.
  testing::internal::CaptureStderr();
  FuzzRun run = target.run(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  testing::internal::GetCapturedStderr();
  return run;
}

// Every file kept under fuzz/regressions/<target>/ and fuzz/corpus/<target>/.
TEST(FuzzRegression, KeptInputsKeepEveryPromise) {
  for (const FuzzTarget& target : FuzzTargets()) {
    for (const char* folder : {"regressions", "corpus"}) {
      const fs::path dir = fs::path(KAVRO_SOURCE_DIR) / "fuzz" / folder / target.name;
      if (!fs::is_directory(dir)) continue;
      for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(Replay(target, ReadWhole(entry.path())).violation, "");
      }
    }
  }
}

// The generated seeds break nothing, and the good ones get through to the end:
// a seed that stopped early would leave the deep code unfuzzed.
TEST(FuzzRegression, SeedsKeepEveryPromiseAndGoodOnesReachTheEnd) {
  for (const FuzzTarget& target : FuzzTargets()) {
    for (const FuzzSeed& seed : FuzzSeeds(target.name)) {
      SCOPED_TRACE(std::string(target.name) + "/" + seed.name);
      FuzzRun run = Replay(target, seed.bytes);
      EXPECT_EQ(run.violation, "");
      if (seed.reaches_end) {
        EXPECT_TRUE(run.ending == "returned" || run.ending == "found" || run.ending == "good")
            << run.ending;
      }
    }
  }
}

}  // namespace
}  // namespace kavro::fuzzing
