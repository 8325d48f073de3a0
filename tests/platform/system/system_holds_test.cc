/*
 * Runs HelperSystemHolds, the code that keeps ModemManager off a serial port and the machine awake
 * during an upload, against a fake machine built in a temporary folder. The fixture writes the
 * process, device and udev files that the lookups read, and installs shell scripts in place of
 * mmcli and systemd-inhibit. Tests change those files or scripts, then check the returned kinds
 * and texts, the logged arguments and the collected notes. A HelperSystemHolds remembers what it
 * found about ModemManager for its whole life, so a changed machine needs a new object from
 * Holds().
 */
#include "platform/system/system_holds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kavro {
namespace {

// A machine in a folder: /proc, /sys, the udev database, systemd's run
// folder and a bin folder with stand-ins for systemd-inhibit and mmcli that
// answer as the real ones do and log their arguments. The port is /dev/null,
// a character device that the fake /sys files as the tty "null" of a USB
// adapter.
class SystemHoldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kavro-holds-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"/proc/1", "/proc/77", "/sys/class/tty/null",
                            "/sys/devices/usb1/1-1/1-1:1.0", "/udev", "/systemd", "/bin"}) {
      Run("mkdir -p " + root_ + dir);
    }
    // Process 1 is a process that is not ModemManager, and /proc/77 has no comm file until
    // ModemManagerRuns() writes one, so ModemManager counts as not running at the start.
    Write("/proc/1/comm", "systemd\n");
    Write("/sys/devices/usb1/1-1/idVendor", "0403\n");
    Write("/sys/devices/usb1/1-1/idProduct", "6001\n");
    Write("/sys/devices/usb1/1-1/serial", "A1B2\n");
    // The link leads to the USB interface folder 1-1:1.0, while idVendor, idProduct and serial lie
    // one level up in 1-1. A lookup has to climb from the interface to its parent to find them.
    symlink((root_ + "/sys/devices/usb1/1-1/1-1:1.0").c_str(),
            (root_ + "/sys/class/tty/null/device").c_str());
    roots_.proc = root_ + "/proc";
    roots_.sys = root_ + "/sys";
    roots_.udev_data = root_ + "/udev";
    roots_.systemd_run = root_ + "/systemd";
    roots_.program_folders = {root_ + "/bin", "/usr/bin", "/bin"};
  }
  void TearDown() override { Run("rm -rf " + root_); }

  // ASSERT_EQ returns from the function it stands in, so it needs a void one, and a failed command
  // ends Run but not its caller.
  static void Run(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }
  void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(root_ + path) << text;
    chmod((root_ + path).c_str(), mode);
  }
  // A file that does not exist reads as an empty string. The check that mmcli was not asked relies
  // on this, since the log is created by the first call.
  std::string Read(const std::string& path) {
    std::ifstream in(root_ + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void ModemManagerRuns() { Write("/proc/77/comm", "ModemManager\n"); }
  // mmcli with one modem whose ports are |ports|; --inhibit-device holds
  // until it is told to stop, as the real one does at a Ctrl-C.
  void InstallMmcli(const std::string& ports) {
    // Each call appends its arguments as one line to mmcli.log, which the tests search later. The
    // ports are numbered from 1: "ttyUSB5 null" gives value[1] as "ttyUSB5 (at)" and value[2] as
    // "null (at)". A shell runs a trap only after its foreground command ends, so the short sleeps
    // let it answer SIGINT within about 0.05 seconds.
    Write("/bin/mmcli",
          "#!/bin/sh\necho \"$*\" >>" + root_ +
              "/mmcli.log\n"
              "case \"$1\" in\n"
              "-L) echo 'modem-list.length   : 1'\n"
              "    echo 'modem-list.value[1] : /org/freedesktop/ModemManager1/Modem/0' ;;\n"
              "-m) echo 'modem.generic.device           : /sys/devices/usb1/1-1'\n"
              "    n=0; for p in " +
              ports +
              "; do n=$((n+1));"
              " echo \"modem.generic.ports.value[$n] : $p (at)\"; done ;;\n"
              "--inhibit-device=*) uid=${1#--inhibit-device=}\n"
              "    trap 'echo \"successfully uninhibited device with uid $uid\"; exit 0' INT\n"
              "    echo \"successfully inhibited device with uid $uid\"\n"
              "    while :; do sleep 0.05; done ;;\n"
              "esac\n",
          0755);
  }

  // Only index 2, which is COM 3, is set to a device; the other indexes give an empty name. The
  // notes go into the fixture's notes_, so they add up across objects and calls until a test
  // clears them.
  HelperSystemHolds Holds() {
    return HelperSystemHolds([](int index) { return index == 2 ? "/dev/null" : ""; },
                             [this](std::string_view text) { notes_.emplace_back(text); }, roots_);
  }

  std::string root_;
  ServiceRoots roots_;
  std::vector<std::string> notes_;
};

TEST_F(SystemHoldsTest, ReadsMmcliKeyValueLines) {
  const std::string output =
      "modem.generic.device        : /sys/devices/pci0000:00/0000:00:03.0/usb1/1-1\n"
      "modem.generic.ports.length  : 2\n"
      "modem.generic.ports.value[1] : ttyUSB0 (at)\n"
      "modem.generic.ports.value[2] : ttyUSB1 (ignored)\n"
      "modem.generic.plugin        : --\n";
  EXPECT_EQ(MmcliValue(output, "modem.generic.device"),
            "/sys/devices/pci0000:00/0000:00:03.0/usb1/1-1");
  // mmcli prints "--" for a value that is not set, and that reads as empty.
  EXPECT_EQ(MmcliValue(output, "modem.generic.plugin"), "");
  // The key has to match whole: "modem.generic" is a prefix of every key here and still finds
  // nothing.
  EXPECT_EQ(MmcliValue(output, "modem.generic"), "");
  // Only the numbered value[n] entries are gathered, in order and with their "(at)" suffix kept;
  // the length entry is left out.
  EXPECT_EQ(MmcliValues(output, "modem.generic.ports"),
            (std::vector<std::string>{"ttyUSB0 (at)", "ttyUSB1 (ignored)"}));
  EXPECT_TRUE(MmcliValues("", "modem-list").empty());
}

TEST_F(SystemHoldsTest, LooksUpHowModemManagerStandsToThePort) {
  InstallMmcli("ttyUSB5");
  {
    SCOPED_TRACE("not running: mmcli is not even asked");
    auto holds = Holds();
    EXPECT_EQ(holds.LookUpPort(2).kind, DeviceManagerView::kNotRunning);
    EXPECT_EQ(Read("/mmcli.log"), "");
  }
  ModemManagerRuns();
  {
    SCOPED_TRACE("no modem on the port: it may probe it, and the rule names the adapter");
    auto holds = Holds();
    DeviceManagerView view = holds.LookUpPort(2);
    // The one modem listed sits on ttyUSB5, so the port's own tty name, null, matches none of its
    // ports.
    EXPECT_EQ(view.kind, DeviceManagerView::kMayProbe);
    EXPECT_EQ(view.device, "/dev/null");
    EXPECT_EQ(
        view.ignore_rule,
        "ACTION==\"add|change\", SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"0403\", "
        "ATTRS{idProduct}==\"6001\", ATTRS{serial}==\"A1B2\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", "
        "ENV{ID_MM_DEVICE_PROCESS}=\"\"");
    EXPECT_EQ(view.rule_file, "/etc/udev/rules.d/99-kavro-modemmanager-ignore.rules");
  }
  {
    SCOPED_TRACE("a serial number that could leave the rule's quotes stays out of it");
    // The quote in A"B would close the ATTRS{serial} string early, so the rule falls back to
    // matching by vendor and product alone.
    Write("/sys/devices/usb1/1-1/serial", "A\"B\n");
    auto holds = Holds();
    EXPECT_EQ(holds.LookUpPort(2).ignore_rule,
              "ACTION==\"add|change\", SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"0403\", "
              "ATTRS{idProduct}==\"6001\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", "
              "ENV{ID_MM_DEVICE_PROCESS}=\"\"");
  }
  {
    SCOPED_TRACE("a modem on the port: ModemManager's id of its device");
    InstallMmcli("ttyUSB5 null");
    auto holds = Holds();
    DeviceManagerView view = holds.LookUpPort(2);
    EXPECT_EQ(view.kind, DeviceManagerView::kHasModem);
    EXPECT_EQ(view.uid, "/sys/devices/usb1/1-1");
  }
  {
    SCOPED_TRACE("marked for ModemManager to ignore");
    // udev files a character device's properties under c, its major and its minor number;
    // /dev/null is 1:3. The candidate mark beside the ignore mark does not change the outcome.
    Write("/udev/c1:3", "E:ID_MM_CANDIDATE=1\nE:ID_MM_DEVICE_IGNORE=1\n");
    auto holds = Holds();
    EXPECT_EQ(holds.LookUpPort(2).kind, DeviceManagerView::kLeftAlone);
    unlink((root_ + "/udev/c1:3").c_str());
  }
  {
    SCOPED_TRACE("a serial port of the board: left alone unless udev tags it for ModemManager");
    InstallMmcli("ttyUSB5");
    // symlink() fails if the name exists, so the USB link goes first. The new target has no USB
    // parent, which makes the tty a port of the board.
    unlink((root_ + "/sys/class/tty/null/device").c_str());
    Run("mkdir -p " + root_ + "/sys/devices/platform/serial8250");
    symlink((root_ + "/sys/devices/platform/serial8250").c_str(),
            (root_ + "/sys/class/tty/null/device").c_str());
    auto holds = Holds();
    EXPECT_EQ(holds.LookUpPort(2).kind, DeviceManagerView::kLeftAlone);
    Write("/udev/c1:3", "E:ID_MM_DEVICE_PROCESS=1\n");
    DeviceManagerView tagged = Holds().LookUpPort(2);
    EXPECT_EQ(tagged.kind, DeviceManagerView::kMayProbe);
    // Without USB attributes the rule names the tty itself: SUBSYSTEM and KERNEL match the device,
    // whereas SUBSYSTEMS and ATTRS in the USB rule also search its parents.
    EXPECT_EQ(tagged.ignore_rule,
              "ACTION==\"add|change\", SUBSYSTEM==\"tty\", KERNEL==\"null\", "
              "ENV{ID_MM_DEVICE_IGNORE}=\"1\", ENV{ID_MM_DEVICE_PROCESS}=\"\"");
    // On the allow list, the ignore mark does not count: ModemManager's
    // filter takes the list first.
    Write("/udev/c1:3", "E:ID_MM_DEVICE_PROCESS=1\nE:ID_MM_DEVICE_IGNORE=1\n");
    DeviceManagerView both = Holds().LookUpPort(2);
    EXPECT_EQ(both.kind, DeviceManagerView::kMayProbe);
    EXPECT_NE(both.detail.find("but ID_MM_DEVICE_PROCESS as well"), std::string::npos)
        << both.detail;
    unlink((root_ + "/udev/c1:3").c_str());
  }
  {
    SCOPED_TRACE("no hardware behind the tty (a pseudo-terminal), or no device at all");
    unlink((root_ + "/sys/class/tty/null/device").c_str());
    auto holds = Holds();
    EXPECT_EQ(holds.LookUpPort(2).kind, DeviceManagerView::kLeftAlone);
    EXPECT_EQ(holds.LookUpPort(0).kind, DeviceManagerView::kLeftAlone);
  }
}

// A run looks for ModemManager's process and lists its modems once, and
// only for a port that is set to a device it might take.
TEST_F(SystemHoldsTest, AsksTheMachineOnceARunAndOnlyAboutAPortThatIsSet) {
  InstallMmcli("null");
  auto holds = Holds();
  EXPECT_EQ(holds.LookUpPort(0).kind, DeviceManagerView::kLeftAlone);
  // Had the port set to nothing made the look, ModemManager would count as
  // not running for the rest of the run.
  ModemManagerRuns();
  EXPECT_EQ(holds.LookUpPort(2).kind, DeviceManagerView::kHasModem);
  // From here a new look at /proc would find no ModemManager, so the two calls below succeed only
  // on what the lookup above remembered.
  Write("/proc/77/comm", "sleep\n");
  EXPECT_EQ(holds.TakeDevice("/sys/devices/usb1/1-1").kind, HoldResult::kHeld);
  // The listing and the process stay as the run found them, the device taken.
  EXPECT_EQ(holds.LookUpPort(2).kind, DeviceManagerView::kHasModem);
  holds.ReturnDevice("/sys/devices/usb1/1-1");
  const std::string log = Read("/mmcli.log");
  size_t lists = 0;
  for (size_t at = log.find("-L -K"); at != std::string::npos; at = log.find("-L -K", at + 1)) {
    ++lists;
  }
  EXPECT_EQ(lists, 1u) << log;
}

TEST_F(SystemHoldsTest, TakesADeviceFromModemManagerUntilItIsHandedBack) {
  InstallMmcli("null");
  ModemManagerRuns();
  auto holds = Holds();
  HoldResult taken = holds.TakeDevice("/sys/devices/usb1/1-1");
  EXPECT_EQ(taken.kind, HoldResult::kHeld);
  EXPECT_EQ(taken.detail, "successfully inhibited device with uid /sys/devices/usb1/1-1");
  EXPECT_EQ(holds.ReturnDevice("/sys/devices/usb1/1-1"),
            "successfully uninhibited device with uid /sys/devices/usb1/1-1");
  EXPECT_EQ(holds.ReturnDevice("/sys/devices/usb1/1-1"), "") << "it was handed back already";

  // An mmcli that ends without the words refuses.
  Write("/bin/mmcli", "#!/bin/sh\necho 'error: couldn'\\''t find device' >&2\nexit 1\n", 0755);
  HoldResult refused = holds.TakeDevice("/sys/devices/usb1/1-1");
  EXPECT_EQ(refused.kind, HoldResult::kRefused);
  // The script writes this to stderr, so the detail has to cover the helper's error output as
  // well.
  EXPECT_EQ(refused.detail, "error: couldn't find device");
}

TEST_F(SystemHoldsTest, KeepsTheMachineAwakeThroughSystemdInhibitUntilReleased) {
  // systemd-inhibit runs its command once logind holds the inhibitor.
  Write("/bin/systemd-inhibit",
        "#!/bin/sh\nfor a; do echo \"$a\"; done >" + root_ +
            "/inhibit.args\n"
            "echo $$ >" +
            root_ +
            "/inhibit.pid\n"
            "for a; do last=$a; done\nexec \"$last\"\n",
        0755);
  auto holds = Holds();
  HoldResult held = holds.KeepAwake("kavro-upgrade", "Uploading\x1b[2J to COM3");
  ASSERT_EQ(held.kind, HoldResult::kHeld) << held.detail;
  // The script logs one argument per line. The escape byte in the reason arrives as the two
  // visible characters ^[, and the command to run comes last.
  EXPECT_EQ(Read("/inhibit.args"),
            "--what=sleep:shutdown:idle:handle-lid-switch\n--who=kavro-upgrade\n"
            "--why=Uploading^[[2J to COM3\n--mode=block\n" +
                FindSystemProgram("cat") + "\n");
  // The script wrote its own process id and then used exec, which keeps that id, so this is the
  // process of the running cat.
  const pid_t pid = std::stoi(Read("/inhibit.pid"));
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(holds.KeepAwake("kavro-upgrade", "again").kind, HoldResult::kHeld);
  // One release ends the hold although KeepAwake was called twice: calls are not counted. Signal 0
  // only tests whether a process exists, and it still succeeds on a zombie, so the helper must
  // also have been reaped by the time ReleaseAwake returns.
  holds.ReleaseAwake();
  EXPECT_NE(kill(pid, 0), 0) << "the inhibitor still stands";

  // logind says no: the run goes on without one, and the trace says why.
  Write("/bin/systemd-inhibit", "#!/bin/sh\necho 'Failed to inhibit: Access denied' >&2\nexit 1\n",
        0755);
  notes_.clear();
  HoldResult refused = holds.KeepAwake("kavro-upgrade", "why");
  EXPECT_EQ(refused.kind, HoldResult::kRefused);
  EXPECT_EQ(refused.detail, "Failed to inhibit: Access denied");
  // An ASSERT, because the next check reads notes_[1], which must exist.
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[1],
            "logind: no inhibitor (Failed to inhibit: Access denied); the upload goes "
            "on without one");

  // A machine that systemd does not run: one note, and no helper starts.
  rmdir(roots_.systemd_run.c_str());
  notes_.clear();
  // The same object held an inhibitor earlier, so the systemd folder is looked at on each call.
  // Process 1 is still named systemd here; the missing folder alone decides.
  EXPECT_EQ(holds.KeepAwake("kavro-upgrade", "why").kind, HoldResult::kNoService);
  EXPECT_EQ(notes_, (std::vector<std::string>{"logind: the machine does not run systemd; nothing "
                                              "keeps it awake during the upload"}));
}

}  // namespace
}  // namespace kavro
