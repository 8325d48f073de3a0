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
#include "platform/serial/rfc2217/network_address.h"
#include "platform/serial/rfc2217/rfc2217_port.h"
#include "platform/serial/trace.h"
#include "platform/serial/tty/device_access.h"
#include "platform/text.h"

namespace kavro {

namespace {

// A call that a device without modem lines (a pseudo-terminal) refuses.
bool NoSuchLines(int error) { return error == ENOTTY || error == EINVAL; }


// |path| with every link resolved (a by-id name, a test's link to a pty),
// as the permission hints name the device whose mode they show.
std::string ResolvedPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved = real;
  std::free(real);
  return resolved;
}

// What the user can do about a device that refused to open.
std::string OpenHint(int error, const std::string& device, int index) {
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
    case EBUSY:
    case EWOULDBLOCK:
      return "another program holds it (a terminal program or a modem manager)";
    case ENOENT:
      return "set KAVRO_COM" + std::to_string(index + 1) + " to the modem's device";
    case EIO:
    case ENXIO:
    case ENODEV:
      return "no serial port answers behind it";
    default:
      return {};
  }
}

bool IsUartName(const std::string& base) {
  if (base.size() <= 4 || base.compare(0, 4, "ttyS") != 0) return false;
  return std::all_of(base.begin() + 4, base.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ComDeviceFromEnvironment(int index) {
  std::string variable = "KAVRO_COM" + std::to_string(index + 1);
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr) return "/dev/ttyS" + std::to_string(index);
  std::string device = value;
  if (device == "none") return {};
  return device;
}

// ---------------------------------------------------------------------------
// The port

LinuxSerialPort::LinuxSerialPort(LinuxSerialLayer& layer, int index, uint32_t rate, int fd,
                                 std::string name, const LineSettings& found,
                                 const LineSettings& set, int line_factor)
    : PacedPort(layer, layer.trace(), layer.exits(), index, rate, std::move(name), line_factor),
      fd_(fd),
      found_(found),
      set_(set) {}

LinuxSerialPort::~LinuxSerialPort() { Shut(); }

void LinuxSerialPort::Shut() {
  if (fd_ < 0) return;
  ClearQueues();
  // The modem will not get what is still queued: discarding it also keeps
  // the close from waiting for a line that the modem holds.
  DiscardDeviceOutput(fd_);
  if (!PutLineSettings(fd_, found_) && !lost()) {
    trace().Error("TCSETS2 " + name() + ": could not put back the line settings: " +
                  ErrorText(errno));
  }
  if (has_modem_lines_) {
    int bits = TIOCM_DTR | TIOCM_RTS;
    if (IoctlRetry(fd_, TIOCMBIC, &bits) < 0 && !lost() && !NoSuchLines(errno)) {
      trace().Error("TIOCMBIC " + name() + ": " + ErrorText(errno));
    }
  }
  IoctlRetry(fd_, TIOCNXCL, nullptr);
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
  trace().PortClosed(name());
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

// ---------------------------------------------------------------------------
// The layer

LinuxSerialLayer::LinuxSerialLayer(ExitChain& exits, Trace& trace, DeviceNamer device_of)
    : exits_(exits), trace_(trace), device_of_(std::move(device_of)) {}

LinuxSerialLayer::~LinuxSerialLayer() { CloseAll(); }

void LinuxSerialLayer::FailOpen(const std::string& name, uint32_t rate,
                                const std::string& reason) {
  SetSerialStatus(kSerialOpenFailed);
  trace_.OpenFailed(name, rate, reason);
  exits_.AddReport("kavro-upgrade: cannot open " + name + ": " + reason);
}

SerialPort* LinuxSerialLayer::OpenPort(int index, uint32_t rate) {
  std::string com = "COM" + std::to_string(index + 1);
  if (index < 0 || index > 3) {
    FailOpen(com, rate, "there is no such COM port");
    return nullptr;
  }
  std::string device = device_of_(index);
  if (device.empty()) {
    FailOpen(com, rate, "no device is set for it (KAVRO_COM" + std::to_string(index + 1) + ")");
    return nullptr;
  }
  std::string name = com + " (" + device + ")";
  for (const auto& port : open_) {
    if (port->Index() == index) {
      FailOpen(name, rate, "the port is open already");
      return nullptr;
    }
  }
  if (rate == 0) {
    FailOpen(name, rate, "a rate of 0 bit/s");
    return nullptr;
  }
  if (IsNetworkPortName(device)) return OpenNetworkPort(index, rate, device);

  int fd;
  do {
    fd = open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  auto fail = [&](const std::string& call, int error) {
    std::string reason = call + "(" + device + "): " + ErrorText(error);
    std::string hint = OpenHint(error, device, index);
    if (!hint.empty()) reason += "; " + hint;
    if (fd >= 0) close(fd);
    FailOpen(name, rate, reason);
    return nullptr;
  };
  if (fd < 0) return fail("open", errno);
  const std::string variable = "KAVRO_COM" + std::to_string(index + 1);

  // The program's own terminal is no modem: setting it raw and locking it
  // would take the screen and the keyboard from the user. Asked of what was
  // opened, so that every name of the device (a link, /proc/self/fd/0) counts.
  struct stat opened;
  if (fstat(fd, &opened) == 0 && S_ISCHR(opened.st_mode)) {
    std::string use = OwnTerminalUse(opened.st_rdev);
    if (!use.empty()) {
      close(fd);
      FailOpen(name, rate,
               device + " is this program's own terminal (" + use + "), not a modem; set " +
                   variable + " to the modem's device");
      return nullptr;
    }
  }

  LineSettings found;
  if (!GetLineSettings(fd, found)) {
    if (errno == ENOTTY || errno == EINVAL) {
      close(fd);
      FailOpen(name, rate,
               device + " is not a serial device; set " + variable + " to the modem's device");
      return nullptr;
    }
    return fail("TCGETS2", errno);
  }
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked < 0 && errno == EINTR);
  if (locked < 0) return fail("flock", errno);
  if (IoctlRetry(fd, TIOCEXCL, nullptr) < 0) return fail("TIOCEXCL", errno);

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
    FailOpen(name, rate,
             device + " runs at " + std::to_string(out_rate) + " bit/s out and " +
                 std::to_string(in_rate) + " bit/s in, not at " + std::to_string(rate));
    return nullptr;
  }
  // Bytes from before the open belong to no dialogue of this run.
  DiscardDeviceInput(fd);

  std::unique_ptr<LinuxSerialPort> port(
      new LinuxSerialPort(*this, index, rate, fd, name, found, set, line_factor_));
  bool reopen = last_closed_index_ == index;
  last_closed_index_ = -1;
  trace_.PortOpened(name, rate, reopen);
  if (!port->SetModemLine(TIOCM_DTR | TIOCM_RTS, true)) {
    // Lose has already reported the device's failure.
    port->Shut();
    SetSerialStatus(kSerialOpenFailed);
    return nullptr;
  }
  if (!port->has_modem_lines_) trace_.Note(name + " has no modem lines");
  SetSerialStatus(kSerialOk);
  open_.push_back(std::move(port));
  return open_.back().get();
}

SerialPort* LinuxSerialLayer::OpenNetworkPort(int index, uint32_t rate, const std::string& device) {
  // The name comes from the environment: it reaches the screen's report only
  // as visible text.
  std::string name = "COM" + std::to_string(index + 1) + " (" + VisibleText(device) + ")";
  std::string reason;
  std::unique_ptr<PacedPort> port =
      Rfc2217Port::Open(*this, trace_, exits_, index, rate, device, name, line_factor_, reason);
  if (!port) {
    FailOpen(name, rate, reason);
    return nullptr;
  }
  bool reopen = last_closed_index_ == index;
  last_closed_index_ = -1;
  trace_.PortOpened(name, rate, reopen);
  SetSerialStatus(kSerialOk);
  open_.push_back(std::move(port));
  return open_.back().get();
}

void LinuxSerialLayer::ClosePort(SerialPort*& port) {
  if (port == nullptr) return;
  auto it = std::find_if(open_.begin(), open_.end(),
                         [&](const std::unique_ptr<PacedPort>& p) { return p.get() == port; });
  if (it != open_.end()) {
    last_closed_index_ = (*it)->Index();
    open_.erase(it);  // the port gives up its device as it goes
  }
  port = nullptr;
}

void LinuxSerialLayer::CloseAll() {
  for (auto& port : open_) {
    last_closed_index_ = port->Index();
    port.reset();  // the port gives up its device as it goes
  }
  open_.clear();
}

bool LinuxSerialLayer::BiosListsPort(uint16_t base_address) {
  int index = -1;
  for (int i = 0; i < 4; ++i) {
    if (kComBaseAddress[i] == base_address) index = i;
  }
  if (index < 0) return false;
  std::string device = device_of_(index);
  std::string reason = PassOverReason(index, device);
  if (reason.empty()) return true;
  // The search says why it left the port out, so that the user knows what
  // to change.
  std::string com = "COM" + std::to_string(index + 1);
  exits_.AddReport("kavro-upgrade: the search passed over " + com +
                   (device.empty() ? "" : " (" + device + ")") + ": " + reason);
  trace_.Note("the search passed over " + com + ": " + reason);
  return false;
}

std::string LinuxSerialLayer::PassOverReason(int index, const std::string& device) {
  const std::string variable = "KAVRO_COM" + std::to_string(index + 1);
  const std::string use_another = "set " + variable + " to the modem's device";
  if (device.empty()) return "no device is set for it; " + use_another + " to search it";
  // A port on a serial server is no device here: only the open can try it.
  if (IsNetworkPortName(device)) return {};
  struct stat st;
  if (stat(device.c_str(), &st) != 0) {
    int error = errno;
    if (error == EACCES) {
      return "a folder on the way to it is closed to the user (" + ErrorText(error) + "); " +
             use_another;
    }
    return ErrorText(error) + "; " + use_another;
  }
  if (!S_ISCHR(st.st_mode)) return "not a serial device; " + use_another;
  // The kernel files every character device it made under its class; a
  // pseudo-terminal has no entry, and where there is none the open decides.
  char link[PATH_MAX];
  std::string class_link = roots_.sys + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                           std::to_string(minor(st.st_rdev)) + "/subsystem";
  ssize_t length = readlink(class_link.c_str(), link, sizeof link - 1);
  if (length > 0) {
    std::string kind(link, static_cast<size_t>(length));
    kind = kind.substr(kind.rfind('/') + 1);
    if (kind != "tty") return "not a serial device (a " + kind + " device); " + use_another;
  }
  const std::string resolved = ResolvedPath(device);
  std::string base = resolved.substr(resolved.rfind('/') + 1);
  if (IsUartName(base)) {
    // The kernel makes a ttyS device for every possible 8250 port; "type"
    // tells whether it found a UART there (0: none). Where the kernel does
    // not say, the open will.
    std::ifstream type_file(sysfs_tty_dir_ + "/" + base + "/type");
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
  std::string lock = LockOn(device, roots_.proc + "/locks");
  if (!lock.empty()) {
    return "busy: another program holds it (" + lock + "); end that program, or " + use_another;
  }
  return {};
}

void LinuxSerialLayer::ReportDevicesOutsideCom() {
  std::string hint = DevicesOutsideComHint(FindSerialDevices(roots_, device_of_));
  if (!hint.empty()) exits_.AddReport(hint);
}

void LinuxSerialLayer::SetLineFactor(int factor) {
  line_factor_ = factor < 1 ? 1 : factor;
  // The probe finds the factor on a port that may stay open at its final
  // rate: that port's line runs faster from now on too.
  for (auto& port : open_) port->PaceLine(line_factor_);
  trace_.Note("the PC port's line runs at " + std::to_string(line_factor_) +
              " times its programmed rate");
}

}  // namespace kavro
