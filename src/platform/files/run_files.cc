// Files are told apart by device and inode, not by name: a second name, a
// link or /dev/stdout reaches the same file as the name the run was given.
#include "platform/files/run_files.h"

#include <utility>

#include "platform/text.h"

namespace kavro {

void RunFiles::AddName(std::string what, std::string path) {
  if (path.empty()) return;
  entries_.push_back({std::move(what), std::move(path), -1});
}

void RunFiles::AddDescriptor(std::string what, int fd) {
  entries_.push_back({std::move(what), {}, fd});
}

std::string RunFiles::Clash(const struct stat& st) const {
  for (const Entry& entry : entries_) {
    struct stat other;
    const int got = entry.path.empty() ? fstat(entry.fd, &other) : stat(entry.path.c_str(), &other);
    if (got != 0) continue;
    if (other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
      return entry.path.empty() ? entry.what : entry.what + " " + VisibleText(entry.path);
    }
  }
  return {};
}

}  // namespace kavro
