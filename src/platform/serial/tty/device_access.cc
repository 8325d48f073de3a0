// A refused open must tell the user what to change, not only "permission
// denied".
#include "platform/serial/tty/device_access.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace kavro {

// Puts a serial device's ownership, mode and use into words for a message to the user.
// PermissionHint does most of it: it looks up the owner's and group's names, spells out the mode
// bits, then returns the first explanation that fits. Path resolving and the search for the
// program's own terminals work independently of it. Nothing is kept between calls: account files,
// the process's groups and /proc are read afresh each time. Lookups that fail fall back to what is
// known, such as the path as given.
std::string ResolvedPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved = real;
  std::free(real);
  return resolved;
}

namespace {

// The name in the line of |file| ("name:x:id:...") whose third field is |id|.
// NIS lines ("+", "-") and lines that do not parse are passed over.
std::string NameFromIdFile(const std::string& file, unsigned long long id) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '+' || line[0] == '-' || line[0] == '#') continue;
    size_t first = line.find(':');
    if (first == 0 || first == std::string::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    size_t third = line.find(':', second + 1);
    const char* begin = line.data() + second + 1;
    // Without a third colon the id runs to the end of the line; in "dialout:x:20:" the range holds
    // just "20".
    const char* end = line.data() + (third == std::string::npos ? line.size() : third);
    unsigned long long value = 0;
    auto [at, error] = std::from_chars(begin, end, value);
    // The whole field must be a number: "20a" stops short of the end, and a value too large sets
    // the error.
    if (error != std::errc() || at != end || begin == end) continue;
    if (value == id) return line.substr(0, first);
  }
  // An unreadable file or an unknown id gives the number itself as the name.
  return std::to_string(id);
}

}  // namespace

std::string GroupNameOf(gid_t gid, const std::string& group_file) {
  return NameFromIdFile(group_file, gid);
}

std::string UserNameOf(uid_t uid, const std::string& passwd_file) {
  return NameFromIdFile(passwd_file, uid);
}

// A character device with mode 0660 gives "crw-rw----".
std::string ModeText(mode_t mode) {
  std::string text(10, '-');
  if (S_ISCHR(mode)) text[0] = 'c';
  if (S_ISBLK(mode)) text[0] = 'b';
  if (S_ISDIR(mode)) text[0] = 'd';
  if (S_ISLNK(mode)) text[0] = 'l';
  if (S_ISFIFO(mode)) text[0] = 'p';
  if (S_ISSOCK(mode)) text[0] = 's';
  const char kLetters[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    if ((mode & (0400u >> bit)) != 0) text[1 + bit] = kLetters[bit];
  }
  // The special bits share the place of the execute letter, so they come after the loop: lower
  // case keeps the news that execute is set too, a capital that it is not.
  if ((mode & S_ISUID) != 0) text[3] = text[3] == 'x' ? 's' : 'S';
  if ((mode & S_ISGID) != 0) text[6] = text[6] == 'x' ? 's' : 'S';
  if ((mode & S_ISVTX) != 0) text[9] = text[9] == 'x' ? 't' : 'T';
  return text;
}

bool ProcessInGroup(gid_t gid) {
  // The supplementary list need not contain the effective group, so that one is compared on its
  // own.
  if (getegid() == gid) return true;
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = getgroups(count, groups.data());
  // The second call may return fewer groups or fail, so only the entries it filled are searched.
  return count > 0 && std::find(groups.begin(), groups.begin() + count, gid) != groups.end();
}

std::string PermissionHint(const std::string& device, const struct stat& st) {
  const std::string group = GroupNameOf(st.st_gid);
  const std::string owner = UserNameOf(st.st_uid);
  const std::string shown = "(" + ModeText(st.st_mode) + " " + owner + " " + group + ")";
  // Both bits are needed: 0640 lets the group read only and does not count.
  const bool group_may = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  const bool owner_may = (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
  const bool others_may = (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
  if (group_may && !ProcessInGroup(st.st_gid)) {
    return "the user is not in the group " + group + ", which may read and write " + device +
           " (add the user to it, then log in again)";
  }
  const bool is_owner = st.st_uid == geteuid();
  if (group_may || others_may || (is_owner && owner_may)) {
    // The mode would let the user in: something beyond it says no.
    return device + " " + shown + " would let the user read and write it, yet the system " +
           "refused: an access control list or a security module stands in the way";
  }
  // An owner with both rights has returned above, so here the user is someone else.
  if (owner_may) {
    return "only its owner " + owner + " may read and write " + device + " " + shown +
           "; no group may, so joining one does not help";
  }
  return "no one but the superuser may read and write " + device + " " + shown;
}

std::string OwnTerminalUse(dev_t rdev) {
  std::vector<std::string> uses;
  static const char* const kStreams[] = {"standard input", "standard output", "standard error"};
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st;
    // Comparing device numbers finds the terminal whatever path names it; a redirected stream is
    // passed over.
    if (isatty(fd) == 1 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
      uses.push_back(kStreams[fd]);
    }
  }
  // The controlling terminal: /dev/tty itself, or the device that
  // /proc/self/stat names in its seventh field (the kernel's encoding of a
  // device number: minor bits 0-7 and 20-31, major bits 8-19).
  bool controlling = rdev == makedev(5, 0);
  std::ifstream stat_file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
  // counted from the last one.
  size_t close = text.rfind(')');
  if (!controlling && close != std::string::npos) {
    std::istringstream fields(text.substr(close + 1));
    std::string state, ppid, pgrp, session;
    long long tty_nr = 0;
    if (fields >> state >> ppid >> pgrp >> session >> tty_nr && tty_nr > 0) {
      auto nr = static_cast<unsigned long long>(tty_nr);
      unsigned major_number = static_cast<unsigned>((nr >> 8) & 0xfff);
      // For 0x440 the major is 4 and the minor 0x40, or 64; the shift by 12 brings bits 20-31 down
      // to 8-19.
      unsigned minor_number = static_cast<unsigned>((nr & 0xff) | ((nr >> 12) & 0xfff00));
      controlling = rdev == makedev(major_number, minor_number);
    }
  }
  if (controlling) uses.push_back("its controlling terminal");
  std::string joined;
  for (const std::string& use : uses) joined += (joined.empty() ? "" : ", ") + use;
  return joined;
}

}  // namespace kavro
