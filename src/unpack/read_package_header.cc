// Tells the user what this program upgrades before anything else happens.
#include "unpack/read_package_header.h"

#include <cstring>
#include <limits>

#include "package/package_format.h"
#include "package/package_summary.h"
#include "platform/process/process.h"
#include "status/status.h"
#include "unpack/open_package.h"

namespace kavro {

void ReadPackageHeader(FileSystem& files, ExitChain& exits, Upgrade& upgrade) {
  // The file is read through the path the system gives, and named in
  // messages as the user knows it.
  const std::string& file_path = upgrade.PackagePath;
  const std::string path = ProgramFileName(file_path);
  upgrade.Package.PackageDescription.clear();

  OpenPackage(files, exits, upgrade);
  File& program = *upgrade.Verdict->read.file;

  ImageEndResult image = FindImageEnd(program, path);
  if (image.failure) exits.FailIo(*image.failure);

  Result<int64_t> size = program.Size();
  if (!size) exits.FailIo(kIoSeekFailed, "fstat", path, std::strerror(size.failure().error));
  if (image.image_end < 0 || image.image_end > *size) {
    exits.FailIo(kIoReadPastEnd, "read", path,
                 "the program file is " + std::to_string(*size) +
                     " bytes long, shorter than its executable image (" +
                     std::to_string(image.image_end) + " bytes)");
  }
  Result<int64_t> at = program.Seek(image.image_end);
  if (!at) exits.FailIo(kIoSeekFailed, "lseek", path, std::strerror(at.failure().error));

  uint8_t bytes[kPackageHeaderLength];
  Result<int64_t> got = ReadUpTo(program, bytes, sizeof bytes);
  if (!got) exits.FailIo(kIoReadFailed, "read", path, std::strerror(got.failure().error));

  // The description and the marker come first; the marker is judged before
  // a missing size byte is.
  auto ends_inside_header = [&] { exits.FailIo(HeaderCutFailure(path, image.image_end, *got)); };
  if (*got == 0) {
    // A bare program, as a build makes it: the user needs to know how to
    // give it firmware.
    exits.SetClosingReport("kavro-upgrade: " + AddFirmwareHint(path, image.elf_interpreter));
    ends_inside_header();
  }
  if (*got <= kDescriptionLength) ends_inside_header();
  PackageHeader header = ParsePackageHeader(bytes);
  upgrade.Package.PackageDescription = header.description;
  if (header.marker != kPackageMarker) {
    exits.AddReport("kavro-upgrade: the firmware package in " + path +
                    " has a bad marker: the byte at offset " +
                    std::to_string(image.image_end + kDescriptionLength) + " is " +
                    std::to_string(header.marker) + ", not " + std::to_string(kPackageMarker));
    exits.Terminate(kOutcomeFirmwareChecksum);
  }
  if (*got < kPackageHeaderLength) ends_inside_header();

  Result<int64_t> position = program.Position();
  if (!position) {
    exits.FailIo(kIoSeekFailed, "lseek", path, std::strerror(position.failure().error));
  }
  // The offsets are 32-bit; a package beyond 2 GiB cannot be addressed and is
  // taken as one whose sizes disagree with the file.
  const int64_t loader_end = *position + header.loader_size;
  if (loader_end > std::numeric_limits<int32_t>::max()) {
    exits.AddReport("kavro-upgrade: the firmware package header in " + path +
                    " gives the flash loader " + std::to_string(header.loader_size) +
                    " bytes, more than a program file can hold");
    exits.Terminate(kOutcomeFirmwareChecksum);
  }
  upgrade.Package.LoaderSize = header.loader_size;
  upgrade.Package.FlashSize = header.flash_size;
  upgrade.Package.LoaderOffset = static_cast<int32_t>(*position);
  upgrade.Package.LoaderEnd = static_cast<int32_t>(loader_end);
}

}  // namespace kavro
