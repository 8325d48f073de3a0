// Files: the program file, the temporary files, the transfer's files.
#ifndef KAVRO_PLATFORM_FILE_SYSTEM_H_
#define KAVRO_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kavro {

/// The result of a file operation: |value| is the count or position it gives,
/// |error| the system's error number (0 when the operation succeeded).
struct IoResult {
  int64_t value = 0;
  int error = 0;
  bool ok() const { return error == 0; }
};

/// An open file. Every operation reports its own failure; none ends the run.
class File {
 public:
  virtual ~File() = default;
  /// Reads up to |size| bytes; the count read is 0 at the end of the file.
  virtual IoResult Read(void* buffer, size_t size) = 0;
  /// Writes |size| bytes and gives the count written. A full disk (ENOSPC,
  /// EDQUOT) after part of the data is no error: the count is just short.
  virtual IoResult Write(const void* data, size_t size) = 0;
  /// Sets the read and write position to |offset| from the start.
  virtual IoResult Seek(int64_t offset) = 0;
  /// The current position.
  virtual IoResult Position() = 0;
  /// The file's size in bytes.
  virtual IoResult Size() = 0;
  /// Closes the file; later calls fail with EBADF.
  virtual IoResult Close() = 0;
};

/// A file just opened, or the reason it could not be.
struct OpenResult {
  std::unique_ptr<File> file;
  int error = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  /// Opens an existing file for reading only.
  virtual OpenResult OpenRead(const std::string& path) = 0;
  /// Creates or replaces a file for writing: an existing entry of that name is
  /// removed first, then the file is created exclusively without following a
  /// symbolic link, so a link planted under the name never redirects a write.
  virtual OpenResult CreateReplace(const std::string& path) = 0;
  /// Deletes the file; returns its error number, 0 on success.
  virtual int Remove(const std::string& path) = 0;
  /// Looks |name| up in the current directory: the exact name first, then an
  /// entry that matches it ignoring case. Only regular files qualify, never a
  /// directory. Gives the name of the entry found.
  virtual std::optional<std::string> FindFile(const std::string& name) = 0;
};

/// The file system of this machine.
class RealFileSystem : public FileSystem {
 public:
  OpenResult OpenRead(const std::string& path) override;
  OpenResult CreateReplace(const std::string& path) override;
  int Remove(const std::string& path) override;
  std::optional<std::string> FindFile(const std::string& name) override;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_FILE_SYSTEM_H_
