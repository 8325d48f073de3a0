// The policy of the run folders lives here, above the file operations, so
// that the tests' file system runs the same mark, lock and sweep as a real one.
#include "unpack/run_folder.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/text.h"

namespace kavro {

namespace {

constexpr const char kMarkHead[] = "run folder of process ";
constexpr size_t kMarkLimit = 128;

// Whether |text| has the form RunMarkText writes.
bool IsMarkText(const std::string& text) {
  long pid = 0;
  long long seconds = 0;
  long nanoseconds = 0;
  int used = 0;
  const std::string form = std::string(kMarkHead) + "%ld, made at %lld.%9ld\n%n";
  return std::sscanf(text.c_str(), form.c_str(), &pid, &seconds, &nanoseconds, &used) == 3 &&
         static_cast<size_t>(used) == text.size() && pid > 0 && text.size() < 96;
}

// The mark in |folder|, never through a link; false for anything that is not
// a regular file holding a mark's text.
bool HoldsMark(Folder& folder) {
  OpenedFile opened = folder.OpenRead(kRunMarkName);
  if (!opened) return false;
  File& file = **opened;
  Result<int64_t> size = file.Size();
  if (!size || *size >= static_cast<int64_t>(kMarkLimit)) return false;
  char text[kMarkLimit];
  Result<int64_t> got = file.Read(text, sizeof text);
  return got && *got > 0 && IsMarkText(std::string(text, static_cast<size_t>(*got)));
}

std::string Octal(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why |folder| is not plainly a run's own inside: the first name that no run
// makes (|stranger|, "." when the folder cannot be listed), or a file of the
// run's with more names than its own (|linked|); both empty when it is.
struct Inside {
  std::string stranger;
  std::string linked;
};

Inside LookInside(Folder& folder, const std::vector<std::string>& run_files, uint32_t user) {
  const Result<std::vector<std::string>> list = folder.List();
  if (!list) return {".", {}};
  for (const std::string& file : *list) {
    const bool own_name = file == kRunMarkName ||
                          std::find(run_files.begin(), run_files.end(), file) != run_files.end();
    if (!own_name) return {file, {}};
    const Result<EntryInfo> info = folder.InfoOf(file);
    if (!info || !info->regular || info->uid != user) return {file, {}};
    // A run's own file has this one name; deleting one of several names
    // would take a name from a file the run never made.
    if (info->links > 1) return {{}, file + " (" + std::to_string(info->links) + " names)"};
  }
  return {};
}

}  // namespace

std::string RunMarkText() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  char text[96];
  std::snprintf(text, sizeof text, "%s%ld, made at %lld.%09ld\n", kMarkHead,
                static_cast<long>(getpid()), static_cast<long long>(now.tv_sec), now.tv_nsec);
  return text;
}

Result<std::string> RunFolder::Make(const std::string& prefix) {
  auto no_folder = [&] { return Failure::OfCall("mkdtemp", prefix + "XXXXXX", EEXIST); };
  if (folder_ != nullptr) return no_folder();
  // A folder that vanishes, or that another process holds, before this one
  // has locked it is given up (removed, when it is still there and empty)
  // and a new one made.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Result<std::string> made = files_.MakeUniqueFolder(prefix);
    if (!made) return made;
    const std::string& path = *made;
    Result<std::unique_ptr<Folder>> opened = files_.OpenFolder(path);
    if (!opened) {
      files_.RemoveFolder(path);
      if (opened.failure().error == ENOENT) continue;
      return Failure::OfCall("open", path, opened.failure().error);
    }
    Folder& folder = **opened;
    // A file system without locks (some network mounts) still gets the
    // folder; a sweeping run cannot lock it there either, so leaves it.
    if (folder.TryLock() == EWOULDBLOCK || !folder.StillNamed()) {
      opened->reset();
      files_.RemoveFolder(path);
      continue;
    }
    const std::string mark = path + "/" + kRunMarkName;
    const std::string text = RunMarkText();
    OpenedFile created = folder.CreateNew(kRunMarkName);
    int error = created ? 0 : created.failure().error;
    if (created) {
      Result<void> put = (*created)->Write(text.data(), text.size());
      Result<void> closed = (*created)->Close();
      // A write that stopped short with no error is taken as a full disk.
      error = !put      ? (put.failure().error != 0 ? put.failure().error : ENOSPC)
              : !closed ? closed.failure().error
                        : 0;
    }
    if (error != 0) {
      folder.Remove(kRunMarkName);
      opened->reset();
      files_.RemoveFolder(path);
      return Failure::OfCall(created ? "write" : "open", mark, error);
    }
    folder_ = std::move(*opened);
    path_ = path;
    return made;
  }
  return no_folder();
}

int RunFolder::Remove() {
  if (folder_ == nullptr) return ENOENT;
  // The lock is held until the folder is gone, so that no sweeping run
  // meets it half removed.
  folder_->Remove(kRunMarkName);
  const int error = files_.RemoveFolder(path_);
  folder_.reset();
  path_.clear();
  return error;
}

FolderSweep RemoveLeftoverRunFolders(FileSystem& files, const std::string& prefix,
                                     const std::vector<std::string>& run_files,
                                     const std::string& own) {
  FolderSweep sweep;
  const size_t slash = prefix.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
  const std::string stem = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  const std::string shown = slash == std::string::npos ? "" : parent;
  Result<std::unique_ptr<Folder>> where = files.OpenFolder(parent);
  if (!where) return sweep;
  const uint32_t user = files.UserId();
  const Result<std::vector<std::string>> names = (*where)->List();
  for (const std::string& name : names ? *names : std::vector<std::string>{}) {
    // Only names that mkdtemp could have made after the prefix.
    if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0) continue;
    bool random_part = true;
    for (size_t i = stem.size(); i < name.size(); ++i) {
      random_part = random_part && std::isalnum(static_cast<unsigned char>(name[i]));
    }
    const std::string path = shown + name;
    if (!random_part || path == own) continue;
    auto leave = [&](const std::string& why) { sweep.left.push_back({path, why}); };
    Result<std::unique_ptr<Folder>> opened = files.OpenFolder(path);
    if (!opened) {
      // A file or a link of that name is no folder at all.
      const int error = opened.failure().error;
      if (error != ENOTDIR && error != ELOOP && error != ENOENT) {
        leave("it cannot be opened: " + ErrorText(error));
      }
      continue;
    }
    Folder& folder = **opened;
    const Result<EntryInfo> info = folder.Info();
    int locked = 0;
    if (!info) {
      leave("it cannot be examined: " + ErrorText(info.failure().error));
    } else if (info->uid != user) {
      leave("it belongs to another user");
    } else if (info->mode != 0700) {
      leave("its mode is " + Octal(info->mode) + ", not the 0700 of a run's folder");
    } else if (!HoldsMark(folder)) {
      // A run that is just making its folder has not marked it yet.
      leave("it holds no mark of a run of this program");
    } else if ((locked = folder.TryLock()) != 0) {
      leave(locked == EWOULDBLOCK ? "a run that is still going holds it"
                                  : "it cannot be locked: " + ErrorText(locked));
    } else {
      // Everything in it must be the run's own before anything is deleted.
      const Inside inside = LookInside(folder, run_files, user);
      if (inside.stranger == ".") {
        leave("its files cannot be listed");
      } else if (!inside.stranger.empty()) {
        leave("it holds " + inside.stranger + ", which no run makes");
      } else if (!inside.linked.empty()) {
        leave("it holds " + inside.linked + ", a hard link to a file that is not only the run's");
      } else {
        for (const std::string& file : run_files) folder.Remove(file);
        folder.Remove(kRunMarkName);
        const int error = files.RemoveFolder(path);
        if (error == 0) {
          sweep.removed.push_back(path);
        } else {
          leave("it cannot be removed: " + ErrorText(error));
        }
      }
    }
  }
  return sweep;
}

}  // namespace kavro
