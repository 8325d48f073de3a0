#include "platform/serial/tty/serial_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/process.h"
#include "platform/serial/com_ports.h"
#include "platform/serial/tty/device_access.h"
#include "platform/trace/trace.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

constexpr const char kById[] = "usb-QEMU_QEMU_USB_SERIAL_1-0000:00:04.0-1-if00-port0";

// A machine's /sys, /proc and /dev in a folder: the old and the new kernel's
// layout of an 8250 port (the new one puts the serial core's own port and
// controller devices between the driver and the tty), a UART slot without a
// UART, a USB adapter with a by-id link and a lock, and a virtual console.
class SerialDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(testing::TempDir()) / ("kavro-devices-" + std::to_string(getpid()));
    fs::remove_all(root);
    roots = {(root / "sys").string(), (root / "proc").string(), (root / "dev").string()};
    const fs::path sys = root / "sys";
    for (const char* driver :
         {"platform/drivers/serial8250", "pnp/drivers/serial", "serial-base/drivers/port",
          "serial-base/drivers/ctrl", "usb-serial/drivers/ftdi_sio"}) {
      fs::create_directories(sys / "bus" / driver);
    }
    // ttyS0 on the new layout, behind a PNP device.
    Device("devices/pnp0/00:01", "pnp/drivers/serial");
    Device("devices/pnp0/00:01/00:01:0", "serial-base/drivers/ctrl");
    Device("devices/pnp0/00:01/00:01:0/00:01:0.0", "serial-base/drivers/port");
    Tty("ttyS0", "devices/pnp0/00:01/00:01:0/00:01:0.0", "4", "0x3F8");
    // ttyS1 and ttyS2 on the old layout; ttyS2 has no UART.
    Device("devices/platform/serial8250", "platform/drivers/serial8250");
    Tty("ttyS1", "devices/platform/serial8250", "4", "0x2F8");
    Tty("ttyS2", "devices/platform/serial8250", "0", "0x3E8");
    // The USB adapter, whose product name carries an escape sequence.
    const std::string usb = "devices/pci0000:00/0000:00:04.0/usb1/1-1";
    fs::create_directories(sys / usb);
    Write(sys / usb / "idVendor", "0403\n");
    Write(sys / usb / "idProduct", "6001\n");
    Write(sys / usb / "manufacturer", "QEMU\n");
    Write(sys / usb / "product", "QEMU USB SERIAL\x1b[2J\n");
    Write(sys / usb / "serial", "1-0000:00:04.0-1\n");
    Device(usb + "/1-1:1.0/ttyUSB0", "usb-serial/drivers/ftdi_sio");
    Tty("ttyUSB0", usb + "/1-1:1.0/ttyUSB0", "", "");
    fs::create_directories(sys / "class" / "tty" / "tty0");  // no device behind it

    fs::create_directories(root / "dev" / "serial" / "by-id");
    fs::create_symlink("../../ttyUSB0", root / "dev" / "serial" / "by-id" / kById);
    // A lock on ttyUSB0 and a request still waiting for ttyS1.
    fs::create_directories(root / "proc");
    fs::create_directories(root / "proc" / "4242");
    Write(root / "proc" / "4242" / "comm", "minicom\n");
    Write(root / "proc" / "locks", "1: POSIX  ADVISORY  WRITE 77 00:1b:15 0 EOF\n" +
                                       LockLine("2: FLOCK  ADVISORY  WRITE 4242 ", "ttyUSB0") +
                                       LockLine("2: -> FLOCK  ADVISORY  WRITE 4243 ", "ttyS1"));
  }
  void TearDown() override { fs::remove_all(root); }

  static void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

  // A device folder under sys with its driver link.
  void Device(const std::string& path, const std::string& driver) {
    const fs::path dir = root / "sys" / path;
    fs::create_directories(dir);
    fs::create_symlink(fs::relative(root / "sys" / "bus" / driver, dir), dir / "driver");
  }

  // The tty's class entry and its device node; an empty type: no UART attributes.
  void Tty(const std::string& name, const std::string& device, const std::string& type,
           const std::string& port) {
    const fs::path dir = root / "sys" / "class" / "tty" / name;
    fs::create_directories(dir);
    fs::create_symlink(fs::relative(root / "sys" / device, dir), dir / "device");
    if (!type.empty()) {
      Write(dir / "type", type + "\n");
      Write(dir / "port", port + "\n");
    }
    fs::create_directories(root / "dev");
    Write(root / "dev" / name, "");
  }

  std::string LockLine(const std::string& start, const std::string& name) {
    struct stat st;
    stat((root / "dev" / name).c_str(), &st);
    char inode[64];
    std::snprintf(inode, sizeof inode, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return start + inode + " 0 EOF\n";
  }

  std::string Dev(const std::string& name) const { return (root / "dev" / name).string(); }

  // COM 1 the by-id link, COM 2 ttyS1, COM 3 none, COM 4 a serial server.
  std::string Com(int index) const {
    switch (index) {
      case 0:
        return Dev("serial/by-id/") + kById;
      case 1:
        return Dev("ttyS1");
      case 3:
        return "rfc2217://127.0.0.1:2217";
      default:
        return {};
    }
  }

  fs::path root;
  SystemRoots roots;
};

TEST_F(SerialDevicesTest, EachDeviceIsOneLineWithItsDriverHardwareLockAndComPort) {
  HolderRoots holder_roots;
  holder_roots.proc = roots.proc;
  holder_roots.lock_dirs = LockDirsFromEnvironment();
  HolderSurvey survey(holder_roots);
  std::vector<SerialDevice> devices = FindSerialDevices(
      roots, [this](int i) { return Com(i); }, &survey);
  // Every device's holders come from one look at the processes.
  EXPECT_EQ(survey.passes(), 1);
  std::vector<std::string> lines;
  for (const auto& device : devices) lines.push_back(SerialDeviceLine(device));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       Dev("ttyS0") + ": driver serial; UART type 4 (16550A), I/O port 0x3F8; "
                                      "not held; no COM port",
                       Dev("ttyS1") + ": driver serial8250; UART type 4 (16550A), I/O port "
                                      "0x2F8; not held; COM 2",
                       Dev("ttyS2") + ": driver serial8250; no UART; not held; no COM port",
                       Dev("ttyUSB0") + " (" + Dev("serial/by-id/") + kById +
                           "): driver ftdi_sio; USB 0403:6001, manufacturer \"QEMU\", product "
                           "\"QEMU USB SERIAL^[[2J\", serial \"1-0000:00:04.0-1\"; held: "
                           "minicom (pid 4242, user " +
                           UserNameOf(geteuid()) + ") holds it locked; COM 1",
                   }));
}

TEST_F(SerialDevicesTest, HintNamesTheDevicesNoComPortNamesAndHowToUseOne) {
  // ttyS2 has no UART: it is no device to offer.
  auto none = [](int) { return std::string(); };
  EXPECT_EQ(DevicesOutsideComHint(FindSerialDevices(roots, none)),
            "kavro-upgrade: serial devices outside COM 1-4: " + Dev("ttyS0") + ", " + Dev("ttyS1") +
                ", " + Dev("ttyUSB0") + " (" + Dev("serial/by-id/") + kById +
                "); to use one, name it, e.g. kavro-upgrade --port " + Dev("ttyS0") +
                " (kavro-upgrade --list-ports shows them all)");
  auto usb_only = [this](int i) { return i == 0 ? Dev("ttyS0") : i == 1 ? Dev("ttyS1") : ""; };
  EXPECT_NE(DevicesOutsideComHint(FindSerialDevices(roots, usb_only))
                .find("e.g. kavro-upgrade --port " + Dev("serial/by-id/") + kById + " "),
            std::string::npos)
      << "a USB adapter is named by its stable by-id link";
  auto all = [this](int i) {
    return i == 0 ? Dev("ttyS0") : i == 1 ? Dev("ttyS1") : i == 2 ? Dev("ttyUSB0") : "";
  };
  EXPECT_EQ(DevicesOutsideComHint(FindSerialDevices(roots, all)), "");
}

// The kernel's console holds no process open, yet it is the machine's own
// line: it is named so, and the hint never offers it.
TEST_F(SerialDevicesTest, TheKernelsConsoleIsNamedAndNeverOffered) {
  fs::create_directories(root / "sys" / "class" / "tty" / "console");
  Write(root / "sys" / "class" / "tty" / "console" / "active", "tty0 ttyS0\n");
  auto none = [](int) { return std::string(); };
  const std::vector<SerialDevice> devices = FindSerialDevices(roots, none);
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(SerialDeviceLine(devices.front()),
            Dev("ttyS0") +
                ": driver serial; UART type 4 (16550A), I/O port 0x3F8; not held; "
                "the kernel's console; no COM port");
  EXPECT_EQ(DevicesOutsideComHint(devices),
            "kavro-upgrade: serial devices outside COM 1-4: " + Dev("ttyS1") + ", " +
                Dev("ttyUSB0") + " (" + Dev("serial/by-id/") + kById +
                "); to use one, name it, e.g. kavro-upgrade --port " + Dev("ttyS1") +
                " (kavro-upgrade --list-ports shows them all)");
}

TEST_F(SerialDevicesTest, TheSerialLayerListsThemUnderItsRoots) {
  ExitChain exits;
  Trace trace;
  ComPorts layer(exits, trace, [this](int i) { return Com(i); });
  layer.set_system_roots(roots);
  EXPECT_EQ(DevicesOutsideComHint(layer.ListDevices()),
            "kavro-upgrade: serial devices outside COM 1-4: " + Dev("ttyS0") +
                "; to use one, name it, e.g. kavro-upgrade --port " + Dev("ttyS0") +
                " (kavro-upgrade --list-ports shows them all)");
}

TEST(SerialDevices, AMachineWithoutTheTreesHasNone) {
  SystemRoots nowhere{"/nonexistent/sys", "/nonexistent/proc", "/nonexistent/dev"};
  EXPECT_TRUE(FindSerialDevices(nowhere, [](int) { return std::string("/dev/ttyS0"); }).empty());
}

}  // namespace
}  // namespace kavro
