// A COM port on a tty device: the open with its checks, the modem lines, the
// kernel's queues, and why the search leaves a device alone.
#include "platform/serial/tty/linux_serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/process/process.h"
#include "platform/process/retry.h"
#include "platform/serial/tty/device_access.h"
#include "platform/serial/tty/port_holders.h"
#include "platform/text.h"
#include "platform/trace/trace.h"

namespace kavro {

namespace {

// The pseudo-terminal multiplexer: every open of it makes a new terminal.
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

// Why |device| (whose stat is |st|) is no serial line, seen without opening
// it or looking for who has it open: a file, a device of another kind than a
// terminal, the multiplexer. Empty when it may be one.
std::string NotSerialKind(const struct stat& st, const std::string& sys) {
  if (!S_ISCHR(st.st_mode)) return "not a serial device";
  if (major(st.st_rdev) == kPtmxMajor && minor(st.st_rdev) == kPtmxMinor) {
    return "not a serial device (the pseudo-terminal multiplexer, which makes a new terminal at "
           "every open)";
  }
  // The kernel files every character device it made under its class; a
  // pseudo-terminal has no entry, and where there is none the open decides.
  char link[PATH_MAX];
  std::string class_link = sys + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                           std::to_string(minor(st.st_rdev)) + "/subsystem";
  ssize_t length = readlink(class_link.c_str(), link, sizeof link - 1);
  if (length > 0) {
    std::string kind(link, static_cast<size_t>(length));
    kind = kind.substr(kind.rfind('/') + 1);
    if (kind != "tty") return "not a serial device (a " + kind + " device)";
  }
  return {};
}

// A call that a device without modem lines (a pseudo-terminal) refuses.
bool NoSuchLines(int error) { return error == ENOTTY || error == EINVAL; }

// A USB serial adapter that vanished while brltty runs: brltty's udev rules
// take adapters whose ids braille displays share (CH340, CP210x, FTDI ...)
// and unbind their serial driver.
std::string BrlttyHint(const std::string& device) {
  const bool usb_name = device.find("ttyUSB") != std::string::npos ||
                        device.find("ttyACM") != std::string::npos ||
                        device.find("/dev/serial/") != std::string::npos;
  if (!usb_name) return {};
  pid_t pid = FindProcess("brltty");
  if (pid <= 0) return {};
  return "brltty (pid " + std::to_string(pid) +
         ") runs, and it takes USB serial adapters that look like braille displays: without a "
         "braille display, stop it with systemctl stop brltty-udev.service brltty.service, keep it "
         "stopped with systemctl mask brltty-udev.service brltty.service, and plug the adapter in "
         "again";
}

// The device's name below /dev (ttyS1, pts/3), for the hints that name it.
std::string TtyName(const std::string& resolved) {
  return resolved.compare(0, 5, "/dev/") == 0 ? resolved.substr(5) : std::string();
}

// Why a device that another program has is busy, in the user's words: who
// holds it, as far as this user can see, or |what| when no one is seen.
std::string BusyReason(const DeviceHolders& holders, const std::string& resolved,
                       const std::string& what) {
  std::string named = HoldersText(holders, TtyName(resolved));
  if (!named.empty()) return named;
  return holders.others_hidden ? what + "; " + kHoldersHidden : what;
}

HolderRoots HolderRootsFor(const SystemRoots& roots) {
  HolderRoots holder_roots;
  holder_roots.proc = roots.proc;
  holder_roots.lock_dirs = LockDirsFromEnvironment();
  return holder_roots;
}

// What the user can do about a device that refused to open.
std::string OpenHint(int error, const std::string& device, const std::string& setting) {
  switch (error) {
    case EACCES:
    case EPERM: {
      struct stat st;
      if (stat(device.c_str(), &st) != 0) {
        // The device itself was never reached: a folder on its path is shut.
        return errno == EACCES ? "a folder on the way to " + device + " is closed to the user"
                               : std::string();
      }
      return PermissionHint(ResolvedPath(device), st);
    }
    case ENOENT: {
      std::string hint = "set " + setting + " to the modem's device";
      std::string brltty = BrlttyHint(device);
      return brltty.empty() ? hint : hint + "; " + brltty;
    }
    case EIO:
    case ENXIO:
    case ENODEV:
      return "no serial port answers behind it";
    default:
      return {};
  }
}

// The refusal of a device that is no modem, with the setting that names
// another: "/dev/tty1 is the kernel's console (...), not a modem; set ...".
std::string NotAModem(const PortRequest& request, const std::string& what) {
  return request.device + " is " + what + ", not a modem; set " + request.setting +
         " to the modem's device";
}

// The refusal of the program's own terminal (standard input, output or
// error, or the controlling terminal), whose stat is |st|; empty for any
// other device. Setting it raw and locking it would take the screen and the
// keyboard from the user.
std::string OwnTerminalRefusal(const PortRequest& request, const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return {};
  std::string use = OwnTerminalUse(st.st_rdev);
  return use.empty() ? std::string()
                     : NotAModem(request, "this program's own terminal (" + use + ")");
}

// Why |request|'s device is refused before it is opened or its holders are
// looked for: the kernel's console, no serial line at all (what every
// process has open, /dev/null or the multiplexer, has no holders worth
// naming), the program's own terminal. Empty when it may be tried.
std::string RefusalBeforeOpen(const PortRequest& request, const SystemRoots& roots) {
  if (IsKernelConsole(request.device, roots.sys)) {
    return NotAModem(request, "the kernel's console (kernel messages go out on it)");
  }
  struct stat named;
  if (stat(request.device.c_str(), &named) != 0) return {};  // the open will say why
  std::string kind = NotSerialKind(named, roots.sys);
  if (!kind.empty()) {
    return request.device + " is " + kind + "; set " + request.setting + " to the modem's device";
  }
  return OwnTerminalRefusal(request, named);
}

// The open of |request|'s device refused for |reason|: EBUSY when |busy|,
// for a device that another program has and that was left alone.
Failure Refused(const PortRequest& request, std::string reason, bool busy) {
  return Failure{{}, request.device, std::move(reason), busy ? EBUSY : 0};
}

// Fails, busy, with a reason naming them, when another process has the
// device open or locked. Another user's program may have it open without a
// lock that shows: the run goes on, as the user may mean it, and says so
// where it helps (the trace, the report, and standard error after a
// failure).
Result<void> NotHeldByOthers(const PortRequest& request, const HolderRoots& holder_roots,
                             const std::string& resolved) {
  // The run's one look at the machine where it has made it; the open's
  // locks catch whoever came since.
  DeviceHolders holders = request.holders != nullptr
                              ? request.holders->Of(request.device)
                              : FindDeviceHolders(request.device, holder_roots);
  if (holders.interrupted) request.exits.CheckSignals();
  if (!holders.holders.empty()) return Refused(request, BusyReason(holders, resolved, {}), true);
  if (holders.others_hidden) {
    request.trace.Note(request.name + ": its holders could not all be checked: " + kHoldersHidden);
    request.layer.NoteUncheckedPort(request.index + 1);
  }
  return {};
}

// The holder that a live UUCP lock file names, in the user's words.
std::string LockHolderText(const UucpLock& lock, const HolderRoots& holder_roots,
                           const std::string& resolved) {
  DeviceHolder holder;
  holder.kind = DeviceHolder::Kind::kUucpLock;
  holder.pid = lock.holder_pid();
  holder.lock_file = lock.holder_path();
  NameHolder(holder, holder_roots);
  DeviceHolders by_lock;
  by_lock.holders.push_back(holder);
  return HoldersText(by_lock, TtyName(resolved));
}

// The device's UUCP lock, taken before the open as terminal programs take
// it: a program that finds it leaves the device alone before it opens it.
// The lock may be one that holds no file (no folder lets this user write,
// or the file could not be made: the kernel's locks still keep other
// programs out). Fails, busy, with a reason naming the holder, when a live
// process's lock file names the device.
Result<std::unique_ptr<UucpLock>> TakeUucpLock(const PortRequest& request,
                                               const HolderRoots& holder_roots,
                                               const std::string& resolved) {
  auto lock = std::make_unique<UucpLock>();
  const std::string lock_name = UucpLockName(resolved);
  if (lock_name.empty()) return lock;
  switch (lock->Take(holder_roots.lock_dirs, lock_name)) {
    case UucpLock::Result::kTaken:
      request.trace.Note(request.name + ": took the lock file " + lock->path());
      if (!lock->stale_path().empty()) {
        request.exits.AddReport("kavro-upgrade: " + request.name +
                                ": removed the stale lock file " + lock->stale_path() +
                                " (its process no longer runs)");
      }
      break;
    case UucpLock::Result::kHeld:
      return Refused(request, LockHolderText(*lock, holder_roots, resolved), true);
    case UucpLock::Result::kNoFolder:
      request.trace.Note(request.name +
                         ": no lock folder lets this user write, so no lock file was taken");
      break;
    case UucpLock::Result::kFailed:
      request.trace.Error(request.name + ": no lock file: " + lock->error());
      break;
    case UucpLock::Result::kNotAFile:
      // Terminal programs that honour the lock cannot take it either; the
      // user should know what stands there.
      request.trace.Error(request.name + ": no lock file: " + lock->error());
      request.exits.AddReport("kavro-upgrade: " + request.name +
                              ": no lock file: " + lock->error());
      break;
  }
  return lock;
}

// Opens the device non-blocking, without becoming its controlling terminal,
// and claims it: its line settings as found in |found|, the kernel's
// advisory lock and TIOCEXCL. The descriptor, or why not (busy when another
// program won the device meanwhile, named as far as this user can see it).
Result<int> ClaimDevice(const PortRequest& request, const HolderRoots& holder_roots,
                        const std::string& resolved, LineSettings& found) {
  const std::string& device = request.device;
  int fd = RetryUnlessEnding(
      [&] { return open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  auto fail = [&](const std::string& call, int error) {
    std::string reason = call + "(" + device + "): " + ErrorText(error);
    std::string hint = OpenHint(error, device, request.setting);
    if (!hint.empty()) reason += "; " + hint;
    if (fd >= 0) close(fd);
    return Refused(request, std::move(reason), false);
  };
  auto lost_race = [&](const std::string& what) {
    if (fd >= 0) close(fd);
    return Refused(request, BusyReason(FindDeviceHolders(device, holder_roots), resolved, what),
                   true);
  };
  if (fd < 0 && errno == EBUSY) return lost_race("another program holds it exclusively (TIOCEXCL)");
  if (fd < 0) return fail("open", errno);
  // Asked again of what was opened, so that every name of the program's own
  // terminal (a link, /proc/self/fd/0) counts.
  struct stat opened;
  if (fstat(fd, &opened) == 0) {
    if (std::string own = OwnTerminalRefusal(request, opened); !own.empty()) {
      close(fd);
      return Refused(request, std::move(own), false);
    }
  }
  if (!GetLineSettings(fd, found)) {
    if (errno != ENOTTY && errno != EINVAL) return fail("TCGETS2", errno);
    close(fd);
    return Refused(
        request,
        device + " is not a serial device; set " + request.setting + " to the modem's device",
        false);
  }
  int locked = RetryUnlessEnding([&] { return flock(fd, LOCK_EX | LOCK_NB); });
  if (locked < 0 && errno == EWOULDBLOCK) return lost_race("another program holds it locked");
  if (locked < 0) return fail("flock", errno);
  if (IoctlRetry(fd, TIOCEXCL, nullptr) < 0) return fail("TIOCEXCL", errno);
  return fd;
}

bool IsUartName(const std::string& base) {
  if (base.size() <= 4 || base.compare(0, 4, "ttyS") != 0) return false;
  return std::all_of(base.begin() + 4, base.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---------------------------------------------------------------------------
// The port

LinuxSerialPort::LinuxSerialPort(const PortRequest& request, int fd, const LineSettings& found,
                                 const LineSettings& set)
    : PacedPort(request), fd_(fd), device_(request.device), found_(found), set_(set) {}

LinuxSerialPort::~LinuxSerialPort() { Shut(); }

std::string LinuxSerialPort::OtherHolders() {
  // This process, its own lock file and the far end of a pseudo-terminal
  // never count; whoever else is seen came after the open, which found none.
  DeviceHolders holders = FindDeviceHolders(device_, holder_roots_);
  return HoldersText(holders, TtyName(ResolvedPath(device_)));
}

void LinuxSerialPort::Shut() {
  int fd = Detach();
  if (fd < 0) return;
  IoctlRetry(fd, TIOCNXCL, nullptr);
  flock(fd, LOCK_UN);
  close(fd);
  // The lock file goes last: it guards the device until the device is free.
  uucp_lock_.reset();
}

int LinuxSerialPort::Detach() {
  if (fd_ < 0) return -1;
  ClearQueues();
  // The modem will not get what is still queued: discarding it also keeps
  // the close from waiting for a line that the modem holds.
  DiscardDeviceOutput(fd_);
  if (!PutLineSettings(fd_, found_) && !lost()) {
    trace().Error("TCSETS2 " + name() +
                  ": could not put back the line settings: " + ErrorText(errno));
  }
  if (has_modem_lines_) {
    int bits = TIOCM_DTR | TIOCM_RTS;
    if (IoctlRetry(fd_, TIOCMBIC, &bits) < 0 && !lost() && !NoSuchLines(errno)) {
      trace().Error("TIOCMBIC " + name() + ": " + ErrorText(errno));
    }
  }
  int fd = fd_;
  fd_ = -1;
  trace().PortClosed(name());
  return fd;
}

ssize_t LinuxSerialPort::DeviceRead(uint8_t* at, size_t count) { return read(fd_, at, count); }

ssize_t LinuxSerialPort::DeviceWrite(const uint8_t* at, size_t count) {
  return write(fd_, at, count);
}

long LinuxSerialPort::DeviceOutputQueue() {
  int held = 0;
  if (IoctlRetry(fd_, TIOCOUTQ, &held) < 0) {
    if (NoSuchLines(errno)) return -1;
    Lose("TIOCOUTQ", errno);
    return 0;
  }
  return held > 0 ? held : 0;
}

void LinuxSerialPort::DiscardDeviceInput() { kavro::DiscardDeviceInput(fd_); }

bool LinuxSerialPort::SetModemLine(int line, bool raised) {
  if (lost()) return false;
  if (!has_modem_lines_) return true;
  int bits = line;
  if (IoctlRetry(fd_, raised ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
  if (NoSuchLines(errno)) {
    has_modem_lines_ = false;
    return true;
  }
  Lose(raised ? "TIOCMBIS" : "TIOCMBIC", errno);
  return false;
}

void LinuxSerialPort::SetHardwareFlow(int full, int resume, bool use_rts, bool require_cts) {
  if (lost()) return ReassertLoss();
  SetFlowThresholds(full, resume);
  bool rts_cts = use_rts || require_cts;
  if (HasRtsCts(set_) == rts_cts) return;
  LineSettings next = WithRtsCts(set_, rts_cts);
  if (PutLineSettings(fd_, next)) {
    set_ = next;
  } else {
    Lose("TCSETS2", errno);
  }
}

void LinuxSerialPort::SetDtr(bool raised) {
  if (!SetModemLine(TIOCM_DTR, raised)) ReassertLoss();
}

void LinuxSerialPort::SetRts(bool raised) {
  if (!SetModemLine(TIOCM_RTS, raised)) ReassertLoss();
}

Result<std::unique_ptr<LinuxSerialPort>> LinuxSerialPort::Open(const PortRequest& request,
                                                               const SystemRoots& roots) {
  const std::string resolved = ResolvedPath(request.device);
  const HolderRoots holder_roots = HolderRootsFor(roots);
  // Before anything reaches the device: what is no modem and a device that
  // another program has are left alone.
  std::string reason = RefusalBeforeOpen(request, roots);
  if (!reason.empty()) return Refused(request, reason, false);
  Result<void> unheld = NotHeldByOthers(request, holder_roots, resolved);
  if (!unheld) return unheld.failure();
  Result<std::unique_ptr<UucpLock>> lock = TakeUucpLock(request, holder_roots, resolved);
  if (!lock) return lock.failure();
  LineSettings found;
  Result<int> fd = ClaimDevice(request, holder_roots, resolved, found);
  if (!fd) return fd.failure();
  Result<std::unique_ptr<LinuxSerialPort>> port =
      SetUp(request, *fd, found, std::move(*lock), holder_roots);
  // EBUSY stands for a device left alone; a set-up that failed is none.
  if (!port && port.failure().error == EBUSY) return Refused(request, port.failure().reason, false);
  return port;
}

Result<std::unique_ptr<LinuxSerialPort>> LinuxSerialPort::Reopen(
    std::unique_ptr<LinuxSerialPort> port, const PortRequest& request) {
  const LineSettings found = port->found_;
  const HolderRoots holder_roots = port->holder_roots_;
  std::unique_ptr<UucpLock> lock = std::move(port->uucp_lock_);
  // The device stays open, locked and exclusive: it goes through the
  // close's steps (the line settings back, DTR and RTS down), then the
  // open's.
  int fd = port->Detach();
  port.reset();
  if (fd < 0) return Failure::Found("the device is shut", request.device);
  return SetUp(request, fd, found, std::move(lock), holder_roots);
}

Result<std::unique_ptr<LinuxSerialPort>> LinuxSerialPort::SetUp(const PortRequest& request, int fd,
                                                                const LineSettings& found,
                                                                std::unique_ptr<UucpLock> lock,
                                                                const HolderRoots& holder_roots) {
  const std::string& device = request.device;
  auto fail = [&](const std::string& call, int error) {
    std::string reason = call + "(" + device + "): " + ErrorText(error);
    std::string hint = OpenHint(error, device, request.setting);
    if (!hint.empty()) reason += "; " + hint;
    close(fd);
    return Failure{{}, device, reason, error};
  };
  const uint32_t rate = request.rate;
  LineSettings set = RawLineSettings(found, rate, false);
  if (!PutLineSettings(fd, set)) {
    int error = errno;
    IoctlRetry(fd, TIOCNXCL, nullptr);
    return fail("TCSETS2", error);
  }
  // The driver may round the rate to what its clock can make; a line within
  // 1% of the rate still carries every byte.
  LineSettings got;
  bool read_back = GetLineSettings(fd, got);
  int error = errno;
  uint32_t out_rate = read_back ? OutputRate(got) : 0;
  uint32_t in_rate = read_back ? InputRate(got) : 0;
  auto near = [rate](uint32_t actual) { return RateMatches(rate, actual); };
  if (!read_back || !near(out_rate) || !near(in_rate)) {
    PutLineSettings(fd, found);
    IoctlRetry(fd, TIOCNXCL, nullptr);
    if (!read_back) return fail("TCGETS2", error);
    close(fd);
    return Failure::Found(device + " runs at " + std::to_string(out_rate) + " bit/s out and " +
                              std::to_string(in_rate) + " bit/s in, not at " + std::to_string(rate),
                          device);
  }
  // Bytes from before the open belong to no dialogue of this run.
  kavro::DiscardDeviceInput(fd);

  std::unique_ptr<LinuxSerialPort> port(new LinuxSerialPort(request, fd, found, set));
  port->uucp_lock_ = std::move(lock);
  port->holder_roots_ = holder_roots;
  if (!port->SetModemLine(TIOCM_DTR | TIOCM_RTS, true)) {
    // Lose has already reported the device's failure: no reason to add.
    port->Shut();
    return Failure::Found({}, device);
  }
  if (!port->has_modem_lines_) request.trace.Note(request.name + " has no modem lines");
  return port;
}

std::string TtyPassOverReason(const std::string& device, const std::string& setting,
                              const SystemRoots& roots, const std::string& sysfs_tty_dir,
                              HolderSurvey* survey, ExitChain& exits) {
  const std::string use_another = "set " + setting + " to the modem's device";
  struct stat st;
  if (stat(device.c_str(), &st) != 0) {
    int error = errno;
    if (error == EACCES) {
      return "a folder on the way to it is closed to the user (" + ErrorText(error) + "); " +
             use_another;
    }
    std::string brltty = error == ENOENT ? BrlttyHint(device) : std::string();
    return ErrorText(error) + "; " + use_another + (brltty.empty() ? "" : "; " + brltty);
  }
  if (std::string kind = NotSerialKind(st, roots.sys); !kind.empty())
    return kind + "; " + use_another;
  const std::string resolved = ResolvedPath(device);
  std::string base = resolved.substr(resolved.rfind('/') + 1);
  if (IsUartName(base)) {
    // The kernel makes a ttyS device for every possible 8250 port; "type"
    // tells whether it found a UART there (0: none). Where the kernel does
    // not say, the open will.
    std::ifstream type_file(sysfs_tty_dir + "/" + base + "/type");
    int type = -1;
    if (type_file >> type && type == 0) {
      return "not a serial device: the kernel found no UART behind it; " + use_another;
    }
  }
  // Neither look opens the device (an open raises DTR).
  if (faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM)) {
    return "the user may not read and write it: " + PermissionHint(resolved, st) + "; or " +
           use_another;
  }
  if (IsKernelConsole(device, roots.sys))
    return "the kernel's console: kernel messages go out on it";
  DeviceHolders holders =
      survey != nullptr ? survey->Of(device) : FindDeviceHolders(device, HolderRootsFor(roots));
  if (holders.interrupted) exits.CheckSignals();
  // Where no holder is seen the port counts as free, even when this user
  // cannot look at every process: the open's locks decide then.
  return HoldersText(holders, TtyName(resolved));
}

}  // namespace kavro
