// The file system service on Linux: exclusive creation that never follows a
// link, folders whose names are looked up relative to an open descriptor, and
// names matched without regard to case.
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

  Result<int64_t> Read(void* buffer, size_t size) override {
    if (fd_ < 0) return FileCallFailed("read", EBADF);
    // A regular file gives all it has in one read; the loop only matters for
    // a read that a signal cut short.
    size_t done = 0;
    while (done < size) {
      ssize_t n = Retry([&] { return read(fd_, static_cast<char*>(buffer) + done, size - done); });
      if (n < 0) {
        if (done > 0) break;
        return FileCallFailed("read", errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
  }

  Result<void> Write(const void* data, size_t size) override {
    if (fd_ < 0) return FileCallFailed("write", EBADF);
    size_t done = 0;
    while (done < size) {
      ssize_t n =
          Retry([&] { return write(fd_, static_cast<const char*>(data) + done, size - done); });
      // The count written so far goes back with the reason, so that the
      // caller can say why a file came out short.
      if (n < 0) return FileCallFailed("write", errno, static_cast<int64_t>(done));
      if (n == 0) return Failure{"write", {}, kWriteStoppedShort, 0, static_cast<int64_t>(done)};
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Result<int64_t> Seek(int64_t offset) override {
    if (fd_ < 0) return FileCallFailed("lseek", EBADF);
    if (offset < 0) return FileCallFailed("lseek", EINVAL);
    off_t at = lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) return FileCallFailed("lseek", errno);
    return static_cast<int64_t>(at);
  }

  Result<int64_t> Position() override {
    if (fd_ < 0) return FileCallFailed("lseek", EBADF);
    off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return FileCallFailed("lseek", errno);
    return static_cast<int64_t>(at);
  }

  Result<int64_t> Size() override {
    if (fd_ < 0) return FileCallFailed("fstat", EBADF);
    struct stat st;
    if (fstat(fd_, &st) != 0) return FileCallFailed("fstat", errno);
    return static_cast<int64_t>(st.st_size);
  }

  Result<void> Close() override {
    if (fd_ < 0) return FileCallFailed("close", EBADF);
    int fd = fd_;
    fd_ = -1;
    // Never retried: on Linux the descriptor is gone even when close reports EINTR.
    if (close(fd) != 0 && errno != EINTR) return FileCallFailed("close", errno);
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<File> FileOnDescriptor(int fd) { return std::make_unique<RealFile>(fd); }

OpenedFile RealFileSystem::OpenRead(const std::string& path) {
  NamedFile opened = OpenNamedFile(path);
  if (!opened.ok()) return OpenFailed(path, opened.error, opened.reason);
  return std::unique_ptr<File>(std::make_unique<RealFile>(opened.fd));
}

OpenedFile RealFileSystem::CreateNew(const std::string& path) {
  // Exclusive and without following a link: whatever has the name already
  // makes the create fail instead of being replaced or redirecting the write.
  NamedFile created = OpenNamedFile(path, {NamedAccess::kCreateNew, 0600});
  if (!created.ok()) {
    return OpenFailed(path, created.error,
                      created.error == EEXIST ? std::string() : created.reason);
  }
  RememberForCrash(path, false);
  return std::unique_ptr<File>(std::make_unique<RealFile>(created.fd));
}

int RealFileSystem::Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0) return errno;
  ForgetForCrash(path);
  return 0;
}

namespace {

EntryInfo InfoFrom(const struct stat& st) {
  EntryInfo info;
  info.folder = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.uid = st.st_uid;
  info.mode = st.st_mode & 07777;
  info.links = static_cast<uint32_t>(st.st_nlink);
  return info;
}

std::string Joined(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

// Every name is looked up relative to the descriptor, never through a link.
class RealFolder : public Folder {
 public:
  RealFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~RealFolder() override { close(fd_); }

  const std::string& path() const override { return path_; }

  int TryLock() override {
    return Retry([&] { return flock(fd_, LOCK_EX | LOCK_NB); }) == 0 ? 0 : errno;
  }

  Result<EntryInfo> Info() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return Failure::OfCall("fstat", path_, errno);
    return InfoFrom(st);
  }

  // Someone may have removed or replaced the folder since it was opened.
  bool StillNamed() override {
    struct stat held;
    struct stat named;
    return fstat(fd_, &held) == 0 && held.st_nlink > 0 && lstat(path_.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  }

  Result<std::vector<std::string>> List() override {
    int list_fd = Retry([&] { return openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    DIR* dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (dir == nullptr) {
      Failure failure = Failure::OfCall(list_fd >= 0 ? "fdopendir" : "openat", path_, errno);
      if (list_fd >= 0) close(list_fd);
      return failure;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
  }

  Result<EntryInfo> InfoOf(const std::string& name) override {
    struct stat st;
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Failure::OfCall("fstatat", Joined(path_, name), errno);
    }
    return InfoFrom(st);
  }

  OpenedFile CreateNew(const std::string& name) override {
    NamedFile created = OpenNamedFile(name, {NamedAccess::kCreateNew, 0600, false, fd_});
    if (!created.ok()) {
      return OpenFailed(Joined(path_, name), created.error,
                        created.error == EEXIST ? std::string() : created.reason);
    }
    RememberForCrash(Joined(path_, name), false);
    return std::unique_ptr<File>(std::make_unique<RealFile>(created.fd));
  }

  OpenedFile OpenRead(const std::string& name) override {
    // Never followed, and never a FIFO's open that waits for a writer.
    NamedFile opened = OpenNamedFile(name, {NamedAccess::kRead, 0, false, fd_});
    if (!opened.ok()) return OpenFailed(Joined(path_, name), opened.error, opened.reason);
    return std::unique_ptr<File>(std::make_unique<RealFile>(opened.fd));
  }

  int Remove(const std::string& name) override {
    if (unlinkat(fd_, name.c_str(), 0) != 0) return errno;
    ForgetForCrash(Joined(path_, name));
    return 0;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::string> RealFileSystem::MakeUniqueFolder(const std::string& prefix) {
  std::string path = prefix + "XXXXXX";
  if (mkdtemp(path.data()) == nullptr) return Failure::OfCall("mkdtemp", prefix + "XXXXXX", errno);
  RememberForCrash(path, true);
  return path;
}

Result<std::unique_ptr<Folder>> RealFileSystem::OpenFolder(const std::string& path) {
  int fd =
      Retry([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return Failure::OfCall("open", path, errno);
  return std::unique_ptr<Folder>(std::make_unique<RealFolder>(fd, path));
}

int RealFileSystem::RemoveFolder(const std::string& path) {
  const int error = rmdir(path.c_str()) == 0 ? 0 : errno;
  if (error == 0 || error == ENOENT) ForgetForCrash(path);
  return error;
}

uint32_t RealFileSystem::UserId() { return geteuid(); }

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
