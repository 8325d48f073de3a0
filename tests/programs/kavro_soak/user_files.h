// The user's files in the working folder, and what a run did to them.
#ifndef KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_USER_FILES_H_
#define KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_USER_FILES_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kavro::soak {

/// One file or folder of the user's as it stood before the run.
struct Entry {
  bool folder = false;
  mode_t mode = 0;
  std::string bytes;
};

using Snapshot = std::map<std::string, Entry>;

/// The user's files in |dir|, laid out to tempt a careless clean-up: files
/// with the run's names, and folders with the run folders' form of name.
void LayUserFiles(const std::string& dir);
/// Everything in |dir|, by its path there.
Snapshot Take(const std::string& dir);
/// The run folders in |dir| that are not the user's of |before|.
std::vector<std::string> RunFoldersIn(const std::string& dir, const Snapshot& before);

}  // namespace kavro::soak

#endif  // KAVRO_TESTS_PROGRAMS_KAVRO_SOAK_USER_FILES_H_
