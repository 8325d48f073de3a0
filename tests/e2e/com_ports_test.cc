// The COM ports as the user meets them, with the real programs: why the
// automatic search passes a port over, what a port the user may not open
// says, a port that is the program's own terminal, and device names that
// carry control characters.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/serial/com_port_number.h"
#include "platform/serial/tty/device_access.h"
#include "support/end_to_end.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds kPrompt{10};

// Chooses COM |digit| by hand.
::testing::AssertionResult ChoosePort(UpgradeFixture& fx, char digit) {
  auto asked = fx.PassOpeningQuestions("S");
  if (asked) asked = fx.WaitForRow(11, "Enter COM port nr. (1,2,3,4) ?");
  if (asked) fx.Type(std::string(1, digit));
  return asked;
}

TEST(EndToEndComPorts, ADeviceNameWithControlCharactersIsShownVisibly) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  const std::string device = fx.work_dir() + "/modem\x1b]0;owned\x07\x1b[2J";
  fx.SetPort(1, device);
  fx.Start();
  ASSERT_TRUE(ChoosePort(fx, '1'));
  ASSERT_TRUE(fx.WaitForRow(13, "Unexpected error on COM1"));
  EXPECT_EQ(fx.WaitExit(kPrompt), 13);
  const std::string standard_error = fx.session().StandardError();
  EXPECT_EQ(standard_error.find('\x1b'), std::string::npos) << standard_error;
  EXPECT_EQ(standard_error.find('\x07'), std::string::npos) << standard_error;
  std::vector<std::string> naming = LinesWith(standard_error, "/modem^[]0;owned^G^[[2J");
  ASSERT_FALSE(naming.empty()) << standard_error;
  EXPECT_THAT(naming[0], HasSubstr("No such file or directory"));
  EXPECT_TRUE(fx.LeftNothingBehind());
}

// What one passed-over COM port's line on standard error must hold.
struct PassedOver {
  int com;
  std::vector<std::string> parts;
  std::vector<std::string> absent = {};
};

void ExpectPassedOver(UpgradeFixture& fx, const std::vector<PassedOver>& expected) {
  const std::string standard_error = fx.session().StandardError();
  for (const PassedOver& c : expected) {
    SCOPED_TRACE("COM" + std::to_string(c.com));
    std::vector<std::string> lines =
        LinesWith(standard_error, "the search passed over COM" + std::to_string(c.com));
    ASSERT_EQ(lines.size(), 1u) << standard_error;
    if (fx.port(c.com) != "none") {
      EXPECT_THAT(lines[0], HasSubstr("(" + fx.port(c.com) + ")"));
    }
    for (const std::string& part : c.parts) EXPECT_THAT(lines[0], HasSubstr(part));
    for (const std::string& part : c.absent) EXPECT_THAT(lines[0], Not(HasSubstr(part)));
  }
}

TEST(EndToEndComPorts, TheSearchSaysWhyItPassedOverEachPort) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  const std::string plain = fx.work_dir() + "/plain";
  ASSERT_TRUE(WriteFileBytes(plain, "not a device"));
  fx.SetPort(1, "none");
  fx.SetPort(2, fx.work_dir() + "/absent");
  fx.SetPort(3, plain);
  fx.AddModem(4);
  // Another program holds the modem's line locked.
  int holder = ::open(fx.port(4).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  fx.Start();
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(5, "There was not found a modem."));
  EXPECT_EQ(fx.Row(4), "Found COM");
  EXPECT_EQ(fx.WaitExit(kPrompt), 3);
  ::close(holder);
  ExpectPassedOver(fx, {
                           {2, {"No such file or directory; set KAVRO_COM2"}},
                           {3, {"not a serial device; set KAVRO_COM3"}},
                           // Named once, though it has the device open and locked;
                           // the device is the modem's, so no advice to change it.
                           {4,
                            {": kavro_tests (pid " + std::to_string(getpid()) + ", user " +
                             UserNameOf(geteuid()) + ") has it open"},
                            {"KAVRO_COM4", "locked"}},
                       });
  // COM 1 is set to none on purpose: nothing to say about it.
  EXPECT_THAT(fx.session().StandardError(), Not(HasSubstr("over COM1")));
  // Looked at, never talked to.
  EXPECT_THAT(fx.StopModem(4).commands, ::testing::IsEmpty());
  EXPECT_TRUE(fx.LeftNothingBehind());
}

TEST(EndToEndComPorts, PortsTheUserMayNotOpenArePassedOverWithWhoMay) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  // A group that is not the user's own, to own a device it may use.
  const gid_t kDialout = 20;
  group* dialout = getgrgid(kDialout);
  if (dialout == nullptr) GTEST_SKIP() << "no group 20 here";
  const std::string dialout_name = dialout->gr_name;

  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  for (int com = 1; com <= kComPortCount; ++com) fx.AddModem(com);
  namespace fs = std::filesystem;
  const fs::path work = fx.work_dir();
  ASSERT_EQ(chmod(work.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(work.c_str(), 0777), 0);
  auto device = [&](int com) { return fs::canonical(fx.port(com)).string(); };
  for (int com = 1; com <= kComPortCount; ++com)
    ASSERT_EQ(chmod(fx.modem(com).dir().c_str(), 0755), 0);
  // COM 1: only its owner may; COM 2: behind a closed folder; COM 3: its
  // group may, and the user is not in it; COM 4: the modem, open to all.
  ASSERT_EQ(chmod(device(1).c_str(), 0600), 0);
  ASSERT_EQ(chmod(fx.modem(2).dir().c_str(), 0700), 0);
  ASSERT_EQ(chown(device(3).c_str(), 0, kDialout), 0);
  ASSERT_EQ(chmod(device(3).c_str(), 0660), 0);
  ASSERT_EQ(chmod(device(4).c_str(), 0666), 0);

  RunOptions options;
  options.command_prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                            "--clear-groups"};
  fx.Start(options);
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(4, "Found COM 4"));
  ASSERT_TRUE(fx.WaitForRow(6, "Modem found on COM4"));
  ASSERT_TRUE(fx.WaitForText(kUploadQuestion));
  fx.Type("n");
  EXPECT_EQ(fx.WaitExit(kPrompt), 5);
  ExpectPassedOver(
      fx, {
              {1,
               {"the user may not read and write it",
                "only its owner root may read and write " + device(1), "(crw------- root "},
               {"not in the group"}},
              {2, {"a folder on the way to it is closed to the user"}},
              {3,
               {"the user is not in the group " + dialout_name + ", which may read and write " +
                device(3)}},
          });
  EXPECT_FALSE(fx.Opened(1));
  EXPECT_FALSE(fx.Opened(3));
  EXPECT_TRUE(fx.LeftNothingBehind());
}

// The program's own terminal, and a device that is no serial line at all, are
// refused by hand with a line that says so: not by the dozens of processes
// that have /dev/null or the multiplexer open, as every process does.
TEST(EndToEndComPorts, TheProgramsOwnTerminalAndWhatIsNoSerialLineAreRefused) {
  const struct {
    const char* device;
    std::vector<std::string> says;
  } kCases[] = {
      {"/proc/self/fd/0", {"is this program's own terminal", "standard input"}},
      {"/proc/self/fd/1", {"is this program's own terminal", "standard output"}},
      {"/dev/tty", {"is this program's own terminal", "its controlling terminal"}},
      {"/dev/null", {"/dev/null is not a serial device (a mem device)"}},
      {"/dev/ptmx", {"/dev/ptmx is not a serial device (the pseudo-terminal multiplexer"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.device);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.SetPort(1, c.device);
    fx.Start();
    ASSERT_TRUE(ChoosePort(fx, '1'));
    ASSERT_TRUE(fx.WaitForRow(13, "Unexpected error on COM1"));
    EXPECT_EQ(fx.WaitExit(kPrompt), 13);
    std::vector<std::string> naming = LinesWith(fx.session().StandardError(), c.device);
    ASSERT_EQ(naming.size(), 1u) << fx.session().StandardError();
    for (const std::string& part : c.says) EXPECT_THAT(naming[0], HasSubstr(part));
    EXPECT_THAT(naming[0], HasSubstr("set KAVRO_COM1 to the modem's device"));
    EXPECT_THAT(fx.session().StandardError(), Not(HasSubstr("has it open")));
    // The screen and the keyboard are as they were: the terminal was never
    // set up as a line.
    EXPECT_TRUE(fx.LeftNothingBehind());
  }
}

}  // namespace
}  // namespace kavro
