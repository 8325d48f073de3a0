// The run's own folder for its temporary files: made, locked and marked so
// that no other run takes it for a leftover, and the leftovers of killed runs
// swept away before a new one is made.
#ifndef KAVRO_UNPACK_RUN_FOLDER_H_
#define KAVRO_UNPACK_RUN_FOLDER_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/files/file_system.h"

namespace kavro {

/// The name of the mark that RunFolder::Make writes in a run folder.
inline constexpr const char* kRunMarkName = ".run-mark";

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

/// The text of a mark: this process and the moment it made the folder,
/// which no user's file of that name holds by chance.
std::string RunMarkText();

/// One run's folder. It is removed (with its mark) by Remove or, at the
/// latest, when the object goes; the files the run put in it go first.
class RunFolder {
 public:
  explicit RunFolder(FileSystem& files) : files_(files) {}
  ~RunFolder() { Remove(); }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  /// Makes the folder, |prefix| followed by six random letters and digits,
  /// mode 0700, holds a lock on it until Remove or the end of the process,
  /// and then writes its mark in it (kRunMarkName), so that
  /// RemoveLeftoverRunFolders of another run passes over it. A folder that
  /// vanishes, or that another process locks, before it is locked is made
  /// anew. A crash removes the folder and its mark until Remove does. Fails
  /// with EEXIST while this object holds a folder. Gives the folder's path,
  /// or the failure of the call that kept it from being made ("mkdtemp" of
  /// the name asked for, "open" or "write" of the folder or its mark).
  Result<std::string> Make(const std::string& prefix);
  /// Removes the mark and the folder (the caller removes its own files
  /// first) and lets the lock go; its error number, 0 on success. The
  /// object holds no folder afterwards, whether or not it could be removed.
  int Remove();

  /// The folder made; empty when none is held.
  const std::string& path() const { return path_; }

 private:
  FileSystem& files_;
  std::unique_ptr<Folder> folder_;  // holds the lock
  std::string path_;
};

/// Removes the folders that processes ended without a clean-up (a kill)
/// left, and only those plainly such a folder: named |prefix| and six
/// letters or digits, not |own|, owned by this user, of mode 0700, with a
/// mark that RunFolder::Make wrote, its lock free, and nothing in it but the
/// mark and regular files named in |run_files|. Deletes nothing in a folder
/// it leaves; gives each folder left with why.
FolderSweep RemoveLeftoverRunFolders(FileSystem& files, const std::string& prefix,
                                     const std::vector<std::string>& run_files,
                                     const std::string& own = {});

}  // namespace kavro

#endif  // KAVRO_UNPACK_RUN_FOLDER_H_
