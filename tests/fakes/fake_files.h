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

/// The folder MakeUniqueFolder makes for the run, and the temporary files in it.
inline constexpr const char* kFakeRunFolder = "./kavro-upgrade.AbC123";
inline constexpr const char* kFakeLoaderTempFile = "./kavro-upgrade.AbC123/tmp.001";
inline constexpr const char* kFakeFlashTempFile = "./kavro-upgrade.AbC123/tmp.002";

/// What can go wrong with one file name.
struct FakeFileFaults {
  int open_error = 0;    // OpenRead fails with this error
  int create_error = 0;  // CreateNew fails with this error
  int read_error = 0;    // every Read fails with this error
  int write_error = 0;   // every Write fails with this error
  int seek_error = 0;    // Seek, Position and Size fail with this error
  int remove_error = 0;  // Remove fails with this error
  int64_t space = -1;    // bytes that still fit before the disk is full (-1: no limit)
  // Bytes the file keeps of what it is sent (-1: all): a file system that
  // reports every write as made and silently drops the rest.
  int64_t kept = -1;
};

/// A folder other than ".", which is always there.
struct FakeFolder {
  bool locked = false;  // someone holds its lock (a test sets it for a live run)
  uint32_t uid = 1000;  // the owner; FakeFileSystem::user is this process's
  uint32_t mode = 0700;
};

class FakeFileSystem : public FileSystem {
 public:
  OpenedFile OpenRead(const std::string& path) override;
  OpenedFile CreateNew(const std::string& path) override;
  int Remove(const std::string& path) override;
  /// |prefix| and "AbC123"; EEXIST when that folder is there already.
  Result<std::string> MakeUniqueFolder(const std::string& prefix) override;
  Result<std::unique_ptr<Folder>> OpenFolder(const std::string& path) override;
  int RemoveFolder(const std::string& path) override;
  uint32_t UserId() override { return user; }
  std::optional<std::string> FindFile(const std::string& name) override;

  /// The contents by name; a test fills and reads it directly.
  std::map<std::string, std::string> files;
  std::map<std::string, FakeFileFaults> faults;
  /// Names that are directories (FindFile passes over them).
  std::map<std::string, bool> directories;
  /// Folders by path ("./name"). A new file in a folder needs the folder
  /// here, unless it is ".".
  std::map<std::string, FakeFolder> folders;
  /// The number of names of a file that has more than one (a hard link made
  /// elsewhere); every other file has one.
  std::map<std::string, uint32_t> links;
  int make_folder_error = 0;  // MakeUniqueFolder fails with this error
  uint32_t user = 1000;
  int open_files = 0;      // files opened and not yet closed or destroyed
  int64_t bytes_read = 0;  // over all files, to show what was never read
};

}  // namespace kavro

#endif  // KAVRO_TESTS_FAKES_FAKE_FILES_H_
