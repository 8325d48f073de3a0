// Builds the one file a user gets: the program with its firmware appended.
#include "package/write/pack.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "package/package_format.h"
#include "package/package_summary.h"
#include "package/srecord_check.h"
#include "platform/files/named_file.h"

namespace kavro {

namespace {

std::string SystemError(const char* call, const std::string& subject, int error) {
  return std::string(call) + "(" + subject + "): " + std::strerror(error);
}

// Streams |path| through |each| in blocks; gives the error text or "".
template <typename Each>
std::string ReadBlocks(File& file, const std::string& path, Each each) {
  std::vector<uint8_t> block(1 << 16);
  for (;;) {
    Result<int64_t> got = file.Read(block.data(), block.size());
    if (!got) return SystemError("read", path, got.failure().error);
    if (*got == 0) return "";
    std::string error = each(block.data(), static_cast<size_t>(*got));
    if (!error.empty()) return error;
  }
}

struct Source {
  std::string path;
  std::unique_ptr<File> file;
  int64_t size = 0;
};

std::string Open(RealFileSystem& files, const std::string& path, Source& source) {
  source.path = path;
  OpenedFile opened = files.OpenRead(path);
  if (!opened) return opened.failure().What();
  source.file = std::move(*opened);
  Result<int64_t> size = source.file->Size();
  if (!size) return SystemError("fstat", path, size.failure().error);
  source.size = *size;
  return "";
}

std::string CheckImage(Source& image, const char* what) {
  SrecordCheck check;
  std::string error = ReadBlocks(*image.file, image.path, [&](const uint8_t* data, size_t n) {
    return check.Feed(data, n) ? std::string() : check.error();
  });
  if (check.error().empty() && !error.empty()) return error;  // the file could not be read
  if (check.Finish()) return "";
  return "the " + std::string(what) + " " + image.path + " is not S-record text: line " +
         std::to_string(check.fault_line()) + ", " + check.error();
}

std::string CheckDescription(const std::string& description) {
  if (description.size() > static_cast<size_t>(kDescriptionLength)) {
    return "the description is " + std::to_string(description.size()) +
           " characters long; it must fit in " + std::to_string(kDescriptionLength);
  }
  for (char c : description) {
    if (c < 0x20 || c > 0x7E) return "the description may hold printable ASCII characters only";
  }
  if (!DescriptionHasPackageForm(description)) {
    return "the description \"" + description +
           "\" cannot be cut into model and version: it needs the model, \" V\", a version "
           "of one digit, a point and digits, and a comma, as in \"KAVRO vimbra 560 Voice "
           "V1.20,\"";
  }
  return "";
}

std::string WriteAll(int fd, const std::string& path, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", path, errno);
    at += n;
    size -= static_cast<size_t>(n);
  }
  return "";
}

// Copies all of |source| to |fd|; its length must still be the one measured.
std::string Copy(Source& source, int fd, const std::string& path) {
  Result<int64_t> at = source.file->Seek(0);
  if (!at) return SystemError("lseek", source.path, at.failure().error);
  int64_t copied = 0;
  std::string error = ReadBlocks(*source.file, source.path, [&](const uint8_t* data, size_t n) {
    copied += static_cast<int64_t>(n);
    return WriteAll(fd, path, data, n);
  });
  if (!error.empty()) return error;
  if (copied != source.size) return source.path + " changed while it was being packed";
  return "";
}

// Where the packed program goes: the folder and the name in it that the
// rename replaces, and what has that name now.
struct OutputPlace {
  int dir_fd = -1;
  std::string name;
  std::string shown;  // the path as the user may recognise it
  bool exists = false;
  struct stat st = {};
  ~OutputPlace() {
    if (dir_fd >= 0) close(dir_fd);
  }
};

// What a name given as the output must be for the packed program to take its
// place: a regular file, a name that is free, or a symbolic link to a regular
// file (whose target is replaced and the link kept) that the kernel's strict
// rule on links would follow. The rename would put a regular file where a
// device node, a FIFO or a socket stood, so those are refused, as is a folder
// or a link that leads to nothing of the sort. Gives the error text, or ""
// with |place| filled in.
std::string ResolveOutput(const std::string& output, OutputPlace& place) {
  NamedPlace named = FindNamedPlace(output, false);
  if (!named.ok()) return "the output " + named.reason;
  const bool link = named.exists && S_ISLNK(named.st.st_mode);
  if (link) {
    close(named.dir_fd);
    named = FindNamedPlace(output, true);
    if (!named.ok()) return "the output " + named.reason + "; give a regular file or a new name";
  }
  place.dir_fd = named.dir_fd;
  place.name = named.name;
  place.shown = link ? named.folder + named.name : output;
  place.exists = named.exists;
  place.st = named.st;
  if (link && !named.exists) {
    return "the output " + output + " is a symbolic link to nothing that exists (" + place.shown +
           "); give a regular file or a new name";
  }
  if (named.kernel_link) {
    return "the output " + output +
           " names an open file of a process, not a place for a file; "
           "give a regular file or a new name";
  }
  if (named.exists && !S_ISREG(named.st.st_mode)) {
    return "the output " + output + " is " + (link ? "a symbolic link to " : "") +
           FileKindText(named.st.st_mode) + (link ? " (" + place.shown + ")" : "") +
           "; give a regular file or a new name";
  }
  return "";
}

// A free name for the temporary file beside the output, made exclusively.
int MakeTemporary(int dir_fd, const std::string& base, std::string& name) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      for (unsigned char& r : random) r = static_cast<unsigned char>(std::rand());
    }
    name = "." + base + ".";
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    int fd = openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string WriteOutput(const std::string& requested, Source& program,
                        const std::array<uint8_t, kPackageHeaderLength>& header, Source& loader,
                        Source& flash) {
  OutputPlace place;
  std::string error = ResolveOutput(requested, place);
  if (!error.empty()) return error;
  const size_t slash = place.shown.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : place.shown.substr(0, slash + 1);
  std::string temp_name;
  int fd = MakeTemporary(place.dir_fd, place.name, temp_name);
  const std::string temp = folder + temp_name;
  if (fd < 0) return SystemError("open", temp, errno);

  error = Copy(program, fd, temp);
  if (error.empty()) error = WriteAll(fd, temp, header.data(), header.size());
  if (error.empty()) error = Copy(loader, fd, temp);
  if (error.empty()) error = Copy(flash, fd, temp);
  if (error.empty()) {
    // A file of the user's own that the program replaces keeps its mode and
    // group; a new one is executable as a linker leaves it: every execute
    // bit the umask allows.
    const bool own = place.exists && place.st.st_uid == geteuid();
    mode_t mask = umask(0);
    umask(mask);
    const mode_t mode = own ? place.st.st_mode & 07777 : 0777 & ~mask;
    if (own && place.st.st_gid != getegid() &&
        fchown(fd, static_cast<uid_t>(-1), place.st.st_gid) != 0) {
      error = SystemError("fchown", temp, errno);
    }
    if (error.empty() && fchmod(fd, mode) != 0) error = SystemError("fchmod", temp, errno);
  }
  if (error.empty() && fsync(fd) != 0) error = SystemError("fsync", temp, errno);
  if (close(fd) != 0 && error.empty()) error = SystemError("close", temp, errno);
  // Asked again just before the rename: something may have taken the name
  // while the copy ran. The rename replaces the name itself and never
  // writes through whatever has it.
  if (error.empty()) {
    struct stat now;
    const bool there = fstatat(place.dir_fd, place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (there != place.exists || (there && !SameFile(now, place.st))) {
      error = requested + " changed while it was being packed";
    }
  }
  if (error.empty()) {
    const unsigned flags = place.exists ? 0 : RENAME_NOREPLACE;
    if (renameat2(place.dir_fd, temp_name.c_str(), place.dir_fd, place.name.c_str(), flags) != 0) {
      error = SystemError("rename", temp + " to " + place.shown, errno);
    }
  }
  if (!error.empty()) unlinkat(place.dir_fd, temp_name.c_str(), 0);
  return error;
}

}  // namespace

// Writing the output over an input would lose that input: the output is
// refused when it is the same file, under any name, as one of them. An
// output that does not exist yet cannot be any of them.
std::string CheckOutputIsNoInput(const PackRequest& request) {
  struct stat output;
  if (stat(request.output.c_str(), &output) != 0) return "";
  const struct {
    const char* what;
    const std::string& path;
  } kInputs[] = {{"PROGRAM", request.program},
                 {"the flash loader", request.loader},
                 {"the flash code", request.flash}};
  for (const auto& input : kInputs) {
    struct stat st;
    if (stat(input.path.c_str(), &st) == 0 && st.st_dev == output.st_dev &&
        st.st_ino == output.st_ino) {
      return "the output " + request.output + " is the same file as " + input.what + " " +
             input.path + "; write the packed program to a file of its own";
    }
  }
  return "";
}

std::string DynamicProgramWarning(const std::string& program) {
  RealFileSystem files;
  Source source;
  if (!Open(files, program, source).empty()) return "";
  if (!FindImageEnd(*source.file, source.path).elf_interpreter) return "";
  return program +
         " is linked dynamically: the packed file runs only where the shared libraries it "
         "was linked against (OpenSSL, c-ares, the C library) are installed. For users of "
         "any distribution pack onto the static carrier, " +
         kInstalledCarrier + " (package kavro-upgrade-maker)";
}

std::string Pack(const PackRequest& request) {
  std::string error = CheckDescription(request.description);
  if (!error.empty()) return error;
  if (!(error = CheckOutputIsNoInput(request)).empty()) return error;

  RealFileSystem files;
  Source program, loader, flash;
  if (!(error = Open(files, request.program, program)).empty()) return error;
  ImageEndResult image = FindImageEnd(*program.file, program.path);
  if (image.failure) return image.failure->What();
  if (image.elf_loads && !image.elf_code_in_file) {
    return program.path +
           " carries no code in the file: its loadable segments that execute have "
           "no bytes there (debug information only, as objcopy --only-keep-debug writes it); "
           "pack the program itself";
  }
  if (image.image_end < program.size) {
    return program.path + " has " + std::to_string(program.size - image.image_end) +
           " bytes behind its executable image (a package packed before?); pack the program "
           "file as the linker wrote it";
  }
  if (image.image_end > program.size) {
    return program.path + " is " + std::to_string(program.size) +
           " bytes long, shorter than its executable header says (" +
           std::to_string(image.image_end) + ")";
  }

  if (!(error = Open(files, request.loader, loader)).empty()) return error;
  if (loader.size > kMaxLoaderSize) {
    return "the flash loader " + loader.path + " is " + std::to_string(loader.size) +
           " bytes long; it must fit in " + std::to_string(kMaxLoaderSize);
  }
  if (!(error = CheckImage(loader, "flash loader")).empty()) return error;

  if (!(error = Open(files, request.flash, flash)).empty()) return error;
  if (flash.size > kMaxSplitSize) {
    return "the flash code " + flash.path + " is " + std::to_string(flash.size) +
           " bytes long; a package holds at most " + std::to_string(kMaxSplitSize);
  }
  if (!(error = CheckImage(flash, "flash code")).empty()) return error;

  // The reader keeps the offsets of both images in 32 bits.
  if (program.size + kPackageHeaderLength + loader.size + flash.size >
      std::numeric_limits<int32_t>::max()) {
    return "the program and its package would be too large for 32-bit file offsets";
  }

  auto header = BuildPackageHeader(request.description, loader.size, flash.size);
  if (!header) return "no package header can hold these sizes";
  return WriteOutput(request.output, program, *header, loader, flash);
}

}  // namespace kavro
