// The history of runs on disk: one lock for the append and the rotation, and
// nothing but appends, so that a record once written stays as it was.
#include "report/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/files/named_file.h"

namespace kavro {

namespace {

// How long a run waits for another run's append to end.
constexpr int kLockTries = 200;
// The last try fails without a pause, so the wait is 199 pauses of 10 ms, about 2 s.
constexpr long kLockPauseNs = 10'000'000;

std::string Failed(const std::string& call, const std::string& subject, int error) {
  return call + "(" + subject + "): " + std::strerror(error);
}

// Makes the folders of |folder| that are missing, each of |mode|.
std::string MakeFolders(const std::string& folder, mode_t mode) {
  // The search starts behind a leading slash: "/var/lib/kavro" is made as "/var", "/var/lib" and
  // then whole, when no slash is left and substr takes everything. A folder that exists is no
  // failure and keeps its mode.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return Failed("mkdir", part, errno);
    if (slash == std::string::npos) return {};
  }
}

// Owns one descriptor and closes it on every way out of a function. Copying is deleted because two
// owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes 0 bytes sets no errno, so EIO is given as the reason; trying again might
    // never end.
    if (n <= 0) return Failed("write", path, n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The lines of the file |name| in |folder|, oldest first; none for a
// missing file. The failure's reason is one line naming the file as |shown|.
Result<std::vector<std::string>> ReadLines(int folder, const std::string& name,
                                           const std::string& shown) {
  std::vector<std::string> lines;
  NamedOpenOptions options;
  options.access = NamedAccess::kRead;
  options.dir_fd = folder;
  NamedFile file = OpenNamedFile(name, options);
  if (!file.ok()) {
    if (file.error == ENOENT) return lines;
    return Failure{"open", shown,
                   file.reason.empty() ? Failed("open", shown, file.error) : file.reason,
                   file.error};
  }
  Descriptor fd(file.fd);
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      return Failure{"read", shown, Failed("read", shown, error), error};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Empty lines are skipped, and a last line without a line end still counts.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string AppendHistory(const std::string& path, std::string_view line, bool as_root) {
  const size_t slash = path.rfind('/');
  const std::string folder_path = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  // Without a slash, npos + 1 wraps to 0, so the substr calls above stay valid and the path is
  // refused here, before any folder is made. A path that ends in a slash has no name and is
  // refused too.
  if (slash == std::string::npos || name.empty()) return path + ": not a file's path";
  std::string made = MakeFolders(folder_path, 0700);
  if (!made.empty()) return made;
  // The history's own folder: as root one that the log readers may read.
  if (as_root) chmod(folder_path.c_str(), 0750);

  NamedPlace place = FindNamedPlace(path, false);
  if (!place.ok()) return place.reason;
  Descriptor place_fd(place.dir_fd);
  // A flock lock belongs to the open file description, so each append needs an open of its own to
  // be kept out by another's. Opening "." from the place's descriptor reaches the same folder
  // without walking the path again.
  Descriptor folder(openat(place.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return Failed("open", folder_path, errno);
  int tries = 0;
  // The lock is polled rather than waited for, so that kLockTries can bound the wait. A held lock
  // or an interruption uses up a try; another error ends the append at once.
  while (flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Failed("flock", folder_path, errno);
    if (++tries == kLockTries) return folder_path + ": another run holds the history's lock";
    const timespec pause{0, kLockPauseNs};
    nanosleep(&pause, nullptr);
  }

  NamedOpenOptions options;
  options.access = NamedAccess::kAppend;
  options.create_mode = 0640;
  options.dir_fd = folder.get();
  NamedFile file = OpenNamedFile(name, options);
  if (!file.ok()) return file.reason;
  auto fd = std::make_unique<Descriptor>(file.fd);
  const std::string text = std::string(line) + "\n";
  // With the limit of 1048576, a file of 1048000 bytes still takes 576 more, line end included,
  // while 577 rotate it. An empty file is not rotated, so a line longer than the limit is still
  // written.
  if (file.st.st_size > 0 && file.st.st_size + static_cast<int64_t>(text.size()) > kHistoryLimit) {
    // The one older copy goes; the full file takes its place.
    if (renameat(folder.get(), name.c_str(), folder.get(), (name + ".1").c_str()) != 0) {
      return Failed("rename", path, errno);
    }
    // The open descriptor follows the renamed file, so writing to it would land in PATH.1. Opening
    // the name again gives the new file.
    fd.reset();
    file = OpenNamedFile(name, options);
    if (!file.ok()) return file.reason;
    fd = std::make_unique<Descriptor>(file.fd);
  }
  return WriteAll(fd->get(), text, path);
  // The lock goes with the folder's descriptor.
}

Result<std::vector<std::string>> ReadHistory(const std::string& path) {
  NamedPlace place = FindNamedPlace(path, false);
  if (!place.ok()) {
    if (place.error != ENOENT) return Failure{{}, path, place.reason, place.error};
    return std::vector<std::string>{};
  }
  Descriptor place_fd(place.dir_fd);
  Descriptor folder(openat(place.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    const int error = errno;
    return Failure{"open", place.folder, Failed("open", place.folder, error), error};
  }
  // Not in the middle of another run's rotation.
  flock(folder.get(), LOCK_SH);
  Result<std::vector<std::string>> lines = ReadLines(folder.get(), place.name, path);
  if (!lines) return lines;
  Result<std::vector<std::string>> older = ReadLines(folder.get(), place.name + ".1", path + ".1");
  if (!older) return older;
  // Both lists come oldest first. With c, d in the file and a, b in the older copy, the result is
  // d, c, b, a.
  std::reverse(lines->begin(), lines->end());
  std::reverse(older->begin(), older->end());
  lines->insert(lines->end(), older->begin(), older->end());
  return lines;
}

std::string HistoryLine(const std::string& report, int64_t when) {
  using json = nlohmann::ordered_json;
  json object = json::parse(report, nullptr, false);
  // With exceptions off, bad text parses to a discarded value, which is no object; such a report
  // is returned unchanged, without a time.
  if (!object.is_object()) return report;
  const time_t seconds = static_cast<time_t>(when);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // The ordered object keeps insertion order, so the time leads. update adds the report's keys
  // behind it, and a "time" among them would replace this one.
  json line = {{"time", stamp}};
  line.update(object);
  // Without an indent the record stays on one line, and line ends inside its strings are escaped;
  // ReadLines relies on this to split the records.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kavro
