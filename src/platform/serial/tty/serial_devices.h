// The serial devices of the machine as the kernel shows them in sysfs, for
// --list-ports and for the hint after a search that found no modem. Looks
// only: no device is opened (an open raises DTR).
#ifndef KAVRO_PLATFORM_SERIAL_TTY_SERIAL_DEVICES_H_
#define KAVRO_PLATFORM_SERIAL_TTY_SERIAL_DEVICES_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/serial/serial_device.h"

namespace kavro {

/// Where the look-up finds the system's trees; a test points them at a tree
/// of its own.
struct SystemRoots {
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string dev = "/dev";
};

class HolderSurvey;

/// Every tty under |roots|.sys/class/tty that has a device, sorted by name.
/// |com_device| names the device of COM index + 1 (empty: none), as the
/// serial layer does; symbolic links are followed when matching. Who has
/// each device comes from |holders|, which looks at them all in one pass;
/// null leaves holders and holders_hidden empty.
std::vector<SerialDevice> FindSerialDevices(const SystemRoots& roots,
                                            const std::function<std::string(int index)>& com_device,
                                            HolderSurvey* holders = nullptr);

/// One line (no newline) describing |device|; every text from the system is
/// shown as the screen shows outside text.
std::string SerialDeviceLine(const SerialDevice& device);

/// The line for standard error after a search on COM 1 to COM 4 that found no
/// modem: the serial devices that no COM port names (a port without a UART
/// does not count) and how to use one. Empty when there is none.
std::string DevicesOutsideComHint(const std::vector<SerialDevice>& devices);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_TTY_SERIAL_DEVICES_H_
