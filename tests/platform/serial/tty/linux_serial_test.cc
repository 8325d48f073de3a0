#include "platform/serial/tty/linux_serial.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "modem/select_modem_port.h"
#include "platform/process/process.h"
#include "platform/process/wake_source.h"
#include "platform/serial/com_ports.h"
#include "platform/serial/tty/line_settings.h"
#include "platform/time/clock.h"
#include "platform/trace/trace.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Steady = std::chrono::steady_clock;

// A pseudo-terminal: the test holds the master side and plays the modem; the
// port under test opens the slave side.
struct PtyPair {
  // Leaves slave empty when a step fails, which SetUp reports. The slave can be opened only after
  // grantpt and unlockpt. The non-blocking master lets Read and Write poll with short waits of
  // their own.
  PtyPair() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    char name[128];
    if (ptsname_r(master, name, sizeof name) == 0) slave = name;
  }
  ~PtyPair() { CloseMaster(); }
  // Resetting master to -1 makes a second call do nothing, as when a test hangs up the line and
  // the destructor runs later.
  void CloseMaster() {
    if (master >= 0) close(master);
    master = -1;
  }
  // A non-blocking write may take part of the bytes, or none while the kernel's buffer is full, so
  // this advances past what was taken and otherwise polls for room. It returns only when the
  // kernel has them all, so the master must be open.
  void Write(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t done = write(master, bytes.data(), bytes.size());
      if (done > 0) {
        bytes.remove_prefix(static_cast<size_t>(done));
      } else {
        pollfd p = {master, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
  }
  // Reads until |count| bytes came or a few seconds passed.
  std::string Read(size_t count) const {
    std::string got;
    auto deadline = Steady::now() + std::chrono::seconds(5);
    while (got.size() < count && Steady::now() < deadline) {
      char buffer[4096];
      // Asks for no more than is still missing, so bytes beyond count stay with the kernel for a
      // later read.
      ssize_t done = read(master, buffer, std::min(sizeof buffer, count - got.size()));
      if (done > 0) {
        got.append(buffer, static_cast<size_t>(done));
      } else {
        pollfd p = {master, POLLIN, 0};
        poll(&p, 1, 10);
      }
    }
    return got;
  }
  // On Linux the master descriptor reports the slave's terminal settings, so the test sees what
  // the port has set without opening the slave itself.
  LineSettings Settings() const {
    LineSettings settings{};
    EXPECT_TRUE(GetLineSettings(master, settings)) << std::strerror(errno);
    return settings;
  }

  int master = -1;
  std::string slave;
};

class LinuxSerialTest : public ::testing::Test {
 protected:
  std::string lock_dir;
  void SetUp() override {
    ASSERT_FALSE(pty.slave.empty()) << "no pseudo-terminal: " << std::strerror(errno);
    // The ports' lock files go to a folder of the test's own: a stale lock
    // that another program left in /run/lock for this pseudo-terminal's
    // number would add its line to what the tests read.
    lock_dir = testing::TempDir() + "kavro-locks-" + std::to_string(getpid());
    std::filesystem::create_directories(lock_dir);
    // Must be set before the test body opens a port. The process id in the folder's name keeps
    // runs at the same time apart.
    setenv("KAVRO_LOCK_DIR", lock_dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KAVRO_LOCK_DIR");
    std::filesystem::remove_all(lock_dir);
  }

  // Ends the run and gives what it wrote to standard error.
  static std::string EndRun(ExitChain& chain) {
    ::testing::internal::CaptureStderr();
    // Terminate ends by throwing Termination. Catching it here lets the test go on and read the
    // captured text.
    try {
      chain.Terminate(0);
    } catch (const Termination&) {
    }
    return ::testing::internal::GetCapturedStderr();
  }

  // A deadline a short look away, for a wait that is to find what has come.
  static int64_t Soon() { return MonotonicNs() + int64_t{20} * 1000 * 1000; }

  // Calls CharWaiting until |done| holds, for a few seconds at most.
  template <typename Done>
  static bool PollUntil(SerialPort* port, Done done) {
    // The condition is tested before the first wait, so one that already holds costs no time.
    // CharWaiting is called because it takes input into the port's buffer; its answer is ignored.
    auto deadline = Steady::now() + std::chrono::seconds(5);
    while (!done()) {
      if (Steady::now() > deadline) return false;
      port->CharWaiting(Soon());
    }
    return true;
  }

  // Gives back what has come when the time runs out, so a short read shows in the caller's
  // comparison. It takes no more than count bytes from the port; later ones stay there for the
  // next read.
  static std::string ReadAll(SerialPort* port, size_t count) {
    std::string got;
    PollUntil(port, [&] {
      while (got.size() < count && port->CharWaiting(Soon()))
        got += static_cast<char>(port->ReadChar());
      return got.size() >= count;
    });
    return got;
  }

  PtyPair pty;
  ExitChain exits;
  Trace trace;
  ComPorts layer{exits, trace,
                 [this](int index) { return index == 0 ? pty.slave : std::string(); }};
};

TEST_F(LinuxSerialTest, EveryRateIsSetRawAndReadBackThenTheOldSettingsReturn) {
  // Taken before the first open, this is the state that ClosePort has to bring back in every
  // round, so settings left over from one rate cannot pass unseen into the next.
  const LineSettings before = pty.Settings();
  for (uint32_t rate : {9600u, 19200u, 28800u, 38400u, 57600u, 115200u}) {
    SCOPED_TRACE(rate);
    SerialPort* port = layer.OpenPort(0, rate);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(layer.SerialStatus(), kSerialOk);
    EXPECT_EQ(port->Rate(), rate);
    LineSettings seen = pty.Settings();
    EXPECT_EQ(OutputRate(seen), rate);
    EXPECT_EQ(InputRate(seen), rate);
    EXPECT_TRUE(IsRaw8N1(seen));
    EXPECT_FALSE(HasRtsCts(seen));
    port->SetHardwareFlow(1800, 200, true, true);
    EXPECT_TRUE(HasRtsCts(pty.Settings()));
    layer.ClosePort(port);
    EXPECT_EQ(port, nullptr);
    EXPECT_TRUE(SameLineSettings(pty.Settings(), before));
  }
  // ClosePort sets the caller's pointer to null, as checked above, so it needs a variable here.
  // Closing a pointer that is already null must leave the status at kSerialOk.
  SerialPort* none = nullptr;
  layer.ClosePort(none);
  EXPECT_EQ(layer.SerialStatus(), kSerialOk);
}

TEST_F(LinuxSerialTest, DialogueOnALineWithoutModemLines) {
  SerialPort* port = layer.OpenPort(0, 9600);
  ASSERT_NE(port, nullptr);
  port->SetHardwareFlow(1800, 200, true, true);
  // A pseudo-terminal has no modem control lines, so these requests cannot take effect. The port
  // must not treat that as an error: the dialogue goes on, the status stays kSerialOk and the exit
  // report does not mention the device.
  port->SetDtr(true);
  port->SetRts(false);
  port->SetRts(true);
  port->FlushInput();
  port->SendText("ATZ\r");
  EXPECT_EQ(pty.Read(4), "ATZ\r");
  pty.Write("ATZ\r\r\nOK\r\n");
  EXPECT_EQ(ReadAll(port, 10), "ATZ\r\r\nOK\r\n");
  EXPECT_EQ(layer.SerialStatus(), kSerialOk);
  layer.ClosePort(port);
  EXPECT_THAT(EndRun(exits), Not(HasSubstr(pty.slave)));
}

TEST_F(LinuxSerialTest, FlushDiscardsEverythingThatCameBefore) {
  SerialPort* port = layer.OpenPort(0, 38400);
  ASSERT_NE(port, nullptr);
  pty.Write("first");
  ASSERT_TRUE(
      PollUntil(port, [&] { return static_cast<LinuxSerialPort*>(port)->InputWaiting() == 5; }));
  pty.Write("second");  // still with the kernel
  port->FlushInput();
  EXPECT_FALSE(port->CharWaiting(Soon()));
  pty.Write("third");
  EXPECT_EQ(ReadAll(port, 5), "third");
  layer.ClosePort(port);
}

TEST_F(LinuxSerialTest, InputStopsAtTheFullMarkAndGoesOnBelowTheResumeMark) {
  SerialPort* port = layer.OpenPort(0, 115200);
  ASSERT_NE(port, nullptr);
  auto* linux_port = static_cast<LinuxSerialPort*>(port);
  port->SetHardwareFlow(1800, 200, true, true);
  std::string sent;
  // Runs A to Z, then a to z, and repeats after 52 bytes: i = 25 gives Z, i = 26 gives a, i = 52
  // gives A again. A lost or swapped stretch therefore shows in the final comparison.
  for (int i = 0; i < 3000; ++i) sent += static_cast<char>('A' + i % 26 + (i / 26) % 2 * 32);
  pty.Write(sent);

  ASSERT_TRUE(PollUntil(port, [&] { return linux_port->InputWaiting() >= 1800; }));
  // With 3000 bytes on offer, exactly 1800 shows that reading stops at the full mark and leaves
  // the other 1200 with the kernel.
  EXPECT_EQ(linux_port->InputWaiting(), 1800u);
  std::string got;
  while (linux_port->InputWaiting() > 200) got += static_cast<char>(port->ReadChar());
  // At exactly 200 bytes input is still stopped: the waits report the buffered bytes but fetch
  // none. One more ReadChar leaves 199, below the resume mark, and the next wait fills the buffer
  // again.
  port->Idle(Soon());
  EXPECT_TRUE(port->CharWaiting(Soon()));
  EXPECT_EQ(linux_port->InputWaiting(), 200u) << "read again before falling below the mark";
  got += static_cast<char>(port->ReadChar());
  EXPECT_TRUE(port->CharWaiting(Soon()));
  EXPECT_GT(linux_port->InputWaiting(), 199u);
  got += ReadAll(port, sent.size() - got.size());
  EXPECT_EQ(got, sent);
  layer.ClosePort(port);
}

TEST_F(LinuxSerialTest, SecondOpenOfTheDeviceFailsWhileTheFirstHoldsIt) {
  SerialPort* port = layer.OpenPort(0, 9600);
  ASSERT_NE(port, nullptr);

  ExitChain other_exits;
  Trace other_trace;
  // A second layer with its own exit chain and trace, but in this same process, so the holder it
  // names must carry this process's pid. Its lambda gives the same device for any index.
  ComPorts other(other_exits, other_trace, [this](int) { return pty.slave; });
  SerialPort* second = other.OpenPort(1, 9600);
  EXPECT_EQ(second, nullptr);
  // Left alone, and for the caller to report: the search passes it over.
  EXPECT_EQ(other.SerialStatus(), kSerialBusy);
  // The port index counts from 0 and the COM number from 1, so index 1 is reported as COM2.
  EXPECT_EQ(other.LastOpenFailure().com, 2);
  EXPECT_EQ(other.LastOpenFailure().device, pty.slave);
  EXPECT_THAT(other.LastOpenFailure().reason, HasSubstr("(pid " + std::to_string(getpid())));
  EXPECT_EQ(EndRun(other_exits), "");

  layer.ClosePort(port);
  // The same call now succeeds, which shows that the first ClosePort gave the device up and that
  // the refused open left nothing behind to block it.
  second = other.OpenPort(1, 9600);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(other.SerialStatus(), kSerialOk);
  other.CloseAll();
}

// The search's checks of every COM port and the open share one look at the
// processes; a program that opens the line after it is seen by the port's
// own look (the last one before the upload), not by the search.
TEST_F(LinuxSerialTest, TheSearchAndTheOpenLookAtTheMachineOnce) {
  PtyPair second;
  ComPorts serial(exits, trace, [&](int index) {
    return index == 0 ? pty.slave : index == 1 ? second.slave : std::string();
  });
  EXPECT_TRUE(serial.CheckPort(0).usable);
  EXPECT_TRUE(serial.CheckPort(1).usable);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Not the line's far end: a program on the line.
    close(pty.master);
    close(second.master);
    int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || write(ready[1], "k", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char started;
  ASSERT_EQ(read(ready[0], &started, 1), 1);
  EXPECT_TRUE(serial.CheckPort(0).usable) << "the pass came before it";
  SerialPort* port = serial.OpenPort(0, 9600);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(serial.holder_survey().passes(), 1);
  EXPECT_THAT(port->OtherHolders(), HasSubstr("(pid " + std::to_string(holder)));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  serial.CloseAll();
}

TEST_F(LinuxSerialTest, OpenFailuresNameTheDeviceAndTheReason) {
  const std::string missing = "/nonexistent-kavro/ttyUSB9";
  const std::string plain_file = testing::TempDir() + "kavro-not-a-tty";
  // This path exists and can be opened, so the refusal has to come from the check of what kind of
  // file it is, not from a missing name.
  std::ofstream(plain_file) << "x";
  const struct {
    const char* name;
    std::string device;
    const char* reason;
  } kCases[] = {
      {"missing", missing, "No such file or directory"},
      {"not a tty", plain_file, "is not a serial device"},
      {"none configured", "", "no device is set for it (KAVRO_COM1)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh exit chain and trace for each case keep one case's message from satisfying the next
    // one's checks.
    ExitChain chain;
    Trace record;
    ComPorts serial(chain, record, [&](int) { return c.device; });
    EXPECT_EQ(serial.OpenPort(0, 9600), nullptr);
    // Unlike a busy device, which is left for the caller to report, these failures appear on
    // standard error when the run ends and are put in the trace.
    EXPECT_EQ(serial.SerialStatus(), kSerialOpenFailed);
    std::string report = EndRun(chain);
    EXPECT_THAT(report, HasSubstr("kavro-upgrade: cannot open COM1"));
    EXPECT_THAT(report, HasSubstr(c.device));
    EXPECT_THAT(report, HasSubstr(c.reason));
    EXPECT_THAT(record.pending(), HasSubstr("! open COM1"));
  }
}

// The open's checks look under the layer's system roots, as the search does:
// a tree that makes the pseudo-terminal the kernel's console, or files it
// under another class than tty, refuses it.
TEST_F(LinuxSerialTest, TheOpenLooksUnderTheLayersSystemRoots) {
  namespace fs = std::filesystem;
  struct stat st;
  ASSERT_EQ(stat(pty.slave.c_str(), &st), 0);
  const std::string numbers =
      std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  const struct {
    const char* name;
    std::function<void(const fs::path& sys)> plant;
    const char* reason;
  } kCases[] = {
      {"the kernel's console",
       [&](const fs::path& sys) {
         fs::create_directories(sys / "class/tty/ttyFAKE");
         std::ofstream(sys / "class/tty/console/active") << "ttyFAKE\n";
         std::ofstream(sys / "class/tty/ttyFAKE/dev") << numbers << "\n";
       },
       "is the kernel's console"},
      {"a device of another class",
       [&](const fs::path& sys) {
         fs::create_directories(sys / "dev/char" / numbers);
         fs::create_directories(sys / "class/input");
         fs::create_directory_symlink("../../../class/input",
                                      sys / "dev/char" / numbers / "subsystem");
       },
       "not a serial device (a input device)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path sys = testing::TempDir() + "kavro-roots-" + std::to_string(getpid()) + "/sys";
    fs::remove_all(sys.parent_path());
    fs::create_directories(sys / "class/tty/console");
    c.plant(sys);
    ExitChain chain;
    Trace record;
    ComPorts serial(chain, record, [this](int) { return pty.slave; });
    SystemRoots roots;
    roots.sys = sys.string();
    serial.set_system_roots(roots);
    EXPECT_EQ(serial.OpenPort(0, 9600), nullptr);
    EXPECT_EQ(serial.SerialStatus(), kSerialOpenFailed);
    EXPECT_THAT(EndRun(chain), HasSubstr(c.reason));
    fs::remove_all(sys.parent_path());
  }
}

// The search asks the layer's /sys whether the kernel found a UART behind a
// ttyS device, as it asks it everything else.
TEST_F(LinuxSerialTest, TheSearchLooksForTheUartUnderTheLayersSystemRoots) {
  namespace fs = std::filesystem;
  struct stat st;
  ASSERT_EQ(stat(pty.slave.c_str(), &st), 0);
  const fs::path root = testing::TempDir() + "kavro-uart-" + std::to_string(getpid());
  fs::remove_all(root);
  fs::create_directories(root / "dev");
  fs::create_directories(root / "sys/class/tty/ttyS3");
  std::ofstream(root / "sys/class/tty/ttyS3/type") << "0\n";
  // A ttyS device of the tree's own: the pseudo-terminal's numbers, which
  // the kernel files under no class.
  const std::string device = (root / "dev/ttyS3").string();
  if (mknod(device.c_str(), S_IFCHR | 0600, st.st_rdev) != 0) {
    fs::remove_all(root);
    GTEST_SKIP() << "mknod(" << device << "): " << std::strerror(errno);
  }
  ExitChain chain;
  Trace record;
  ComPorts serial(chain, record, [&](int) { return device; });
  SystemRoots roots;
  roots.sys = (root / "sys").string();
  serial.set_system_roots(roots);
  EXPECT_THAT(serial.CheckPort(3).reason,
              HasSubstr("not a serial device: the kernel found no UART behind it"));
  std::ofstream(root / "sys/class/tty/ttyS3/type") << "4\n";
  EXPECT_EQ(serial.CheckPort(3).reason.find("no UART"), std::string::npos);
  fs::remove_all(root);
}

TEST_F(LinuxSerialTest, PermissionDeniedNamesAGroupOnlyWhenItMayReadAndWrite) {
  // The tests run as root, who may open anything: the open is made by a
  // helper running as an unprivileged user.
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the device away";
  const gid_t kGroup = 20;
  group* owner = getgrgid(kGroup);
  if (owner == nullptr) GTEST_SKIP() << "no group 20 here";
  const std::string group_name = owner->gr_name;
  const struct {
    const char* name;
    mode_t mode;
    std::string hint;
    // Text that must not appear, so that advice meant for one case is not given in another. With
    // mode 0620 the group may only write, so joining it would not help and must not be suggested.
    const char* absent;
  } kCases[] = {
      {"the group may", 0660,
       "the user is not in the group " + group_name + ", which may read and write " + pty.slave +
           " (add the user to it, then log in again)",
       "only"},
      {"the owner alone may", 0620,
       "only its owner root may read and write " + pty.slave + " (crw--w---- root " + group_name +
           ")",
       "not in the group"},
      {"no one may", 0000, "no one but the superuser may read and write " + pty.slave,
       "not in the group"},
  };
  ASSERT_EQ(chown(pty.slave.c_str(), 0, kGroup), 0) << std::strerror(errno);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(pty.slave.c_str(), c.mode), 0) << std::strerror(errno);
    std::string probe = std::string(KAVRO_BIN_DIR) + "/serial_open_probe";
    // Clearing the supplementary groups matters: a membership of group 20 inherited from root
    // would let the 0660 case open the device. popen reads only standard output, hence the
    // redirection of standard error.
    std::string command = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " +
                          probe + " " + pty.slave + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    // Without this text the helper did not get to run, for example because user 65534 may not
    // enter the build folder. That says nothing about the port, so the test is skipped rather than
    // failed.
    if (output.find("probe ran") == std::string::npos) {
      GTEST_SKIP() << "the helper cannot run as an unprivileged user here: " << output;
    }
    EXPECT_THAT(output, HasSubstr("status 1"));
    EXPECT_THAT(output, HasSubstr("open(" + pty.slave + "): Permission denied"));
    EXPECT_THAT(output, HasSubstr(c.hint));
    EXPECT_THAT(output, Not(HasSubstr(c.absent)));
  }
}

TEST_F(LinuxSerialTest, SystemListsCharacterDevicesWithAUartBehindThem) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(testing::TempDir()) / ("kavro-list-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sys");
  std::ofstream(dir / "plain") << "x";
  fs::create_symlink(pty.slave, dir / "by-id-modem");
  bool have_uart_device = access("/dev/ttyS3", F_OK) == 0;
  std::string uart = "/dev/ttyS3";
  fs::create_directories(dir / "sys" / "ttyS3");
  // A made-up sysfs entry whose type 0 stands for a port without a UART, so the result does not
  // depend on the hardware of the machine that runs the test.
  std::ofstream(dir / "sys" / "ttyS3" / "type") << "0\n";

  const struct {
    const char* name;
    std::string device;
    bool listed;
  } kCases[] = {
      {"pty", pty.slave, true},
      {"link to a pty", (dir / "by-id-modem").string(), true},
      {"missing", (dir / "missing").string(), false},
      {"regular file", (dir / "plain").string(), false},
      {"no such COM", "", false},
      {"a character device of another kind", "/dev/null", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ComPorts serial(exits, trace, [&](int) { return c.device; });
    // 0x3E8 is the usual PC base address of COM3, and 0x2E8, used below, that of COM4. The lambda
    // ignores the index, so the address only has to select some valid port.
    EXPECT_EQ(LookAtAddress(serial, 0x3E8).usable, c.listed);
  }
  // 1:3 is the device number of /dev/null. The reason names the device's kind from sysfs, which
  // may not be there in a container, so this check runs only where the entry exists.
  if (access("/sys/dev/char/1:3/subsystem", F_OK) == 0) {
    ComPorts serial(exits, trace, [&](int) { return std::string("/dev/null"); });
    EXPECT_THAT(serial.CheckPort(2).reason,
                HasSubstr("not a serial device (a mem device); set KAVRO_COM3"));
  }
  ComPorts serial(exits, trace, [&](int) { return uart; });
  serial.set_sysfs_tty_dir((dir / "sys").string());
  EXPECT_FALSE(LookAtAddress(serial, 0x3E8 + 1).usable) << "not a COM base address";
  if (have_uart_device) {
    EXPECT_FALSE(LookAtAddress(serial, 0x2E8).usable) << "ttyS3 without a UART";
    EXPECT_THAT(serial.CheckPort(3).reason,
                HasSubstr("not a serial device: the kernel found no UART behind it; set "
                          "KAVRO_COM4 to the modem's device"));
    // Changing the file alone must change the answer of the same ComPorts object, so the type has
    // to be read again at each look and not kept from the first.
    std::ofstream(dir / "sys" / "ttyS3" / "type") << "4\n";
    EXPECT_TRUE(LookAtAddress(serial, 0x2E8).usable);
  }
  fs::remove_all(dir);
}

TEST(ComDeviceFromEnvironment, NamesTheDeviceOfEachComPort) {
  setenv("KAVRO_COM2", "/dev/serial/by-id/usb-modem", 1);
  // Unset and empty differ: COM1, which is unset, falls back to /dev/ttyS0, while an empty value
  // leaves the port without a device, as "none" does.
  setenv("KAVRO_COM3", "", 1);
  setenv("KAVRO_COM4", "none", 1);
  unsetenv("KAVRO_COM1");
  EXPECT_EQ(ComDeviceFromEnvironment(0), "/dev/ttyS0");
  EXPECT_EQ(ComDeviceFromEnvironment(1), "/dev/serial/by-id/usb-modem");
  EXPECT_EQ(ComDeviceFromEnvironment(2), "");
  EXPECT_EQ(ComDeviceFromEnvironment(3), "");
  // The environment belongs to the whole process, so values left here would reach tests that run
  // later.
  for (const char* name : {"KAVRO_COM2", "KAVRO_COM3", "KAVRO_COM4"}) unsetenv(name);
}

// The modem's side of the line at 38400 bit/s: it takes each byte no sooner
// than the line can have carried it since the first one.
class PacedReader {
 public:
  PacedReader(int fd, size_t expected, int64_t byte_ns)
      : fd_(fd), expected_(expected), byte_ns_(byte_ns), thread_([this] { Run(); }) {}
  ~PacedReader() {
    // A failed assertion can leave the test while the modem is still reading. The flag ends Run at
    // its next pass, so the join does not last until the 30 s limit.
    stop_ = true;
    Join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The reading thread changes these results without a lock, so they may be read only after Join.
  const std::string& got() const { return got_; }
  Steady::time_point first() const { return first_; }
  Steady::time_point last() const { return last_; }

 private:
  void Run() {
    auto deadline = Steady::now() + std::chrono::seconds(30);
    while (got_.size() < expected_ && !stop_ && Steady::now() < deadline) {
      size_t allowed = 1;
      if (!got_.empty()) {
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - first_);
        // The allowance is the number of whole byte times since the first byte, plus one. At
        // 260416 ns a byte, 1 ms after the first gives 3 + 1 = 4 bytes in all. Until something has
        // come it is one byte, which starts the clock.
        allowed = static_cast<size_t>(elapsed.count() / byte_ns_) + 1;
      }
      if (allowed > got_.size()) {
        char buffer[4096];
        size_t want = std::min(sizeof buffer, allowed - got_.size());
        ssize_t done = read(fd_, buffer, want);
        if (done > 0) {
          if (got_.empty()) first_ = Steady::now();
          got_.append(buffer, static_cast<size_t>(done));
          last_ = Steady::now();
          continue;
        }
      }
      // With the allowance used up it asks for no event, so poll is a plain pause of 1 ms. Asking
      // for POLLIN then would return at once for bytes that may not be taken yet, and the loop
      // would spin.
      pollfd p = {fd_, static_cast<short>(allowed > got_.size() ? POLLIN : 0), 0};
      poll(&p, 1, 1);
    }
  }

  int fd_;
  size_t expected_;
  int64_t byte_ns_;
  std::string got_;
  Steady::time_point first_;
  Steady::time_point last_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(LinuxSerialTest, OutputWaitsAsLongAsTheLineNeedsToCarryIt) {
  // A 38400 bit/s line: a standard port at 38400, and a 4-times port opened
  // at 9600 whose factor the speed probe learns while the port is open.
  const struct {
    uint32_t rate;
    int factor_found_open;
  } kCases[] = {{38400, 1}, {9600, 4}};
  const size_t kLoaderSize = 9344;
  // A byte takes ten bits on the line: a start bit, eight data bits and a stop bit. At 38400 bit/s
  // this comes to 260416 ns.
  const int64_t kByteNs = 10LL * 1000000000 / 38400;
  std::string loader;
  for (size_t i = 0; i < kLoaderSize; ++i) loader += static_cast<char>('0' + i % 43);

  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rate);
    SerialPort* port = layer.OpenPort(0, c.rate);
    ASSERT_NE(port, nullptr);
    port->SetHardwareFlow(1800, 200, true, true);
    // The factor is set after the open, so the port's timing has to follow a change made while it
    // is open: 9600 times 4 gives the same 38400 as the standard port.
    layer.SetLineFactor(c.factor_found_open);
    EXPECT_EQ(static_cast<LinuxSerialPort*>(port)->LineRate(), 38400);
    PacedReader modem(pty.master, kLoaderSize, kByteNs);

    auto start = Steady::now();
    size_t queued = 0;
    bool zero_early = false;
    // As the transfer does: the waits sleep until room comes or the drain
    // is due, the deadline far off.
    const int64_t far = MonotonicNs() + 30LL * 1000000000;
    while (queued < kLoaderSize) {
      size_t room = port->OutputRoom();
      while (room-- > 0 && queued < kLoaderSize) {
        port->PutByte(static_cast<uint8_t>(loader[queued++]));
      }
      // Bytes have just been queued, so a count of zero would mean that the port takes them for
      // sent before the line could have carried them. A caller that waits for zero would then go
      // on too soon.
      if (port->OutputWaiting() == 0) zero_early = true;
      if (queued < kLoaderSize) port->Idle(far);
    }
    while (port->OutputWaiting() > 1) port->Idle(far);
    // The loop above stops with one byte or none outstanding, and the lower bound below allows one
    // more: 9342 byte times of 260416 ns, about 2.43 s. The modem's thread must be joined before
    // its results are compared.
    auto drained = Steady::now();
    modem.Join();

    EXPECT_FALSE(zero_early);
    EXPECT_EQ(modem.got(), loader);
    EXPECT_EQ(layer.SerialStatus(), kSerialOk);
    auto ns = [](Steady::duration d) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    };
    // The drain cannot end before the line could have carried every byte...
    EXPECT_GE(ns(drained - start), static_cast<int64_t>(kLoaderSize - 2) * kByteNs);
    // ...and ends with the modem's last byte, give or take a few hundredths.
    EXPECT_LT(std::abs(ns(drained - modem.last())), 60 * 1000 * 1000)
        << "drained " << ns(drained - start) / 1000000 << " ms after the start, the modem's last "
        << "byte " << ns(modem.last() - start) / 1000000 << " ms";
    layer.ClosePort(port);
    // The layer serves both cases, so the factor goes back to 1 before the next open.
    layer.SetLineFactor(1);
  }
}

TEST_F(LinuxSerialTest, StoppedLineKeepsTheBytesQueuedUntilItGoesOn) {
  // The far side stops the line the way a modem holding CTS low would.
  int slave = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(slave, 0);
  SerialPort* port = layer.OpenPort(0, 115200);
  ASSERT_NE(port, nullptr);
  // The stop applies to the terminal itself, not to this one descriptor, so it also holds back
  // what the port writes through its own.
  ASSERT_EQ(tcflow(slave, TCOOFF), 0);
  const std::string text(200, 'x');
  port->SendText(text);
  // Ten times the line time of the text.
  auto until = Steady::now() + std::chrono::milliseconds(200);
  while (Steady::now() < until) {
    port->Idle(Soon());
    // At 115200 bit/s 200 bytes need about 17 ms, so a count that simply ran down with the clock
    // would fall here. It must stay at the full 200 while the line is stopped.
    ASSERT_GE(port->OutputWaiting(), text.size());
  }
  char stray;
  // The master is non-blocking, so with nothing there read gives -1 instead of waiting.
  EXPECT_EQ(read(pty.master, &stray, 1), -1) << "the stopped line carried a byte";
  ASSERT_EQ(tcflow(slave, TCOON), 0);
  std::string got;
  auto deadline = Steady::now() + std::chrono::seconds(5);
  while (got.size() < text.size() && Steady::now() < deadline) {
    // Idle gives the port its turn to send what it still holds while the test empties the master
    // side.
    port->Idle(Soon());
    char buffer[256];
    ssize_t done = read(pty.master, buffer, sizeof buffer);
    if (done > 0) got.append(buffer, static_cast<size_t>(done));
  }
  EXPECT_EQ(got, text);
  EXPECT_EQ(layer.SerialStatus(), kSerialOk);
  layer.ClosePort(port);
  close(slave);
}

TEST_F(LinuxSerialTest, FarSideHangingUpLosesTheLineOnce) {
  SerialPort* port = layer.OpenPort(0, 38400);
  ASSERT_NE(port, nullptr);
  port->SendText("ATZ\r");
  // Closing the master hangs up the slave, so the port's next dealings with it fail. The loss is
  // noticed during a wait, hence the polling below.
  pty.CloseMaster();
  ASSERT_TRUE(PollUntil(port, [&] { return layer.SerialStatus() == kSerialLineLost; }));

  port->SendText("AT**\r");
  port->PutByte('S');
  EXPECT_EQ(port->OutputWaiting(), 0u);
  // After the loss, output is dropped: nothing counts as waiting and the whole buffer is free. A
  // loop that waits for room or for the drain can then end instead of hanging on a dead line.
  EXPECT_EQ(port->OutputRoom(), kPortBufferSize);
  EXPECT_FALSE(port->CharWaiting(Soon()));
  port->Idle(Soon());
  EXPECT_EQ(layer.SerialStatus(), kSerialLineLost);
  layer.ClosePort(port);
  EXPECT_EQ(port, nullptr);

  std::string report = EndRun(exits);
  const std::string line = "kavro-upgrade: lost the line to the modem on COM1 (" + pty.slave + ")";
  EXPECT_THAT(report, HasSubstr(line));
  // The first and last places of the message are the same, so it appears exactly once, although
  // several calls met the dead line. The check above rules out that both are npos.
  EXPECT_EQ(report.find(line), report.rfind(line)) << report;
  EXPECT_THAT(trace.pending(), HasSubstr("close COM1"));
}

TEST_F(LinuxSerialTest, TraceRecordsTheOpensTheDialogueAndTheCloses) {
  SerialPort* port = layer.OpenPort(0, 9600);
  ASSERT_NE(port, nullptr);
  port->SendText("ATZ\r");
  EXPECT_EQ(pty.Read(4), "ATZ\r");
  pty.Write("OK\r\n");
  EXPECT_EQ(ReadAll(port, 4), "OK\r\n");
  layer.ClosePort(port);
  port = layer.OpenPort(0, 38400);
  ASSERT_NE(port, nullptr);
  layer.CloseAll();

  const std::string name = "COM1 (" + pty.slave + ")";
  const std::string& record = trace.pending();
  // The leading space keeps this from matching inside "reopen", the word used when the same device
  // is opened a second time.
  size_t open = record.find(" open " + name + " at 9600 bit/s\n");
  size_t sent = record.find(" > ATZ\\r\n");
  // Control characters are written as escapes: the text holds a backslash and a letter for each,
  // and the last character is the real end of the trace line.
  size_t received = record.find(" < OK\\r\\n\n");
  size_t close = record.find(" close " + name + "\n");
  size_t reopen = record.find(" reopen " + name + " at 38400 bit/s\n");
  size_t last_close = record.rfind(" close " + name + "\n");
  // npos is the largest size_t, so an entry that is missing fails the comparison in which it
  // stands on the left. The order of the whole record is thus checked pair by pair.
  ASSERT_NE(open, std::string::npos) << record;
  EXPECT_LT(open, sent) << record;
  EXPECT_LT(sent, received) << record;
  EXPECT_LT(received, close) << record;
  EXPECT_LT(close, reopen) << record;
  EXPECT_NE(reopen, std::string::npos) << record;
  EXPECT_LT(reopen, last_close) << record;
}

// --- What ends a sleeping wait. ---

// Writes |bytes| to |fd| from a thread a little after it starts, as a modem's
// answer or a key comes while the program sleeps.
class LateWrite {
 public:
  // The thread keeps its own copy of the bytes. The delay of 50 ms gives the test time to enter
  // its wait, so the write should find it asleep.
  LateWrite(int fd, std::string bytes)
      : thread_([fd, bytes] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }) {}
  // Joining here means that the write is done when the enclosing block ends, so no late byte can
  // reach the next step or a closed descriptor.
  ~LateWrite() { thread_.join(); }

 private:
  std::thread thread_;
};

// A deadline no wait here should reach.
int64_t Far() { return MonotonicNs() + 30LL * 1000000000; }

TEST_F(LinuxSerialTest, AFarDeadlineStillEndsWhenAByteOrAKeyComes) {
  SerialPort* port = layer.OpenPort(0, 38400);
  ASSERT_NE(port, nullptr);
  int keys[2];
  ASSERT_EQ(pipe2(keys, O_CLOEXEC | O_NONBLOCK), 0);
  // The first function is the abort test, which here always declines. The second gives the wait a
  // descriptor to watch besides the line, and a flag for a key that has already been read.
  port->SetAbortRoutine([] { return false; }, [&] { return WakeSource{keys[0], false}; });

  int64_t deadline = Far();
  {
    LateWrite modem(pty.master, "K");
    EXPECT_TRUE(port->CharWaiting(deadline));
  }
  // The deadline is 30 s off, so being before it proves that the byte ended the wait and not the
  // clock.
  EXPECT_LT(MonotonicNs(), deadline);
  EXPECT_EQ(port->ReadChar(), 'K');

  // Nothing queued, nothing due: only the key can end the sleep.
  deadline = Far();
  {
    LateWrite key(keys[1], "\x1b");
    port->Idle(deadline);
  }
  EXPECT_LT(MonotonicNs(), deadline);

  // A key that waits already (read, not yet taken) ends it at once.
  port->SetAbortRoutine([] { return false; }, [] { return WakeSource{-1, true}; });
  // This source has no descriptor to watch, and the byte still unread in the pipe does not count
  // for it. Only its flag can end the wait.
  deadline = Far();
  port->Idle(deadline);
  EXPECT_LT(MonotonicNs(), deadline);

  layer.ClosePort(port);
  close(keys[0]);
  close(keys[1]);
}

TEST_F(LinuxSerialTest, WaitsWithNothingComingSleepToTheirDeadline) {
  // Counted passes of a waiting loop, not times: a wait that returns early
  // would be called again and again.
  // A lost line ends them at once instead: nothing can come, and the
  // caller sees why (LineLost).
  const struct {
    const char* name;
    bool lose_line;
    bool idle;
  } kCases[] = {
      {"silent line, input test", false, false},
      {"silent line, idle", false, true},
      {"lost line, input test", true, false},
      {"lost line, idle", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PtyPair line;
    ExitChain chain;
    Trace record;
    ComPorts serial(chain, record, [&](int) { return line.slave; });
    SerialPort* port = serial.OpenPort(0, 38400);
    ASSERT_NE(port, nullptr);
    port->SendText("ATZ\r");
    EXPECT_EQ(line.Read(4), "ATZ\r");
    if (c.lose_line) {
      line.CloseMaster();
      ASSERT_TRUE(PollUntil(port, [&] { return serial.SerialStatus() == kSerialLineLost; }));
    }
    auto wait = [&](int64_t deadline) {
      if (c.idle) {
        port->Idle(deadline);
      } else {
        EXPECT_FALSE(port->CharWaiting(deadline));
      }
    };
    if (c.lose_line) {
      const int64_t deadline = Far();
      wait(deadline);
      EXPECT_LT(MonotonicNs(), deadline);
      EXPECT_EQ(serial.SerialStatus(), kSerialLineLost);
    } else {
      const int64_t deadline = MonotonicNs() + int64_t{300} * 1000 * 1000;
      int passes = 0;
      for (; MonotonicNs() < deadline; ++passes) wait(deadline);
      // The line's last byte may end one sleep early; nothing else should.
      EXPECT_LE(passes, 3);
    }
    serial.ClosePort(port);
    ::testing::internal::CaptureStderr();
    try {
      chain.Terminate(0);
    } catch (const Termination&) {
    }
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(LinuxSerialTest, ASignalEndsAWaitAlsoWhenItCameJustBeforeTheSleep) {
  // In a child of its own: the signal flag stays set for the process.
  const struct {
    const char* name;
    int signal_number;
    bool before;  // raised before the wait, else during its sleep
    bool idle;
  } kCases[] = {
      {"SIGTERM before the input test", SIGTERM, true, false},
      {"SIGINT before idle", SIGINT, true, true},
      {"SIGALRM during the input test", SIGALRM, false, false},
      {"SIGALRM during idle", SIGALRM, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto wait = [&] {
      InstallSignalHandlers();
      SerialPort* port = layer.OpenPort(0, 38400);
      if (port == nullptr) _exit(3);
      // Between the caller's last look at the flag and the sleep: a handler
      // that runs here must still end the sleep.
      if (c.before) {
        raise(c.signal_number);
      } else {
        itimerval soon = {{0, 0}, {0, 50000}};
        setitimer(ITIMER_REAL, &soon, nullptr);
      }
      const int64_t deadline = Far();
      int status = -1;
      try {
        if (c.idle) {
          port->Idle(deadline);
        } else {
          port->CharWaiting(deadline);
        }
      } catch (const Termination& end) {
        status = end.status;
      }
      _exit(status == 128 + c.signal_number && MonotonicNs() < deadline ? 0 : 1);
    };
    EXPECT_EXIT(wait(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kavro
