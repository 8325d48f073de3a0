// What the machine tells of one of its serial devices: the record that the
// serial layer lists, whatever finds it.
#ifndef KAVRO_PLATFORM_SERIAL_SERIAL_DEVICE_H_
#define KAVRO_PLATFORM_SERIAL_SERIAL_DEVICE_H_

#include <string>
#include <vector>

namespace kavro {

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
  /// The kernel writes its console here (/sys/class/tty/console/active): a
  /// line for the machine's own messages, never one to offer for a modem.
  bool console = false;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_SERIAL_DEVICE_H_
