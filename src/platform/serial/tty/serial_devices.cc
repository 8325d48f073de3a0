// Helps a user find which device the modem is on when no COM port names it.
#include "platform/serial/tty/serial_devices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/serial/com_port_number.h"
#include "platform/serial/tty/port_holders.h"
#include "platform/text.h"

namespace kavro {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, without its newline; empty when it
// cannot be read.
std::string Attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  // A failed open or an empty file leaves the line empty, so a missing attribute and a blank one
  // look alike to the callers.
  std::getline(in, line);
  return line;
}

// |path| with every link resolved; |path| itself when it does not exist.
fs::path Resolved(const fs::path& path) {
  std::error_code error;
  // The overload with an error code does not throw. When canonical fails, the path is only tidied
  // as text ("a/../b" becomes "b"), with no link followed.
  fs::path real = fs::canonical(path, error);
  return error ? path.lexically_normal() : real;
}

// Compares whole path components, not characters: /sys/devices is within /sys, /system is not. A
// path equal to the root counts as within, so the loops that climb test for the root separately.
bool Within(const fs::path& path, const fs::path& root) {
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// The driver behind a tty's device: the nearest driver on the way up,
// passing over the serial core's own port and controller devices (which a
// newer kernel puts between a UART's driver and its tty).
std::string DriverOf(const fs::path& device, const fs::path& sys) {
  // Both paths must be resolved already, as the test goes by their text. It also ends the climb:
  // the parent of "/" is "/" again, so a device outside |sys| would otherwise loop for ever.
  for (fs::path dir = device; Within(dir, sys) && dir != sys; dir = dir.parent_path()) {
    std::error_code error;
    fs::path link = fs::read_symlink(dir / "driver", error);
    if (error) continue;
    // The link's own text is searched, not a resolved path; a match sends the climb one folder
    // further up. Otherwise the last component of the target is the driver's name.
    if (link.string().find("/bus/serial-base/") != std::string::npos) continue;
    return link.filename().string();
  }
  return {};
}

// Fills in the USB device's attributes when one is above |device|.
void FindUsbDevice(const fs::path& device, const fs::path& sys, SerialDevice& found) {
  for (fs::path dir = device; Within(dir, sys) && dir != sys; dir = dir.parent_path()) {
    std::error_code error;
    // A tty hangs below a USB interface, which has no idVendor; the device above it has one.
    // Stopping at the first match matters, since the hubs further up carry an idVendor too.
    if (!fs::exists(dir / "idVendor", error)) continue;
    found.usb = true;
    found.vendor_id = Attribute(dir / "idVendor");
    found.product_id = Attribute(dir / "idProduct");
    found.manufacturer = Attribute(dir / "manufacturer");
    found.product = Attribute(dir / "product");
    found.serial = Attribute(dir / "serial");
    return;
  }
}

// Null for a type not listed here; SerialDeviceLine then prints the bare number.
const char* UartTypeName(int type) {
  // The kernel's PORT_* numbers of the common UARTs.
  switch (type) {
    case 1:
      return "8250";
    case 2:
      return "16450";
    case 3:
      return "16550";
    case 4:
      return "16550A";
    case 6:
      return "16650";
    case 7:
      return "16650V2";
    case 8:
      return "16750";
    case 10:
      return "16C950";
    case 11:
      return "16654";
    case 12:
      return "16850";
    default:
      return nullptr;
  }
}

std::string Quoted(const std::string& text) { return "\"" + VisibleText(text) + "\""; }

}  // namespace

// Gathers the COM targets, udev links and console names first, then matches every tty against them
// by resolved path, so that different names for one node compare equal. Holders are asked for
// last, when the whole list is known.
std::vector<SerialDevice> FindSerialDevices(const SystemRoots& roots,
                                            const std::function<std::string(int index)>& com_device,
                                            HolderSurvey* holders) {
  const fs::path sys = Resolved(roots.sys);
  const fs::path dev(roots.dev);
  // One slot for each COM port, left empty where there is no local device, so that a slot's index
  // + 1 remains its COM number.
  std::vector<fs::path> coms;
  for (int index = 0; index < kComPortCount; ++index) {
    std::string name = com_device(index);
    // A port on a serial server is no device of this machine.
    coms.push_back(name.empty() || name.find("://") != std::string::npos ? fs::path()
                                                                         : Resolved(name));
  }
  std::error_code error;
  // The udev links of a folder under /dev/serial: resolved target, link.
  auto links_in = [&dev](const char* folder) {
    std::vector<std::pair<fs::path, std::string>> links;
    std::error_code none;
    // A folder that cannot be opened, as when no udev links exist, gives an empty list and no
    // exception.
    for (const auto& entry : fs::directory_iterator(dev / "serial" / folder, none)) {
      links.emplace_back(Resolved(entry.path()), entry.path().string());
    }
    return links;
  };
  const auto by_id = links_in("by-id");
  const auto by_path = links_in("by-path");
  // The ttys the kernel's console writes to, by name ("tty0 ttyS0").
  std::vector<std::string> consoles;
  {
    std::ifstream active(fs::path(roots.sys) / "class" / "tty" / "console" / "active");
    for (std::string name; active >> name;) consoles.push_back(name);
  }

  std::vector<SerialDevice> devices;
  for (const auto& entry : fs::directory_iterator(fs::path(roots.sys) / "class" / "tty", error)) {
    const fs::path tty = entry.path();
    std::error_code missing;
    // Virtual terminals and the like have no device entry and are left out.
    if (!fs::exists(tty / "device", missing)) continue;
    SerialDevice found;
    found.name = tty.filename().string();
    found.path = (dev / found.name).string();
    // The entry is a link; only its resolved path has the parent folders that the two climbs walk
    // through.
    const fs::path device = Resolved(tty / "device");
    found.driver = DriverOf(device, sys);
    found.console = std::find(consoles.begin(), consoles.end(), found.name) != consoles.end();
    std::ifstream type_file(tty / "type");
    // A type of 0 still sets |uart|: the driver offers the port, but no chip was found. The output
    // line and the hint both test for that pair.
    if (type_file >> found.uart_type) {
      found.uart = true;
      found.io_port = Attribute(tty / "port");
    }
    FindUsbDevice(device, sys, found);
    const fs::path real = Resolved(found.path);
    for (const auto& [target, link] : by_id) {
      if (target == real) found.by_id.push_back(link);
    }
    // Directory order is arbitrary; sorting keeps the output steady and fixes which link the hint
    // takes as its first.
    std::sort(found.by_id.begin(), found.by_id.end());
    for (const auto& [target, link] : by_path) {
      if (target == real) found.by_path.push_back(link);
    }
    std::sort(found.by_path.begin(), found.by_path.end());
    // Two COM ports may lead to one device: matches at index 0 and 2 give COM 1 and 3, in
    // ascending order.
    for (int index = 0; index < kComPortCount; ++index) {
      if (!coms[index].empty() && coms[index] == real) found.coms.push_back(index + 1);
    }
    devices.push_back(std::move(found));
  }
  // Plain text order, so ttyS10 comes before ttyS2.
  std::sort(devices.begin(), devices.end(),
            [](const SerialDevice& a, const SerialDevice& b) { return a.name < b.name; });
  if (holders != nullptr) {
    // One pass over the processes for every device.
    std::vector<std::string> paths;
    for (const SerialDevice& found : devices) paths.push_back(found.path);
    // Must come before the first Of, which makes the pass; a device unknown by then would cost a
    // pass of its own.
    holders->Include(paths);
    for (SerialDevice& found : devices) {
      const DeviceHolders& seen = holders->Of(found.path);
      found.holders = HoldersText(seen, found.name);
      found.holders_hidden = seen.others_hidden;
    }
  }
  return devices;
}

// Example: "/dev/ttyS0: driver serial8250; UART type 4 (16550A), I/O port 0x3F8; not held; COM 1".
std::string SerialDeviceLine(const SerialDevice& device) {
  std::string line = VisibleText(device.path);
  if (!device.by_id.empty()) {
    line += " (";
    for (size_t i = 0; i < device.by_id.size(); ++i) {
      line += (i > 0 ? ", " : "") + VisibleText(device.by_id[i]);
    }
    line += ")";
  }
  line +=
      ": driver " + (device.driver.empty() ? std::string("unknown") : VisibleText(device.driver));
  if (device.uart) {
    if (device.uart_type == 0) {
      line += "; no UART";
    } else {
      const char* name = UartTypeName(device.uart_type);
      line += "; UART type " + std::to_string(device.uart_type);
      if (name != nullptr) line += " (" + std::string(name) + ")";
      if (!device.io_port.empty()) line += ", I/O port " + VisibleText(device.io_port);
    }
  }
  if (device.usb) {
    line += "; USB " + VisibleText(device.vendor_id) + ":" + VisibleText(device.product_id);
    if (!device.manufacturer.empty()) line += ", manufacturer " + Quoted(device.manufacturer);
    if (!device.product.empty()) line += ", product " + Quoted(device.product);
    if (!device.serial.empty()) line += ", serial " + Quoted(device.serial);
  }
  if (!device.holders.empty()) {
    line += "; held: " + VisibleText(device.holders);
  } else {
    // "Not held" is claimed only when the look was complete; a holder that was seen takes
    // precedence over the hidden ones.
    line += device.holders_hidden ? "; no holder seen (" + std::string(kHoldersHidden) + ")"
                                  : "; not held";
  }
  if (device.console) line += "; the kernel's console";
  if (device.coms.empty()) {
    line += "; no COM port";
  } else {
    for (size_t i = 0; i < device.coms.size(); ++i) {
      line += (i > 0 ? ", COM " : "; COM ") + std::to_string(device.coms[i]);
    }
  }
  return line;
}

// Lists every device that qualifies, but builds the sample command from the first alone. A USB
// adapter without a type attribute has |uart| false and so passes the UART test.
std::string DevicesOutsideComHint(const std::vector<SerialDevice>& devices) {
  std::string names;
  std::string example;
  for (const SerialDevice& device : devices) {
    // A port without a UART, or the kernel's console, is no line to offer.
    if (!device.coms.empty() || (device.uart && device.uart_type == 0) || device.console) {
      continue;
    }
    std::string name = VisibleText(device.path);
    if (!device.by_id.empty()) name += " (" + VisibleText(device.by_id.front()) + ")";
    names += (names.empty() ? "" : ", ") + name;
    if (example.empty()) {
      // The by-id link is preferred because it follows the adapter, while a ttyUSB number can
      // change when it is plugged in again.
      example = VisibleText(device.by_id.empty() ? device.path : device.by_id.front());
    }
  }
  if (names.empty()) return {};
  return "kavro-upgrade: serial devices outside COM 1-4: " + names +
         "; to use one, name it, e.g. kavro-upgrade --port " + example +
         " (kavro-upgrade --list-ports shows them all)";
}

}  // namespace kavro
