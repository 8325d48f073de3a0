// Writes the starting inputs of every fuzz target into FOLDER/<target>/, one
// file per seed, so that a fuzzing run begins from good packages and typical
// modem answers instead of from nothing.
//   kavro-fuzz-seeds FOLDER
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_bodies.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavro-fuzz-seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  for (const kavro::fuzzing::FuzzTarget& target : kavro::fuzzing::FuzzTargets()) {
    const std::filesystem::path dir = folder / target.name;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
      std::fprintf(stderr, "kavro-fuzz-seeds: mkdir(%s): %s\n", dir.c_str(),
                   error.message().c_str());
      return 1;
    }
    for (const kavro::fuzzing::FuzzSeed& seed : kavro::fuzzing::FuzzSeeds(target.name)) {
      const std::filesystem::path path = dir / ("seed-" + seed.name);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
      out.close();
      if (!out) {
        std::fprintf(stderr, "kavro-fuzz-seeds: write(%s): %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
      }
    }
  }
  return 0;
}
