/*
 * Checks that modems are taken from ModemManager before the search, that the run's port alone
 * stays taken after it, and that standard error tells at the end what became of that port. The
 * fake's views script what ModemManager does with each port, and its calls and taken set record
 * what was asked of it. The usual order is to install the exit routine, take the ports, set
 * PortDigit, keep the run's port and then end the run with Terminate.
 */
#include "modem/modem_manager_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "sequence/exit_routine.h"
#include "status/status.h"

namespace kavro {
namespace {

DeviceManagerView View(DeviceManagerView::Kind kind, const std::string& device,
                       const std::string& uid = "") {
  DeviceManagerView view;
  view.kind = kind;
  view.device = device;
  view.uid = uid;
  // These two kinds are the ones whose expected lines give advice, quoting the rule and the file
  // set here. The others leave the fields empty.
  if (kind == DeviceManagerView::kMayProbe || kind == DeviceManagerView::kHasModem) {
    view.detail = "ModemManager has no modem on it";
    view.ignore_rule = "RULE";
    view.rule_file = "/etc/udev/rules.d/99-x.rules";
  }
  return view;
}

// Runs the search's part with COM |run_port| as the run's port, ends the run
// and gives what standard error said.
std::string RunAndEnd(FakePlatform& f, char run_port) {
  InstallExitRoutine(f.platform, f.upgrade, f.images);
  TakePortsFromModemManager(&f.holds, f.console);
  // A character counted from 1, while views counts from 0: '1' goes with views[0]. It has to be
  // set before the next call, which uses it to choose the port to keep.
  f.upgrade.PortDigit = run_port;
  KeepRunPortFromModemManager(&f.holds, f.console, f.exits, f.upgrade);
  // Capturing starts here, so the result holds what the end of the run says and nothing from the
  // calls above.
  testing::internal::CaptureStderr();
  f.RunToEnd([&] { f.exits.Terminate(kOutcomeSuccess); });
  return testing::internal::GetCapturedStderr();
}

TEST(ModemManagerPortsTest, TakesEveryModemBeforeTheSearchAndKeepsOnlyTheRunsPortToTheEnd) {
  FakePlatform f;
  // Index 1 is COM 2. The ids run against the order of the ports, so the expected calls, "usb-b"
  // first, show that the ports are gone through by number.
  f.holds.views[1] = View(DeviceManagerView::kHasModem, "/dev/ttyUSB1", "usb-b");
  f.holds.views[2] = View(DeviceManagerView::kHasModem, "/dev/ttyUSB0", "usb-a");
  f.holds.views[3] = View(DeviceManagerView::kNotRunning, "/dev/ttyS3");
  InstallExitRoutine(f.platform, f.upgrade, f.images);
  TakePortsFromModemManager(&f.holds, f.console);
  // COM 4 adds no call: ModemManager is not running there, so there is nothing to take.
  EXPECT_EQ(f.holds.calls, (std::vector<std::string>{"take usb-b", "take usb-a"}));
  f.upgrade.PortDigit = '3';
  KeepRunPortFromModemManager(&f.holds, f.console, f.exits, f.upgrade);
  EXPECT_EQ(f.holds.taken, (std::set<std::string>{"usb-a"})) << "COM 2 goes back after the search";

  // The run's port is closed before ModemManager has it back: it probes the
  // device at once and must find it free.
  f.upgrade.ModemPort = f.serial.OpenPort(2, 38400);
  f.upgrade.ModemFound = true;
  bool open_at_return = false;
  // Drops the takes and the return of COM 2, leaving the calls made at the end of the run to be
  // compared alone.
  f.holds.calls.clear();
  testing::internal::CaptureStderr();
  f.RunToEnd([&] {
    // Looked at just before Terminate: the port is still open here, so its closing belongs to the
    // end of the run.
    open_at_return = f.serial.open_port(2) != nullptr;
    f.exits.Terminate(kOutcomeUploadFailed);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.holds.calls, (std::vector<std::string>{"return usb-a"}));
  EXPECT_TRUE(open_at_return);
  EXPECT_EQ(f.upgrade.ModemPort, nullptr);
  EXPECT_TRUE(f.holds.taken.empty());
  EXPECT_NE(err.find("kavro-upgrade: ModemManager had the modem on COM3 (/dev/ttyUSB0); it left "
                     "the device alone for this run (mmcli --inhibit-device=usb-a) and has it "
                     "back at the end\n"),
            std::string::npos)
      << err;
  // COM 2 was taken as well, but it went back after the search and is not the run's port, so it
  // gets no line.
  EXPECT_EQ(err.find("COM2"), std::string::npos) << err;
}

// Each row gives COM 1 one kind of view. A port that ModemManager does not touch gets no line, and
// a refused or merely possible hold gets the advice with the rule.
TEST(ModemManagerPortsTest, SaysWhatBecameOfTheRunsPortOnStandardError) {
  const struct {
    const char* name;
    DeviceManagerView view;
    bool refuse;
    const char* line;  // empty: no line at all
  } kCases[] = {
      {"not running", View(DeviceManagerView::kNotRunning, "/dev/ttyUSB0"), false, ""},
      {"left alone", View(DeviceManagerView::kLeftAlone, "/dev/pts/3"), false, ""},
      {"refused", View(DeviceManagerView::kHasModem, "/dev/ttyUSB0", "usb-a"), true,
       "kavro-upgrade: ModemManager has the modem on COM1 (/dev/ttyUSB0) and would not let it go "
       "(no such device); to keep ModemManager off it for good, put this line in "
       "/etc/udev/rules.d/99-x.rules and run \"udevadm control --reload\" and \"udevadm "
       "trigger\": RULE\n"},
      {"may probe", View(DeviceManagerView::kMayProbe, "/dev/ttyUSB0"), false,
       "kavro-upgrade: ModemManager runs and may probe COM1 (/dev/ttyUSB0), and it can be asked "
       "to leave a device alone only once it has taken it as a modem (ModemManager has no modem "
       "on it); to keep ModemManager off it for good, put this line in "
       "/etc/udev/rules.d/99-x.rules and run \"udevadm control --reload\" and \"udevadm "
       "trigger\": RULE\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform f;
    f.holds.views[0] = c.view;
    // The fake refuses by id, and a refused id does not enter its taken set.
    if (c.refuse) f.holds.refuse.insert(c.view.uid);
    // The whole of standard error is compared, so an empty line means that nothing at all may be
    // written.
    EXPECT_EQ(RunAndEnd(f, '1'), c.line);
    EXPECT_TRUE(f.holds.taken.empty());
  }
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// A search that finds no modem may have met one that ModemManager talks to:
// standard error says so for the ports it tried, and for no other.
TEST(ModemManagerPortsTest, ASearchThatFoundNoModemNamesWhatModemManagerDoesWithTheTriedPorts) {
  // KeepRunPortFromModemManager is not called here, as no port was chosen; the lines come from the
  // end with kOutcomeNoModem.
  FakePlatform f;
  f.holds.views[2] = View(DeviceManagerView::kMayProbe, "/dev/ttyUSB0");
  f.holds.views[3] = View(DeviceManagerView::kMayProbe, "/dev/ttyUSB1");
  InstallExitRoutine(f.platform, f.upgrade, f.images);
  TakePortsFromModemManager(&f.holds, f.console);
  // COM 1 and COM 3 were tried. COM 4 may be probed too but is not present, so it must not be
  // named.
  f.upgrade.PortPresent = {true, false, true, false};
  // Still at the last port tried, though no modem was found on it.
  f.upgrade.PortDigit = '3';
  testing::internal::CaptureStderr();
  f.RunToEnd([&] { f.exits.Terminate(kOutcomeNoModem); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ModemManager runs and may probe COM3 (/dev/ttyUSB0)"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("COM4"), std::string::npos) << err;
  EXPECT_EQ(err.find("COM1"), std::string::npos) << "ModemManager leaves COM 1 alone";
}

}  // namespace
}  // namespace kavro
