// Files in memory, with the faults a test injects by name.
#ifndef KAVRO_TESTS_FAKES_FAKE_FILES_H_
#define KAVRO_TESTS_FAKES_FAKE_FILES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_system.h"

namespace kavro {

/// What can go wrong with one file name.
struct FakeFileFaults {
  int open_error = 0;      // OpenRead fails with this error
  int create_error = 0;    // CreateReplace fails with this error
  int read_error = 0;      // every Read fails with this error
  int write_error = 0;     // every Write fails with this error
  int seek_error = 0;      // Seek, Position and Size fail with this error
  int remove_error = 0;    // Remove fails with this error
  int64_t space = -1;      // bytes that still fit before the disk is full (-1: no limit)
};

class FakeFileSystem : public FileSystem {
 public:
  OpenResult OpenRead(const std::string& path) override;
  OpenResult CreateReplace(const std::string& path) override;
  int Remove(const std::string& path) override;
  std::optional<std::string> FindFile(const std::string& name) override;

  /// The contents by name; a test fills and reads it directly.
  std::map<std::string, std::string> files;
  std::map<std::string, FakeFileFaults> faults;
  /// Names that are directories (FindFile passes over them).
  std::map<std::string, bool> directories;
  int open_files = 0;      // files opened and not yet closed or destroyed
  int64_t bytes_read = 0;  // over all files, to show what was never read
};

}  // namespace kavro

#endif  // KAVRO_TESTS_FAKES_FAKE_FILES_H_
