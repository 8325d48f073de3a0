// COM 1 to COM 4: which device or server each names, the table of open ports,
// and the one place that picks the transport by the form of the name.
#include "platform/serial/com_ports.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/process/process.h"
#include "platform/serial/com_port_number.h"
#include "platform/serial/rfc2217/network_address.h"
#include "platform/serial/rfc2217/rfc2217_port.h"
#include "platform/serial/tty/linux_serial.h"
#include "platform/serial/tty/port_holders.h"
#include "platform/text.h"
#include "platform/trace/trace.h"

namespace kavro {

namespace {

// What the search and the open need of a transport.
struct Transport {
  // True when a COM port set to |device| is carried by this transport.
  bool (*carries)(const std::string& device);
  // The open port, or why it cannot be opened (an empty reason: the port's
  // loss has been reported already). A failure with EBUSY is one the search
  // passes over: another program has the device, which was left alone.
  Result<std::unique_ptr<PacedPort>> (*open)(const PortRequest& request, const SystemRoots& roots);
  // Why the search should leave the port alone; empty when it may try it.
  std::string (*pass_over)(const PortRequest& request, const SystemRoots& roots,
                           const std::string& sysfs_tty_dir);
};

bool IsNetworkName(const std::string& device) { return IsNetworkPortName(device); }
bool AnyName(const std::string&) { return true; }

Result<std::unique_ptr<PacedPort>> OpenNetwork(const PortRequest& request, const SystemRoots&) {
  Result<std::unique_ptr<Rfc2217Port>> opened = Rfc2217Port::Open(request);
  if (opened) return std::unique_ptr<PacedPort>(std::move(*opened));
  Failure failure = opened.failure();
  // A server inside TLS that cannot be reached or trusted is passed over by
  // the search, as a port another program holds; a port chosen by hand
  // ends the run all the same.
  if (IsTlsPortName(request.device)) failure.error = EBUSY;
  return failure;
}
Result<std::unique_ptr<PacedPort>> OpenTty(const PortRequest& request, const SystemRoots& roots) {
  Result<std::unique_ptr<LinuxSerialPort>> opened = LinuxSerialPort::Open(request, roots);
  if (!opened) return opened.failure();
  return std::unique_ptr<PacedPort>(std::move(*opened));
}

// A port on a serial server is no device here: only the open can try it.
std::string NetworkPassOver(const PortRequest&, const SystemRoots&, const std::string&) {
  return {};
}
std::string TtyPassOver(const PortRequest& request, const SystemRoots& roots,
                        const std::string& sysfs_tty_dir) {
  return TtyPassOverReason(request.device, request.setting, roots, sysfs_tty_dir, request.holders,
                           request.exits);
}

// The first transport that carries a name takes it.
constexpr Transport kTransports[] = {
    {IsNetworkName, OpenNetwork, NetworkPassOver},
    {AnyName, OpenTty, TtyPassOver},
};

const Transport& TransportFor(const std::string& device) {
  for (const Transport& transport : kTransports) {
    if (transport.carries(device)) return transport;
  }
  return kTransports[std::size(kTransports) - 1];
}

std::string SettingOf(int index) { return ComPortNumber::OfIndex(index).setting(); }

}  // namespace

ComPorts::ComPorts(ExitChain& exits, Trace& trace, DeviceNamer device_of)
    : exits_(exits), trace_(trace), device_of_(std::move(device_of)) {}

ComPorts::~ComPorts() { CloseAll(); }

void ComPorts::FailOpen(int index, const std::string& device, const std::string& name,
                        uint32_t rate, const std::string& reason, bool busy) {
  SetSerialStatus(busy ? kSerialBusy : kSerialOpenFailed);
  SetOpenFailure(OpenFailure{index + 1, device, reason});
  trace_.OpenFailed(name, rate, reason);
  // What a busy port means is the caller's to say: the search passes it over.
  if (!busy) exits_.AddReport(LastOpenFailure().Line());
}

PortRequest ComPorts::RequestFor(int index, uint32_t rate, const std::string& device) const {
  // A server's name comes from the environment as typed: it reaches the
  // screen's report only as visible text.
  std::string shown = IsNetworkPortName(device) ? VisibleText(device) : device;
  return PortRequest{const_cast<ComPorts&>(*this),
                     trace_,
                     exits_,
                     index,
                     rate,
                     line_factor_,
                     device,
                     ComPortNumber::OfIndex(index).name() + " (" + shown + ")",
                     SettingOf(index),
                     &const_cast<ComPorts&>(*this).holder_survey()};
}

HolderSurvey& ComPorts::holder_survey() {
  if (survey_ == nullptr) {
    HolderRoots holder_roots;
    holder_roots.proc = roots_.proc;
    holder_roots.lock_dirs = LockDirsFromEnvironment();
    // The pass covers the tty devices of every COM port at once.
    survey_ = std::make_unique<HolderSurvey>(holder_roots, [this] {
      std::vector<std::string> devices;
      for (int index = 0; index < kComPortCount; ++index) {
        std::string device = device_of_(index);
        if (!device.empty() && !IsNetworkPortName(device)) devices.push_back(std::move(device));
      }
      return devices;
    });
  }
  return *survey_;
}

std::string UncheckedPortsLine(const std::vector<int>& coms) {
  if (coms.empty()) return {};
  std::string names;
  for (size_t i = 0; i < coms.size(); ++i) {
    names += (i == 0                 ? ""
              : i + 1 == coms.size() ? " and "
                                     : ", ") +
             std::string("COM") + std::to_string(coms[i]);
  }
  return "kavro-upgrade: the holders of " + names + " could not all be checked (" +
         std::string(kHoldersHidden) +
         "): a program of another user that has the port open may be why the run failed";
}

SerialPort* ComPorts::OpenPort(int index, uint32_t rate) {
  // No port is opened once a signal has come to end the run: the modem
  // hears nothing of a run that was told to stop.
  exits_.CheckSignals();
  std::string com = ComPortNumber::OfIndex(index).name();
  if (!ComPortNumber::OfIndex(index).valid()) {
    FailOpen(index, {}, com, rate, "there is no such COM port");
    return nullptr;
  }
  std::string device = device_of_(index);
  if (device.empty()) {
    FailOpen(index, device, com, rate, "no device is set for it (" + SettingOf(index) + ")");
    return nullptr;
  }
  PortRequest request = RequestFor(index, rate, device);
  for (const auto& port : open_) {
    if (port->Index() == index) {
      FailOpen(index, device, request.name, rate, "the port is open already");
      return nullptr;
    }
  }
  if (rate == 0) {
    FailOpen(index, device, request.name, rate, "a rate of 0 bit/s");
    return nullptr;
  }
  Result<std::unique_ptr<PacedPort>> opened = TransportFor(device).open(request, roots_);
  if (!opened) {
    const Failure& failure = opened.failure();
    if (failure.reason.empty()) {
      SetSerialStatus(kSerialOpenFailed);
      SetOpenFailure(OpenFailure{index + 1, device, "the line was lost as it was set up"});
    } else {
      FailOpen(index, device, request.name, rate, failure.reason, failure.error == EBUSY);
    }
    return nullptr;
  }
  std::unique_ptr<PacedPort> port = std::move(*opened);
  bool reopen = last_closed_index_ == index;
  last_closed_index_ = -1;
  if (auto* network = dynamic_cast<Rfc2217Port*>(port.get()); network && network->tls_peer()) {
    tls_peers_[index] = network->tls_peer();
  }
  trace_.PortOpened(request.name, rate, reopen);
  SetSerialStatus(kSerialOk);
  open_.push_back(std::move(port));
  return open_.back().get();
}

void ComPorts::ClosePort(SerialPort*& port) {
  if (port == nullptr) return;
  auto it = std::find_if(open_.begin(), open_.end(),
                         [&](const std::unique_ptr<PacedPort>& p) { return p.get() == port; });
  if (it != open_.end()) {
    last_closed_index_ = (*it)->Index();
    open_.erase(it);  // the port gives up its device as it goes
  }
  port = nullptr;
}

void ComPorts::CloseAll() {
  for (auto& port : open_) {
    last_closed_index_ = port->Index();
    port.reset();  // the port gives up its device as it goes
  }
  open_.clear();
}

PortCheck ComPorts::CheckPort(int index) {
  PortCheck check;
  if (!ComPortNumber::OfIndex(index).valid()) return check;
  check.device = device_of_(index);
  if (check.device.empty()) {
    check.absent_on_purpose = true;
    return check;
  }
  check.reason = TransportFor(check.device)
                     .pass_over(RequestFor(index, 0, check.device), roots_, sysfs_tty_dir_);
  check.usable = check.reason.empty();
  if (!check.usable) {
    trace_.Note(ComPortNumber::OfIndex(index).name() + " (" + check.device +
                ") cannot be used now: " + check.reason);
  }
  return check;
}

SerialPort* ComPorts::ReopenPort(SerialPort*& port, uint32_t rate) {
  if (port == nullptr) return nullptr;
  auto it = std::find_if(open_.begin(), open_.end(),
                         [&](const std::unique_ptr<PacedPort>& p) { return p.get() == port; });
  // A port on a serial server has no claim to keep: the server serves one
  // connection at a time.
  if (it == open_.end() || dynamic_cast<LinuxSerialPort*>(it->get()) == nullptr || rate == 0) {
    SerialPort* reopened = SerialLayer::ReopenPort(port, rate);
    if (reopened == nullptr && SerialStatus() == kSerialBusy) {
      // Only the search passes a port over: this one was in use already.
      SetSerialStatus(kSerialOpenFailed);
      exits_.AddReport(LastOpenFailure().Line());
    }
    return reopened;
  }
  const int index = (*it)->Index();
  const std::string device = device_of_(index);
  PortRequest request = RequestFor(index, rate, device);
  std::unique_ptr<LinuxSerialPort> tty(static_cast<LinuxSerialPort*>(it->release()));
  open_.erase(it);
  port = nullptr;
  Result<std::unique_ptr<LinuxSerialPort>> reopened =
      LinuxSerialPort::Reopen(std::move(tty), request);
  if (!reopened) {
    const std::string& reason = reopened.failure().reason;
    if (reason.empty()) {
      SetSerialStatus(kSerialOpenFailed);
    } else {
      FailOpen(index, device, request.name, rate, reason);
    }
    return nullptr;
  }
  trace_.PortOpened(request.name, rate, true);
  SetSerialStatus(kSerialOk);
  open_.push_back(std::move(*reopened));
  port = open_.back().get();
  return port;
}

ComPortView ComPorts::ViewComPort(int index) {
  ComPortView view;
  view.com = index + 1;
  view.setting = SettingOf(index);
  view.device = device_of_(index);
  if (view.device.empty()) return view;
  view.transport = "tty";
  const bool network = IsNetworkPortName(view.device);
  if (network) {
    view.kind = ComPortView::Kind::kSerialServer;
    view.transport = IsTlsPortName(view.device) ? "tls" : "rfc2217";
    Result<NetworkPortName> parsed = ParseNetworkPortName(view.device);
    if (!parsed) {
      // A run names the bad name when it opens the port, before any
      // connection: so does the list.
      view.reason =
          VisibleText(view.device) + " is not a serial server's port: " + parsed.failure().reason;
      return view;
    }
    if (view.transport == "tls") {
      // The handshake shows whether the server can be trusted; the line is
      // not used.
      Result<TlsPeer> peer = Rfc2217Port::TryTls(RequestFor(index, 0, view.device));
      if (peer) {
        view.tls_version = peer->version;
        view.tls_cipher = peer->cipher;
        view.peer_subject = peer->subject;
      } else {
        view.tls_failure = peer.failure().reason;
      }
    }
  } else {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(view.device, error);
    if (!error && resolved.string() != view.device) view.resolved = resolved.string();
    struct stat st;
    if (stat(view.device.c_str(), &st) != 0) {
      view.kind = ComPortView::Kind::kMissing;
    } else if (!S_ISCHR(st.st_mode)) {
      view.kind = ComPortView::Kind::kNotCharacterDevice;
    } else {
      view.kind = !error && resolved.string().compare(0, 9, "/dev/pts/") == 0
                      ? ComPortView::Kind::kPseudoTerminal
                      : ComPortView::Kind::kCharacterDevice;
    }
  }
  PortCheck check = CheckPort(index);
  view.searched = check.usable;
  if (!check.usable) {
    view.reason = check.reason;
  } else if (!network) {
    view.holders_hidden = holder_survey().Of(view.device).others_hidden;
  }
  return view;
}

std::string ComPorts::ComPortLine(int index) { return ComPortLine(ViewComPort(index)); }

std::string ComPorts::ComPortLine(const ComPortView& view) const {
  std::string line = ComPortNumber(view.com).name() + ": ";
  if (view.kind == ComPortView::Kind::kNone) {
    return line + "no device (" + view.setting + " is empty or none)";
  }
  line += view.device;
  if (!view.resolved.empty()) line += " -> " + view.resolved;
  switch (view.kind) {
    case ComPortView::Kind::kSerialServer:
      if (view.transport != "tls") {
        line += " (a port on a serial server, reached over RFC 2217)";
      } else if (view.tls_version.empty() && view.tls_failure.empty()) {
        line += " (a port on a serial server, reached over RFC 2217 inside TLS)";
      } else if (view.tls_failure.empty()) {
        line += " (a port on a serial server, reached over RFC 2217 inside TLS; transport tls, " +
                view.tls_version + ", " + view.tls_cipher + ", server " + view.peer_subject + ")";
      } else {
        line +=
            " (a port on a serial server, reached over RFC 2217 inside TLS; transport tls; "
            "the TLS handshake fails: " +
            view.tls_failure + ")";
      }
      break;
    case ComPortView::Kind::kPseudoTerminal:
      line += " (a pseudo-terminal)";
      break;
    case ComPortView::Kind::kCharacterDevice:
      line += " (a character device)";
      break;
    default:
      break;
  }
  if (!view.searched) return line + "; the search passes it over: " + view.reason;
  line += "; the search tests it";
  if (view.holders_hidden) line += std::string(" (no holder seen, but ") + kHoldersHidden + ")";
  return line;
}

PortIdentity ComPorts::DescribePort(int index) {
  PortIdentity identity;
  identity.device = device_of_(index);
  if (identity.device.empty()) return identity;
  if (IsNetworkPortName(identity.device)) {
    identity.transport = IsTlsPortName(identity.device) ? "tls" : "rfc2217";
    if (ComPortNumber::OfIndex(index).valid() && tls_peers_[index]) {
      identity.tls_version = tls_peers_[index]->version;
      identity.tls_cipher = tls_peers_[index]->cipher;
      identity.peer_subject = tls_peers_[index]->subject;
    }
    return identity;
  }
  identity.transport = "tty";
  for (SerialDevice& found : FindSerialDevices(roots_, device_of_)) {
    if (std::find(found.coms.begin(), found.coms.end(), index + 1) == found.coms.end()) continue;
    identity.by_id = std::move(found.by_id);
    identity.by_path = std::move(found.by_path);
    identity.usb = found.usb;
    identity.vendor_id = std::move(found.vendor_id);
    identity.product_id = std::move(found.product_id);
    identity.manufacturer = std::move(found.manufacturer);
    identity.product = std::move(found.product);
    identity.serial = std::move(found.serial);
    break;
  }
  return identity;
}

std::vector<SerialDevice> ComPorts::ListDevices() { return FindSerialDevices(roots_, device_of_); }

std::vector<SerialDevice> ComPorts::ListDevicesAndHolders() {
  return FindSerialDevices(roots_, device_of_, &holder_survey());
}

void ComPorts::SetLineFactor(int factor) {
  line_factor_ = factor < 1 ? 1 : factor;
  // The probe finds the factor on a port that may stay open at its final
  // rate: that port's line runs faster from now on too.
  for (auto& port : open_) port->PaceLine(line_factor_);
  trace_.Note("the PC port's line runs at " + std::to_string(line_factor_) +
              " times its programmed rate");
}

}  // namespace kavro
