#include "fakes/fake_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

namespace kavro {

namespace {

class FakeFile : public File {
 public:
  FakeFile(FakeFileSystem& fs, std::string name, bool writable)
      : fs_(fs), name_(std::move(name)), writable_(writable) {
    ++fs_.open_files;
  }
  ~FakeFile() override {
    if (open_) --fs_.open_files;
  }

  IoResult Read(void* buffer, size_t size) override {
    if (!open_) return {0, EBADF};
    if (int e = faults().read_error) return {0, e};
    const std::string& data = fs_.files[name_];
    size_t n = 0;
    if (position_ < static_cast<int64_t>(data.size())) {
      n = std::min(size, data.size() - static_cast<size_t>(position_));
      std::memcpy(buffer, data.data() + position_, n);
    }
    position_ += static_cast<int64_t>(n);
    fs_.bytes_read += static_cast<int64_t>(n);
    return {static_cast<int64_t>(n), 0};
  }

  IoResult Write(const void* data, size_t size) override {
    if (!open_ || !writable_) return {0, EBADF};
    FakeFileFaults& f = faults();
    if (f.write_error) return {0, f.write_error};
    size_t n = size;
    int error = 0;
    if (f.space >= 0) {
      if (f.space == 0) return {0, ENOSPC};
      n = std::min<size_t>(size, static_cast<size_t>(f.space));
      f.space -= static_cast<int64_t>(n);
      if (n < size) error = ENOSPC;
    }
    std::string& contents = fs_.files[name_];
    if (contents.size() < static_cast<size_t>(position_) + n) contents.resize(position_ + n);
    contents.replace(static_cast<size_t>(position_), n, static_cast<const char*>(data), n);
    position_ += static_cast<int64_t>(n);
    return {static_cast<int64_t>(n), error};
  }

  IoResult Seek(int64_t offset) override {
    if (!open_) return {0, EBADF};
    if (int e = faults().seek_error) return {0, e};
    if (offset < 0) return {0, EINVAL};
    position_ = offset;
    return {offset, 0};
  }

  IoResult Position() override {
    if (!open_) return {0, EBADF};
    if (int e = faults().seek_error) return {0, e};
    return {position_, 0};
  }

  IoResult Size() override {
    if (!open_) return {0, EBADF};
    if (int e = faults().seek_error) return {0, e};
    return {static_cast<int64_t>(fs_.files[name_].size()), 0};
  }

  IoResult Close() override {
    if (!open_) return {0, EBADF};
    open_ = false;
    --fs_.open_files;
    return {0, 0};
  }

 private:
  FakeFileFaults& faults() { return fs_.faults[name_]; }
  FakeFileSystem& fs_;
  std::string name_;
  bool writable_;
  bool open_ = true;
  int64_t position_ = 0;
};

}  // namespace

OpenResult FakeFileSystem::OpenRead(const std::string& path) {
  if (int e = faults[path].open_error) return {nullptr, e, {}};
  if (directories.count(path)) return {nullptr, EISDIR, {}};
  if (!files.count(path)) return {nullptr, ENOENT, {}};
  return {std::make_unique<FakeFile>(*this, path, false), 0, {}};
}

OpenResult FakeFileSystem::CreateNew(const std::string& path) {
  if (int e = faults[path].create_error) return {nullptr, e, {}};
  if (files.count(path) || directories.count(path)) return {nullptr, EEXIST, {}};
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && path.substr(0, slash) != "." &&
      !run_folders.count(path.substr(0, slash))) {
    return {nullptr, ENOENT, {}};
  }
  files[path].clear();
  return {std::make_unique<FakeFile>(*this, path, true), 0, {}};
}

int FakeFileSystem::Remove(const std::string& path) {
  if (int e = faults[path].remove_error) return e;
  return files.erase(path) ? 0 : ENOENT;
}

namespace {

bool HoldsFiles(const std::map<std::string, std::string>& files, const std::string& folder) {
  for (const auto& [name, contents] : files) {
    if (name.rfind(folder + "/", 0) == 0) return true;
  }
  return false;
}

}  // namespace

FolderResult FakeFileSystem::MakeRunFolder(const std::string& prefix) {
  if (make_folder_error != 0) return {{}, make_folder_error, "mkdtemp(" + prefix + "XXXXXX)"};
  std::string path = prefix + "AbC123";
  if (run_folders.count(path)) return {{}, EEXIST, "mkdtemp(" + prefix + "XXXXXX)"};
  run_folders[path] = true;
  return {path, 0, {}};
}

int FakeFileSystem::RemoveRunFolder(const std::string& path) {
  if (!run_folders.count(path)) return ENOENT;
  if (HoldsFiles(files, path)) return ENOTEMPTY;
  run_folders.erase(path);
  return 0;
}

FolderSweep FakeFileSystem::RemoveLeftoverRunFolders(const std::string& prefix,
                                                    const std::vector<std::string>& run_files) {
  FolderSweep sweep;
  for (auto it = run_folders.begin(); it != run_folders.end();) {
    const std::string folder = it->first;
    if (folder.rfind(prefix, 0) != 0) {
      ++it;
      continue;
    }
    if (it->second) {
      sweep.left.push_back({folder, "a run that is still going holds it"});
      ++it;
      continue;
    }
    // Nothing is deleted from a folder that holds a file no run makes.
    std::string stranger;
    for (const auto& [entry, contents] : files) {
      if (entry.rfind(folder + "/", 0) != 0) continue;
      const std::string name = entry.substr(folder.size() + 1);
      if (std::find(run_files.begin(), run_files.end(), name) == run_files.end()) stranger = name;
    }
    if (!stranger.empty()) {
      sweep.left.push_back({folder, "it holds " + stranger + ", which no run makes"});
      ++it;
      continue;
    }
    for (const std::string& file : run_files) files.erase(folder + "/" + file);
    sweep.removed.push_back(folder);
    it = run_folders.erase(it);
  }
  return sweep;
}

std::optional<std::string> FakeFileSystem::FindFile(const std::string& name) {
  // Entries may be named with a leading "./", as the temporary files are.
  auto bare = [](const std::string& entry) {
    return entry.rfind("./", 0) == 0 ? entry.substr(2) : entry;
  };
  for (const auto& [entry, contents] : files) {
    if (!directories.count(entry) && bare(entry) == bare(name)) return entry;
  }
  for (const auto& [entry, contents] : files) {
    if (!directories.count(entry) && strcasecmp(bare(entry).c_str(), bare(name).c_str()) == 0) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace kavro
