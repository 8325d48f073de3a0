// The byte layout of the firmware package appended to the program file:
// where the executable image ends, the 48-byte package header and the split
// form of its two sizes.
#ifndef KAVRO_PACKAGE_PACKAGE_FORMAT_H_
#define KAVRO_PACKAGE_PACKAGE_FORMAT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "package/package_info.h"
#include "platform/files/file_system.h"
#include "platform/process/io_failure.h"

namespace kavro {

inline constexpr uint8_t kPackageMarker = 0x01;
/// The largest size a split size field can hold as a packer writes it:
/// 32767 blocks of 16384 bytes and 16383 bytes more.
inline constexpr int64_t kMaxSplitSize = 32767LL * 16384 + 16383;
/// The largest loader that fits the extraction's copy buffer in one block.
inline constexpr int64_t kMaxLoaderSize = kCopyBufferSize;

/// A size field: two big-endian words H and L, the size H * 16384 + L. Every
/// word pair decodes, also one that a packer never writes (L of 16384 or more).
int32_t DecodeSplitSize(const uint8_t bytes[4]);
/// The size field for |size|: H = size / 16384, L = size % 16384. Nothing for a
/// size below 0 or above kMaxSplitSize.
std::optional<std::array<uint8_t, 4>> EncodeSplitSize(int64_t size);

/// The 48 header bytes: |description| padded with NUL bytes to 39, the marker
/// 0x01, then both sizes in split form. Nothing when the description is longer
/// than 39 bytes or a size cannot be encoded.
std::optional<std::array<uint8_t, kPackageHeaderLength>> BuildPackageHeader(
    std::string_view description, int64_t loader_size, int64_t flash_size);

/// The fields of a package header as stored.
struct PackageHeader {
  std::string description;  // all 39 bytes, NUL bytes included
  uint8_t marker = 0;
  int32_t loader_size = 0;
  int32_t flash_size = 0;
};
PackageHeader ParsePackageHeader(const uint8_t bytes[kPackageHeaderLength]);

/// Where the executable image ends by the DOS executable header: BLP, the
/// bytes in the last 512-byte page (offset 2), and PC, the count of pages
/// (offset 4). PC * 512 when BLP is 0, else (PC - 1) * 512 + BLP; negative
/// when PC is 0 and BLP is not.
int64_t DosImageEnd(uint16_t blp, uint16_t pc);

/// The end of the executable image of an open program file, or why it could
/// not be found.
struct ImageEndResult {
  int64_t image_end = 0;
  /// Why it could not be found: the I/O failure (kIoReadPastEnd when the
  /// file ends inside the executable header or one of the ELF tables).
  std::optional<IoFailure> failure;
  /// An ELF file: it has loadable segments, and one that executes has bytes
  /// in the file. A file of debug information only (objcopy
  /// --only-keep-debug) has the segments of its program, without their bytes.
  bool elf_loads = false;
  bool elf_code_in_file = false;
  /// An ELF file that names a dynamic loader (PT_INTERP): it runs only where
  /// its shared libraries are installed.
  bool elf_interpreter = false;
};

/// Finds where the executable image of |file| ends. An ELF file: the largest
/// end of its ELF header, program header table, section header table, every
/// section with contents in the file and every segment's file image (for a
/// file as the linker wrote it, its length); 32- or 64-bit, either byte order.
/// Any other file: DosImageEnd of its header words, the signature not looked
/// at. Reads only inside the file; offsets and counts from the file are never
/// trusted, so the result may lie past the end of the file (the caller then
/// finds no package there) but the arithmetic never overflows. |path| only
/// names the file in the failure text. Leaves the read position anywhere.
ImageEndResult FindImageEnd(File& file, const std::string& path);

/// True when |description| has the form the package format gives it, so that
/// the model and the version cut from it are what the writer meant: a model
/// name that is not blank, " V", one digit, ".", one or more digits and ",",
/// the "." and the "," being the first of their kind.
bool DescriptionHasPackageForm(std::string_view description);

/// Reads up to |size| bytes, going on until the count is reached or the file
/// ends; gives the count read. A failure's |done| is the count read before it.
Result<int64_t> ReadUpTo(File& file, void* buffer, size_t size);

}  // namespace kavro

#endif  // KAVRO_PACKAGE_PACKAGE_FORMAT_H_
