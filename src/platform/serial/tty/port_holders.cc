// The look at who else has a serial device, so that the program never talks
// over another program's line and can name the program that has it.
#include "platform/serial/tty/port_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/process/process.h"
#include "platform/process/retry.h"
#include "platform/serial/tty/device_access.h"
#include "platform/text.h"

namespace kavro {

namespace {

// The major number of /dev/ptmx and /dev/pts/ptmx.
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

std::string FirstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The pseudo-terminal number of a slave device /dev/pts/N; -1 for others.
int PtyIndex(const std::string& resolved) {
  const std::string prefix = "/dev/pts/";
  if (resolved.compare(0, prefix.size(), prefix) != 0) return -1;
  const char* begin = resolved.c_str() + prefix.size();
  if (!AllDigits(begin)) return -1;
  int index = -1;
  std::from_chars(begin, resolved.c_str() + resolved.size(), index);
  return index;
}

// Up to |size| - 1 bytes of the file at |path| below the folder |dir|,
// without a stream: a pass over /proc reads many such small files.
std::string ReadSmallAt(int dir, const char* path, size_t size = 4096) {
  int fd = openat(dir, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text(size, '\0');
  ssize_t got = RetryUnlessEnding([&] { return read(fd, text.data(), size - 1); });
  close(fd);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// The tty-index that the fdinfo entry of a pty master descriptor names; -1
// when it names none.
int MasterIndex(const std::string& fdinfo) {
  size_t at = fdinfo.find("tty-index:");
  if (at == std::string::npos) return -1;
  int index = -1;
  std::istringstream(fdinfo.substr(at + 10)) >> index;
  return index;
}

// True when the descriptor that |fdinfo| describes carries a flock lock:
// "lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:05:85 0 EOF". The lock lives
// with the open file, which a child shares, so this finds who holds a lock
// whose taker has ended.
bool CarriesFlock(const std::string& fdinfo) {
  std::istringstream lines(fdinfo);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 5, "lock:") == 0 && line.find("FLOCK") != std::string::npos) return true;
  }
  return false;
}

// A process that /proc shows with one of the devices, as far as this user
// may look at it.
struct ProcessLook {
  pid_t pid = 0;
  bool has_device = false;  // a descriptor of the device itself
  bool far_end = false;     // a descriptor of the pseudo-terminal's master
  bool locks = false;       // a descriptor of the device carries a flock lock
};

// A device whose holders a pass looks for.
struct Target {
  std::string device;    // as named
  std::string resolved;  // without links
  bool exists = false;
  bool char_device = false;
  struct stat st {};
  int pty_index = -1;  // a pseudo-terminal's number, for its master's far end
  std::vector<ProcessLook> looks;
};

// What a process's descriptor |name| in its fd folder |fd_dir| has open,
// against every target: the device itself, or a pty master's far end.
void LookAtDescriptor(int proc_fd, const std::string& pid_dir, int fd_dir, const char* name,
                      std::vector<Target>& targets, std::vector<ProcessLook>& looks) {
  struct stat st;
  // fstatat follows the descriptor's link to the file it has open.
  if (fstatat(fd_dir, name, &st, 0) != 0 || !S_ISCHR(st.st_mode)) return;
  const bool master = major(st.st_rdev) == kPtmxMajor && minor(st.st_rdev) == kPtmxMinor;
  int master_index = -2;  // not read yet
  for (size_t i = 0; i < targets.size(); ++i) {
    Target& target = targets[i];
    if (!target.char_device) continue;
    if (st.st_rdev == target.st.st_rdev) {
      looks[i].has_device = true;
      if (!looks[i].locks) {
        looks[i].locks = CarriesFlock(ReadSmallAt(proc_fd, (pid_dir + "/fdinfo/" + name).c_str()));
      }
    }
    if (master && target.pty_index >= 0) {
      if (master_index == -2) {
        master_index = MasterIndex(ReadSmallAt(proc_fd, (pid_dir + "/fdinfo/" + name).c_str()));
      }
      if (master_index == target.pty_index) looks[i].far_end = true;
    }
  }
}

// Every descriptor of process |pid| against the targets; the process joins
// the looks of each target it has. False when its descriptors are closed to
// this user.
bool LookAtProcess(int proc_fd, pid_t pid, std::vector<Target>& targets) {
  const std::string pid_dir = std::to_string(pid);
  int fd_dir = openat(proc_fd, (pid_dir + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return !(errno == EACCES || errno == EPERM);
  std::vector<ProcessLook> looks(targets.size());
  alignas(8) char entries[4096];
  for (;;) {
    ssize_t got = getdents64(fd_dir, entries, sizeof entries);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (AllDigits(entry->d_name)) {
        LookAtDescriptor(proc_fd, pid_dir, fd_dir, entry->d_name, targets, looks);
      }
    }
  }
  close(fd_dir);
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!looks[i].has_device && !looks[i].far_end) continue;
    looks[i].pid = pid;
    targets[i].looks.push_back(looks[i]);
  }
  return true;
}

// How many processes a pass looks at between two looks at the signal flag.
constexpr int kProcessesBetweenSignalLooks = 64;

// One pass over the processes of |proc|: the looks of every target. False
// when a termination signal cut it short. |hidden|: a process that lives
// could not be looked at.
bool PassOverProcesses(const std::string& proc, std::vector<Target>& targets, bool& hidden) {
  int proc_fd = open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return true;
  const pid_t self = getpid();
  bool whole = true;
  int looked = 0;
  alignas(8) char entries[32768];
  for (ssize_t got; whole && (got = getdents64(proc_fd, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (!AllDigits(entry->d_name)) continue;
      if (++looked % kProcessesBetweenSignalLooks == 0 && PendingSignal() != 0) {
        whole = false;
        break;
      }
      pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid == self) continue;
      // A process that went away meanwhile is no holder, and hides nothing.
      if (!LookAtProcess(proc_fd, pid, targets) && ProcessLives(pid)) hidden = true;
    }
  }
  close(proc_fd);
  return whole;
}

// True when the proc file system at |proc| hides other users' processes
// from this one (mounted with hidepid).
bool ProcHidesProcesses(const std::string& proc) {
  if (geteuid() == 0) return false;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mount_point;
    fields >> id >> parent >> numbers >> root >> mount_point;
    if (mount_point != ResolvedPath(proc)) continue;
    size_t at = line.find("hidepid=");
    if (at == std::string::npos) continue;
    std::string value = line.substr(at + 8, line.find_first_of(", ", at) - at - 8);
    return value != "0" && value != "off";
  }
  return false;
}

// The UUCP lock files for |resolved| in |dirs|, each folder once.
std::vector<std::string> LockFiles(const std::string& resolved,
                                   const std::vector<std::string>& dirs) {
  std::vector<std::string> files;
  const std::string name = UucpLockName(resolved);
  if (name.empty()) return files;
  std::set<std::string> seen;
  for (const std::string& dir : dirs) {
    if (!seen.insert(ResolvedPath(dir)).second) continue;
    files.push_back(dir + "/" + name);
  }
  return files;
}

}  // namespace

void NameHolder(DeviceHolder& holder, const HolderRoots& roots) {
  const std::string base = roots.proc + "/" + std::to_string(holder.pid);
  holder.program = FirstLine(base + "/comm");
  struct stat st;
  if (stat(base.c_str(), &st) == 0) holder.user = UserNameOf(st.st_uid, roots.passwd);
}

pid_t FindProcess(const std::string& program, const std::string& proc) {
  DIR* dir = opendir(proc.c_str());
  if (dir == nullptr) return 0;
  pid_t found = 0;
  while (const dirent* entry = readdir(dir)) {
    if (!AllDigits(entry->d_name)) continue;
    if (FirstLine(proc + "/" + entry->d_name + "/comm") == program) {
      found = static_cast<pid_t>(std::atol(entry->d_name));
      break;
    }
  }
  closedir(dir);
  return found;
}

std::vector<std::string> LockDirsFromEnvironment() {
  const char* dir = std::getenv("KAVRO_LOCK_DIR");
  if (dir != nullptr && *dir != '\0') return {dir};
  return HolderRoots{}.lock_dirs;
}

std::string UucpLockName(const std::string& resolved) {
  const std::string prefix = "/dev/";
  if (resolved.compare(0, prefix.size(), prefix) != 0 || resolved.size() == prefix.size()) {
    return {};
  }
  std::string name = resolved.substr(prefix.size());
  std::replace(name.begin(), name.end(), '/', '_');
  return "LCK.." + name;
}

pid_t UucpLockPid(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  char text[64];
  ssize_t length = RetryUnlessEnding([&] { return read(fd, text, sizeof text - 1); });
  close(fd);
  if (length <= 0) return 0;
  if (length == static_cast<ssize_t>(sizeof(int))) {
    // The binary form: four bytes of a native int, no text at all.
    bool printable = std::all_of(text, text + length, [](char c) {
      return (c >= '0' && c <= '9') || c == ' ' || c == '\n';
    });
    if (!printable) {
      int pid = 0;
      std::memcpy(&pid, text, sizeof pid);
      return pid > 0 ? pid : 0;
    }
  }
  text[length] = '\0';
  char* end = nullptr;
  long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || pid > INT_MAX) return 0;
  return static_cast<pid_t>(pid);
}

bool ProcessLives(pid_t pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// A lock on a device's inode, as /proc/locks lists it:
// "1: FLOCK  ADVISORY  WRITE 1234 00:05:85 0 EOF"; a waiting request has
// "->" after the number, and holds nothing yet.
struct InodeLock {
  pid_t pid = 0;
  unsigned major_number = 0, minor_number = 0;
  unsigned long long inode = 0;
};

std::vector<InodeLock> ReadLocks(const std::string& proc) {
  std::vector<InodeLock> locks;
  std::ifstream in(proc + "/locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, inode;
    long pid = 0;
    fields >> number >> kind;
    if (kind == "->") continue;
    fields >> mode >> access >> pid >> inode;
    InodeLock lock;
    if (pid <= 0 || std::sscanf(inode.c_str(), "%x:%x:%llu", &lock.major_number, &lock.minor_number,
                                &lock.inode) != 3) {
      continue;
    }
    lock.pid = static_cast<pid_t>(pid);
    locks.push_back(lock);
  }
  return locks;
}

// Builds the holders of one target, each process and kind once.
class HolderList {
 public:
  HolderList(const Target& target, const HolderRoots& roots, DeviceHolders& found)
      : target_(target), roots_(roots), found_(found), self_(getpid()) {
    for (const ProcessLook& look : target.looks) {
      if (look.far_end) far_ends_.insert(look.pid);
    }
  }

  bool Counts(pid_t pid) const { return pid != self_ && far_ends_.count(pid) == 0; }

  DeviceHolder* Add(DeviceHolder::Kind kind, pid_t pid, const std::string& lock_file = {}) {
    if (!Counts(pid)) return nullptr;
    for (DeviceHolder& known : found_.holders) {
      if (known.pid == pid && known.kind == kind) return &known;
    }
    DeviceHolder holder;
    holder.kind = kind;
    holder.pid = pid;
    holder.lock_file = lock_file;
    NameHolder(holder, roots_);
    found_.holders.push_back(std::move(holder));
    return &found_.holders.back();
  }

  void AddOpen() {
    for (const ProcessLook& look : target_.looks) {
      if (look.has_device) Add(DeviceHolder::Kind::kOpen, look.pid);
    }
  }

  // flock and POSIX locks on the device's inode.
  void AddLocks(const std::vector<InodeLock>& locks) {
    const struct stat& st = target_.st;
    for (const InodeLock& lock : locks) {
      if (lock.major_number != major(st.st_dev) || lock.minor_number != minor(st.st_dev) ||
          lock.inode != st.st_ino) {
        continue;
      }
      struct stat process_dir;
      if (ProcessLives(lock.pid) ||
          stat((roots_.proc + "/" + std::to_string(lock.pid)).c_str(), &process_dir) == 0) {
        Add(DeviceHolder::Kind::kFlock, lock.pid);
        continue;
      }
      // The process that took the lock has ended; the processes it left
      // the device to hold the lock now.
      bool named = false;
      for (const ProcessLook& look : target_.looks) {
        if (!look.locks || !Counts(look.pid)) continue;
        Add(DeviceHolder::Kind::kFlock, look.pid);
        named = true;
      }
      if (named) continue;
      if (DeviceHolder* holder = Add(DeviceHolder::Kind::kFlock, lock.pid)) {
        holder->lock_owner_gone = true;
      }
    }
  }

  void AddUucpLocks() {
    for (const std::string& file : LockFiles(target_.resolved, roots_.lock_dirs)) {
      struct stat lock_st;
      if (lstat(file.c_str(), &lock_st) != 0) continue;
      pid_t pid = UucpLockPid(file);
      if (ProcessLives(pid)) {
        Add(DeviceHolder::Kind::kUucpLock, pid, file);
      } else if (pid != self_) {
        found_.stale_locks.push_back(file);
      }
    }
  }

 private:
  const Target& target_;
  const HolderRoots& roots_;
  DeviceHolders& found_;
  const pid_t self_;
  std::set<pid_t> far_ends_;
};

Target TargetFor(const std::string& device) {
  Target target;
  target.device = device;
  target.exists = stat(device.c_str(), &target.st) == 0;
  if (!target.exists) return target;
  target.char_device = S_ISCHR(target.st.st_mode);
  target.resolved = ResolvedPath(device);
  target.pty_index = PtyIndex(target.resolved);
  return target;
}

}  // namespace

std::vector<DeviceHolders> FindHoldersOfDevices(const std::vector<std::string>& devices,
                                                const HolderRoots& roots) {
  std::vector<Target> targets;
  bool any_char_device = false;
  for (const std::string& device : devices) {
    targets.push_back(TargetFor(device));
    any_char_device = any_char_device || targets.back().char_device;
  }
  bool hidden = false;
  const bool whole = !any_char_device || PassOverProcesses(roots.proc, targets, hidden);
  const bool proc_hides = ProcHidesProcesses(roots.proc);
  const std::vector<InodeLock> locks = ReadLocks(roots.proc);
  std::vector<DeviceHolders> result(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    Target& target = targets[i];
    DeviceHolders& found = result[i];
    if (!target.exists) continue;
    std::sort(target.looks.begin(), target.looks.end(),
              [](const ProcessLook& a, const ProcessLook& b) { return a.pid < b.pid; });
    found.interrupted = !whole;
    found.others_hidden = (hidden && target.char_device) || proc_hides;
    HolderList list(target, roots, found);
    list.AddOpen();
    list.AddLocks(locks);
    list.AddUucpLocks();
  }
  return result;
}

DeviceHolders FindDeviceHolders(const std::string& device, const HolderRoots& roots) {
  return FindHoldersOfDevices({device}, roots).front();
}

HolderSurvey::HolderSurvey(HolderRoots roots, DeviceLister devices)
    : roots_(std::move(roots)), devices_(std::move(devices)) {}

void HolderSurvey::Include(const std::vector<std::string>& devices) {
  included_.insert(included_.end(), devices.begin(), devices.end());
}

std::string HolderSurvey::KeyOf(const std::string& device) {
  struct stat st;
  if (stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    return "c" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  }
  return "p" + device;
}

const DeviceHolders& HolderSurvey::Of(const std::string& device) {
  const std::string key = KeyOf(device);
  if (auto known = found_.find(key); known != found_.end() && !known->second.interrupted) {
    return known->second;
  }
  std::vector<std::string> devices = {device};
  if (!surveyed_) {
    surveyed_ = true;
    if (devices_) {
      for (std::string& listed : devices_()) devices.push_back(std::move(listed));
    }
    devices.insert(devices.end(), included_.begin(), included_.end());
  }
  std::vector<DeviceHolders> holders = FindHoldersOfDevices(devices, roots_);
  for (size_t i = devices.size(); i-- > 0;) found_[KeyOf(devices[i])] = std::move(holders[i]);
  ++passes_;
  return found_[key];
}

bool IsKernelConsole(const std::string& device, const std::string& sys) {
  struct stat st;
  if (stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  if (st.st_rdev == makedev(5, 1)) return true;
  std::istringstream active(FirstLine(sys + "/class/tty/console/active"));
  for (std::string name; active >> name;) {
    unsigned major_number = 0, minor_number = 0;
    std::string numbers = FirstLine(sys + "/class/tty/" + name + "/dev");
    if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) == 2 &&
        st.st_rdev == makedev(major_number, minor_number)) {
      return true;
    }
  }
  return false;
}

bool IsThisUtility(const std::string& program) {
  return program.compare(0, 13, "kavro-upgrade") == 0;
}

std::string HolderText(const DeviceHolder& holder) {
  std::string who = IsThisUtility(holder.program) ? "another kavro-upgrade run"
                    : holder.program.empty()      ? "a process"
                                                  : VisibleText(holder.program);
  who += " (pid " + std::to_string(holder.pid);
  if (!holder.user.empty()) who += ", user " + VisibleText(holder.user);
  who += ")";
  switch (holder.kind) {
    case DeviceHolder::Kind::kOpen:
      return who + " has it open";
    case DeviceHolder::Kind::kFlock:
      if (holder.lock_owner_gone) {
        return "a lock taken by process " + std::to_string(holder.pid) +
               ", which has ended, holds it: a process that it started may still have the device "
               "open, unseen by this user";
      }
      return who + " holds it locked";
    case DeviceHolder::Kind::kUucpLock:
      return who + " holds the lock " + VisibleText(holder.lock_file);
  }
  return who;
}

std::string HoldersText(const DeviceHolders& holders, const std::string& tty) {
  std::string text;
  bool getty = false;
  for (const DeviceHolder& holder : holders.holders) {
    // A process that has the device open and locks it too is named once.
    bool named = false;
    for (const DeviceHolder& other : holders.holders) {
      if (&other == &holder) break;
      if (other.pid == holder.pid && holder.kind == DeviceHolder::Kind::kFlock) named = true;
    }
    if (named) continue;
    text += (text.empty() ? "" : "; ") + HolderText(holder);
    const std::string& program = holder.program;
    if (program.size() >= 5 && program.compare(program.size() - 5, 5, "getty") == 0) getty = true;
  }
  if (getty && !tty.empty()) {
    // systemd names a unit of a device below /dev/pts with "-" for "/".
    std::string instance = VisibleText(tty);
    std::replace(instance.begin(), instance.end(), '/', '-');
    const std::string unit = "serial-getty@" + instance + ".service";
    text += "; to free the port, stop the getty: systemctl stop " + unit + ", and systemctl mask " +
            unit + " to keep it from starting again";
  }
  return text;
}

}  // namespace kavro
