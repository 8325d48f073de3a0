/*
 * Fills a folder with user files whose names resemble a run's own, records a folder's tree under
 * relative paths, and lists the run folders that such a record lacks. The record has to be taken
 * after the files are laid and before the run starts, or RunFoldersIn would mix up the user's
 * folders and the run's.
 */
#include "user_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "support/upgrade_fixture.h"

namespace kavro::soak {

namespace fs = std::filesystem;

void LayUserFiles(const std::string& dir) {
  auto file = [&](const std::string& name, const std::string& bytes) {
    WriteFileBytes(dir + "/" + name, bytes);
  };
  file("tmp.001", "the user's own tmp.001\n");
  file("TMP.002", "the user's own TMP.002\n");
  file("notes.txt", "notes\n");
  fs::create_directory(dir + "/kavro-upgrade.backup");
  file("kavro-upgrade.backup/tmp.001", "a backup of tmp.001\n");
  file("kavro-upgrade.backup/tmp.002", "a backup of tmp.002\n");
  file("kavro-upgrade.backup/notes.txt", "backup notes\n");
  fs::create_directory(dir + "/kavro-upgrade.ABCDEF");
  chmod((dir + "/kavro-upgrade.ABCDEF").c_str(), 0755);
  file("kavro-upgrade.ABCDEF/tmp.001", "kept by the user\n");
  mkdir((dir + "/kavro-upgrade.Zq7x0A").c_str(), 0700);  // empty, and the run's mode
}

Snapshot Take(const std::string& dir) {
  Snapshot snapshot;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    struct stat st;
    // lstat records a link as itself, so its target is never read; an entry that is gone by now is
    // skipped.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    Entry entry;
    entry.folder = S_ISDIR(st.st_mode);
    entry.mode = st.st_mode;
    if (S_ISREG(st.st_mode)) entry.bytes = ReadFileBytes(it->path());
    snapshot[fs::relative(it->path(), dir).string()] = entry;
  }
  return snapshot;
}

std::vector<std::string> RunFoldersIn(const std::string& dir, const Snapshot& before) {
  std::vector<std::string> folders;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // rfind from position 0 matches only a prefix. A kavro-upgrade.backup recorded in |before| is
    // left out.
    if (name.rfind("kavro-upgrade.", 0) == 0 && before.count(name) == 0) folders.push_back(name);
  }
  return folders;
}

}  // namespace kavro::soak
