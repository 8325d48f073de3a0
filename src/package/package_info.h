// What the package header tells the rest of the upgrade.
#ifndef KAVRO_PACKAGE_PACKAGE_INFO_H_
#define KAVRO_PACKAGE_PACKAGE_INFO_H_

#include <cstdint>
#include <string>

namespace kavro {

inline constexpr int kDescriptionLength = 39;
inline constexpr int kPackageHeaderLength = 48;
inline constexpr int32_t kCopyBufferSize = 10000;

// The temporary files live in a folder that the run makes for itself in the
// current directory, named kRunFolderPrefix and six random characters: the
// extraction makes it and writes them, the download sends them, the exit
// routine removes them and the folder.
inline constexpr const char* kRunFolderPrefix = "./kavro-upgrade.";
inline constexpr const char* kLoaderTempName = "tmp.001";
inline constexpr const char* kFlashTempName = "tmp.002";

/// Filled once from the program file's package header.
struct PackageInfo {
  /// The 39 description bytes as stored, NUL bytes included.
  std::string PackageDescription;
  int32_t LoaderOffset = 0;  // file offset of the loader's first byte
  int32_t LoaderEnd = 0;     // LoaderOffset + LoaderSize: where the flash code begins
  int32_t LoaderSize = 0;
  int32_t FlashSize = 0;
};

}  // namespace kavro

#endif  // KAVRO_PACKAGE_PACKAGE_INFO_H_
