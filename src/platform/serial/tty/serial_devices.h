// The serial devices of the machine as the kernel shows them in sysfs, for
// --list-ports and for the hint after a search that found no modem. Looks
// only: no device is opened (an open raises DTR).
#ifndef KAVRO_PLATFORM_SERIAL_TTY_SERIAL_DEVICES_H_
#define KAVRO_PLATFORM_SERIAL_TTY_SERIAL_DEVICES_H_

#include <functional>
#include <string>
#include <vector>

namespace kavro {

/// Where the look-up finds the system's trees; a test points them at a tree
/// of its own.
struct SystemRoots {
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string dev = "/dev";
};

/// One tty that the kernel has a device behind. The texts are as the system
/// gave them; SerialDeviceLine makes them safe to show.
struct SerialDevice {
  std::string name;                  // ttyUSB0
  std::string path;                  // /dev/ttyUSB0
  std::vector<std::string> by_id;    // /dev/serial/by-id/... links to it
  std::vector<std::string> by_path;  // /dev/serial/by-path/... links to it
  std::string driver;                // ftdi_sio, serial8250, ...
  bool uart = false;                 // an 8250-style port: sysfs has a type
  int uart_type = 0;                 // 0: the kernel found no UART there
  std::string io_port;               // 0x3F8
  bool usb = false;
  std::string vendor_id;   // 0403
  std::string product_id;  // 6001
  std::string manufacturer;
  std::string product;
  std::string serial;
  /// Who else has it (HoldersText), empty when no one is seen; and whether
  /// other users' processes could not be looked at.
  std::string holders;
  bool holders_hidden = false;
  std::vector<int> coms;  // the COM numbers (1 to 4) that name it
};

/// Every tty under |roots|.sys/class/tty that has a device, sorted by name.
/// |com_device| names the device of COM index + 1 (empty: none), as the
/// serial layer does; symbolic links are followed when matching.
std::vector<SerialDevice> FindSerialDevices(
    const SystemRoots& roots, const std::function<std::string(int index)>& com_device);

/// One line (no newline) describing |device|; every text from the system is
/// shown as the screen shows outside text.
std::string SerialDeviceLine(const SerialDevice& device);

/// The line for standard error after a search on COM 1 to COM 4 that found no
/// modem: the serial devices that no COM port names (a port without a UART
/// does not count) and how to use one. Empty when there is none.
std::string DevicesOutsideComHint(const std::vector<SerialDevice>& devices);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_TTY_SERIAL_DEVICES_H_
