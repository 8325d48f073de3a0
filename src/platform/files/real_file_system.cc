// The file system service on Linux: the run's private folder, exclusive
// creation that never follows a link, and names matched without regard to case.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/files/file_system.h"
#include "platform/files/named_file.h"
#include "platform/process/crash_cleanup.h"
#include "platform/process/retry.h"

namespace kavro {

namespace {

// Runs a system call again when a signal interrupts it, unless the signal
// ends the run.
template <typename Call>
auto Retry(Call call) {
  return RetryUnlessEnding(call);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class RealFile : public File {
 public:
  explicit RealFile(int fd) : fd_(fd) {}
  ~RealFile() override {
    if (fd_ >= 0) close(fd_);
  }

  IoResult Read(void* buffer, size_t size) override {
    if (fd_ < 0) return {0, EBADF};
    // A regular file gives all it has in one read; the loop only matters for
    // a read that a signal cut short.
    size_t done = 0;
    while (done < size) {
      ssize_t n = Retry([&] { return read(fd_, static_cast<char*>(buffer) + done, size - done); });
      if (n < 0) {
        if (done > 0) break;
        return {0, errno};
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return {static_cast<int64_t>(done), 0};
  }

  IoResult Write(const void* data, size_t size) override {
    if (fd_ < 0) return {0, EBADF};
    size_t done = 0;
    while (done < size) {
      ssize_t n =
          Retry([&] { return write(fd_, static_cast<const char*>(data) + done, size - done); });
      // The count written so far goes back with the reason, so that the
      // caller can say why a file came out short.
      if (n < 0) return {static_cast<int64_t>(done), errno};
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return {static_cast<int64_t>(done), 0};
  }

  IoResult Seek(int64_t offset) override {
    if (fd_ < 0) return {0, EBADF};
    if (offset < 0) return {0, EINVAL};
    off_t at = lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) return {0, errno};
    return {static_cast<int64_t>(at), 0};
  }

  IoResult Position() override {
    if (fd_ < 0) return {0, EBADF};
    off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return {0, errno};
    return {static_cast<int64_t>(at), 0};
  }

  IoResult Size() override {
    if (fd_ < 0) return {0, EBADF};
    struct stat st;
    if (fstat(fd_, &st) != 0) return {0, errno};
    return {static_cast<int64_t>(st.st_size), 0};
  }

  IoResult Close() override {
    if (fd_ < 0) return {0, EBADF};
    int fd = fd_;
    fd_ = -1;
    // Never retried: on Linux the descriptor is gone even when close reports EINTR.
    if (close(fd) != 0 && errno != EINTR) return {0, errno};
    return {0, 0};
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<File> FileOnDescriptor(int fd) { return std::make_unique<RealFile>(fd); }

OpenResult RealFileSystem::OpenRead(const std::string& path) {
  NamedFile opened = OpenNamedFile(path);
  if (!opened.ok()) return {nullptr, opened.error, opened.reason};
  return {std::make_unique<RealFile>(opened.fd), 0, {}};
}

OpenResult RealFileSystem::CreateNew(const std::string& path) {
  // Exclusive and without following a link: whatever has the name already
  // makes the create fail instead of being replaced or redirecting the write.
  NamedFile created = OpenNamedFile(path, {NamedAccess::kCreateNew, 0600});
  if (!created.ok()) return {nullptr, created.error, created.error == EEXIST ? std::string() : created.reason};
  RememberForCrash(path, false);
  return {std::make_unique<RealFile>(created.fd), 0, {}};
}

int RealFileSystem::Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0) return errno;
  ForgetForCrash(path);
  return 0;
}

RealFileSystem::~RealFileSystem() {
  if (run_folder_fd_ >= 0) close(run_folder_fd_);
}

namespace {

// The folder that |fd| holds open is still the one named |path|: someone may
// have removed it between its creation and the lock.
bool StillNamed(int fd, const std::string& path) {
  struct stat held;
  struct stat named;
  return fstat(fd, &held) == 0 && held.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

constexpr const char kMarkHead[] = "run folder of process ";

// The mark's text: this process and the moment it made the folder, which no
// user's file of that name would hold by chance.
std::string MarkText() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  char text[96];
  std::snprintf(text, sizeof text, "%s%ld, made at %lld.%09ld\n", kMarkHead,
                static_cast<long>(getpid()), static_cast<long long>(now.tv_sec), now.tv_nsec);
  return text;
}

// Whether |text| has the form MarkText writes.
bool IsMarkText(const std::string& text) {
  long pid = 0;
  long long seconds = 0;
  long nanoseconds = 0;
  int used = 0;
  const std::string form = std::string(kMarkHead) + "%ld, made at %lld.%9ld\n%n";
  return std::sscanf(text.c_str(), form.c_str(), &pid, &seconds, &nanoseconds, &used) == 3 &&
         static_cast<size_t>(used) == text.size() && pid > 0 && text.size() < 96;
}

// The mark in the folder |dir_fd|, read without following a link; false for
// anything that is not a regular file holding a mark's text.
bool HoldsMark(int dir_fd) {
  // Never followed, and never a FIFO's open that waits for a writer.
  NamedFile mark = OpenNamedFile(kRunMarkName, {NamedAccess::kRead, 0, false, dir_fd});
  if (!mark.ok()) return false;
  const int fd = mark.fd;
  char text[128];
  ssize_t n = -1;
  if (S_ISREG(mark.st.st_mode) && mark.st.st_size < 128) {
    n = Retry([&] { return read(fd, text, sizeof text); });
  }
  close(fd);
  return n > 0 && IsMarkText(std::string(text, static_cast<size_t>(n)));
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

FolderResult RealFileSystem::MakeRunFolder(const std::string& prefix) {
  if (run_folder_fd_ >= 0) return {{}, EEXIST, "mkdtemp(" + prefix + "XXXXXX)"};
  // A folder that vanishes, or that another process holds, before this one
  // has locked it is given up (removed, when it is still there and empty)
  // and a new one made.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = prefix + "XXXXXX";
    if (mkdtemp(path.data()) == nullptr) return {{}, errno, "mkdtemp(" + prefix + "XXXXXX)"};
    int fd = Retry([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
      int error = errno;
      if (error == ENOENT) continue;
      rmdir(path.c_str());
      return {{}, error, "open(" + path + ")"};
    }
    int locked = Retry([&] { return flock(fd, LOCK_EX | LOCK_NB); });
    // A file system without locks (some network mounts) still gets the
    // folder; a sweeping run cannot lock it there either, so leaves it.
    if ((locked != 0 && errno == EWOULDBLOCK) || !StillNamed(fd, path)) {
      close(fd);
      rmdir(path.c_str());
      continue;
    }
    RememberForCrash(path, true);
    const std::string mark = path + "/" + kRunMarkName;
    const std::string text = MarkText();
    int mark_fd = Retry([&] {
      return openat(fd, kRunMarkName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    int error = mark_fd < 0 ? errno : 0;
    if (mark_fd >= 0) {
      RememberForCrash(mark, false);
      RealFile file(mark_fd);
      IoResult put = file.Write(text.data(), text.size());
      IoResult closed = file.Close();
      error = !put.ok() ? put.error : put.value != static_cast<int64_t>(text.size()) ? ENOSPC
                                                                                     : closed.error;
    }
    if (error != 0) {
      unlinkat(fd, kRunMarkName, 0);
      ForgetForCrash(mark);
      rmdir(path.c_str());
      ForgetForCrash(path);
      close(fd);
      return {{}, error, (mark_fd < 0 ? "open(" : "write(") + mark + ")"};
    }
    run_folder_fd_ = fd;
    run_folder_ = path;
    return {path, 0, {}};
  }
  return {{}, EEXIST, "mkdtemp(" + prefix + "XXXXXX)"};
}

int RealFileSystem::RemoveRunFolder(const std::string& path) {
  if (run_folder_fd_ < 0 || path != run_folder_) return ENOENT;
  // The lock is held until the folder is gone, so that no sweeping run
  // meets it half removed.
  const std::string mark = path + "/" + kRunMarkName;
  if (unlinkat(run_folder_fd_, kRunMarkName, 0) == 0 || errno == ENOENT) ForgetForCrash(mark);
  int error = rmdir(path.c_str()) == 0 ? 0 : errno;
  if (error == 0 || error == ENOENT) ForgetForCrash(path);
  close(run_folder_fd_);
  run_folder_fd_ = -1;
  run_folder_.clear();
  return error;
}

FolderSweep RealFileSystem::RemoveLeftoverRunFolders(const std::string& prefix,
                                                    const std::vector<std::string>& run_files) {
  FolderSweep sweep;
  const size_t slash = prefix.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
  const std::string stem = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  const std::string shown = slash == std::string::npos ? "" : folder;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return sweep;
  const int dir_fd = dirfd(dir);
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Only names that mkdtemp could have made after the prefix.
    if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0) continue;
    bool random_part = true;
    for (size_t i = stem.size(); i < name.size(); ++i) {
      random_part = random_part && std::isalnum(static_cast<unsigned char>(name[i]));
    }
    const std::string path = shown + name;
    if (!random_part || path == run_folder_) continue;
    auto leave = [&](const std::string& why) { sweep.left.push_back({path, why}); };
    int fd = Retry([&] {
      return openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0) {
      // A file or a link of that name is no folder at all.
      if (errno != ENOTDIR && errno != ELOOP && errno != ENOENT) {
        leave(std::string("it cannot be opened: ") + std::strerror(errno));
      }
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      leave(std::string("it cannot be examined: ") + std::strerror(errno));
    } else if (st.st_uid != geteuid()) {
      leave("it belongs to another user");
    } else if ((st.st_mode & 07777) != 0700) {
      leave("its mode is " + Octal(st.st_mode) + ", not the 0700 of a run's folder");
    } else if (!HoldsMark(fd)) {
      // A run that is just making its folder has not marked it yet.
      leave("it holds no mark of a run of this program");
    } else if (Retry([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
      leave(errno == EWOULDBLOCK ? "a run that is still going holds it"
                                 : std::string("it cannot be locked: ") + std::strerror(errno));
    } else {
      // Everything in it must be the run's own before anything is deleted.
      std::string stranger;
      std::string linked;
      int list_fd = Retry([&] { return openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
      DIR* inside = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
      if (inside == nullptr) {
        if (list_fd >= 0) close(list_fd);
        stranger = ".";
      }
      while (inside != nullptr && stranger.empty() && linked.empty()) {
        struct dirent* item = readdir(inside);
        if (item == nullptr) break;
        const std::string file = item->d_name;
        if (file == "." || file == "..") continue;
        struct stat file_st;
        const bool own_name = file == kRunMarkName ||
                              std::find(run_files.begin(), run_files.end(), file) != run_files.end();
        if (!own_name || fstatat(fd, file.c_str(), &file_st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(file_st.st_mode) || file_st.st_uid != geteuid()) {
          stranger = file;
        } else if (file_st.st_nlink > 1) {
          // A run's own file has this one name; deleting one of several
          // names would take a name from a file the run never made.
          linked = file + " (" + std::to_string(file_st.st_nlink) + " names)";
        }
      }
      if (inside != nullptr) closedir(inside);
      if (stranger == ".") {
        leave("its files cannot be listed");
      } else if (!stranger.empty()) {
        leave("it holds " + stranger + ", which no run makes");
      } else if (!linked.empty()) {
        leave("it holds " + linked + ", a hard link to a file that is not only the run's");
      } else {
        for (const std::string& file : run_files) unlinkat(fd, file.c_str(), 0);
        unlinkat(fd, kRunMarkName, 0);
        if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) {
          sweep.removed.push_back(path);
        } else {
          leave(std::string("it cannot be removed: ") + std::strerror(errno));
        }
      }
    }
    close(fd);
  }
  closedir(dir);
  return sweep;
}

std::optional<std::string> RealFileSystem::FindFile(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (IsRegularFile(name)) return name;

  size_t slash = name.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  std::string prefix = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.empty()) return std::nullopt;

  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (struct dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, base.c_str()) != 0) continue;
    std::string candidate = prefix + entry->d_name;
    if (IsRegularFile(candidate)) {
      found = candidate;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace kavro
