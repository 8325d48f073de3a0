// What a Motorola S-record is allowed to be: the record types and the
// address each carries, and the bounds of a record's length. The package's
// check and the simulated modem read S-records each in their own way, as a
// check of one against the other needs; both take their bounds from here.
#ifndef KAVRO_PACKAGE_SRECORD_FORMAT_H_
#define KAVRO_PACKAGE_SRECORD_FORMAT_H_

#include <cstddef>

namespace kavro::srecord {

/// The count is one byte: the address, data and checksum bytes after it.
inline constexpr unsigned kLargestCount = 255;
/// "S", the type, the count's two hex digits and the counted bytes in hex.
inline constexpr size_t kLongestRecord = 4 + 2 * size_t{kLargestCount};
/// The DOS end of file (Ctrl-Z), which stored firmware texts may end with.
inline constexpr char kEndOfFile = '\x1a';

/// The bytes of address that a record of |type| ('0' to '9') carries; 0 for
/// a type that does not exist (S4, or no digit).
constexpr int AddressBytes(char type) {
  switch (type) {
    case '0':
    case '1':
    case '5':
    case '9':
      return 2;
    case '2':
    case '6':
    case '8':
      return 3;
    case '3':
    case '7':
      return 4;
    default:
      return 0;
  }
}

/// True for the types that close the text with a start address (S7, S8, S9).
constexpr bool IsClosing(char type) { return type == '7' || type == '8' || type == '9'; }

/// True for the types that carry data (S1, S2, S3).
constexpr bool IsData(char type) { return type == '1' || type == '2' || type == '3'; }

}  // namespace kavro::srecord

#endif  // KAVRO_PACKAGE_SRECORD_FORMAT_H_
