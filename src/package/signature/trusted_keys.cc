// A key that another user could have put in a folder, or changed, trusts
// nothing: every folder on the way to a key and the key file itself must be
// root's or the caller's and closed to other writers.
#include "package/signature/trusted_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/text.h"

namespace kavro {

namespace {

constexpr size_t kMaxKeyFileSize = 4096;

std::string Shown(const std::string& path) { return VisibleText(path); }

// Why |st| (of |path|) may be changed by someone other than root and the
// caller, or "". A sticky folder above the one read is allowed its writers:
// they cannot rename or remove what is not theirs.
std::string OpenToOthers(const std::string& path, const struct stat& st, uid_t caller, bool above) {
  if (st.st_uid != 0 && st.st_uid != caller) {
    return Shown(path) + " belongs to user " + std::to_string(st.st_uid) +
           ", neither root nor the user running this program";
  }
  if (S_ISLNK(st.st_mode)) return "";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(above && (st.st_mode & S_ISVTX) != 0)) {
    return Shown(path) + " may be written by " +
           ((st.st_mode & S_IWOTH) != 0 ? "every user" : "its group");
  }
  return "";
}

// Checks every folder from "/" down to |path| (and |path| itself, as the
// folder read) by the names given; "" when all are closed to others.
std::string ChainOpenToOthers(const std::string& path, uid_t caller) {
  if (path.empty() || path[0] != '/') return Shown(path) + " is not an absolute path";
  std::string prefix;
  size_t at = 0;
  std::vector<std::string> chain = {"/"};
  while (at < path.size()) {
    size_t next = path.find('/', at + 1);
    std::string part = path.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (part != "/") {
      prefix += part;
      chain.push_back(prefix);
    }
    if (next == std::string::npos) break;
    at = next;
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    struct stat st;
    if (lstat(chain[i].c_str(), &st) != 0)
      return "lstat(" + Shown(chain[i]) + "): " + ErrorText(errno);
    std::string why = OpenToOthers(chain[i], st, caller, i + 1 < chain.size());
    if (!why.empty()) return why;
  }
  return "";
}

// Why the folder at |path| is not to be read, or "" (|missing| set when it
// does not exist).
std::string FolderNotTrusted(const std::string& path, uid_t caller, bool& missing) {
  missing = false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      missing = true;
      return "";
    }
    return "lstat(" + Shown(path) + "): " + ErrorText(errno);
  }
  // The names as given, and where their links lead: a writer anywhere on
  // either way could swap the folder.
  std::string why = ChainOpenToOthers(path, caller);
  if (!why.empty()) return why;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    return "realpath(" + Shown(path) + "): " + ErrorText(errno);
  }
  if (path != resolved) {
    why = ChainOpenToOthers(resolved, caller);
    if (!why.empty()) return why;
  }
  if (stat(resolved, &st) != 0) return "stat(" + Shown(path) + "): " + ErrorText(errno);
  if (!S_ISDIR(st.st_mode)) return Shown(path) + " is not a folder";
  return "";
}

// Opens |name| in the folder |dir| for reading without following a link or
// waiting on a FIFO; gives its text, or why it is not to be read.
std::string ReadTrustedFile(int dir, const std::string& path, const std::string& name, uid_t caller,
                            std::string& text) {
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return Shown(path) + " is a symbolic link";
    return "open(" + Shown(path) + "): " + ErrorText(errno);
  }
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = "fstat(" + Shown(path) + "): " + ErrorText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = Shown(path) + " is not a regular file";
  } else if (std::string open = OpenToOthers(path, st, caller, false); !open.empty()) {
    why = open;
  } else if (static_cast<size_t>(st.st_size) > kMaxKeyFileSize) {
    why = Shown(path) + " is longer than " + std::to_string(kMaxKeyFileSize) + " bytes";
  } else {
    text.assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = "read(" + Shown(path) + "): " + ErrorText(errno);
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    text.resize(done);
  }
  close(fd);
  return why;
}

// The names in the folder open as |dir|, sorted; hidden names left out
// unless |hidden|.
std::vector<std::string> Names(int dir, bool hidden = false) {
  std::vector<std::string> names;
  int copy = dup(dir);
  if (copy < 0) return names;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    close(copy);
    return names;
  }
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (hidden || name[0] != '.') names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// Opens a folder that FolderNotTrusted passed; -1 with |why| set otherwise.
int OpenFolder(const std::string& path, std::string& why) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) why = "open(" + Shown(path) + "): " + ErrorText(errno);
  return fd;
}

// Adds |key| unless a key of the same id and bytes is there already (one
// key installed in both folders); a key of that id with other bytes makes
// the settings ambiguous, and neither is trusted.
void AddKey(const TrustedKey& key, TrustStore& store) {
  for (const TrustedKey& known : store.keys) {
    if (known.key.id != key.key.id) continue;
    if (known.key.key == key.key.key) return;
    store.invalid.push_back("the keys " + Shown(known.file) + " and " + Shown(key.file) +
                            " have the one id " + KeyIdText(key.key.id) +
                            " but differ, so neither can be told from the other");
    return;
  }
  store.keys.push_back(key);
}

// |text| with every byte but printable ASCII as \xNN: a policy line that
// looks right on the screen (a byte order mark before it, a no-break space)
// shows why it is not.
std::string EveryByteShown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
    }
  }
  return out;
}

// True when |name| is a key id as a revocation names it: its 16 hex
// digits, leading zeros included, in either case, and nothing else.
bool IsRevocationName(const std::string& name) {
  return name.size() == 16 && name.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

void ReadKeys(const std::string& folder, uid_t caller, TrustStore& store) {
  if (folder.empty()) return;
  bool missing = false;
  std::string why = FolderNotTrusted(folder, caller, missing);
  if (missing) return;
  int dir = why.empty() ? OpenFolder(folder, why) : -1;
  if (!why.empty()) {
    store.notes.push_back("the keys in " + Shown(folder) + " are not trusted: " + why);
    return;
  }
  for (const std::string& name : Names(dir)) {
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".pub") != 0) continue;
    const std::string path = folder + "/" + name;
    std::string text;
    why = ReadTrustedFile(dir, path, name, caller, text);
    if (why.empty()) {
      Result<PublicKey> key = ParsePublicKey(text);
      if (key) {
        AddKey({*key, path}, store);
        continue;
      }
      why = Shown(path) + " is no minisign public key: " + key.failure().reason;
    }
    store.notes.push_back("the key " + Shown(path) + " is not trusted: " + why);
  }
  close(dir);
}

void ReadRevoked(const std::string& folder, uid_t caller, TrustStore& store) {
  if (folder.empty()) return;
  bool missing = false;
  std::string why = FolderNotTrusted(folder, caller, missing);
  if (missing) return;
  int dir = why.empty() ? OpenFolder(folder, why) : -1;
  if (!why.empty()) {
    store.revocations_unknown = why;
    store.notes.push_back("the revoked keys in " + Shown(folder) +
                          " cannot be trusted, so no key is: " + why);
    return;
  }
  // Every name counts, hidden ones too: a revocation written another way
  // (0x..., a suffix, an editor's copy) must stop runs rather than be
  // passed over while the key it meant stays trusted.
  for (const std::string& name : Names(dir, true)) {
    if (IsRevocationName(name)) {
      store.revoked.push_back(KeyIdText(*ParseKeyIdText(name)));
      continue;
    }
    const bool short_id =
        name.size() < 16 && name.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
    store.invalid.push_back(
        "the revoked key file " + Shown(folder + "/" + name) +
        " is not named by a key id: the name must be the id's 16 hexadecimal digits and nothing "
        "else" +
        (short_id ? " (leading zeros included: " + std::string(16 - name.size(), '0') +
                        VisibleText(name) + ")"
                  : ""));
  }
  close(dir);
}

void ReadPolicy(const std::string& path, uid_t caller, TrustStore& store) {
  if (path.empty()) return;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  bool missing = false;
  std::string why = FolderNotTrusted(folder, caller, missing);
  if (missing) return;
  std::string text;
  int dir = why.empty() ? OpenFolder(folder, why) : -1;
  if (why.empty()) {
    const std::string name = path.substr(slash + 1);
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      close(dir);
      return;
    }
    why = ReadTrustedFile(dir, path, name, caller, text);
    close(dir);
  }
  if (!why.empty()) {
    store.require_signature = true;
    store.notes.push_back("the policy " + Shown(path) +
                          " cannot be trusted, so signatures are required: " + why);
    return;
  }
  size_t line_number = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() + 1 : end + 1;
    ++line_number;
    line = line.substr(0, line.find('#'));
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (line == "require-signature") {
      store.require_signature = true;
    } else {
      // A setting misspelt may be the one that was meant to hold: the run
      // stops rather than guess.
      store.invalid.push_back("the policy " + Shown(path) + ", line " +
                              std::to_string(line_number) + ": \"" + EveryByteShown(line) +
                              "\" is no setting (the one setting is \"require-signature\")");
    }
  }
}

}  // namespace

TrustFolders MachineTrustFolders(const std::string& root) {
  return {root + "/usr/share/kavro-upgrade/keys", root + "/etc/kavro-upgrade/keys.d",
          root + "/etc/kavro-upgrade/revoked.d", root + "/etc/kavro-upgrade/policy"};
}

TrustStore LoadTrustStore(const TrustFolders& folders, uid_t caller, bool read_keys) {
  TrustStore store;
  if (read_keys) {
    ReadKeys(folders.shipped_keys, caller, store);
    ReadKeys(folders.admin_keys, caller, store);
    ReadRevoked(folders.revoked, caller, store);
  }
  ReadPolicy(folders.policy, caller, store);
  if (!store.invalid.empty()) store.keys.clear();
  return store;
}

std::string FormatTrustStore(const TrustFolders& folders, const TrustStore& store) {
  std::string out;
  auto line = [&out](const char* label, const std::string& text) {
    std::string padded = label;
    if (padded.size() < 16) padded.resize(16, ' ');
    out += padded + text + "\n";
  };
  auto place = [](const std::string& path) { return path.empty() ? "none" : Shown(path); };
  for (const auto& [label, folder] : {std::pair{"Shipped keys:", &folders.shipped_keys},
                                      std::pair{"Admin keys:", &folders.admin_keys}}) {
    line(label, place(*folder));
    for (const TrustedKey& key : store.keys) {
      if (!folder->empty() && key.file.rfind(*folder + "/", 0) == 0) {
        line("", KeyIdText(key.key.id) + "  " + Shown(key.file));
      }
    }
  }
  line("Revoked:", place(folders.revoked));
  for (const std::string& id : store.revoked) line("", id);
  line("Policy:", place(folders.policy) + (store.require_signature ? ": signatures required"
                                                                   : ": signatures not required"));
  for (const std::string& note : store.notes) line("Note:", VisibleText(note));
  for (const std::string& refusal : store.invalid) line("Refused:", VisibleText(refusal));
  if (!store.invalid.empty()) {
    line("Verdict:", "invalid: every run stops with status 112 until these are mended");
  } else if (!store.revocations_unknown.empty()) {
    line("Verdict:", "no key is trusted while the revoked keys cannot be");
  } else {
    line("Verdict:", std::to_string(store.keys.size()) + " trusted key" +
                         (store.keys.size() == 1 ? "" : "s") + ", " +
                         std::to_string(store.revoked.size()) + " revoked");
  }
  return out;
}

KeyChoice FindTrustedKey(const TrustStore& store, const KeyId& id) {
  const std::string text = KeyIdText(id);
  if (!store.invalid.empty()) {
    return {nullptr,
            "no key is trusted while the trust settings cannot be read: " + store.invalid.front()};
  }
  if (!store.revocations_unknown.empty()) {
    return {nullptr,
            "no key is trusted while the revoked keys cannot be: " + store.revocations_unknown};
  }
  if (std::find(store.revoked.begin(), store.revoked.end(), text) != store.revoked.end()) {
    return {nullptr, "the key is revoked"};
  }
  for (const TrustedKey& key : store.keys) {
    if (key.key.id == id) return {&key, ""};
  }
  return {nullptr, "no trusted key has this id"};
}

}  // namespace kavro
