#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/file_system.h"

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
      if (n < 0) {
        // A full disk after part of the data is a short count, as on a floppy
        // that filled up; the caller compares the counts.
        if ((errno == ENOSPC || errno == EDQUOT) && done > 0) break;
        return {static_cast<int64_t>(done), errno};
      }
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

OpenResult RealFileSystem::CreateReplace(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return {nullptr, errno};
  // Exclusive and without following a link: whatever appears under the name
  // between the unlink and the open makes the create fail instead of
  // redirecting the write.
  int fd = Retry([&] {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  });
  if (fd < 0) return {nullptr, errno};
  return {std::make_unique<RealFile>(fd), 0};
}

int RealFileSystem::Remove(const std::string& path) {
  return unlink(path.c_str()) == 0 ? 0 : errno;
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
