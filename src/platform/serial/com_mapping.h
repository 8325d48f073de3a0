// Which device each of COM 1 to COM 4 names, read from the environment once
// for the whole program: the ports, the system holds and --list-ports share it.
#ifndef KAVRO_PLATFORM_SERIAL_COM_MAPPING_H_
#define KAVRO_PLATFORM_SERIAL_COM_MAPPING_H_

#include <array>
#include <functional>
#include <string>

#include "platform/serial/com_port_number.h"

namespace kavro {

/// The device of COM |index| + 1 as the environment gives it now: the value
/// of KAVRO_COM<n> when it is set (empty or "none": no such COM),
/// /dev/ttyS<index> otherwise.
std::string ComDeviceFromEnvironment(int index);

class ComMapping {
 public:
  /// Reads KAVRO_COM1 to KAVRO_COM4 (ComDeviceFromEnvironment); a
  /// non-empty |com1| stands in for KAVRO_COM1 (the command line's device).
  static ComMapping FromEnvironment(const std::string& com1 = {});
  explicit ComMapping(std::array<std::string, kComPortCount> devices)
      : devices_(std::move(devices)) {}

  /// The device or rfc2217:// name of COM |index| + 1; empty where there is
  /// no such COM port, an index outside 0 to 3 included.
  std::string Device(int index) const {
    return index >= 0 && index < kComPortCount ? devices_[index] : std::string();
  }
  /// Device, as a function for those that take one; it reads this mapping,
  /// which must outlive it.
  std::function<std::string(int index)> Namer() const {
    return [this](int index) { return Device(index); };
  }

 private:
  std::array<std::string, kComPortCount> devices_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_COM_MAPPING_H_
