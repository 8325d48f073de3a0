/*
 * Keeps one table that ties each target's name to its run and seed functions, and finds seeds by
 * searching it in order, with an empty list for an unknown name.
 */
#include "fuzz_bodies.h"

namespace kavro::fuzzing {

const std::vector<FuzzTarget>& FuzzTargets() {
  static const std::vector<FuzzTarget> targets = {
      {"package", RunPackageInput, PackageSeeds},
      {"response", RunResponseInput, ResponseSeeds},
      {"srecord", RunSrecordInput, SrecordSeeds},
      {"key_decoder", RunKeyDecoderInput, KeyDecoderSeeds},
      {"telnet", RunTelnetInput, TelnetSeeds},
  };
  return targets;
}

std::vector<FuzzSeed> FuzzSeeds(const std::string& target) {
  for (const FuzzTarget& known : FuzzTargets()) {
    if (target == known.name) return known.seeds();
  }
  return {};
}

}  // namespace kavro::fuzzing
