// COM 1 to COM 4 on Linux: the device or server each names, the table of
// open ports, and the transport that the name's form chooses (a tty device,
// or a serial server over RFC 2217).
#ifndef KAVRO_PLATFORM_SERIAL_COM_PORTS_H_
#define KAVRO_PLATFORM_SERIAL_COM_PORTS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial/com_mapping.h"
#include "platform/serial/com_port_number.h"
#include "platform/serial/paced_port.h"
#include "platform/serial/rfc2217/tls_link.h"
#include "platform/serial/serial.h"
#include "platform/serial/tty/port_holders.h"
#include "platform/serial/tty/serial_devices.h"

namespace kavro {

class ExitChain;
class Trace;

/// The line for standard error about the COM ports |coms| (1 to 4) whose
/// holders the run could not all see (SerialLayer::UncheckedPorts), for a
/// run that failed: a program of another user on the line is a likely
/// cause. Empty when |coms| is.
std::string UncheckedPortsLine(const std::vector<int>& coms);

/// COM n as --list-ports tells it; texts as the system gave them.
struct ComPortView {
  /// What the device behind the COM port's setting is.
  enum class Kind {
    kNone,                // set to no device (empty or "none")
    kSerialServer,        // an rfc2217:// name
    kPseudoTerminal,      // a character device under /dev/pts
    kCharacterDevice,     // any other character device
    kNotCharacterDevice,  // a file, a folder, a FIFO ...
    kMissing,             // nothing has the name
  };
  int com = 0;           // 1 to 4
  std::string setting;   // "KAVRO_COM1"
  std::string device;    // what it is set to; empty for none
  std::string resolved;  // the device behind its links, where that differs
  Kind kind = Kind::kNone;
  bool searched = false;        // the search tests it
  std::string reason;           // why the search passes it over
  bool holders_hidden = false;  // no holder seen, but other users' processes are out of sight
  std::string transport;        // "tty", "rfc2217" or "tls"; empty for none
  // Inside TLS, what a handshake made for the view found, or why it failed.
  std::string tls_version, tls_cipher, peer_subject, tls_failure;
};

/// The serial layer of this machine. The real SerialLayer; tests use
/// FakeSerialLayer (tests/fakes/fake_serial.h). COM 1 to COM 4 are named by
/// |device_of| (an empty name: no such COM). Every open, close, byte and
/// failure goes to |trace|; a port that cannot be opened or that fails while
/// open leaves one line for standard error in |exits|, and every wait looks
/// at |exits| for a termination signal. The program's main installs CloseAll
/// as an exit routine; the destructor also closes what is still open.
class ComPorts : public SerialLayer {
 public:
  using DeviceNamer = std::function<std::string(int index)>;

  /// |device_of| is read for every look and open; the program gives it its
  /// one ComMapping (ComMapping::Namer).
  ComPorts(ExitChain& exits, Trace& trace, DeviceNamer device_of);
  ~ComPorts() override;

  /// Opens COM |index| + 1 through the transport that its name chooses: a
  /// name "rfc2217://HOST:PORT" (or "rfc2217s://HOST:PORT", inside TLS) a
  /// port on a serial server (Rfc2217Port), any other a tty device
  /// (LinuxSerialPort). Null and kSerialOpenFailed when it cannot, with a
  /// report that names the port and the reason; a device that another
  /// program has, and a server inside TLS that cannot be reached or
  /// trusted, give kSerialBusy and no report.
  SerialPort* OpenPort(int index, uint32_t rate) override;
  /// A tty device stays open, locked and exclusive through the reopen; a
  /// port on a serial server is closed and opened again.
  SerialPort* ReopenPort(SerialPort*& port, uint32_t rate) override;
  void ClosePort(SerialPort*& port) override;
  /// Usable when COM n names a device that the search can use (for a tty:
  /// TtyPassOverReason finds nothing against it; a serial server counts as
  /// usable, since only the open can try it); the reason otherwise, which
  /// the trace notes. A port set to no device is absent on purpose. Opens
  /// nothing.
  PortCheck CheckPort(int index) override;
  /// What COM |index| + 1 is set to and leads to, and whether the search
  /// tests it: for --list-ports. Opens nothing, but for a server inside TLS
  /// makes the handshake, to show its TLS version and certificate (or why it
  /// fails), and closes before the telnet session.
  ComPortView ViewComPort(int index);
  /// One line (no newline) on COM |index| + 1 for --list-ports: the device
  /// it is set to, what that leads to (the device behind its links, a
  /// pseudo-terminal, a serial server, nothing) and whether the search tests
  /// it or passes it over and why, from ViewComPort(|index|) or |view|.
  std::string ComPortLine(int index);
  std::string ComPortLine(const ComPortView& view) const;
  void SetLineFactor(int factor) override;
  void CloseAll() override;
  /// FindSerialDevices under the layer's system roots.
  std::vector<SerialDevice> ListDevices() override;
  /// The same with who holds each device, from the layer's one pass over
  /// the processes (holder_survey): for --list-ports.
  std::vector<SerialDevice> ListDevicesAndHolders();
  /// Its transport and /dev/serial links and USB identity
  /// (FindSerialDevices); for a port on a serial server its name, and inside
  /// TLS what the last open's handshake learnt.
  PortIdentity DescribePort(int index) override;

  /// Where the search looks up a ttyS port's UART (/sys/class/tty).
  void set_sysfs_tty_dir(std::string dir) { sysfs_tty_dir_ = std::move(dir); }
  /// Where the search and ListDevices look for the system's serial devices;
  /// the search's UART look-up then goes to its sys/class/tty too.
  void set_system_roots(SystemRoots roots) {
    roots_ = std::move(roots);
    sysfs_tty_dir_ = roots_.sys + "/class/tty";
    survey_.reset();
  }
  /// Who has the tty devices of COM 1 to COM 4 (and what else is included
  /// before the first look): one pass over the processes for the whole run,
  /// which the search's checks and the open read.
  HolderSurvey& holder_survey();

 private:
  void FailOpen(int index, const std::string& device, const std::string& name, uint32_t rate,
                const std::string& reason, bool busy = false);
  PortRequest RequestFor(int index, uint32_t rate, const std::string& device) const;

  ExitChain& exits_;
  Trace& trace_;
  DeviceNamer device_of_;
  std::string sysfs_tty_dir_ = "/sys/class/tty";
  SystemRoots roots_;
  int line_factor_ = 1;
  int last_closed_index_ = -1;
  std::vector<std::unique_ptr<PacedPort>> open_;
  std::array<std::optional<TlsPeer>, kComPortCount>
      tls_peers_;                         // of each COM's last open inside TLS
  std::unique_ptr<HolderSurvey> survey_;  // made at the first look
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_COM_PORTS_H_
