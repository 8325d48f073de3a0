// The one way to open a file by a name that came from outside the program (a
// command line, the environment, a shared folder): no link another user
// planted is followed, no FIFO or device can hang or wake anything, and only
// a regular file is taken.
#ifndef KAVRO_PLATFORM_FILES_NAMED_FILE_H_
#define KAVRO_PLATFORM_FILES_NAMED_FILE_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/files/run_files.h"

namespace kavro {

/// What OpenNamedFile makes of the name.
enum class NamedAccess {
  /// An existing regular file, opened for reading.
  kRead,
  /// A new regular file, made by this call (O_EXCL), for reading and
  /// writing. Whatever already has the last name (a file, a link, a FIFO)
  /// makes it fail with EEXIST and stays as it is; a link as the last name is
  /// never followed.
  kCreateNew,
  /// A regular file for writing, emptied: an existing one (truncated), or a
  /// new one made by this call. An existing file must have one name only
  /// (a second hard link would change another name's file too), and in a
  /// sticky folder that everyone may write it must belong to the caller or
  /// to the folder's owner, as the kernel's protected_regular rule has it.
  kWrite,
  /// As kWrite, but nothing is emptied: every write goes to the file's end
  /// (O_APPEND).
  kAppend,
};

struct NamedOpenOptions {
  NamedAccess access = NamedAccess::kRead;
  /// The mode of a file the call makes (the umask applies).
  mode_t create_mode = 0644;
  /// The name may be this process's own standard error: /dev/stderr,
  /// /dev/fd/2, /proc/self/fd/2, or any name of the file that descriptor 2
  /// has open, whatever its kind. The result is then a duplicate of
  /// descriptor 2 (standard_error set), which writes as standard error does:
  /// nothing is truncated.
  bool standard_error_allowed = false;
  /// Where a relative name starts; AT_FDCWD is the current folder.
  int dir_fd = AT_FDCWD;
  /// kWrite, kAppend: files the one written must not be (the run's own files). The
  /// existing file is compared with each by device and inode when its name is
  /// looked at and again, once opened, right before it is emptied; a match
  /// fails the call with EPERM and a reason that names both, and nothing is
  /// cut.
  const RunFiles* kept_apart = nullptr;
};

/// A file OpenNamedFile opened, or why it did not.
struct NamedFile {
  /// Close-on-exec and blocking (O_NONBLOCK is cleared once the file is
  /// known to be a regular one); the caller closes it. -1 on a failure.
  int fd = -1;
  /// The system's error number of a failure: EACCES for a link that is not
  /// followed, EEXIST (kCreateNew) for a name in use, EISDIR for a folder,
  /// EINVAL for any other kind of file that is not a regular one (a FIFO, a
  /// device, a socket), EMLINK for a file with more than one name (kWrite,
  /// kAppend), EPERM for one of the run's own files (kWrite, kAppend, kept_apart),
  /// ELOOP for too many links; otherwise what the failing call gave.
  int error = 0;
  /// One line that names the file and says why it was refused or could not
  /// be opened, as "open(/tmp/x): No such file or directory" or
  /// "/tmp/pub/out is a symbolic link of user 1001 in /tmp/pub, a sticky
  /// folder that everyone may write: not followed"; empty on success.
  std::string reason;
  /// The file's status (fstat) once open.
  struct stat st = {};
  bool created = false;         // the call made the file
  bool standard_error = false;  // fd duplicates descriptor 2
  bool ok() const { return fd >= 0; }
};

/// Opens |path| as |options| say, resolving the name one component at a time
/// without the kernel's help: a symbolic link on the way (the last name
/// included, except for kCreateNew) is followed only where the kernel's
/// protected_symlinks rule would follow it, whatever that setting is on this
/// machine: the link belongs to the caller (the effective user), or its
/// folder is not both sticky and writable by everyone, or the link belongs
/// to its folder's owner. A link the rule refuses fails the call with
/// EACCES and a reason that names it. Links of /proc (/proc/self/exe,
/// /proc/self/fd/N) are the kernel's own and are followed by it.
/// The last name is opened with O_NOFOLLOW, O_NONBLOCK and O_NOCTTY, so that
/// a FIFO, a terminal or a device neither blocks nor becomes anything's
/// terminal, and a name that is no regular file is refused before it is
/// opened where lstat already shows it. Never retries past a signal that ends
/// the run (EINTR is then the error).
NamedFile OpenNamedFile(const std::string& path, const NamedOpenOptions& options = {});

/// Opens the folder |path| names, for listing (O_RDONLY, O_DIRECTORY), under
/// the rule of OpenNamedFile on links, the last name's included. A name that
/// is no folder fails with ENOTDIR and a reason that says what it is. The
/// files in it are opened by OpenNamedFile with the result's fd as dir_fd.
NamedFile OpenNamedFolder(const std::string& path, int dir_fd = AT_FDCWD);

/// Where |path| leads under the rule of OpenNamedFile, without opening the
/// last name: the folder it lies in and its name there, every link that the
/// rule allows followed (the last name's too, when |follow_last| is set).
struct NamedPlace {
  /// The folder: an O_PATH descriptor, good for the *at calls; the caller
  /// closes it. -1 on a failure.
  int dir_fd = -1;
  /// The folder as it can be shown (the path's own text up to the last
  /// name, or where the last link led).
  std::string folder;
  /// The last name in that folder.
  std::string name;
  /// The last name's lstat, when |exists|.
  bool exists = false;
  struct stat st = {};
  /// True when the last name is a /proc link the kernel resolves itself.
  bool kernel_link = false;
  int error = 0;
  std::string reason;
  bool ok() const { return dir_fd >= 0; }
};
NamedPlace FindNamedPlace(const std::string& path, bool follow_last, int dir_fd = AT_FDCWD);

/// The words for a file of |mode| that is not a regular file: "a FIFO",
/// "a folder", "a character device", ...
const char* FileKindText(mode_t mode);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_FILES_NAMED_FILE_H_
