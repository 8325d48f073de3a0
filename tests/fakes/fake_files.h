// Files in memory, with the faults a test injects by name.
#ifndef KAVRO_TESTS_FAKES_FAKE_FILES_H_
#define KAVRO_TESTS_FAKES_FAKE_FILES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/file_system.h"

namespace kavro {

/// The folder MakeRunFolder makes, and the temporary files in it.
inline constexpr const char* kFakeRunFolder = "./kavro-upgrade.AbC123";
inline constexpr const char* kFakeLoaderTempFile = "./kavro-upgrade.AbC123/tmp.001";
inline constexpr const char* kFakeFlashTempFile = "./kavro-upgrade.AbC123/tmp.002";

/// What can go wrong with one file name.
struct FakeFileFaults {
  int open_error = 0;      // OpenRead fails with this error
  int create_error = 0;    // CreateNew fails with this error
  int read_error = 0;      // every Read fails with this error
  int write_error = 0;     // every Write fails with this error
  int seek_error = 0;      // Seek, Position and Size fail with this error
  int remove_error = 0;    // Remove fails with this error
  int64_t space = -1;      // bytes that still fit before the disk is full (-1: no limit)
};

class FakeFileSystem : public FileSystem {
 public:
  OpenResult OpenRead(const std::string& path) override;
  OpenResult CreateNew(const std::string& path) override;
  int Remove(const std::string& path) override;
  FolderResult MakeRunFolder(const std::string& prefix) override;
  int RemoveRunFolder(const std::string& path) override;
  FolderSweep RemoveLeftoverRunFolders(const std::string& prefix,
                                       const std::vector<std::string>& run_files) override;
  std::optional<std::string> FindFile(const std::string& name) override;

  /// The contents by name; a test fills and reads it directly.
  std::map<std::string, std::string> files;
  std::map<std::string, FakeFileFaults> faults;
  /// Names that are directories (FindFile passes over them).
  std::map<std::string, bool> directories;
  /// Run folders by path: true while a live run holds its lock. A new file
  /// in a folder needs the folder here, unless it is ".".
  std::map<std::string, bool> run_folders;
  int make_folder_error = 0;  // MakeRunFolder fails with this error
  int open_files = 0;      // files opened and not yet closed or destroyed
  int64_t bytes_read = 0;  // over all files, to show what was never read
};

}  // namespace kavro

#endif  // KAVRO_TESTS_FAKES_FAKE_FILES_H_
