// Plays the serial line over a pseudo-terminal at the line's own pace.
#include "pty_line.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "line_rate.h"
#include "note.h"

namespace modem_sim {
namespace {

// The failure of the system call |call| on |subject|, with errno's reason.
kavro::Failure Failed(std::string call, std::string subject = {}) {
  return kavro::Failure::OfCall(std::move(call), std::move(subject), errno);
}

}  // namespace

PtyLine::~PtyLine() {
  Hangup();
  // Hangup leaves the watch descriptor open, so it is closed here.
  if (session_fd_ >= 0) ::close(session_fd_);
}

kavro::Result<void> PtyLine::Open() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) return Failed("posix_openpt");
  if (::grantpt(master_) < 0 || ::unlockpt(master_) < 0) return Failed("grantpt/unlockpt");
  char name[PATH_MAX];
  if (::ptsname_r(master_, name, sizeof name) != 0) return Failed("ptsname_r");
  slave_path_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ < 0) return Failed("open", slave_path_);
  // Raw until the program sets the line up: no echo, no translation.
  termios settings{};
  if (::tcgetattr(slave_, &settings) < 0) return Failed("tcgetattr", slave_path_);
  ::cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  if (::tcsetattr(slave_, TCSANOW, &settings) < 0) return Failed("tcsetattr", slave_path_);
  return {};
}

kavro::Result<void> PtyLine::MakeLink(const std::string& link) {
  struct stat info {};
  if (::lstat(link.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
    return kavro::Failure::Found(link + " exists and is not a symbolic link; not replaced", link);
  }
  std::string temporary = link + ".new" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(slave_path_.c_str(), temporary.c_str()) < 0) return Failed("symlink", temporary);
  if (::rename(temporary.c_str(), link.c_str()) < 0) {
    kavro::Failure failure = Failed("rename", temporary + ", " + link);
    ::unlink(temporary.c_str());
    return failure;
  }
  link_ = link;
  return {};
}

void PtyLine::RemoveLink() {
  if (link_.empty()) return;
  char target[PATH_MAX];
  ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
  // readlink adds no terminating zero, so its count sets the length. A link that has since been
  // pointed elsewhere is left alone.
  if (n >= 0 && std::string(target, static_cast<size_t>(n)) == slave_path_) {
    ::unlink(link_.c_str());
  }
  link_.clear();
}

kavro::Result<void> PtyLine::WatchSessions() {
  session_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (session_fd_ < 0) return Failed("inotify_init1");
  if (::inotify_add_watch(session_fd_, slave_path_.c_str(),
                          IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    return Failed("inotify_add_watch", slave_path_);
  }
  return {};
}

void PtyLine::TakeSessionEvents() {
  if (session_fd_ < 0) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(session_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->mask & IN_OPEN) ++others_open_;
      // A descriptor opened before the watch began can send a close without an open, so the count
      // stops at 0. With two openers it goes 1, 2, 1, 0, and only the last step clears exclusive
      // use.
      if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && others_open_ > 0 &&
          --others_open_ == 0) {
        // On a real port the last close ends a program's exclusive use; here
        // the modem's own descriptor keeps the terminal alive, so it ends it.
        ::ioctl(slave_, TIOCNXCL);
      }
      p += sizeof(inotify_event) + event->len;
    }
  }
}

uint32_t PtyLine::Rate() {
  if (master_ < 0) return 0;
  kavro::Result<uint32_t> rate = ReadLineRate(master_);
  const std::string error = rate ? std::string() : rate.failure().What();
  if (!error.empty() && error != rate_error_) Note(error);
  rate_error_ = error;
  return rate ? *rate : 0;
}

ssize_t PtyLine::Read(uint8_t* data, size_t size) {
  for (;;) {
    ssize_t n = ::read(master_, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

ssize_t PtyLine::Write(const uint8_t* data, size_t size) {
  for (;;) {
    ssize_t n = ::write(master_, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

kavro::Result<void> PtyLine::HoldCts() {
  if (::tcflow(slave_, TCOOFF) < 0) return Failed("tcflow", slave_path_ + ", TCOOFF");
  return {};
}

void PtyLine::Hangup() {
  RemoveLink();
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  // With both at -1, a second call, such as the destructor's, closes nothing twice.
  slave_ = master_ = -1;
}

}  // namespace modem_sim
