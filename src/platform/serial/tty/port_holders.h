// Who else has a serial device: the processes that hold it open, the flock
// locks on it and the UUCP lock files that terminal programs leave for it.
// Looks only: the device is never opened (an open raises DTR).
#ifndef KAVRO_PLATFORM_SERIAL_TTY_PORT_HOLDERS_H_
#define KAVRO_PLATFORM_SERIAL_TTY_PORT_HOLDERS_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kavro {

/// Where the look-up finds the system's trees; a test points them elsewhere.
struct HolderRoots {
  std::string proc = "/proc";
  std::string passwd = "/etc/passwd";
  /// The folders that may hold UUCP lock files, in the order they are
  /// tried for a lock of this program's own. Folders that are one folder
  /// (/var/lock is a link to /run/lock on most systems) count once.
  std::vector<std::string> lock_dirs = {"/var/lock", "/run/lock"};
};

/// The UUCP lock folders of KAVRO_LOCK_DIR when it is set (one folder),
/// the system's otherwise.
std::vector<std::string> LockDirsFromEnvironment();

/// One other process that has a device.
struct DeviceHolder {
  enum class Kind {
    kOpen,      // the process has the device open
    kFlock,     // the process holds a flock lock on it
    kUucpLock,  // a UUCP lock file names the process, which lives
  };
  Kind kind = Kind::kOpen;
  pid_t pid = 0;
  std::string program;    // its command name (comm); empty when unknown
  std::string user;       // the name of the process's owner; empty when unknown
  std::string lock_file;  // kUucpLock: the file's path
  /// kFlock: the process that took the lock has ended (|pid| is its number),
  /// and no process that this user can see holds the lock it left.
  bool lock_owner_gone = false;
};

/// What FindDeviceHolders found.
struct DeviceHolders {
  /// Other processes, one entry a process and kind, open before flock before
  /// UUCP lock, each by pid. This process itself and a pseudo-terminal's far
  /// end (a process that holds its master side) are never among them.
  std::vector<DeviceHolder> holders;
  /// UUCP lock files for the device whose process no longer lives.
  std::vector<std::string> stale_locks;
  /// The user could not look at every process's open files (another user's
  /// process, or /proc mounted with hidepid): a holder may be unseen.
  bool others_hidden = false;
  /// A termination signal (PendingSignal) cut the look short: a holder may be
  /// unseen, and the run is to end.
  bool interrupted = false;
};

/// Who has each of |devices| (paths; links are followed), in their order,
/// from one pass over the processes of |roots|.proc, read relative to its
/// folder's descriptor. Nothing for a device that cannot be looked at. The
/// pass looks at the signal flag as it goes and stops when a termination
/// signal has arrived (|interrupted|).
std::vector<DeviceHolders> FindHoldersOfDevices(const std::vector<std::string>& devices,
                                                const HolderRoots& roots = {});

/// Who has |device|: FindHoldersOfDevices for it alone.
DeviceHolders FindDeviceHolders(const std::string& device, const HolderRoots& roots = {});

/// The holders of a run's devices, found in one pass when first asked and
/// kept: a search of four COM ports looks at the machine once, not once a
/// port and a look. A device is known by its device number, whatever name
/// leads to it. A holder that comes after the pass is not seen here: the
/// open's own locks, and a fresh FindDeviceHolders where it matters, catch it.
class HolderSurvey {
 public:
  using DeviceLister = std::function<std::vector<std::string>()>;

  /// The first pass covers what |devices| lists then, besides what Include
  /// added and the device asked for.
  explicit HolderSurvey(HolderRoots roots = {}, DeviceLister devices = nullptr);

  /// Devices for the first pass to cover too; after it, a device not yet
  /// known gets a pass of its own when it is asked for.
  void Include(const std::vector<std::string>& devices);
  /// Who had |device| at the pass; one that the pass did not cover, or that a
  /// signal cut short, is looked at again now.
  const DeviceHolders& Of(const std::string& device);
  /// How many passes over /proc it has made.
  int passes() const { return passes_; }

 private:
  static std::string KeyOf(const std::string& device);

  HolderRoots roots_;
  DeviceLister devices_;
  std::vector<std::string> included_;
  bool surveyed_ = false;
  int passes_ = 0;
  std::map<std::string, DeviceHolders> found_;
};

/// The UUCP lock file's name for the device at |resolved| (no links):
/// "LCK.." and the path below /dev with each "/" made "_": LCK..ttyS0,
/// LCK..pts_3. Empty for a path outside /dev.
std::string UucpLockName(const std::string& resolved);

/// The process that the UUCP lock file at |path| names: its text is the pid
/// in ASCII (blanks around it allowed) or, as older programs wrote it, a
/// binary int. 0 when the file cannot be read or names no process.
pid_t UucpLockPid(const std::string& path);

/// Fills in |holder|'s program and user from |roots|.proc, as far as this
/// user may see them.
void NameHolder(DeviceHolder& holder, const HolderRoots& roots = {});

/// The pid of a process whose command name is |program|; 0 when none runs.
pid_t FindProcess(const std::string& program, const std::string& proc = "/proc");

/// True when process |pid| exists (another user's included).
bool ProcessLives(pid_t pid);

/// The words for a device that no holder was seen for while others_hidden:
/// what the user cannot see, and how to see it.
inline constexpr const char kHoldersHidden[] =
    "this user cannot see the open files of other users' processes (root can)";

/// The holder in the words of the user: "minicom (pid 8695, user ann) has it
/// open", "another kavro-upgrade run (pid 77, user ann) has it open",
/// "picocom (pid 12, user bob) holds the lock /run/lock/LCK..ttyS0". Texts
/// from the system are made visible.
std::string HolderText(const DeviceHolder& holder);

/// Every holder of |holders| as HolderText gives them, joined with "; ", and
/// the way to stop a getty for that port where a getty holds it (|tty|: the
/// device's name below /dev, as ttyS1). Empty when there is no holder.
std::string HoldersText(const DeviceHolders& holders, const std::string& tty);

/// True when |device| is the kernel's console: /dev/console itself, or a
/// tty that |sys|/class/tty/console/active names (kernel messages go to it).
bool IsKernelConsole(const std::string& device, const std::string& sys = "/sys");

/// True when |program| (a command name) is this utility, under any name
/// that a packed copy of it may carry.
bool IsThisUtility(const std::string& program);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_TTY_PORT_HOLDERS_H_
