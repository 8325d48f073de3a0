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

// The tty-index that the fdinfo entry of a pty master descriptor names;
// -1 when it names none.
int MasterIndex(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 10, "tty-index:") != 0) continue;
    int index = -1;
    std::istringstream(line.substr(10)) >> index;
    return index;
  }
  return -1;
}

// A process that /proc shows, as far as this user may look at it.
struct ProcessLook {
  pid_t pid = 0;
  bool has_device = false;  // a descriptor of the device itself
  bool far_end = false;     // a descriptor of the pseudo-terminal's master
  bool hidden = false;      // its descriptors could not be read
  bool locks = false;       // a descriptor of the device carries a flock lock
};

// True when the descriptor that |fdinfo| describes carries a flock lock:
// "lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:05:85 0 EOF". The lock lives
// with the open file, which a child shares, so this finds who holds a lock
// whose taker has ended.
bool CarriesFlock(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 5, "lock:") == 0 && line.find("FLOCK") != std::string::npos) return true;
  }
  return false;
}

ProcessLook LookAtProcess(const std::string& proc, pid_t pid, dev_t rdev, int pty_index) {
  ProcessLook look;
  look.pid = pid;
  const std::string base = proc + "/" + std::to_string(pid);
  DIR* fds = opendir((base + "/fd").c_str());
  if (fds == nullptr) {
    look.hidden = errno == EACCES || errno == EPERM;
    return look;
  }
  while (const dirent* entry = readdir(fds)) {
    if (!AllDigits(entry->d_name)) continue;
    struct stat st;
    // stat follows the descriptor's link to the file it has open.
    if (stat((base + "/fd/" + entry->d_name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (st.st_rdev == rdev) {
      look.has_device = true;
      if (!look.locks) look.locks = CarriesFlock(base + "/fdinfo/" + entry->d_name);
    }
    if (pty_index >= 0 && major(st.st_rdev) == kPtmxMajor && minor(st.st_rdev) == kPtmxMinor &&
        MasterIndex(base + "/fdinfo/" + entry->d_name) == pty_index) {
      look.far_end = true;
    }
  }
  closedir(fds);
  return look;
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

DeviceHolders FindDeviceHolders(const std::string& device, const HolderRoots& roots) {
  DeviceHolders found;
  struct stat st;
  if (stat(device.c_str(), &st) != 0) return found;
  const bool char_device = S_ISCHR(st.st_mode);
  const std::string resolved = ResolvedPath(device);
  const int pty_index = PtyIndex(resolved);
  const pid_t self = getpid();

  std::vector<ProcessLook> looks;
  DIR* proc = char_device ? opendir(roots.proc.c_str()) : nullptr;
  if (proc != nullptr) {
    while (const dirent* entry = readdir(proc)) {
      if (!AllDigits(entry->d_name)) continue;
      pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid == self) continue;
      ProcessLook look = LookAtProcess(roots.proc, pid, st.st_rdev, pty_index);
      // A process that went away meanwhile is no holder, and hides nothing.
      if (look.hidden && ProcessLives(pid)) found.others_hidden = true;
      if (look.has_device || look.far_end) looks.push_back(look);
    }
    closedir(proc);
  }
  std::sort(looks.begin(), looks.end(),
            [](const ProcessLook& a, const ProcessLook& b) { return a.pid < b.pid; });
  std::set<pid_t> far_ends;
  for (const ProcessLook& look : looks) {
    if (look.far_end) far_ends.insert(look.pid);
  }
  auto add = [&](DeviceHolder::Kind kind, pid_t pid, const std::string& lock_file) {
    if (pid == self || far_ends.count(pid) != 0) return;
    for (const DeviceHolder& known : found.holders) {
      if (known.pid == pid && known.kind == kind) return;
    }
    DeviceHolder holder;
    holder.kind = kind;
    holder.pid = pid;
    holder.lock_file = lock_file;
    NameHolder(holder, roots);
    found.holders.push_back(std::move(holder));
  };
  for (const ProcessLook& look : looks) {
    if (look.has_device) add(DeviceHolder::Kind::kOpen, look.pid, {});
  }

  // flock and POSIX locks on the device's inode, as /proc/locks lists them:
  // "1: FLOCK  ADVISORY  WRITE 1234 00:05:85 0 EOF"; a waiting request has
  // "->" after the number, and holds nothing yet.
  std::ifstream locks(roots.proc + "/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, inode;
    long pid = 0;
    fields >> number >> kind;
    if (kind == "->") continue;
    fields >> mode >> access >> pid >> inode;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode_number = 0;
    if (std::sscanf(inode.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode_number) != 3)
      continue;
    if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev) &&
        inode_number == st.st_ino && pid > 0) {
      struct stat process_dir;
      if (ProcessLives(static_cast<pid_t>(pid)) ||
          stat((roots.proc + "/" + std::to_string(pid)).c_str(), &process_dir) == 0) {
        add(DeviceHolder::Kind::kFlock, static_cast<pid_t>(pid), {});
        continue;
      }
      // The process that took the lock has ended; the processes it left
      // the device to hold the lock now.
      bool named = false;
      for (const ProcessLook& look : looks) {
        if (!look.locks || look.pid == self || far_ends.count(look.pid) != 0) continue;
        add(DeviceHolder::Kind::kFlock, look.pid, {});
        named = true;
      }
      if (!named) {
        add(DeviceHolder::Kind::kFlock, static_cast<pid_t>(pid), {});
        for (DeviceHolder& holder : found.holders) {
          if (holder.pid == pid && holder.kind == DeviceHolder::Kind::kFlock) {
            holder.lock_owner_gone = true;
          }
        }
      }
    }
  }

  for (const std::string& file : LockFiles(resolved, roots.lock_dirs)) {
    struct stat lock_st;
    if (lstat(file.c_str(), &lock_st) != 0) continue;
    pid_t pid = UucpLockPid(file);
    if (ProcessLives(pid)) {
      add(DeviceHolder::Kind::kUucpLock, pid, file);
    } else if (pid != self) {
      found.stale_locks.push_back(file);
    }
  }
  if (!found.others_hidden) found.others_hidden = ProcHidesProcesses(roots.proc);
  return found;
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
