// Builds the one file a user gets: the program with its firmware appended.
#include "package/write/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "package/package_format.h"
#include "package/srecord_check.h"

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
    IoResult got = file.Read(block.data(), block.size());
    if (!got.ok()) return SystemError("read", path, got.error);
    if (got.value == 0) return "";
    std::string error = each(block.data(), static_cast<size_t>(got.value));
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
  OpenResult opened = files.OpenRead(path);
  if (!opened.file) return SystemError("open", path, opened.error);
  source.file = std::move(opened.file);
  IoResult size = source.file->Size();
  if (!size.ok()) return SystemError("fstat", path, size.error);
  source.size = size.value;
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
  IoResult at = source.file->Seek(0);
  if (!at.ok()) return SystemError("lseek", source.path, at.error);
  int64_t copied = 0;
  std::string error = ReadBlocks(*source.file, source.path, [&](const uint8_t* data, size_t n) {
    copied += static_cast<int64_t>(n);
    return WriteAll(fd, path, data, n);
  });
  if (!error.empty()) return error;
  if (copied != source.size) return source.path + " changed while it was being packed";
  return "";
}

const char* KindOf(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

// What a name given as the output must be for the packed program to take its
// place: a regular file, a name that is free, or a symbolic link to a regular
// file (whose target is replaced and the link kept). The rename would put a
// regular file where a device node, a FIFO or a socket stood, so those are
// refused, as is a folder or a link that leads to nothing of the sort.
// Gives the error text, or "" with |target| set to the path to replace.
std::string ResolveOutput(const std::string& output, std::string& target) {
  struct stat named;
  if (lstat(output.c_str(), &named) != 0) {
    if (errno != ENOENT) return SystemError("lstat", output, errno);
    target = output;
    return "";
  }
  if (S_ISLNK(named.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(output.c_str(), resolved) == nullptr) {
      return "the output " + output + " is a symbolic link to nothing that exists (" +
             std::strerror(errno) + "); give a regular file or a new name";
    }
    struct stat st;
    if (stat(resolved, &st) != 0) return SystemError("stat", resolved, errno);
    if (!S_ISREG(st.st_mode)) {
      return "the output " + output + " is a symbolic link to " + KindOf(st.st_mode) + " (" +
             resolved + "); give a regular file or a new name";
    }
    target = resolved;
    return "";
  }
  if (!S_ISREG(named.st_mode)) {
    return "the output " + output + " is " + KindOf(named.st_mode) +
           "; give a regular file or a new name";
  }
  target = output;
  return "";
}

std::string WriteOutput(const std::string& requested, Source& program,
                        const std::array<uint8_t, kPackageHeaderLength>& header, Source& loader,
                        Source& flash) {
  std::string output;
  std::string error = ResolveOutput(requested, output);
  if (!error.empty()) return error;
  size_t slash = output.rfind('/');
  std::string folder = slash == std::string::npos ? "" : output.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? output : output.substr(slash + 1);
  std::string temp = folder + "." + base + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("mkstemp", temp, errno);
  temp = name.data();

  error = Copy(program, fd, temp);
  if (error.empty()) error = WriteAll(fd, temp, header.data(), header.size());
  if (error.empty()) error = Copy(loader, fd, temp);
  if (error.empty()) error = Copy(flash, fd, temp);
  if (error.empty()) {
    // Executable as a linker leaves it: every execute bit the umask allows.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0777 & ~mask) != 0) error = SystemError("fchmod", temp, errno);
  }
  if (error.empty() && fsync(fd) != 0) error = SystemError("fsync", temp, errno);
  if (close(fd) != 0 && error.empty()) error = SystemError("close", temp, errno);
  // Asked again just before the rename: something may have taken the name
  // while the copy ran.
  std::string again;
  if (error.empty()) {
    error = ResolveOutput(requested, again);
    if (error.empty() && again != output) error = requested + " changed while it was being packed";
  }
  if (error.empty() && rename(temp.c_str(), output.c_str()) != 0) {
    error = SystemError("rename", temp + " to " + output, errno);
  }
  if (!error.empty()) unlink(temp.c_str());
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

std::string Pack(const PackRequest& request) {
  std::string error = CheckDescription(request.description);
  if (!error.empty()) return error;
  if (!(error = CheckOutputIsNoInput(request)).empty()) return error;

  RealFileSystem files;
  Source program, loader, flash;
  if (!(error = Open(files, request.program, program)).empty()) return error;
  ImageEndResult image = FindImageEnd(*program.file, program.path);
  if (image.failure != 0) return image.what;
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
