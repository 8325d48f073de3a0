// The files a run reads or reports into, so that a file the run writes by a
// name from outside (the trace) never takes one of their places.
#ifndef KAVRO_PLATFORM_FILES_RUN_FILES_H_
#define KAVRO_PLATFORM_FILES_RUN_FILES_H_

#include <sys/stat.h>

#include <string>
#include <vector>

namespace kavro {

/// A list of the run's own files, each by its name (followed as the system
/// follows it) or by a descriptor the run has open, with the words that say
/// what it is ("the package", "standard output, which carries the report").
/// A name that does not exist (yet) is no clash.
class RunFiles {
 public:
  /// |path| names a file the run reads or writes; empty paths are left out.
  void AddName(std::string what, std::string path);
  /// Descriptor |fd| carries something the run writes (the report).
  void AddDescriptor(std::string what, int fd);

  /// When the file |st| describes (its device and inode) is one of the list,
  /// as each name and descriptor stands now: the words of the first such
  /// ("the package /tmp/p"); empty otherwise.
  std::string Clash(const struct stat& st) const;

  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string what;
    std::string path;  // empty for a descriptor
    int fd = -1;
  };
  std::vector<Entry> entries_;
};

}  // namespace kavro

#endif  // KAVRO_PLATFORM_FILES_RUN_FILES_H_
