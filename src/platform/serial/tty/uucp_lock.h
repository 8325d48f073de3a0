// The UUCP lock file that terminal programs (minicom, picocom, cu) honour:
// taken beside the kernel's locks so that such programs leave a port alone.
#ifndef KAVRO_PLATFORM_SERIAL_TTY_UUCP_LOCK_H_
#define KAVRO_PLATFORM_SERIAL_TTY_UUCP_LOCK_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavro {

/// A UUCP lock file that this process holds; removed when the lock goes.
class UucpLock {
 public:
  enum class Result {
    kTaken,     // the lock file now names this process
    kHeld,      // a live process holds it (holder_pid, path)
    kNoFolder,  // no lock folder exists or lets this user write: no lock taken
    kFailed,    // the folder let the user in, but the file could not be made (error)
    kNotAFile,  // something that is no lock file (a folder, a FIFO, a link) has the
                // lock's name: no lock taken, and error() says what it is
  };

  UucpLock() = default;
  ~UucpLock() { Release(); }
  UucpLock(const UucpLock&) = delete;
  UucpLock& operator=(const UucpLock&) = delete;

  /// Takes the lock |name| (UucpLockName) in the first of |dirs| that lets
  /// this user write, at once or not at all: the file is made whole under
  /// another name and linked into place, so that no other program ever
  /// reads half a lock. A lock whose process no longer lives is removed and
  /// the lock taken (stale_path says which). Lock files in the other
  /// folders count as well: a live one there is kHeld.
  Result Take(const std::vector<std::string>& dirs, const std::string& name);
  /// Removes the file, as long as it still names this process. Does nothing
  /// when no lock is held.
  void Release();

  bool held() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  pid_t holder_pid() const { return holder_pid_; }
  const std::string& holder_path() const { return holder_path_; }
  const std::string& stale_path() const { return stale_path_; }
  const std::string& error() const { return error_; }

 private:
  // True, with error(), when something other than a regular file has the
  // name |file|.
  bool NotAFile(const std::string& file);
  // True, with holder_pid and holder_path, when the lock file |file| names
  // a live process.
  bool HeldByLiveProcess(const std::string& file);
  // Looks at the lock in each of |dirs| (each folder once) and finds the
  // first that lets this user write: kTaken then, with |writable|.
  Result LookInFolders(const std::vector<std::string>& dirs, const std::string& name,
                       std::string& writable);
  // Writes this process's lock text to |temporary|; false with error().
  bool WriteTemporary(const std::string& temporary);
  // Links |temporary| to |file|, past a stale lock there.
  Result LinkIntoPlace(const std::string& temporary, const std::string& file);

  std::string path_;
  pid_t holder_pid_ = 0;
  std::string holder_path_;
  std::string stale_path_;
  std::string error_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_TTY_UUCP_LOCK_H_
