// A machine where other programs have serial ports too: the search leaves a
// port that another process holds (open, exclusive, a UUCP lock file) alone
// and names the holder, a stale lock file does not stop it, runs started
// together take distinct modems, and a run's port is never without its lock.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/com_port_number.h"
#include "platform/serial/tty/device_access.h"
#include "support/upgrade_fixture.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// The UUCP lock file's name for the device behind |port|.
std::string LockName(const std::string& port) {
  std::string device = fs::canonical(port).string().substr(5);  // below /dev
  for (char& c : device) {
    if (c == '/') c = '_';
  }
  return "LCK.." + device;
}

void WriteLock(const std::string& path, pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  ASSERT_TRUE(WriteFileBytes(path, text));
}

// A pid that no process has: a child's, once it has ended and been reaped.
pid_t DeadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

std::string Holder() {
  return "kavro_tests (pid " + std::to_string(getpid()) + ", user " + UserNameOf(geteuid()) + ")";
}

TEST(EndToEndPortSharing, TheSearchPassesOverAHeldPortNamingItsHolder) {
  enum class Hold { kOpen, kExclusive, kUucpLock };
  const struct {
    const char* name;
    Hold hold;
    std::string words;
  } kCases[] = {
      {"open without a lock", Hold::kOpen, " has it open"},
      {"held with TIOCEXCL", Hold::kExclusive, " has it open"},
      {"a live UUCP lock file", Hold::kUucpLock, " holds the lock "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpgradeFixture fx;
    ASSERT_TRUE(fx.ready());
    fx.AddModem(1);
    fx.AddModem(2);
    const std::string locks = fx.lock_dir();
    int holder = -1;
    const std::string lock = locks + "/" + LockName(fx.port(1));
    if (c.hold == Hold::kUucpLock) {
      WriteLock(lock, getpid());
    } else {
      holder = ::open(fx.port(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(holder, 0) << std::strerror(errno);
      if (c.hold == Hold::kExclusive) {
        ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
      }
    }
    fx.Start();
    ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
    ASSERT_TRUE(fx.WaitForRow(4, "Found COM 2"));
    ASSERT_TRUE(fx.WaitForRow(6, "Modem found on COM2"));
    ASSERT_TRUE(fx.WaitForText(kUploadQuestion));
    fx.Type("n");
    EXPECT_EQ(fx.WaitExit(), 5);
    if (holder >= 0) ::close(holder);
    std::vector<std::string> lines =
        LinesWith(fx.session().StandardError(), "the search passed over COM1");
    ASSERT_EQ(lines.size(), 1u) << fx.session().StandardError();
    EXPECT_THAT(lines[0], HasSubstr("COM1 (" + fx.port(1) + "): " + Holder() + c.words));
    // Looked at, never talked to; the modem behind it is another's.
    EXPECT_THAT(fx.StopModem(1).commands, IsEmpty());
    if (c.hold == Hold::kUucpLock) {
      EXPECT_TRUE(fs::exists(lock)) << "another's lock stays";
    }
    EXPECT_TRUE(fx.LeftNothingBehind());
  }
}

TEST(EndToEndPortSharing, AnExclusiveHoldThatTheUserCannotSeeIsSaidToBeSo) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  fx.AddModem(2);
  const fs::path work = fx.work_dir();
  ASSERT_EQ(chmod(work.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(work.c_str(), 0777), 0);
  ASSERT_EQ(chmod(fx.lock_dir().c_str(), 0777), 0);
  for (int com = 1; com <= 2; ++com) {
    ASSERT_EQ(chmod(fx.modem(com).dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(fs::canonical(fx.port(com)).c_str(), 0666), 0);
  }
  // Root's process, out of the user's sight, holds COM 1 exclusively.
  int holder = ::open(fx.port(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
  RunOptions options;
  options.command_prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                            "--clear-groups"};
  fx.Start(options);
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(8, "Modem found on COM2"));
  ASSERT_TRUE(fx.WaitForText(kUploadQuestion));
  fx.Type("n");
  EXPECT_EQ(fx.WaitExit(), 5);
  ::close(holder);
  std::vector<std::string> lines =
      LinesWith(fx.session().StandardError(), "the search passed over COM1");
  ASSERT_EQ(lines.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lines[0], HasSubstr("another program holds it exclusively (TIOCEXCL); this user "
                                  "cannot see the open files of other users' processes"));
  EXPECT_THAT(fx.StopModem(1).commands, IsEmpty());
}

// Root's process has the line open without a lock, out of the user's
// sight: the run uses the port, as today, but records that its holders
// could not all be checked (trace, report) and, as it fails, says so.
TEST(EndToEndPortSharing, AHolderTheUserCannotSeeIsRecordedAndNamedAfterAFailure) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  // A modem of another model: the run ends with 4, a failure.
  fx.AddModem(1, {"--model", "KAVRO vimbra 336 Voice"});
  const fs::path work = fx.work_dir();
  ASSERT_EQ(chmod(work.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(work.c_str(), 0777), 0);
  ASSERT_EQ(chmod(fx.lock_dir().c_str(), 0777), 0);
  ASSERT_EQ(chmod(fx.modem(1).dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(fs::canonical(fx.port(1)).c_str(), 0666), 0);
  int holder = ::open(fx.port(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  const std::string trace = (work / "trace.log").string();
  RunOptions options;
  options.command_prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                            "--clear-groups"};
  options.arguments = {"--json"};
  options.capture_standard_output = true;
  options.environment = {"KAVRO_TRACE=" + trace};
  options.standard_input = "yy\r";
  fx.Start(options);
  EXPECT_EQ(fx.WaitExit(), 4);
  ::close(holder);
  const std::string errors = fx.session().StandardError();
  EXPECT_EQ(LinesWith(errors, "could not all be checked").size(), 1u) << errors;
  EXPECT_THAT(errors, HasSubstr("the holders of COM1 could not all be checked (this user cannot "
                                "see the open files of other users' processes (root can))"));
  EXPECT_THAT(ReadFileBytes(trace), HasSubstr("its holders could not all be checked"));
  nlohmann::json report = nlohmann::json::parse(fx.session().StandardOutput(), nullptr, false);
  ASSERT_TRUE(report.is_object()) << fx.session().StandardOutput();
  EXPECT_EQ(report["holders_unchecked"], nlohmann::json::array({1}));
}

// A program that opens the line after the search took it, past its locks
// (as ModemManager does as root): the run stops with 13 before "AT**",
// naming it, and the modem never leaves its normal mode.
TEST(EndToEndPortSharing, AProgramThatOpensTheLineMidRunStopsItBeforeTheDownload) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  fx.Start();
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForText(kUploadQuestion));
  // The run holds the line exclusively (TIOCEXCL); root opens it all the same.
  int newcomer = ::open(fx.port(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (newcomer < 0) {
    fx.session().Kill(SIGTERM);
    fx.WaitExit();
    GTEST_SKIP() << "only root opens a line held exclusively: " << std::strerror(errno);
  }
  fx.Type("y");
  ASSERT_TRUE(fx.WaitForText("Unexpected error on COM1"));
  EXPECT_EQ(fx.WaitExit(), 13);
  ::close(newcomer);
  std::vector<std::string> lines =
      LinesWith(fx.session().StandardError(), "opened the port during the run");
  ASSERT_EQ(lines.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lines[0], HasSubstr("nothing was flashed: " + Holder() + " has it open"));
  EXPECT_THAT(fx.StopModem(1).commands, ::testing::Not(::testing::Contains("AT**")));
  EXPECT_TRUE(fx.LeftNothingBehind());
}

TEST(EndToEndPortSharing, AHeldPortChosenByHandEndsWith13NamingItsHolder) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  int holder = ::open(fx.port(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  fx.Start();
  ASSERT_TRUE(fx.PassOpeningQuestions("S"));
  ASSERT_TRUE(fx.WaitForRow(11, "Enter COM port nr. (1,2,3,4) ?"));
  fx.Type("1");
  ASSERT_TRUE(fx.WaitForRow(13, "Unexpected error on COM1"));
  EXPECT_EQ(fx.WaitExit(), 13);
  ::close(holder);
  std::vector<std::string> lines = LinesWith(fx.session().StandardError(), "COM1 (");
  ASSERT_EQ(lines.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lines[0],
              HasSubstr("cannot open COM1 (" + fx.port(1) + "): " + Holder() + " has it open"));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("KAVRO_COM1"))) << "it is the modem's device";
  EXPECT_THAT(fx.StopModem(1).commands, IsEmpty());
}

TEST(EndToEndPortSharing, AStaleLockFileIsNamedAndReplacedAndTheRunsOwnGoesAtTheEnd) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  const std::string locks = fx.lock_dir();
  const std::string lock = locks + "/" + LockName(fx.port(1));
  WriteLock(lock, DeadPid());
  fx.Start();
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForText(kUploadQuestion));
  // The run's own lock file names the run, for terminal programs to honour.
  const std::string own = ReadFileBytes(lock);
  EXPECT_EQ(own.size(), 11u) << own;
  EXPECT_GT(std::atoi(own.c_str()), 0);
  fx.Type("n");
  EXPECT_EQ(fx.WaitExit(), 5);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_THAT(fx.session().StandardError(),
              HasSubstr("removed the stale lock file " + lock + " (its process no longer runs)"));
  EXPECT_TRUE(fx.LeftNothingBehind());
}

TEST(EndToEndPortSharing, ACrashLeavesNoLockFileBehind) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  const std::string lock = fx.lock_dir() + "/" + LockName(fx.port(1));
  fx.Start();
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForText(kUploadQuestion));
  ASSERT_TRUE(fs::exists(lock));
  // What a failed assertion in the program would do.
  kill(fx.session().pid(), SIGABRT);
  EXPECT_EQ(fx.WaitExit(), 128 + SIGABRT);
  EXPECT_FALSE(fs::exists(lock));
}

TEST(EndToEndPortSharing, APollerNeverGetsTheLockDuringAWholeRun) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  const std::string locks = fx.lock_dir();
  fx.Start();
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  ASSERT_TRUE(fx.WaitForRow(6, "Modem found on COM1"));
  // From the claim on, through the speed probe's rate changes, the upload
  // and the ROM check, to the run's end: as minicom would, over and over.
  std::atomic<bool> stop{false};
  std::atomic<int> tries{0}, got{0};
  const std::string device = fx.port(1);
  const std::string lock = locks + "/" + LockName(device);
  ModemSim& modem = fx.modem(1);
  std::thread poller([&] {
    while (!stop) {
      bool free = !fs::exists(lock);
      int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) free = true;
        ::close(fd);
      }
      // Once the modem has had the ROM check's "ATI2" the run is at its end
      // and gives the port back.
      if (free && modem.Log().find("kavro-modem-sim: command ATI2") == std::string::npos) ++got;
      ++tries;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  bool asked = fx.WaitForText(kUploadQuestion);
  if (asked) fx.Type("y");
  bool done = fx.WaitForText(kSuccessLine, std::chrono::seconds(60));
  std::optional<int> status = fx.WaitExit();
  stop = true;
  poller.join();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(done);
  EXPECT_EQ(status, 0);
  EXPECT_GT(tries.load(), 100);
  EXPECT_EQ(got.load(), 0) << "times the poller found the port free during the run";
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(fx.LeftNothingBehind());
}

TEST(EndToEndPortSharing, FourRunsStartedTogetherTakeFourDistinctModems) {
  std::vector<std::unique_ptr<UpgradeFixture>> runs;
  for (int i = 0; i < kComPortCount; ++i) {
    runs.push_back(std::make_unique<UpgradeFixture>());
    ASSERT_TRUE(runs.back()->ready());
  }
  UpgradeFixture& first = *runs[0];
  for (int com = 1; com <= kComPortCount; ++com) first.AddModem(com);
  for (int i = 1; i < kComPortCount; ++i) {
    for (int com = 1; com <= kComPortCount; ++com) runs[i]->SetPort(com, first.port(com));
    // One machine: the runs meet in one lock folder as in /run/lock.
    runs[i]->set_lock_dir(first.lock_dir());
  }
  // Every run is at the port question before any answers it, then all
  // search at once.
  for (auto& run : runs) run->Start();
  for (auto& run : runs) ASSERT_TRUE(run->PassOpeningQuestions(""));
  for (auto& run : runs) run->Type("\r");
  std::set<std::string> found;
  for (auto& run : runs) {
    ASSERT_TRUE(run->WaitForText(kUploadQuestion, std::chrono::seconds(60)));
    run->Type("y");
  }
  for (auto& run : runs) {
    ASSERT_TRUE(run->WaitForText(kSuccessLine, std::chrono::seconds(90)));
    EXPECT_EQ(run->WaitExit(), 0) << run->session().StandardError();
    for (const auto& screen : run->Screens()) {
      for (const std::string& row : screen) {
        if (row.rfind("Modem found on COM", 0) == 0) found.insert(row);
      }
    }
  }
  EXPECT_EQ(found.size(), 4u);
  for (int com = 1; com <= kComPortCount; ++com) {
    SCOPED_TRACE("COM" + std::to_string(com));
    ModemSimSummary summary = first.StopModem(com);
    EXPECT_EQ(summary.flash_bytes, first.flash().size()) << "each modem upgraded once";
  }
}

TEST(EndToEndPortSharing, ListPortsShowsWhatEachComPortLeadsToAndWhoHoldsIt) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  fx.AddModem(1);
  int holder = ::open(fx.port(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  const std::string pty = fs::canonical(fx.port(1)).string();
  std::string output;
  int status = RunProgram({fx.program(), "--list-ports"}, &output, fx.work_dir(),
                          {"KAVRO_COM1=" + fx.port(1), "KAVRO_COM2=rfc2217://127.0.0.1:7001",
                           "KAVRO_COM3=" + fx.work_dir() + "/absent", "KAVRO_COM4=none",
                           "KAVRO_LOCK_DIR=" + fx.lock_dir()});
  ::close(holder);
  EXPECT_EQ(status, 0) << output;
  const std::vector<std::string> expected = {
      "COM1: " + fx.port(1) + " -> " + pty +
          " (a pseudo-terminal); the search passes it over: " + Holder() + " has it open",
      "COM2: rfc2217://127.0.0.1:7001 (a port on a serial server, reached over RFC 2217); the "
      "search tests it",
      "COM3: " + fx.work_dir() +
          "/absent; the search passes it over: No such file or directory; "
          "set KAVRO_COM3 to the modem's device",
      "COM4: no device (KAVRO_COM4 is empty or none)",
  };
  for (const std::string& line : expected) {
    EXPECT_EQ(LinesWith(output, line), std::vector<std::string>{line}) << output;
  }
  EXPECT_THAT(fx.StopModem(1).commands, IsEmpty()) << "nothing is opened";
}

TEST(EndToEndPortSharing, AMissingUsbAdapterWhileBrlttyRunsGetsTheHintToStopIt) {
  UpgradeFixture fx;
  ASSERT_TRUE(fx.ready());
  // A process of that name stands in for the braille daemon.
  const std::string brltty = fx.work_dir() + "/../brltty";
  fs::copy_file("/bin/sleep", brltty);
  pid_t daemon = fork();
  if (daemon == 0) {
    execl(brltty.c_str(), "brltty", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  fx.SetPort(1, "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0");
  // The daemon has its name once it has started.
  for (int i = 0;
       i < 200 && ReadFileBytes("/proc/" + std::to_string(daemon) + "/comm") != "brltty\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fx.Start();
  ASSERT_TRUE(fx.PassOpeningQuestions("\r"));
  EXPECT_EQ(fx.WaitExit(), 3);
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  std::vector<std::string> lines =
      LinesWith(fx.session().StandardError(), "the search passed over COM1");
  ASSERT_EQ(lines.size(), 1u) << fx.session().StandardError();
  EXPECT_THAT(lines[0], HasSubstr("No such file or directory"));
  EXPECT_THAT(lines[0], HasSubstr("brltty (pid "));
  EXPECT_THAT(lines[0], HasSubstr("systemctl mask brltty-udev.service brltty.service"));
}

}  // namespace
}  // namespace kavro
