// Test firmware: S-record images in the shape of the modem's delivered
// firmware, and program files with a package appended. Everything is
// reproducible from a seed; the data bytes are not real modem code.
#ifndef KAVRO_FIRMWARE_GEN_FIRMWARE_GEN_H_
#define KAVRO_FIRMWARE_GEN_FIRMWARE_GEN_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kavro::firmware {

inline constexpr std::string_view kClosingRecord = "S70500000000FA";
inline constexpr std::string_view kLoaderLineEnd = "\r\r\n";
inline constexpr std::string_view kFlashLineEnd = "\r\n";
inline constexpr uint32_t kLoaderAddress = 0x9000;

inline constexpr int64_t kDeliveredLoaderSize = 9344;
inline constexpr int64_t kDeliveredFlashSize = 390870;
/// The smallest image FlashOfSize can make: one data record of one byte and
/// the closing record.
inline constexpr int64_t kSmallestFlashOfSize = 34;
inline constexpr const char* kDeliveredDescription = "KAVRO vimbra 560 Voice V1.20,";

/// The modem's flash code carries its version as text among its data: the
/// mark, the version and a NUL byte, at the start of the code (address 0).
/// The restarted modem names that version in its answer to "ATI3". An
/// image made without a version carries no such text.
inline constexpr std::string_view kVersionMark = "KAVRO firmware V";
/// The longest version a flash code carries.
inline constexpr size_t kLongestVersion = 16;
/// The data bytes that carry |version|: the mark, the version, a NUL.
std::string VersionData(std::string_view version);

/// One S3 record (4-byte address) with its checksum, without a line end.
std::string S3Record(uint32_t address, const uint8_t* data, size_t size);

/// The loader in the delivered shape: 192 lines ended CR CR LF, 191 S3 records
/// at 0x9000..0x9BDF (3 data bytes, 189 of 16, then 13), then the closing S7;
/// 9344 bytes.
std::string DeliveredLoader(uint64_t seed = 1);

/// The flash code in the delivered shape: 8165 lines ended CR LF, 8164 S3
/// records and the closing S7; 130115 data bytes at 0..0x1FFA3, 8117 records
/// of 16 bytes, 37 ascending runs out of address order, the first record a
/// single 0x00 at address 0 that the second covers again; 390870 bytes.
/// With a |version|, the first block's data begin with VersionData.
std::string DeliveredFlash(uint64_t seed = 1, std::string_view version = {});

/// A loader of |records| S3 records of 16 bytes from 0x9000 and the closing S7,
/// lines ended CR CR LF.
std::string SmallLoader(int records, uint64_t seed = 1);
/// Flash code of |records| S3 records of 16 bytes from 0 and the closing S7,
/// lines ended CR LF; with a |version|, their data begin with VersionData
/// (std::invalid_argument when the records cannot hold it).
std::string SmallFlash(int records, uint64_t seed = 1, std::string_view version = {});

/// Receives the text piece by piece; false stops the generation.
using Sink = std::function<bool(std::string_view)>;

/// Flash code of exactly |size| bytes (kSmallestFlashOfSize or more): S3
/// records of up to 16 bytes from address 0, the closing S7, lines ended
/// CR LF. Every S-record line with a two-byte line end has an even length, so
/// an odd size gets its first line ended CR CR LF. Streams line by line and
/// never holds the image; false when the size is too small (also for the
/// data of a |version|) or the sink stopped.
bool StreamFlashOfSize(int64_t size, uint64_t seed, const Sink& sink,
                       std::string_view version = {});
/// The same, in memory (for sizes a test can hold).
std::string FlashOfSize(int64_t size, uint64_t seed = 1, std::string_view version = {});

/// Writes FlashOfSize to |path| without holding it; a failure names the
/// call and the reason when the file cannot be written, or says why no image
/// can have that size.
kavro::Result<void> WriteFlashOfSize(const std::string& path, int64_t size, uint64_t seed,
                                     std::string_view version = {});

/// A stand-in for the DOS program file: the signature "MZ", BLP at offset 2
/// and PC at offset 4, zero bytes up to where those words say the image ends.
std::string DosProgram(uint16_t blp = 80, uint16_t pc = 90);

/// |program| with the package appended: the 48-byte header (|description|
/// padded with NUL bytes, marker 1, both sizes split), |loader|, |flash|.
std::string AppendPackage(std::string program, std::string_view description,
                          std::string_view loader, std::string_view flash);

}  // namespace kavro::firmware

#endif  // KAVRO_FIRMWARE_GEN_FIRMWARE_GEN_H_
