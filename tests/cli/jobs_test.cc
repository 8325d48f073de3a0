// --list-ports through a serial layer pointed at a machine's trees of the
// test's own: what it lists comes from those trees, not from this machine.
#include "cli/jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/serial/com_ports.h"
#include "platform/serial/tty/device_access.h"
#include "platform/trace/trace.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// /sys, /proc and /dev of a machine in a folder of the test's own.
class MachineTree {
 public:
  MachineTree() : root_(fs::path(testing::TempDir()) / ("kavro-jobs-" + std::to_string(getpid()))) {
    fs::remove_all(root_);
    for (const char* dir : {"sys/class/tty", "proc", "dev"}) fs::create_directories(root_ / dir);
    Write(root_ / "proc" / "locks", "");
  }
  ~MachineTree() { fs::remove_all(root_); }

  SystemRoots roots() const {
    return {(root_ / "sys").string(), (root_ / "proc").string(), (root_ / "dev").string()};
  }
  std::string Dev(const std::string& name) const { return (root_ / "dev" / name).string(); }

  // A tty of |driver| with its device node; |type| empty: no UART attributes.
  void Tty(const std::string& name, const std::string& driver, const std::string& type,
           const std::string& port) {
    const fs::path sys = root_ / "sys";
    const fs::path device = sys / "devices" / "platform" / driver;
    fs::create_directories(device);
    fs::create_directories(sys / "bus" / "platform" / "drivers" / driver);
    if (!fs::exists(fs::symlink_status(device / "driver"))) {
      fs::create_symlink(fs::relative(sys / "bus" / "platform" / "drivers" / driver, device),
                         device / "driver");
    }
    const fs::path dir = sys / "class" / "tty" / name;
    fs::create_directories(dir);
    fs::create_symlink(fs::relative(device, dir), dir / "device");
    if (!type.empty()) {
      Write(dir / "type", type + "\n");
      Write(dir / "port", port + "\n");
    }
    Write(root_ / "dev" / name, "");
  }
  // A tty class entry with no device behind it (a virtual console).
  void Console(const std::string& name) { fs::create_directories(root_ / "sys/class/tty" / name); }
  // Process |pid|, named |comm|, holding a lock on the device |name|.
  void Lock(const std::string& name, int pid, const std::string& comm) {
    fs::create_directories(root_ / "proc" / std::to_string(pid));
    Write(root_ / "proc" / std::to_string(pid) / "comm", comm + "\n");
    struct stat st {};
    ::stat(Dev(name).c_str(), &st);
    char line[160];
    std::snprintf(line, sizeof line, "1: FLOCK  ADVISORY  WRITE %d %02x:%02x:%llu 0 EOF\n", pid,
                  major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
    std::ofstream(root_ / "proc" / "locks", std::ios::app) << line;
  }

 private:
  static void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
  fs::path root_;
};

struct ListingCase {
  const char* name;
  std::function<void(MachineTree&)> build;
  std::function<std::string(const MachineTree&, int index)> com;
  // The device lines, "DEV/" standing for the tree's /dev; none: the
  // listing says there are none.
  std::vector<std::string> lines;
};

void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

class ListPortsTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListPortsTest, ListsTheDevicesUnderTheLayersRoots) {
  const ListingCase& c = GetParam();
  MachineTree tree;
  c.build(tree);
  ExitChain exits;
  Trace trace;
  ComPorts serial(exits, trace, [&](int index) { return c.com(tree, index); });
  serial.set_system_roots(tree.roots());
  const PortListing listing = ListPortsOf(serial, exits);

  std::vector<std::string> expected;
  if (c.lines.empty()) expected.push_back("No serial devices.");
  for (std::string line : c.lines) {
    for (size_t at; (at = line.find("DEV/")) != std::string::npos;)
      line.replace(at, 4, tree.Dev(""));
    expected.push_back(line);
  }
  std::istringstream text(listing.text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), expected.size() + 4) << listing.text;  // and a line a COM port
  lines.resize(expected.size());
  EXPECT_EQ(lines, expected) << listing.text;
  EXPECT_EQ(listing.devices.size(), c.lines.size());
  EXPECT_EQ(listing.views.size(), 4u);
}

std::string NoCom(const MachineTree&, int) { return {}; }

const ListingCase kCases[] = {
    {"NoTtyWithADevice", [](MachineTree& tree) { tree.Console("tty0"); }, NoCom, {}},
    {"AUartOnComTwoAndOneWithout",
     [](MachineTree& tree) {
       tree.Tty("ttyS1", "serial8250", "4", "0x2F8");
       tree.Tty("ttyS2", "serial8250", "0", "0x3E8");
       tree.Console("tty0");
     },
     [](const MachineTree& tree, int index) {
       return index == 1 ? tree.Dev("ttyS1") : std::string();
     },
     {"DEV/ttyS1: driver serial8250; UART type 4 (16550A), I/O port 0x2F8; not held; COM 2",
      "DEV/ttyS2: driver serial8250; no UART; not held; no COM port"}},
    // Who holds a device comes from the tree's /proc too.
    {"ALockedDevice",
     [](MachineTree& tree) {
       tree.Tty("ttyS0", "serial8250", "4", "0x3F8");
       tree.Lock("ttyS0", 4242, "minicom");
     },
     NoCom,
     {"DEV/ttyS0: driver serial8250; UART type 4 (16550A), I/O port 0x3F8; held: minicom (pid "
      "4242, user " +
      UserNameOf(geteuid()) + ") holds it locked; no COM port"}},
};

std::string CaseName(const ::testing::TestParamInfo<ListingCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Trees, ListPortsTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace kavro
