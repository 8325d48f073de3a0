#include "platform/linux_serial.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/trace.h"

namespace kavro {

namespace {

// A wait that finds nothing to do lasts at most this long.
constexpr int64_t kWaitNs = 2 * 1000 * 1000;
// Output goes to the device this far ahead of the line, and more follows once
// less than half of it is left: the line never stands idle between calls,
// even when the far side takes the bytes a little late, and the device is
// never given much more than the line can carry.
constexpr int64_t kLeadNs = 12 * 1000 * 1000;



// A call that a device without modem lines (a pseudo-terminal) refuses.
bool NoSuchLines(int error) { return error == ENOTTY || error == EINVAL; }

std::string ErrorText(int error) { return std::strerror(error); }

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry;
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

bool InGroup(gid_t gid) {
  if (getegid() == gid) return true;
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = getgroups(count, groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, gid) != groups.end();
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
      std::string group = GroupName(st.st_gid);
      if (!InGroup(st.st_gid)) {
        return "the user is not in the group " + group + " that owns " + device +
               " (add the user to it, then log in again)";
      }
      return "the permissions of " + device + " do not let the group " + group +
             " read and write it";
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
    : layer_(layer),
      index_(index),
      rate_(rate),
      fd_(fd),
      name_(std::move(name)),
      found_(found),
      set_(set) {
  lead_ns_ = kLeadNs;
  PaceLine(line_factor);
}

void LinuxSerialPort::PaceLine(int line_factor) {
  // 8N1: a start bit, 8 data bits and a stop bit for every byte.
  line_rate_ = static_cast<int64_t>(rate_) * line_factor;
  byte_ns_ = std::max<int64_t>(1, (10LL * 1000000000 + line_rate_ / 2) / line_rate_);
  kernel_cap_ = 2 * static_cast<size_t>(lead_ns_ / byte_ns_ + 1) + 16;
}

LinuxSerialPort::~LinuxSerialPort() { Shut(); }

void LinuxSerialPort::Shut() {
  if (fd_ < 0) return;
  output_.clear();
  input_.clear();
  // The modem will not get what is still queued: discarding it also keeps
  // the close from waiting for a line that the modem holds.
  DiscardDeviceOutput(fd_);
  if (!PutLineSettings(fd_, found_) && !lost_) {
    layer_.trace().Error("TCSETS2 " + name_ + ": could not put back the line settings: " +
                         ErrorText(errno));
  }
  if (has_modem_lines_) {
    int bits = TIOCM_DTR | TIOCM_RTS;
    if (IoctlRetry(fd_, TIOCMBIC, &bits) < 0 && !lost_ && !NoSuchLines(errno)) {
      layer_.trace().Error("TIOCMBIC " + name_ + ": " + ErrorText(errno));
    }
  }
  IoctlRetry(fd_, TIOCNXCL, nullptr);
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
  layer_.trace().PortClosed(name_);
}

void LinuxSerialPort::Lose(const char* call, int error) {
  if (lost_) return;
  lost_ = true;
  input_.clear();
  output_.clear();
  holding_ = false;
  // A terminal whose far side has gone answers reads and writes with EIO,
  // and whether poll's hang-up or that EIO is seen first is down to timing:
  // both are the same loss of the line.
  std::string reason = error == 0     ? "the device hung up"
                       : error == EIO ? "the device hung up (" + ErrorText(error) + ")"
                                      : ErrorText(error);
  layer_.SetSerialStatus(kSerialLineLost);
  layer_.trace().Error(std::string(call) + " " + name_ + ": " + reason);
  layer_.exits().AddReport("kavro-upgrade: lost the line to the modem on " + name_ + ": " + call +
                           ": " + reason);
}

void LinuxSerialPort::ReassertLoss() { layer_.SetSerialStatus(kSerialLineLost); }

void LinuxSerialPort::Pump() {
  if (lost_) return;
  PumpInput();
  if (!lost_ && !output_.empty()) PumpOutput(MonotonicNs());
}

void LinuxSerialPort::PumpInput() {
  if (lost_) return;
  if (holding_) {
    if (input_.size() >= resume_) return;
    holding_ = false;
  }
  for (;;) {
    // Past the threshold the bytes stay with the kernel, whose RTS/CTS flow
    // control holds the modem once its own buffer fills.
    if (input_.size() >= full_) {
      holding_ = true;
      return;
    }
    size_t count;
    uint8_t* at = input_.back(count);
    count = std::min(count, full_ - input_.size());
    ssize_t got = read(fd_, at, count);
    if (got > 0) {
      layer_.trace().Received(at, static_cast<size_t>(got));
      input_.grow(static_cast<size_t>(got));
      if (static_cast<size_t>(got) < count) return;
      continue;
    }
    if (got == 0) {
      Lose("read", 0);
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) Lose("read", errno);
    return;
  }
}

size_t LinuxSerialPort::DeviceOutputQueue() {
  if (!knows_output_queue_ || lost_) return 0;
  int held = 0;
  if (IoctlRetry(fd_, TIOCOUTQ, &held) < 0) {
    if (NoSuchLines(errno)) {
      knows_output_queue_ = false;
    } else {
      Lose("TIOCOUTQ", errno);
    }
    return 0;
  }
  return held > 0 ? static_cast<size_t>(held) : 0;
}

void LinuxSerialPort::PumpOutput(int64_t now_ns) {
  device_full_ = false;
  kernel_holding_ = false;
  while (!output_.empty() && !lost_) {
    int64_t start = std::max(now_ns, line_free_ns_);
    if (start - now_ns > lead_ns_ / 2) return;  // the device has enough for now
    size_t allowed = static_cast<size_t>((now_ns + lead_ns_ - start) / byte_ns_) + 1;
    if (knows_output_queue_) {
      // Bytes the kernel cannot pass on (the modem holds CTS low) stay here,
      // where the queue's room shows it.
      size_t held = DeviceOutputQueue();
      if (lost_) return;
      if (held >= kernel_cap_) {
        kernel_holding_ = true;
        return;
      }
      allowed = std::min(allowed, kernel_cap_ - held);
    }
    size_t count;
    const uint8_t* at = output_.front(count);
    count = std::min(count, allowed);
    ssize_t put = write(fd_, at, count);
    if (put > 0) {
      layer_.trace().Sent(at, static_cast<size_t>(put));
      output_.drop(static_cast<size_t>(put));
      line_free_ns_ = start + put * byte_ns_;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put == 0 || errno == EAGAIN) {
      // The device takes nothing now (its buffer is full, or the far side
      // stopped the line): the bytes wait in the queue.
      device_full_ = true;
      return;
    }
    Lose("write", errno);
  }
}

size_t LinuxSerialPort::BytesNotYetDue(int64_t now_ns) const {
  if (line_free_ns_ <= now_ns) return 0;
  return static_cast<size_t>((line_free_ns_ - now_ns + byte_ns_ - 1) / byte_ns_);
}

void LinuxSerialPort::Wait(int64_t max_ns) {
  int64_t timeout_ns = max_ns;
  pollfd watch = {fd_, 0, 0};
  if (!lost_) {
    if (!holding_ && input_.size() < full_) watch.events |= POLLIN;
    if (!output_.empty()) {
      if (device_full_) {
        watch.events |= POLLOUT;
      } else if (!kernel_holding_) {
        // Wake when the line is ready for more.
        int64_t now = MonotonicNs();
        int64_t next = std::max(now, line_free_ns_) - lead_ns_ / 2;
        timeout_ns = std::clamp<int64_t>(next - now, 0, max_ns);
      }
    }
  }
  timespec timeout = {static_cast<time_t>(timeout_ns / 1000000000),
                      static_cast<long>(timeout_ns % 1000000000)};
  if (lost_) {
    nanosleep(&timeout, nullptr);
  } else {
    int ready = ppoll(&watch, 1, &timeout, nullptr);
    if (ready > 0 && (watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // Take what came before the end, then let the read tell why.
      PumpInput();
      if (!lost_) Lose("poll", (watch.revents & POLLNVAL) != 0 ? EBADF : 0);
    } else if (ready > 0 && (watch.revents & POLLIN) != 0) {
      PumpInput();
    }
    // Without POLLIN nothing came that a read would find.
    if (!lost_ && !output_.empty()) PumpOutput(MonotonicNs());
  }
  // Last: a termination signal ends the run here, and the exit routines may
  // close this port.
  layer_.exits().CheckSignals();
}

bool LinuxSerialPort::SetModemLine(int line, bool raised) {
  if (lost_) return false;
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
  if (lost_) return ReassertLoss();
  full_ = static_cast<size_t>(std::clamp(full, 1, static_cast<int>(kPortBufferSize)));
  resume_ = static_cast<size_t>(std::clamp(resume, 0, static_cast<int>(full_)));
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

void LinuxSerialPort::FlushInput() {
  if (lost_) return ReassertLoss();
  // Read out what the kernel holds, so that the trace shows what is thrown
  // away, then discard whatever is left.
  size_t discarded = input_.size();
  input_.clear();
  holding_ = false;
  for (int round = 0; round < 8 && !lost_; ++round) {
    PumpInput();
    discarded += input_.size();
    bool more = input_.size() >= full_;
    input_.clear();
    holding_ = false;
    if (!more) break;
  }
  if (lost_) return ReassertLoss();
  DiscardDeviceInput(fd_);
  if (discarded > 0) {
    layer_.trace().Note("input flushed, " + std::to_string(discarded) + " bytes discarded");
  }
}

void LinuxSerialPort::SendText(std::string_view text) {
  if (lost_) return ReassertLoss();
  for (size_t i = 0; i < text.size(); ++i) {
    if (output_.room() == 0) Pump();
    if (output_.room() == 0 || lost_) {
      if (!lost_) {
        layer_.trace().Error("output queue of " + name_ + " full: " +
                             std::to_string(text.size() - i) + " bytes dropped");
      }
      break;
    }
    output_.push(static_cast<uint8_t>(text[i]));
  }
  Pump();
}

void LinuxSerialPort::PutByte(uint8_t byte) {
  if (lost_) return ReassertLoss();
  if (output_.room() == 0) Pump();
  if (lost_) return ReassertLoss();
  if (output_.room() == 0) {
    layer_.trace().Error("output queue of " + name_ + " full: 1 byte dropped");
    return;
  }
  output_.push(byte);
  int64_t now = MonotonicNs();
  if (std::max(now, line_free_ns_) - now <= lead_ns_ / 2) PumpOutput(now);
}

bool LinuxSerialPort::CharWaiting() {
  if (lost_) {
    ReassertLoss();
    Wait(kWaitNs);
    return false;
  }
  Pump();
  if (!input_.empty()) {
    layer_.exits().CheckSignals();
    return true;
  }
  Wait(kWaitNs);
  return !input_.empty();
}

uint8_t LinuxSerialPort::ReadChar() {
  if (input_.empty()) return 0;
  return input_.pop();
}

size_t LinuxSerialPort::OutputWaiting() {
  Pump();
  if (lost_) {
    ReassertLoss();
    return 0;
  }
  // What the kernel holds and what the line has not had the time to carry
  // are mostly the same bytes: the larger count stands for both.
  size_t held = DeviceOutputQueue();
  if (lost_) return 0;
  return output_.size() + std::max(BytesNotYetDue(MonotonicNs()), held);
}

size_t LinuxSerialPort::OutputRoom() {
  Pump();
  if (lost_) {
    ReassertLoss();
    return kPortBufferSize;
  }
  if (output_.room() > 0) return output_.room();
  Wait(kWaitNs);
  return lost_ ? kPortBufferSize : output_.room();
}

void LinuxSerialPort::Idle() {
  if (lost_) ReassertLoss();
  Pump();
  Wait(kWaitNs);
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

  LineSettings found;
  if (!GetLineSettings(fd, found)) {
    if (errno == ENOTTY || errno == EINVAL) {
      close(fd);
      FailOpen(name, rate, device + " is not a serial device");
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
  auto near = [rate](uint32_t actual) {
    uint64_t off = actual > rate ? actual - rate : rate - actual;
    return off * 100 <= rate;
  };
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

void LinuxSerialLayer::ClosePort(SerialPort*& port) {
  if (port == nullptr) return;
  auto it = std::find_if(open_.begin(), open_.end(),
                         [&](const std::unique_ptr<LinuxSerialPort>& p) { return p.get() == port; });
  if (it != open_.end()) {
    last_closed_index_ = (*it)->Index();
    (*it)->Shut();
    open_.erase(it);
  }
  port = nullptr;
}

void LinuxSerialLayer::CloseAll() {
  for (auto& port : open_) {
    last_closed_index_ = port->Index();
    port->Shut();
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
  if (device.empty()) return false;
  struct stat st;
  if (stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  char* real = realpath(device.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string resolved = real;
  std::free(real);
  std::string base = resolved.substr(resolved.rfind('/') + 1);
  if (!IsUartName(base)) return true;
  // The kernel makes a ttyS device for every possible 8250 port; "type"
  // tells whether it found a UART there (0: none). Where the kernel does not
  // say, the open will.
  std::ifstream type_file(sysfs_tty_dir_ + "/" + base + "/type");
  int type = -1;
  if (type_file >> type) return type != 0;
  return true;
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
