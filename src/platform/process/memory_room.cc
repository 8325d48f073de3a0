// The limits are read where the kernel shows them: RLIMIT_AS beside the size
// of the address space in /proc/self/statm, and every memory cgroup from the
// process's own up to its hierarchy's root (cgroup v2's memory.max, or v1's
// memory.limit_in_bytes), less what the cgroup could reclaim at once.
#include "platform/process/memory_room.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace kavro {

namespace {

// The first number of |path|; -1 when it cannot be read or is "max".
int64_t ReadNumber(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word[0] < '0' || word[0] > '9') return -1;
  try {
    return std::stoll(word);
  } catch (...) {
    return -1;
  }
}

// The value of |key| in a file of "key value" lines (memory.stat); 0 when it
// is not there.
int64_t StatValue(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  int64_t value = 0;
  while (in >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

struct CgroupMount {
  std::string root;   // the hierarchy's root as the mount shows it
  std::string point;  // where it is mounted
  bool v2 = false;
};

// The mounts of the unified hierarchy and of v1's memory controller.
std::vector<CgroupMount> MemoryMounts() {
  std::vector<CgroupMount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> word && word != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    if (type == "cgroup2") mounts.push_back({root, point, true});
    if (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) {
      mounts.push_back({root, point, false});
    }
  }
  return mounts;
}

// The process's cgroup path in the unified hierarchy and in v1's memory one.
void OwnCgroups(std::string& v2, std::string& v1_memory) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) v2 = path;
    if (("," + controllers + ",").find(",memory,") != std::string::npos) v1_memory = path;
  }
}

struct Room {
  int64_t free = -1;  // -1: no limit seen
  std::string where;
};

void Tighten(Room& room, int64_t free, const std::string& where) {
  if (free < 0) free = 0;
  if (room.free < 0 || free < room.free) room = {free, where};
}

// The least free room among the memory cgroups from |path| up to the root of
// the hierarchy mounted as |mount|.
void CgroupRoom(const CgroupMount& mount, std::string path, Room& room) {
  if (mount.root != "/" && path.compare(0, mount.root.size(), mount.root) == 0) {
    path = path.substr(mount.root.size());
  }
  for (;;) {
    const std::string folder = mount.point + (path == "/" ? "" : path);
    const int64_t limit =
        ReadNumber(folder + (mount.v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    const int64_t used =
        ReadNumber(folder + (mount.v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    // v1 shows no limit as a number near 2^63.
    if (limit >= 0 && used >= 0 && limit < (int64_t{1} << 62)) {
      const int64_t reclaimable =
          StatValue(folder + "/memory.stat", mount.v2 ? "inactive_file" : "total_inactive_file");
      Tighten(room, limit - (used - reclaimable), "the memory cgroup " + folder);
    }
    if (path.empty() || path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

}  // namespace

std::string MemoryAmountText(int64_t bytes) {
  char text[48];
  if (bytes < 10 * 1024) {
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  } else if (bytes < 10 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%lld KiB", static_cast<long long>(bytes / 1024));
  } else if (bytes < int64_t{10} * 1024 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%lld MiB", static_cast<long long>(bytes / (1024 * 1024)));
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  }
  return text;
}

std::string MemoryShortfall(int64_t memory, int64_t mapped) {
  const std::string needed = MemoryAmountText(memory + kMemoryHeadroom);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    long long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
      if (std::fscanf(statm, "%lld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const int64_t used = static_cast<int64_t>(pages) * sysconf(_SC_PAGESIZE);
    const int64_t free = static_cast<int64_t>(limit.rlim_cur) - used;
    if (free < mapped + kMemoryHeadroom) {
      return "the address space limit (ulimit -v) of " +
             MemoryAmountText(static_cast<int64_t>(limit.rlim_cur)) + " leaves " +
             MemoryAmountText(free < 0 ? 0 : free) + " free, and " +
             MemoryAmountText(mapped + kMemoryHeadroom) + " are needed";
    }
  }
  std::string v2, v1;
  OwnCgroups(v2, v1);
  Room room;
  for (const CgroupMount& mount : MemoryMounts()) {
    if (mount.v2 && !v2.empty()) CgroupRoom(mount, v2, room);
    if (!mount.v2 && !v1.empty()) CgroupRoom(mount, v1, room);
  }
  if (room.free >= 0 && room.free < memory + kMemoryHeadroom) {
    return room.where + " has " + MemoryAmountText(room.free) + " free, and " + needed +
           " are needed";
  }
  return {};
}

}  // namespace kavro
