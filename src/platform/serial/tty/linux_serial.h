// The serial layer on Linux: COM ports are tty devices (a UART, a USB
// adapter, a network serial server's tty, a pseudo-terminal).
#ifndef KAVRO_PLATFORM_SERIAL_TTY_LINUX_SERIAL_H_
#define KAVRO_PLATFORM_SERIAL_TTY_LINUX_SERIAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial/paced_port.h"
#include "platform/serial/serial.h"
#include "platform/serial/tty/line_settings.h"
#include "platform/serial/tty/serial_devices.h"

namespace kavro {

class ExitChain;
class Trace;
class LinuxSerialLayer;

/// The device of COM |index| + 1: the value of KAVRO_COM<n> when it is set
/// (empty or "none": no such COM), /dev/ttyS<index> otherwise.
std::string ComDeviceFromEnvironment(int index);

/// One open COM port on a tty device (PacedPort: its queues and pace).
/// The device is opened non-blocking; its kernel's RTS/CTS flow control
/// holds the modem when the port stops reading.
class LinuxSerialPort : public PacedPort {
 public:
  /// Linux knows one RTS/CTS switch for both directions: either option turns
  /// it on. Above |full| waiting bytes the port stops reading, and the
  /// kernel's flow control holds the modem until fewer than |resume| wait.
  void SetHardwareFlow(int full, int resume, bool use_rts, bool require_cts) override;
  void SetDtr(bool raised) override;
  void SetRts(bool raised) override;

  ~LinuxSerialPort() override;

 protected:
  int DeviceFd() const override { return fd_; }
  ssize_t DeviceRead(uint8_t* at, size_t count) override;
  ssize_t DeviceWrite(const uint8_t* at, size_t count) override;
  long DeviceOutputQueue() override;
  void DiscardDeviceInput() override;

 private:
  friend class LinuxSerialLayer;

  LinuxSerialPort(LinuxSerialLayer& layer, int index, uint32_t rate, int fd, std::string name,
                  const LineSettings& found, const LineSettings& set, int line_factor);

  bool SetModemLine(int line, bool raised);
  // Puts the line back as it was found and gives up the device.
  void Shut();

  int fd_;
  LineSettings found_;
  LineSettings set_;
  bool has_modem_lines_ = true;  // a pseudo-terminal has none
};

/// The serial layer: COM 1 to COM 4 named by |device_of| (an empty name: no
/// such COM). Every open, close, byte and failure goes to |trace|; a port
/// that cannot be opened or that fails while open leaves one line for
/// standard error in |exits|, and every wait looks at |exits| for a
/// termination signal. The program's main installs CloseAll as an exit
/// routine; the destructor also closes what is still open.
class LinuxSerialLayer : public SerialLayer {
 public:
  using DeviceNamer = std::function<std::string(int index)>;

  LinuxSerialLayer(ExitChain& exits, Trace& trace,
                   DeviceNamer device_of = ComDeviceFromEnvironment);
  ~LinuxSerialLayer() override;

  /// Opens the device non-blocking, without becoming its controlling
  /// terminal, locked against every other user, raw 8N1 at |rate| (read back:
  /// it must match), DTR and RTS raised where the device has modem lines.
  /// The program's own terminal (standard input, output or error, or the
  /// controlling terminal) is refused before anything is set on it.
  /// A name "rfc2217://HOST:PORT" opens a port on a serial server instead
  /// (Rfc2217Port).
  /// Null and kSerialOpenFailed when it cannot, with a report that names the
  /// device and the reason.
  SerialPort* OpenPort(int index, uint32_t rate) override;
  void ClosePort(SerialPort*& port) override;
  /// True when COM n names a character device that the search can use: for
  /// an 8250-style port (ttyS*) the kernel found a UART behind it, the user
  /// may read and write it, and /proc/locks shows no other program's lock on
  /// it. Otherwise one line for standard error in |exits| says why the port
  /// was passed over and which KAVRO_COM<n> to change. A port on a serial
  /// server (rfc2217://) counts as usable: only the open can try it. Opens
  /// nothing.
  bool BiosListsPort(uint16_t base_address) override;
  void SetLineFactor(int factor) override;
  void CloseAll() override;
  void ReportDevicesOutsideCom() override;

  /// Where BiosListsPort looks up a ttyS port's UART (/sys/class/tty).
  void set_sysfs_tty_dir(std::string dir) { sysfs_tty_dir_ = std::move(dir); }
  /// Where ReportDevicesOutsideCom looks for the system's serial devices.
  void set_system_roots(SystemRoots roots) { roots_ = std::move(roots); }

  ExitChain& exits() { return exits_; }
  Trace& trace() { return trace_; }

 private:
  void FailOpen(const std::string& name, uint32_t rate, const std::string& reason);
  // Why the search cannot use COM |index| + 1 on |device|; empty when it can.
  std::string PassOverReason(int index, const std::string& device);
  SerialPort* OpenNetworkPort(int index, uint32_t rate, const std::string& device);

  ExitChain& exits_;
  Trace& trace_;
  DeviceNamer device_of_;
  std::string sysfs_tty_dir_ = "/sys/class/tty";
  SystemRoots roots_;
  int line_factor_ = 1;
  int last_closed_index_ = -1;
  std::vector<std::unique_ptr<PacedPort>> open_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_TTY_LINUX_SERIAL_H_
