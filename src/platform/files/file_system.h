// Files: the program file, the temporary files, the transfer's files.
#ifndef KAVRO_PLATFORM_FILES_FILE_SYSTEM_H_
#define KAVRO_PLATFORM_FILES_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace kavro {

/// An open file. Every operation reports its own failure; none ends the run.
/// A failure names the system call ("read", "write", "lseek", "fstat",
/// "close") and the system's error; the file's name is the caller's to add.
/// The real file is RealFileSystem's; the tests' lives in FakeFileSystem
/// (tests/fakes/fake_files.h).
class File {
 public:
  virtual ~File() = default;
  /// Reads up to |size| bytes and gives the count read, 0 at the end of the
  /// file.
  virtual Result<int64_t> Read(void* buffer, size_t size) = 0;
  /// Writes all |size| bytes, or fails saying why (ENOSPC for a full disk);
  /// the failure's |done| is the count written before it, so that a caller
  /// can tell how short the file came out. A write that the system takes no
  /// more of without an error fails with error 0 and the reason
  /// kWriteStoppedShort.
  virtual Result<void> Write(const void* data, size_t size) = 0;
  /// Sets the read and write position to |offset| from the start, and gives
  /// it.
  virtual Result<int64_t> Seek(int64_t offset) = 0;
  /// The current position.
  virtual Result<int64_t> Position() = 0;
  /// The file's size in bytes.
  virtual Result<int64_t> Size() = 0;
  /// Closes the file; later calls fail with EBADF.
  virtual Result<void> Close() = 0;
};

/// The reason of a write that stopped before its end with no error.
inline constexpr const char* kWriteStoppedShort = "the write stopped short";

/// The failure of the file operation |call| with the system's |error|, after
/// |done| bytes of it.
inline Failure FileCallFailed(const char* call, int error, int64_t done = 0) {
  Failure failure = Failure::OfCall(call, {}, error);
  failure.done = done;
  return failure;
}

/// The real file on the open descriptor |fd|, which it then owns and closes
/// (the files RealFileSystem opens are of this kind).
std::unique_ptr<File> FileOnDescriptor(int fd);

/// A file just opened, or why it could not be: the call "open", its subject
/// and the system's reason, or, where a line of its own names the file and
/// why (a link not followed, a FIFO), that line with no call. The failure's
/// error is the system's error number either way.
using OpenedFile = Result<std::unique_ptr<File>>;

/// The failure of an open of |subject| with the system's |error|; |line|,
/// where it is not empty, says why in words of its own.
inline Failure OpenFailed(const std::string& subject, int error, std::string line = {}) {
  if (line.empty()) return Failure::OfCall("open", subject, error);
  return Failure{{}, subject, std::move(line), error};
}

/// What the system tells of a folder, or of a name in one, without following
/// a link.
struct EntryInfo {
  bool folder = false;
  bool regular = false;  // a regular file
  uint32_t uid = 0;      // the owner
  uint32_t mode = 0;     // the permission bits (07777)
  uint32_t links = 1;    // the number of names it has
};

/// An open folder. Names are looked up in the folder that was opened, so a
/// folder renamed or replaced meanwhile cannot redirect them, and never
/// through a symbolic link. Every operation reports its own failure.
class Folder {
 public:
  virtual ~Folder() = default;
  /// The path it was opened by.
  virtual const std::string& path() const = 0;
  /// Takes an exclusive lock on the folder without waiting: 0, EWOULDBLOCK
  /// while another holder has it, or the system's error. It is held until
  /// the Folder is destroyed; a file system without locks gives its error.
  virtual int TryLock() = 0;
  /// The folder itself, or why it cannot be examined.
  virtual Result<EntryInfo> Info() = 0;
  /// True while path() still names this folder: it was neither removed nor
  /// replaced since it was opened.
  virtual bool StillNamed() = 0;
  /// The names in the folder, "." and ".." left out, or why it cannot be
  /// listed.
  virtual Result<std::vector<std::string>> List() = 0;
  /// |name| in the folder, or why it cannot be examined.
  virtual Result<EntryInfo> InfoOf(const std::string& name) = 0;
  /// As FileSystem::CreateNew, for |name| in the folder.
  virtual OpenedFile CreateNew(const std::string& name) = 0;
  /// Opens |name| in the folder for reading only, without waiting (a FIFO
  /// cannot hold it up).
  virtual OpenedFile OpenRead(const std::string& name) = 0;
  /// Deletes the file |name| in the folder; its error number, 0 on success.
  virtual int Remove(const std::string& name) = 0;
};

/// The files the run reads and writes. Abstract so that a test can make any
/// file operation fail: the real file system is RealFileSystem (below), the
/// tests' is FakeFileSystem (tests/fakes/fake_files.h).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  /// Opens an existing regular file for reading only, as OpenNamedFile
  /// (named_file.h) does: a link the kernel's strict rule refuses, a FIFO, a
  /// device or a folder fails, with |reason| naming it.
  virtual OpenedFile OpenRead(const std::string& path) = 0;
  /// Creates a new file for writing (and reading back what was written,
  /// after a Seek), exclusively and without following a
  /// symbolic link: whatever already has the name (a file, a link) makes it
  /// fail with EEXIST and stays as it is. A crash removes the file
  /// (crash_cleanup.h) until Remove does.
  virtual OpenedFile CreateNew(const std::string& path) = 0;
  /// Deletes the file; returns its error number, 0 on success.
  virtual int Remove(const std::string& path) = 0;

  /// Makes a new folder named |prefix| and six random letters and digits
  /// (mkdtemp), mode 0700, and gives its path; a failure names the call
  /// "mkdtemp" and the name asked for ("./x.XXXXXX"). A crash removes it
  /// until RemoveFolder does.
  virtual Result<std::string> MakeUniqueFolder(const std::string& prefix) = 0;
  /// Opens the folder |path|; a symbolic link of that name fails with ELOOP,
  /// anything else but a folder with ENOTDIR.
  virtual Result<std::unique_ptr<Folder>> OpenFolder(const std::string& path) = 0;
  /// Removes the empty folder |path|; returns its error number, 0 on success.
  virtual int RemoveFolder(const std::string& path) = 0;
  /// The user this process acts as.
  virtual uint32_t UserId() = 0;
  /// Looks |name| up in the current directory: the exact name first, then an
  /// entry that matches it ignoring case. Only regular files qualify, never a
  /// directory. Gives the name of the entry found.
  virtual std::optional<std::string> FindFile(const std::string& name) = 0;
};

/// The file system of this machine.
class RealFileSystem : public FileSystem {
 public:
  OpenedFile OpenRead(const std::string& path) override;
  OpenedFile CreateNew(const std::string& path) override;
  int Remove(const std::string& path) override;
  Result<std::string> MakeUniqueFolder(const std::string& prefix) override;
  Result<std::unique_ptr<Folder>> OpenFolder(const std::string& path) override;
  int RemoveFolder(const std::string& path) override;
  uint32_t UserId() override;
  std::optional<std::string> FindFile(const std::string& name) override;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_FILES_FILE_SYSTEM_H_
