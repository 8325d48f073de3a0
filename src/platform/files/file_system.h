// Files: the program file, the temporary files, the transfer's files.
#ifndef KAVRO_PLATFORM_FILES_FILE_SYSTEM_H_
#define KAVRO_PLATFORM_FILES_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro {

/// The result of a file operation: |value| is the count or position it gives,
/// |error| the system's error number (0 when the operation succeeded).
struct IoResult {
  int64_t value = 0;
  int error = 0;
  bool ok() const { return error == 0; }
};

/// An open file. Every operation reports its own failure; none ends the run.
/// The real file is RealFileSystem's; the tests' lives in FakeFileSystem
/// (tests/fakes/fake_files.h).
class File {
 public:
  virtual ~File() = default;
  /// Reads up to |size| bytes; the count read is 0 at the end of the file.
  virtual IoResult Read(void* buffer, size_t size) = 0;
  /// Writes |size| bytes and gives the count written. When the count falls
  /// short, |error| says why (ENOSPC for a full disk), also after part of the
  /// data.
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

/// The real file on the open descriptor |fd|, which it then owns and closes
/// (the files RealFileSystem opens are of this kind).
std::unique_ptr<File> FileOnDescriptor(int fd);

/// A file just opened, or the reason it could not be.
struct OpenResult {
  std::unique_ptr<File> file;
  int error = 0;
  /// One line on why, naming the file (a link not followed, a FIFO); empty
  /// where the call and |error| say it all.
  std::string reason;
};

/// A folder just made, or the reason it could not be: |error| and the call
/// that failed with its subject, e.g. "mkdtemp(./x.XXXXXX)".
struct FolderResult {
  std::string path;
  int error = 0;
  std::string failed_call;
};

/// What a sweep of leftover folders did: the folders it removed, and each
/// folder of the name's form that it left, with why.
struct FolderSweep {
  struct Left {
    std::string path;
    std::string why;
  };
  std::vector<std::string> removed;
  std::vector<Left> left;
};

/// The name of the mark that MakeRunFolder writes in a run folder.
inline constexpr const char* kRunMarkName = ".run-mark";

/// The files the run reads and writes. Abstract so that a test can make any
/// file operation fail: the real file system is RealFileSystem (below), the
/// tests' is FakeFileSystem (tests/fakes/fake_files.h).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  /// Opens an existing regular file for reading only, as OpenNamedFile
  /// (named_file.h) does: a link the kernel's strict rule refuses, a FIFO, a
  /// device or a folder fails, with |reason| naming it.
  virtual OpenResult OpenRead(const std::string& path) = 0;
  /// Creates a new file for writing (and reading back what was written,
  /// after a Seek), exclusively and without following a
  /// symbolic link: whatever already has the name (a file, a link) makes it
  /// fail with EEXIST and stays as it is. A crash removes the file
  /// (crash_cleanup.h) until Remove does.
  virtual OpenResult CreateNew(const std::string& path) = 0;
  /// Deletes the file; returns its error number, 0 on success.
  virtual int Remove(const std::string& path) = 0;

  /// Makes the run's own folder, |prefix| followed by six random letters and
  /// digits (mkdtemp), mode 0700, holds a lock on it until RemoveRunFolder or
  /// the end of the process, and then writes its mark in it (kRunMarkName,
  /// naming the process and when it made the folder), so that
  /// RemoveLeftoverRunFolders of another run passes over it. A folder that
  /// vanishes before it is locked is made anew. A crash removes the folder
  /// and its mark until RemoveRunFolder does.
  virtual FolderResult MakeRunFolder(const std::string& prefix) = 0;
  /// Removes the folder MakeRunFolder made, with its mark (the caller removes
  /// its own files first), and lets its lock go; returns its error number, 0
  /// on success.
  virtual int RemoveRunFolder(const std::string& path) = 0;
  /// Removes the folders that processes ended without a clean-up (a kill)
  /// left in the current directory, and only those plainly such a folder:
  /// named |prefix| and six letters or digits, owned by this user, of mode
  /// 0700, with a mark that MakeRunFolder wrote, its lock free, and nothing
  /// in it but the mark and regular files named in |run_files|. Deletes
  /// nothing in a folder it leaves; gives each folder left with why.
  virtual FolderSweep RemoveLeftoverRunFolders(const std::string& prefix,
                                               const std::vector<std::string>& run_files) = 0;
  /// Looks |name| up in the current directory: the exact name first, then an
  /// entry that matches it ignoring case. Only regular files qualify, never a
  /// directory. Gives the name of the entry found.
  virtual std::optional<std::string> FindFile(const std::string& name) = 0;
};

/// The file system of this machine.
class RealFileSystem : public FileSystem {
 public:
  OpenResult OpenRead(const std::string& path) override;
  RealFileSystem() = default;
  ~RealFileSystem() override;
  RealFileSystem(const RealFileSystem&) = delete;
  RealFileSystem& operator=(const RealFileSystem&) = delete;

  OpenResult CreateNew(const std::string& path) override;
  int Remove(const std::string& path) override;
  FolderResult MakeRunFolder(const std::string& prefix) override;
  int RemoveRunFolder(const std::string& path) override;
  FolderSweep RemoveLeftoverRunFolders(const std::string& prefix,
                                       const std::vector<std::string>& run_files) override;
  std::optional<std::string> FindFile(const std::string& name) override;

 private:
  int run_folder_fd_ = -1;  // holds the run folder's lock
  std::string run_folder_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_FILES_FILE_SYSTEM_H_
