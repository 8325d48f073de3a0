// Taking and giving back a UUCP lock file, and seeing a stale one for what
// it is.
#include "platform/serial/tty/uucp_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/files/named_file.h"
#include "platform/process/crash_cleanup.h"
#include "platform/process/retry.h"
#include "platform/serial/tty/device_access.h"
#include "platform/serial/tty/port_holders.h"

namespace kavro {

namespace {

bool WriteAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t done = RetryUnlessEnding([&] { return write(fd, text, size); });
    if (done <= 0) return false;
    text += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace

UucpLock::Result UucpLock::Take(const std::vector<std::string>& dirs, const std::string& name) {
  Release();
  holder_pid_ = 0;
  holder_path_.clear();
  stale_path_.clear();
  error_.clear();
  std::string writable;
  if (Result found = LookInFolders(dirs, name, writable); found != Result::kTaken) return found;
  const std::string file = writable + "/" + name;
  // Made whole under a name of this process's own, then linked into place:
  // link fails when the lock exists, so two programs never both take it.
  const std::string temporary = writable + "/LTMP." + std::to_string(getpid());
  if (!WriteTemporary(temporary)) return Result::kFailed;
  Result result = LinkIntoPlace(temporary, file);
  unlink(temporary.c_str());
  ForgetForCrash(temporary);
  if (result == Result::kTaken) {
    path_ = file;
    RememberForCrash(path_, false);
  }
  return result;
}

bool UucpLock::NotAFile(const std::string& file) {
  // A name that only a regular file may have: anything else there was put
  // by someone, and is neither removed nor read as a lock.
  struct stat st;
  if (lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
  error_ = file + " is " + FileKindText(st.st_mode) + ", not a lock file";
  return true;
}

bool UucpLock::HeldByLiveProcess(const std::string& file) {
  pid_t pid = UucpLockPid(file);
  if (!ProcessLives(pid)) return false;
  holder_pid_ = pid;
  holder_path_ = file;
  return true;
}

UucpLock::Result UucpLock::LookInFolders(const std::vector<std::string>& dirs,
                                         const std::string& name, std::string& writable) {
  // A live lock in any of the folders counts, wherever this run would put
  // its own; a stale one in a folder other than the one written is left.
  // One that names this process counts too: another port of this process
  // has the device.
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const std::string& dir : dirs) {
    if (seen.insert(ResolvedPath(dir)).second) folders.push_back(dir);
  }
  for (const std::string& dir : folders) {
    const std::string file = dir + "/" + name;
    if (NotAFile(file)) return Result::kNotAFile;
    if (HeldByLiveProcess(file)) return Result::kHeld;
    struct stat st;
    if (writable.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        access(dir.c_str(), W_OK | X_OK) == 0) {
      writable = dir;
    }
  }
  return writable.empty() ? Result::kNoFolder : Result::kTaken;
}

bool UucpLock::WriteTemporary(const std::string& temporary) {
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_ = "open(" + temporary + "): " + std::strerror(errno);
    return false;
  }
  RememberForCrash(temporary, false);
  char text[16];
  int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
  bool written = WriteAll(fd, text, static_cast<size_t>(length));
  int write_error = errno;
  // The mode is set apart from the umask, so that every program can read it.
  fchmod(fd, 0644);
  close(fd);
  if (written) return true;
  unlink(temporary.c_str());
  ForgetForCrash(temporary);
  error_ = "write(" + temporary + "): " + std::strerror(write_error);
  return false;
}

UucpLock::Result UucpLock::LinkIntoPlace(const std::string& temporary, const std::string& file) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (link(temporary.c_str(), file.c_str()) == 0) return Result::kTaken;
    if (errno != EEXIST) {
      error_ = "link(" + file + "): " + std::strerror(errno);
      return Result::kFailed;
    }
    if (NotAFile(file)) return Result::kNotAFile;
    if (HeldByLiveProcess(file)) return Result::kHeld;
    // Its process is gone: the lock protects nothing any more. A lock that
    // another program replaced meanwhile is a live one at the next link.
    stale_path_ = file;
    unlink(file.c_str());
  }
  return Result::kFailed;
}

void UucpLock::Release() {
  if (path_.empty()) return;
  // Another program may have removed a lock it took for stale and taken the
  // port: its file is not this run's to remove.
  if (UucpLockPid(path_) == getpid()) unlink(path_.c_str());
  ForgetForCrash(path_);
  path_.clear();
}

}  // namespace kavro
