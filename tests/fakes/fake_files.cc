/*
 * Implements a file system over maps keyed by path, giving errno-style failures where a test asks
 * for them or the state calls for them. Open files and folder handles hold a reference to the file
 * system and look their entry up by path at each call, so changes a test makes to the maps show
 * through handles already open. The file system must therefore outlive its handles. Folder handles
 * build a full path and pass creating, opening and removing on to the file system, so the same
 * faults and checks apply either way.
 */
#include "fakes/fake_files.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavro {

namespace {

// An open file is only a name, a position and an open flag; the bytes stay in the file system's
// map. Two handles on one name share contents but not position. The open_files count rises on
// construction and falls once, in Close or in the destructor, whichever comes first.
class FakeFile : public File {
 public:
  FakeFile(FakeFileSystem& fs, std::string name, bool writable)
      : fs_(fs), name_(std::move(name)), writable_(writable) {
    ++fs_.open_files;
  }
  ~FakeFile() override {
    if (open_) --fs_.open_files;
  }

  Result<int64_t> Read(void* buffer, size_t size) override {
    if (!open_) return FileCallFailed("read", EBADF);
    if (int e = faults().read_error) return FileCallFailed("read", e);
    const std::string& data = fs_.files[name_];
    size_t n = 0;
    // At or past the end nothing is copied and the call succeeds with 0 bytes, which is how a
    // reader sees the end of the file.
    if (position_ < static_cast<int64_t>(data.size())) {
      n = std::min(size, data.size() - static_cast<size_t>(position_));
      std::memcpy(buffer, data.data() + position_, n);
    }
    position_ += static_cast<int64_t>(n);
    fs_.bytes_read += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
  }

  Result<void> Write(const void* data, size_t size) override {
    if (!open_ || !writable_) return FileCallFailed("write", EBADF);
    FakeFileFaults& f = faults();
    if (f.write_error) return FileCallFailed("write", f.write_error);
    size_t n = size;
    // With space 3, a 5-byte write stores 3 bytes, moves the position by 3, leaves space 0 and
    // fails with ENOSPC, passing on the 3. The next write fails before storing anything.
    if (f.space >= 0) {
      if (f.space == 0) return FileCallFailed("write", ENOSPC);
      n = std::min<size_t>(size, static_cast<size_t>(f.space));
      f.space -= static_cast<int64_t>(n);
    }
    std::string& contents = fs_.files[name_];
    size_t stored = n;
    if (f.kept >= 0) {
      // With kept 4, a 6-byte write at position 0 stores 4 bytes yet moves the position to 6 and
      // reports success. At position 6 the room is clamped to 0, so later bytes vanish too and
      // only Size or a read shows the loss.
      const auto room = static_cast<size_t>(std::max<int64_t>(0, f.kept - position_));
      stored = std::min(n, room);
    }
    if (stored > 0) {
      // Growing first fills any gap left by a seek past the end with zero bytes, and lets replace
      // overwrite in place without changing the length.
      if (contents.size() < static_cast<size_t>(position_) + stored) {
        contents.resize(position_ + stored);
      }
      contents.replace(static_cast<size_t>(position_), stored, static_cast<const char*>(data),
                       stored);
    }
    position_ += static_cast<int64_t>(n);
    if (n < size) return FileCallFailed("write", ENOSPC, static_cast<int64_t>(n));
    return {};
  }

  Result<int64_t> Seek(int64_t offset) override {
    if (!open_) return FileCallFailed("lseek", EBADF);
    if (int e = faults().seek_error) return FileCallFailed("lseek", e);
    if (offset < 0) return FileCallFailed("lseek", EINVAL);
    position_ = offset;
    return offset;
  }

  Result<int64_t> Position() override {
    if (!open_) return FileCallFailed("lseek", EBADF);
    if (int e = faults().seek_error) return FileCallFailed("lseek", e);
    return position_;
  }

  Result<int64_t> Size() override {
    if (!open_) return FileCallFailed("fstat", EBADF);
    if (int e = faults().seek_error) return FileCallFailed("fstat", e);
    return static_cast<int64_t>(fs_.files[name_].size());
  }

  Result<void> Close() override {
    if (!open_) return FileCallFailed("close", EBADF);
    open_ = false;
    --fs_.open_files;
    return {};
  }

 private:
  // Returned by reference so that Write can use up the space; what is left carries over to later
  // handles on the same name. A name with no entry gets a default one, which injects nothing.
  FakeFileFaults& faults() { return fs_.faults[name_]; }
  FakeFileSystem& fs_;
  std::string name_;
  bool writable_;
  bool open_ = true;
  int64_t position_ = 0;
};

}  // namespace

OpenedFile FakeFileSystem::OpenRead(const std::string& path) {
  if (int e = faults[path].open_error) return OpenFailed(path, e);
  if (directories.count(path)) return OpenFailed(path, EISDIR);
  if (!files.count(path)) return OpenFailed(path, ENOENT);
  return std::unique_ptr<File>(std::make_unique<FakeFile>(*this, path, false));
}

OpenedFile FakeFileSystem::CreateNew(const std::string& path) {
  if (int e = faults[path].create_error) return OpenFailed(path, e);
  // Creation is exclusive: an existing file is refused, not truncated.
  if (files.count(path) || directories.count(path) || folders.count(path))
    return OpenFailed(path, EEXIST);
  size_t slash = path.rfind('/');
  // "./x" has the parent "." and passes, as does a bare "x"; "./a/x" needs "./a" in the folders
  // map.
  if (slash != std::string::npos && path.substr(0, slash) != "." &&
      !folders.count(path.substr(0, slash))) {
    return OpenFailed(path, ENOENT);
  }
  files[path].clear();
  return std::unique_ptr<File>(std::make_unique<FakeFile>(*this, path, true));
}

int FakeFileSystem::Remove(const std::string& path) {
  if (int e = faults[path].remove_error) return e;
  return files.erase(path) ? 0 : ENOENT;
}

namespace {

// The folder's entries, by the name in it; "." holds every entry of one
// path element, "./a/b" as much as "a/b".
std::vector<std::string> EntriesOf(const FakeFileSystem& fs, const std::string& folder) {
  std::vector<std::string> names;
  auto add = [&](const std::string& path) {
    std::string rest;
    if (folder == "." || folder == "./") {
      // For ".", both "./x" and "x" give "x", while "./a/x" leaves "a/x" and is dropped below
      // because of its slash.
      rest = path.rfind("./", 0) == 0 ? path.substr(2) : path;
    } else if (path.rfind(folder + "/", 0) == 0) {
      rest = path.substr(folder.size() + 1);
    } else {
      return;
    }
    if (!rest.empty() && rest.find('/') == std::string::npos) names.push_back(rest);
  };
  for (const auto& [path, contents] : fs.files) add(path);
  for (const auto& [path, state] : fs.folders) add(path);
  return names;
}

class FakeFolderHandle : public Folder {
 public:
  FakeFolderHandle(FakeFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~FakeFolderHandle() override {
    // Only the handle that took the lock releases it. The count check keeps the lookup from
    // bringing a removed folder back into the map.
    if (locked_ && fs_.folders.count(path_)) fs_.folders[path_].locked = false;
  }

  const std::string& path() const override { return path_; }
  // A repeated call on the holding handle succeeds. The lock lives in the folder's shared state,
  // so a second handle, or a test that set the flag, causes EWOULDBLOCK. For "." or a folder that
  // is gone, 0 is returned with nothing locked.
  int TryLock() override {
    if (locked_) return 0;
    if (!Exists()) return 0;
    if (IsDot()) return 0;
    FakeFolder& state = fs_.folders[path_];
    if (state.locked) return EWOULDBLOCK;
    state.locked = locked_ = true;
    return 0;
  }
  Result<EntryInfo> Info() override {
    if (IsDot()) return EntryInfo{true, false, fs_.user, 0755};
    if (!Exists()) return Failure::OfCall("fstat", path_, ENOENT);
    const FakeFolder& state = fs_.folders[path_];
    return EntryInfo{true, false, state.uid, state.mode};
  }
  bool StillNamed() override { return Exists(); }
  Result<std::vector<std::string>> List() override {
    if (!Exists()) return Failure::OfCall("openat", path_, ENOENT);
    return EntriesOf(fs_, path_);
  }
  Result<EntryInfo> InfoOf(const std::string& name) override {
    const std::string path = Inside(name);
    if (fs_.folders.count(path)) return EntryInfo{true, false, fs_.folders[path].uid, 0700};
    if (!fs_.files.count(path)) return Failure::OfCall("fstatat", path, ENOENT);
    const auto linked = fs_.links.find(path);
    return EntryInfo{false, true, fs_.user, 0600, linked == fs_.links.end() ? 1 : linked->second};
  }
  OpenedFile CreateNew(const std::string& name) override { return fs_.CreateNew(Inside(name)); }
  OpenedFile OpenRead(const std::string& name) override { return fs_.OpenRead(Inside(name)); }
  int Remove(const std::string& name) override { return fs_.Remove(Inside(name)); }

 private:
  bool IsDot() const { return path_ == "." || path_ == "./"; }
  bool Exists() const { return IsDot() || fs_.folders.count(path_) != 0; }
  std::string Inside(const std::string& name) const {
    // Both spellings of the current folder become "./name", the form in which the temporary files
    // are keyed.
    return (IsDot() ? std::string(".") : path_) + "/" + name;
  }

  FakeFileSystem& fs_;
  std::string path_;
  bool locked_ = false;
};

}  // namespace

Result<std::string> FakeFileSystem::MakeUniqueFolder(const std::string& prefix) {
  if (make_folder_error != 0)
    return Failure::OfCall("mkdtemp", prefix + "XXXXXX", make_folder_error);
  // The fixed suffix makes the path predictable for tests, so a second call with the same prefix
  // collides and gives EEXIST until the folder is removed.
  std::string path = prefix + "AbC123";
  if (folders.count(path) || files.count(path)) {
    return Failure::OfCall("mkdtemp", prefix + "XXXXXX", EEXIST);
  }
  folders[path] = FakeFolder{false, user, 0700};
  return path;
}

Result<std::unique_ptr<Folder>> FakeFileSystem::OpenFolder(const std::string& path) {
  if (path != "." && path != "./" && !folders.count(path)) {
    return Failure::OfCall("open", path, files.count(path) ? ENOTDIR : ENOENT);
  }
  return std::unique_ptr<Folder>(std::make_unique<FakeFolderHandle>(*this, path));
}

int FakeFileSystem::RemoveFolder(const std::string& path) {
  if (!folders.count(path)) return ENOENT;
  // Files and folders directly inside both count, so they have to be removed first.
  if (!EntriesOf(*this, path).empty()) return ENOTEMPTY;
  folders.erase(path);
  return 0;
}

std::optional<std::string> FakeFileSystem::FindFile(const std::string& name) {
  // Entries may be named with a leading "./", as the temporary files are.
  auto bare = [](const std::string& entry) {
    return entry.rfind("./", 0) == 0 ? entry.substr(2) : entry;
  };
  // Exact names get a pass of their own: with "A.BIN" and "a.bin" stored, the map yields "A.BIN"
  // first, and a single pass ignoring case would return it for "a.bin". The entry is returned as
  // stored, including a leading "./", so it can be opened directly.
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
