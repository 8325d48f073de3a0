// Names from outside are walked one component at a time, so that the rule on
// links holds on every machine, whatever its fs.protected_symlinks says.
#include "platform/files/named_file.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "platform/process/retry.h"

namespace kavro {

namespace {

// As many links as the kernel follows in one name.
constexpr int kMaxLinks = 40;

// A descriptor that closes itself.
class Descriptor {
 public:
  // The value -1 stands for no descriptor. Copying is deleted because two owners of one number
  // would close it twice, and the second close could hit a descriptor opened since.
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it from then on; the destructor then finds
  // -1 and does nothing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // The old descriptor is closed here, so a folder below it has to be opened through get() before
  // the result is passed in, as the walk in FindNamedPlace does.
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string CallFailed(const char* call, const std::string& subject, int error) {
  return std::string(call) + "(" + subject + "): " + std::strerror(error);
}

// Splits |text| at its slashes and puts the pieces, in order, before what is still to be walked.
// Empty pieces vanish: "a//b/" gives "a", "b" and ".". The first slash of an absolute name leaves
// no trace here, so the caller must switch to the root itself.
void Prepend(std::deque<std::string>& parts, const std::string& text) {
  std::deque<std::string> front;
  size_t at = 0;
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(at, slash - at);
    if (!part.empty()) front.push_back(part);
    at = slash + 1;
  }
  // A name that ends in a slash names a folder.
  if (!text.empty() && text.back() == '/') front.push_back(".");
  parts.insert(parts.begin(), front.begin(), front.end());
}

// Both bits are needed: mode 01777 qualifies, while 0777 (not sticky) and 01770 (not writable by
// others) do not.
bool StickyForAll(const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

// The kernel's protected_symlinks rule.
bool MayFollow(const struct stat& link, const struct stat& folder) {
  // For a caller with user id 1000 and a folder of mode 01777 owned by user 0, links of users 1000
  // and 0 are followed and a link of user 1001 is not.
  return link.st_uid == geteuid() || !StickyForAll(folder) || link.st_uid == folder.st_uid;
}

bool InProc(int dir_fd) {
  struct statfs fs;
  // If fstatfs fails, the folder counts as an ordinary one, and its links are read and walked like
  // any others.
  return fstatfs(dir_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

int OpenPath(int dir_fd, const char* name, int flags) {
  // O_PATH gives a handle on the place without opening the object for reading or writing, so a
  // folder that may be searched but not listed can still be walked through.
  return RetryUnlessEnding([&] { return openat(dir_fd, name, flags | O_PATH | O_CLOEXEC); });
}

int RefusalError(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

std::string NotRegular(const std::string& path, mode_t mode) {
  return path + " is " + FileKindText(mode) + ", not a regular file";
}

std::string SharedFolderWords(const std::string& folder) {
  return (folder.empty() ? std::string(".") : folder) + ", a sticky folder that everyone may write";
}

bool IsStandardErrorName(const std::string& path) {
  // Only these exact spellings match; other names of the same file are found by device and inode
  // in OpenNamedFile.
  return path == "/dev/stderr" || path == "/dev/fd/2" || path == "/proc/self/fd/2";
}

NamedFile StandardErrorCopy() {
  NamedFile file;
  // The lowest number allowed is 3, so the copy never lands on 0, 1 or 2, even when one of those
  // is closed. It shares its file position and status flags with descriptor 2.
  int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    file.error = errno;
    file.reason = CallFailed("dup", "standard error", file.error);
    return file;
  }
  file.fd = fd;
  file.standard_error = true;
  fstat(fd, &file.st);
  return file;
}

NamedFile Failed(int error, std::string reason) {
  NamedFile file;
  file.error = error;
  file.reason = std::move(reason);
  return file;
}

// What the write of an existing file at |path| must not do: change a file of
// more names than this one, or one that another user left in a shared folder.
std::string WriteRefusal(const std::string& path, const struct stat& st, const struct stat& folder,
                         const std::string& folder_text, int& error) {
  // |error| is set only along with a refusal, so the caller tests the returned text. A count of 0,
  // a deleted file reached through /proc, passes.
  if (st.st_nlink > 1) {
    error = EMLINK;
    return path + " has " + std::to_string(st.st_nlink) +
           " names (hard links): writing it would change the file under every other name too";
  }
  if (StickyForAll(folder) && st.st_uid != geteuid() && st.st_uid != folder.st_uid) {
    error = EACCES;
    return path + " belongs to user " + std::to_string(st.st_uid) + " in " +
           SharedFolderWords(folder_text) + ": not written";
  }
  return {};
}

// The refusal of a file to be written that is one of |kept_apart|, or "".
std::string OwnFileRefusal(const std::string& path, const struct stat& st,
                           const RunFiles* kept_apart) {
  if (kept_apart == nullptr) return {};
  // An empty answer from Clash means that the file is none of the run's own.
  std::string clash = kept_apart->Clash(st);
  if (clash.empty()) return {};
  return path + " is " + clash + ": not written, so as not to destroy it";
}

}  // namespace

const char* FileKindText(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  return "not a regular file";
}

// Walks the name with a queue of parts left and a descriptor of the folder reached so far. A
// link's target is spliced in at the front of the queue: in "/tmp/l/x", with l leading to
// "../srv", the queue "l", "x" becomes "..", "srv", "x". Since ".." is looked up from the held
// descriptor, it means the real parent of that folder, not an edit of the text.
NamedPlace FindNamedPlace(const std::string& path, bool follow_last, int dir_fd) {
  NamedPlace place;
  if (path.empty()) {
    place.error = ENOENT;
    place.reason = CallFailed("open", path, ENOENT);
    return place;
  }
  std::deque<std::string> parts;
  Prepend(parts, path);
  if (parts.empty()) parts.push_back(".");
  std::string shown = path[0] == '/' ? "/" : "";
  Descriptor folder(path[0] == '/' ? OpenPath(AT_FDCWD, "/", O_DIRECTORY)
                                   : OpenPath(dir_fd, ".", O_DIRECTORY));
  if (folder.get() < 0) {
    place.error = errno;
    place.reason = CallFailed("open", path[0] == '/' ? "/" : ".", place.error);
    return place;
  }
  int links = 0;
  // |place| still has dir_fd -1 here, which makes ok() false; the folder held so far is closed by
  // its Descriptor.
  auto fail = [&](int error, std::string reason) {
    place.error = error;
    place.reason = std::move(reason);
    return place;
  };
  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    const bool last = parts.empty();
    // A final "." is kept, as the walk needs a last name to report: "/" ends up as the name "." in
    // the root.
    if (part == "." && !last) continue;
    const std::string here = shown + part;
    struct stat st;
    if (fstatat(folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int error = errno;
      // Only the last name may be missing, as it may be about to be created. For "new/" the
      // missing part is not the last, because "." follows it, so the walk fails.
      if (last && error == ENOENT) {
        place.name = part;
        break;
      }
      return fail(error, CallFailed("open", path, error));
    }
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      struct stat folder_st;
      if (fstat(folder.get(), &folder_st) != 0)
        return fail(errno, CallFailed("fstat", shown, errno));
      if (!MayFollow(st, folder_st)) {
        return fail(EACCES, here + " is a symbolic link of user " + std::to_string(st.st_uid) +
                                " in " + SharedFolderWords(shown) +
                                ": not followed, as any user may have put it there");
      }
      if (InProc(folder.get())) {
        // /proc/self/fd/N and /proc/self/exe name what a process has open,
        // which may have no name at all (a pipe, a deleted file): the kernel
        // follows them itself.
        if (last) {
          place.kernel_link = true;
          place.exists = true;
          place.st = st;
          place.name = part;
          break;
        }
        // Without O_NOFOLLOW, so that the kernel itself goes through the /proc link to the folder
        // behind it.
        int next = OpenPath(folder.get(), part.c_str(), O_DIRECTORY);
        if (next < 0) return fail(errno, CallFailed("open", path, errno));
        folder.Reset(next);
        shown = here + "/";
        continue;
      }
      // The count covers the whole walk, not one part, so links that lead to each other end here:
      // 40 are followed and the next one fails.
      if (++links > kMaxLinks) return fail(ELOOP, CallFailed("open", path, ELOOP));
      char target[PATH_MAX];
      ssize_t length = readlinkat(folder.get(), part.c_str(), target, sizeof target - 1);
      if (length <= 0)
        return fail(errno, CallFailed("readlink", here, length < 0 ? errno : ENOENT));
      // readlinkat writes no terminating zero, so the string is built from the length.
      const std::string to(target, static_cast<size_t>(length));
      Prepend(parts, to);
      if (parts.empty()) parts.push_back(".");
      // A relative target goes on from the folder that holds the link, which |folder| already is;
      // an absolute one starts again at the root.
      if (to[0] == '/') {
        folder.Reset(OpenPath(AT_FDCWD, "/", O_DIRECTORY));
        if (folder.get() < 0) return fail(errno, CallFailed("open", "/", errno));
        shown = "/";
      }
      continue;
    }
    if (last) {
      place.exists = true;
      place.st = st;
      place.name = part;
      break;
    }
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, CallFailed("open", path, ENOTDIR));
    // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the fstatat above,
    // so the ownership rule cannot be bypassed.
    int next = OpenPath(folder.get(), part.c_str(), O_DIRECTORY | O_NOFOLLOW);
    if (next < 0) return fail(errno, CallFailed("open", path, errno));
    folder.Reset(next);
    shown = here + "/";
  }
  // For "out.txt" nothing was walked and the folder is "."; for "/tmp/a" it is "/tmp/".
  place.folder = shown.empty() ? "." : shown;
  place.dir_fd = folder.Release();
  return place;
}

NamedFile OpenNamedFile(const std::string& path, const NamedOpenOptions& options) {
  if (options.standard_error_allowed && IsStandardErrorName(path)) return StandardErrorCopy();
  const NamedAccess access = options.access;
  // A name that changes between the look and the open (a file made or
  // removed meanwhile) is looked at again, a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // For kCreateNew a link as the last name is reported as existing, even a dangling one, and so
    // ends in EEXIST below.
    NamedPlace place = FindNamedPlace(path, access != NamedAccess::kCreateNew, options.dir_fd);
    if (!place.ok()) return Failed(place.error, place.reason);
    Descriptor folder(place.dir_fd);
    const char* name = place.name.c_str();
    struct stat folder_st = {};
    fstat(folder.get(), &folder_st);
    const std::string folder_text = place.folder;

    if (options.standard_error_allowed && place.exists) {
      struct stat target, err;
      // Flag 0 follows a /proc link to its target. If standard error was redirected to run.log and
      // |path| is run.log, the duplicate is returned, so the log is not truncated and both writers
      // share one position.
      if (fstatat(folder.get(), name, &target, 0) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
          target.st_dev == err.st_dev && target.st_ino == err.st_ino) {
        return StandardErrorCopy();
      }
    }

    Descriptor fd;
    bool created = false;
    const bool writes = access == NamedAccess::kWrite || access == NamedAccess::kAppend;
    if (!place.exists) {
      if (access == NamedAccess::kRead) return Failed(ENOENT, CallFailed("open", path, ENOENT));
      const int flags = (access == NamedAccess::kCreateNew ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL |
                        O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                        (access == NamedAccess::kAppend ? O_APPEND : 0);
      fd.Reset(RetryUnlessEnding(
          [&] { return openat(folder.get(), name, flags, options.create_mode); }));
      if (fd.get() < 0) {
        int error = errno;
        // Someone made the file since the look. The next attempt treats it as an existing file,
        // with all the checks for one; kCreateNew has to fail instead.
        if (error == EEXIST && writes) continue;
        return Failed(error, CallFailed("open", path, error));
      }
      created = true;
    } else {
      if (access == NamedAccess::kCreateNew)
        return Failed(EEXIST, CallFailed("open", path, EEXIST));
      // For a /proc link |place.st| describes the link, not its target, so the kind and the write
      // rules are checked only after the open.
      if (!place.kernel_link && !S_ISREG(place.st.st_mode)) {
        return Failed(RefusalError(place.st.st_mode), NotRegular(path, place.st.st_mode));
      }
      int error = 0;
      std::string refusal;
      if (writes && !place.kernel_link) {
        refusal = WriteRefusal(path, place.st, folder_st, folder_text, error);
        if (!refusal.empty()) return Failed(error, refusal);
      }
      if (writes) {
        struct stat target;
        if (fstatat(folder.get(), name, &target, 0) == 0) {
          refusal = OwnFileRefusal(path, target, options.kept_apart);
          if (!refusal.empty()) return Failed(EPERM, refusal);
        }
      }
      // There is no O_TRUNC: the file must stay uncut until the opened descriptor has passed the
      // checks below.
      const int flags = (access == NamedAccess::kRead ? O_RDONLY : O_WRONLY) | O_NONBLOCK |
                        O_NOCTTY | O_CLOEXEC | (place.kernel_link ? 0 : O_NOFOLLOW) |
                        (access == NamedAccess::kAppend ? O_APPEND : 0);
      fd.Reset(RetryUnlessEnding([&] { return openat(folder.get(), name, flags); }));
      if (fd.get() < 0) {
        error = errno;
        // Replaced by a link, or removed, since the look.
        if ((error == ELOOP || error == ENOENT) && !place.kernel_link) continue;
        return Failed(error, CallFailed("open", path, error));
      }
      // What was opened decides, whatever the look saw.
      struct stat opened;
      if (fstat(fd.get(), &opened) != 0) return Failed(errno, CallFailed("fstat", path, errno));
      if (!S_ISREG(opened.st_mode))
        return Failed(RefusalError(opened.st_mode), NotRegular(path, opened.st_mode));
      if (writes) {
        // The name may have come to mean another file between the look and the open, so the rules
        // are applied again to the descriptor that will be written.
        refusal = WriteRefusal(path, opened, folder_st, folder_text, error);
        if (!refusal.empty()) return Failed(error, refusal);
        refusal = OwnFileRefusal(path, opened, options.kept_apart);
        if (!refusal.empty()) return Failed(EPERM, refusal);
      }
      if (access == NamedAccess::kWrite) {
        if (ftruncate(fd.get(), 0) != 0) return Failed(errno, CallFailed("ftruncate", path, errno));
      }
    }
    // The present flags are read first so that clearing O_NONBLOCK keeps the others, such as the
    // O_APPEND of kAppend.
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return Failed(errno, CallFailed("fcntl", path, errno));
    }
    NamedFile file;
    file.created = created;
    // Taken after the truncation, so the status handed back describes the file as the caller
    // receives it.
    if (fstat(fd.get(), &file.st) != 0) return Failed(errno, CallFailed("fstat", path, errno));
    file.fd = fd.Release();
    return file;
  }
  return Failed(EAGAIN, path + " kept changing while it was being opened");
}

NamedFile OpenNamedFolder(const std::string& path, int dir_fd) {
  NamedPlace place = FindNamedPlace(path, true, dir_fd);
  if (!place.ok()) return Failed(place.error, place.reason);
  Descriptor folder(place.dir_fd);
  if (!place.exists) return Failed(ENOENT, CallFailed("open", path, ENOENT));
  if (!place.kernel_link && !S_ISDIR(place.st.st_mode)) {
    return Failed(ENOTDIR, path + " is " + FileKindText(place.st.st_mode) + ", not a folder");
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                    (place.kernel_link ? 0 : O_NOFOLLOW);
  // The walk's O_PATH descriptor cannot be used for listing, so the folder is opened anew by its
  // name in |folder|. There is no second attempt here: a name that changed since the look makes
  // the call fail.
  Descriptor fd(RetryUnlessEnding([&] { return openat(folder.get(), place.name.c_str(), flags); }));
  if (fd.get() < 0) return Failed(errno, CallFailed("open", path, errno));
  NamedFile file;
  if (fstat(fd.get(), &file.st) != 0) return Failed(errno, CallFailed("fstat", path, errno));
  file.fd = fd.Release();
  return file;
}

}  // namespace kavro
