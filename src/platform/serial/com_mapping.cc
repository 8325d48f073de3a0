// The environment is read here and nowhere else for the COM ports' devices.
#include "platform/serial/com_mapping.h"

#include <cstdlib>

namespace kavro {

std::string ComDeviceFromEnvironment(int index) {
  const char* value = std::getenv(ComPortNumber::OfIndex(index).setting().c_str());
  if (value == nullptr) return "/dev/ttyS" + std::to_string(index);
  std::string device = value;
  if (device == "none") return {};
  return device;
}

ComMapping ComMapping::FromEnvironment(const std::string& com1) {
  std::array<std::string, kComPortCount> devices;
  for (int index = 0; index < kComPortCount; ++index) {
    devices[index] = ComDeviceFromEnvironment(index);
  }
  if (!com1.empty()) devices[0] = com1;
  return ComMapping(std::move(devices));
}

}  // namespace kavro
