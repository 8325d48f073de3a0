// Who holds a device, read from a proc tree of the test's own making (each
// descriptor a link to a real pseudo-terminal), and the UUCP lock files.
#include "platform/serial/tty/port_holders.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/process.h"
#include "platform/serial/tty/device_access.h"
#include "platform/serial/tty/uucp_lock.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class PortHoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(testing::TempDir()) / ("kavro-holders-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "proc");
    fs::create_directories(root / "lock");
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = ptsname(master);
    index = std::stoi(slave.substr(std::strlen("/dev/pts/")));
    roots.proc = (root / "proc").string();
    roots.lock_dirs = {(root / "lock").string()};
  }
  void TearDown() override {
    close(master);
    fs::remove_all(root);
  }

  // Process |pid| of the fake tree, named |comm|, with descriptor 3 open on
  // |target|; |tty_index| >= 0 makes it a pty master of that index.
  void Process(int pid, const std::string& comm, const std::string& target, int tty_index = -1) {
    fs::path dir = root / "proc" / std::to_string(pid);
    fs::create_directories(dir / "fd");
    fs::create_directories(dir / "fdinfo");
    std::ofstream(dir / "comm") << comm << "\n";
    fs::create_symlink(target, dir / "fd" / "3");
    std::ofstream info(dir / "fdinfo" / "3");
    info << "pos:\t0\nflags:\t0100002\n";
    if (tty_index >= 0) info << "tty-index:\t" << tty_index << "\n";
  }

  fs::path root;
  HolderRoots roots;
  int master = -1;
  std::string slave;
  int index = -1;
};

TEST_F(PortHoldersTest, NamesTheProcessesThatHaveTheDeviceButNotTheLinesFarEnd) {
  Process(100, "minicom", slave);
  // The simulator holds the master side, and the slave too for its own
  // use: it is the far end of the line.
  Process(200, "kavro-modem-sim", "/dev/ptmx", index);
  fs::create_symlink(slave, root / "proc" / "200" / "fd" / "4");
  // A master of another pseudo-terminal makes no far end of this one.
  Process(300, "socat", "/dev/ptmx", index + 1000);
  fs::create_symlink(slave, root / "proc" / "300" / "fd" / "4");
  Process(400, "kavro-upgrade", slave);
  DeviceHolders found = FindDeviceHolders(slave, roots);
  ASSERT_EQ(found.holders.size(), 3u);
  EXPECT_EQ(found.holders[0].pid, 100);
  EXPECT_EQ(found.holders[1].pid, 300);
  const std::string user = UserNameOf(geteuid());
  EXPECT_EQ(HoldersText(found, "pts/" + std::to_string(index)),
            "minicom (pid 100, user " + user + ") has it open; socat (pid 300, user " + user +
                ") has it open; another kavro-upgrade run (pid 400, user " + user +
                ") has it open");
}

// flock(1) killed while the program it started keeps the device: the lock
// stays with the open file, and /proc/locks still gives the dead taker's pid.
// The live holder is named, never the pid of a process that has ended.
TEST_F(PortHoldersTest, ALockWhoseTakerEndedNamesTheProcessThatHoldsItNow) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t taker = fork();
  ASSERT_GE(taker, 0);
  if (taker == 0) {
    close(master);  // not the line's far end
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    pid_t keeper = fork();
    if (keeper == 0) {
      close(ready[0]);
      // Told once the taker is gone; then holds the device until killed.
      if (write(ready[1], "k", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    if (write(ready[1], &keeper, sizeof keeper) != static_cast<ssize_t>(sizeof keeper)) _exit(1);
    _exit(0);
  }
  close(ready[1]);
  pid_t keeper = 0;
  ASSERT_EQ(read(ready[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
  char started;
  ASSERT_EQ(read(ready[0], &started, 1), 1);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(taker, &status, 0), taker);

  HolderRoots real;
  real.lock_dirs = roots.lock_dirs;
  const std::string text = HoldersText(FindDeviceHolders(slave, real), "");
  kill(keeper, SIGKILL);
  waitpid(keeper, &status, 0);
  EXPECT_THAT(text, HasSubstr("(pid " + std::to_string(keeper)));
  EXPECT_EQ(text.find("pid " + std::to_string(taker)), std::string::npos) << text;
}

// Two lines, two far ends, one look at the processes: each device gets its
// own holders, never the other's, and a survey asks again only for a device
// its pass did not cover.
TEST_F(PortHoldersTest, OnePassFindsTheHoldersOfEveryDevice) {
  int other_master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(other_master, 0);
  ASSERT_EQ(grantpt(other_master), 0);
  ASSERT_EQ(unlockpt(other_master), 0);
  const std::string other = ptsname(other_master);
  const int other_index = std::stoi(other.substr(std::strlen("/dev/pts/")));
  Process(100, "minicom", slave);
  Process(200, "picocom", other);
  Process(300, "kavro-modem-sim", "/dev/ptmx", other_index);
  fs::create_symlink(other, root / "proc" / "300" / "fd" / "4");
  fs::create_symlink(slave, root / "proc" / "300" / "fd" / "5");  // no far end of |slave|

  std::vector<DeviceHolders> found = FindHoldersOfDevices({slave, other, "/nowhere"}, roots);
  ASSERT_EQ(found.size(), 3u);
  std::vector<pid_t> of_slave, of_other;
  for (const DeviceHolder& holder : found[0].holders) of_slave.push_back(holder.pid);
  for (const DeviceHolder& holder : found[1].holders) of_other.push_back(holder.pid);
  EXPECT_EQ(of_slave, (std::vector<pid_t>{100, 300}));
  EXPECT_EQ(of_other, std::vector<pid_t>{200});
  EXPECT_TRUE(found[2].holders.empty());
  EXPECT_FALSE(found[0].interrupted);

  HolderSurvey survey(roots, [&] { return std::vector<std::string>{slave, other}; });
  EXPECT_EQ(survey.Of(other).holders.size(), 1u);
  // Known by the device, whatever its name: a link to it is the same device.
  fs::create_symlink(slave, root / "line");
  EXPECT_EQ(survey.Of((root / "line").string()).holders.size(), 2u);
  EXPECT_EQ(survey.passes(), 1);
  close(other_master);
}

// A termination signal cuts the pass short: the run is to end, and the
// holders it did not get to are not claimed to be none.
TEST_F(PortHoldersTest, ASignalCutsThePassShort) {
  for (int pid = 100; pid < 400; ++pid) Process(pid, "sleep", "/dev/null");
  Process(500, "minicom", slave);
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        raise(SIGTERM);
        DeviceHolders found = FindDeviceHolders(slave, roots);
        std::exit(found.interrupted && found.holders.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(FindDeviceHolders(slave, roots).interrupted);
}

TEST_F(PortHoldersTest, AGettyComesWithHowToStopIt) {
  Process(100, "agetty", slave);
  EXPECT_EQ(HoldersText(FindDeviceHolders(slave, roots), "ttyS1"),
            "agetty (pid 100, user " + UserNameOf(geteuid()) +
                ") has it open; to free the port, stop the getty: systemctl stop "
                "serial-getty@ttyS1.service, and systemctl mask serial-getty@ttyS1.service to "
                "keep it from starting again");
}

TEST_F(PortHoldersTest, AUucpLockCountsWhileItsProcessLives) {
  const std::string lock = (root / "lock").string() + "/" + UucpLockName(slave);
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  const struct {
    const char* name;
    std::string text;
    bool live;
  } kCases[] = {
      {"ASCII, as terminal programs write it", std::to_string(child) + "\n", true},
      {"padded to ten characters", "     " + std::to_string(child) + "\n", true},
      {"binary, as older programs wrote it",
       std::string(reinterpret_cast<const char*>(&child), sizeof child), true},
      {"its process gone", "999999999\n", false},
      {"no pid at all", "garbage\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(lock, std::ios::binary | std::ios::trunc) << c.text;
    DeviceHolders found = FindDeviceHolders(slave, roots);
    if (c.live) {
      ASSERT_EQ(found.holders.size(), 1u);
      EXPECT_EQ(found.holders[0].pid, child);
      EXPECT_THAT(HolderText(found.holders[0]), HasSubstr(") holds the lock " + lock));
      EXPECT_TRUE(found.stale_locks.empty());
    } else {
      EXPECT_TRUE(found.holders.empty());
      EXPECT_EQ(found.stale_locks, std::vector<std::string>{lock});
    }
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(PortHoldersTest, TheKernelsConsoleIsWhatSysfsNamesAndDevConsole) {
  fs::path sys = root / "sys";
  fs::create_directories(sys / "class" / "tty" / "console");
  fs::create_directories(sys / "class" / "tty" / "ptyname");
  std::ofstream(sys / "class" / "tty" / "console" / "active") << "tty0 ptyname\n";
  struct stat st;
  ASSERT_EQ(stat(slave.c_str(), &st), 0);
  std::ofstream(sys / "class" / "tty" / "ptyname" / "dev")
      << major(st.st_rdev) << ":" << minor(st.st_rdev) << "\n";
  EXPECT_TRUE(IsKernelConsole(slave, sys.string()));
  EXPECT_TRUE(IsKernelConsole("/dev/console", (root / "nothing").string()));
  EXPECT_FALSE(IsKernelConsole(slave, (root / "nothing").string()));
  EXPECT_FALSE(IsKernelConsole("/dev/null", sys.string()));
}

TEST_F(PortHoldersTest, UucpLockNamesFollowTheDevicePathBelowDev) {
  EXPECT_EQ(UucpLockName("/dev/ttyS0"), "LCK..ttyS0");
  EXPECT_EQ(UucpLockName("/dev/pts/3"), "LCK..pts_3");
  EXPECT_EQ(UucpLockName("/tmp/modem"), "");
}

TEST_F(PortHoldersTest, TakingALockIsAtomicReplacesAStaleOneAndGivesBackOnlyItsOwn) {
  const std::vector<std::string> dirs = {(root / "missing").string(), (root / "lock").string()};
  const std::string name = UucpLockName(slave);
  const std::string path = (root / "lock").string() + "/" + name;
  {
    std::ofstream(path) << "999999999\n";
    UucpLock lock;
    ASSERT_EQ(lock.Take(dirs, name), UucpLock::Result::kTaken);
    EXPECT_EQ(lock.stale_path(), path);
    EXPECT_EQ(UucpLockPid(path), getpid());
    char expected[16];
    std::snprintf(expected, sizeof expected, "%10d\n", static_cast<int>(getpid()));
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, expected);
    // A second taker, another port of this process included, finds it held.
    UucpLock second;
    EXPECT_EQ(second.Take(dirs, name), UucpLock::Result::kHeld);
    EXPECT_EQ(second.holder_pid(), getpid());
  }
  EXPECT_FALSE(fs::exists(path)) << "the lock goes with its holder";
  EXPECT_EQ(fs::directory_iterator(root / "lock"), fs::directory_iterator()) << "no temporary left";

  // A lock that another program took over meanwhile is not this one's to remove.
  UucpLock lock;
  ASSERT_EQ(lock.Take(dirs, name), UucpLock::Result::kTaken);
  std::ofstream(path, std::ios::trunc) << "1\n";
  lock.Release();
  EXPECT_TRUE(fs::exists(path));

  UucpLock nowhere;
  EXPECT_EQ(nowhere.Take({(root / "missing").string()}, name), UucpLock::Result::kNoFolder);
}

}  // namespace
}  // namespace kavro
