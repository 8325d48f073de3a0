// The file system service on Linux: the run's private folder, exclusive
// creation that never follows a link, and names matched without regard to case.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>

#include "platform/files/file_system.h"
#include "platform/process/crash_cleanup.h"

namespace kavro {

namespace {

// Runs a system call again as long as a signal interrupts it.
template <typename Call>
auto Retry(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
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

OpenResult RealFileSystem::OpenRead(const std::string& path) {
  int fd = Retry([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return {nullptr, errno};
  return {std::make_unique<RealFile>(fd), 0};
}

OpenResult RealFileSystem::CreateNew(const std::string& path) {
  // Exclusive and without following a link: whatever has the name already
  // makes the create fail instead of being replaced or redirecting the write.
  int fd = Retry([&] {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) return {nullptr, errno};
  RememberForCrash(path, false);
  return {std::make_unique<RealFile>(fd), 0};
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

// The folder that |fd| holds open is still the one named |path|: a sweeping
// run may have removed it between its creation and the lock.
bool StillNamed(int fd, const std::string& path) {
  struct stat held;
  struct stat named;
  return fstat(fd, &held) == 0 && held.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

FolderResult RealFileSystem::MakeRunFolder(const std::string& prefix) {
  if (run_folder_fd_ >= 0) return {{}, EEXIST};
  // A run that sweeps leftovers at the same moment may take a folder that is
  // made but not yet locked; it removes it, and the next name is tried.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = prefix + "XXXXXX";
    if (mkdtemp(path.data()) == nullptr) return {{}, errno};
    int fd = Retry([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
      int error = errno;
      rmdir(path.c_str());
      return {{}, error};
    }
    int locked = Retry([&] { return flock(fd, LOCK_EX | LOCK_NB); });
    // A file system without locks (some network mounts) still gets the
    // folder; a sweeping run cannot lock it there either, so leaves it.
    if (locked != 0 && errno == EWOULDBLOCK) {
      close(fd);
      continue;
    }
    if (!StillNamed(fd, path)) {
      close(fd);
      continue;
    }
    RememberForCrash(path, true);
    run_folder_fd_ = fd;
    run_folder_ = path;
    return {path, 0};
  }
  return {{}, EEXIST};
}

int RealFileSystem::RemoveRunFolder(const std::string& path) {
  if (run_folder_fd_ < 0 || path != run_folder_) return ENOENT;
  // The lock is held until the folder is gone, so that no sweeping run
  // meets it half removed.
  int error = rmdir(path.c_str()) == 0 ? 0 : errno;
  if (error == 0) ForgetForCrash(path);
  close(run_folder_fd_);
  run_folder_fd_ = -1;
  run_folder_.clear();
  return error;
}

std::vector<std::string> RealFileSystem::RemoveLeftoverRunFolders(
    const std::string& prefix, const std::vector<std::string>& run_files) {
  std::vector<std::string> removed;
  const size_t slash = prefix.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
  const std::string stem = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  const std::string shown = slash == std::string::npos ? "" : folder;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return removed;
  const int dir_fd = dirfd(dir);
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Only names that mkdtemp could have made after the prefix.
    if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0) continue;
    bool random_part = true;
    for (size_t i = stem.size(); i < name.size(); ++i) {
      random_part = random_part && std::isalnum(static_cast<unsigned char>(name[i]));
    }
    if (!random_part || shown + name == run_folder_) continue;
    int fd = Retry([&] {
      return openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0) continue;
    struct stat st;
    // A live run holds the lock; another user's folder is not ours to clear.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() ||
        Retry([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
      close(fd);
      continue;
    }
    for (const std::string& file : run_files) unlinkat(fd, file.c_str(), 0);
    if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) removed.push_back(shown + name);
    close(fd);
  }
  closedir(dir);
  return removed;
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
