// The modem's side of an S-record download: it takes the text byte by byte,
// checks every record as its line ends and notices the closing record.
#ifndef KAVRO_MODEM_SIM_SRECORD_IMAGE_H_
#define KAVRO_MODEM_SIM_SRECORD_IMAGE_H_

#include <cstdint>
#include <string>

#include "kavro-firmware-gen/firmware_gen.h"

namespace modem_sim {

/// One S-record text as it arrives. A record's line ends at a CR or an LF
/// (CR LF, CR CR LF, LF or CR alone), or at a Ctrl-Z (the DOS end of file);
/// blank lines and blanks at the end of a line are passed over. A record is
/// good when it is "S" and a type 0 to 9 other than 4, an even number of hex
/// digits in either case, a count that covers exactly the address (2, 3 or 4
/// bytes by type), the data and the checksum, and a checksum that makes the
/// low byte of the sum of count, address, data and checksum 0xFF.
class SrecordImage {
 public:
  enum class Took {
    kMore,          // the byte is the image's; more is to come
    kClosed,        // the byte ended the closing record's line
    kTail,          // a line end, blank or Ctrl-Z after the closing record:
                    // still the image's
    kClosedBefore,  // the image ended before this byte, which is not its own
  };
  /// Takes the next byte. The image is complete once a closing record (S7,
  /// S8 or S9, good or bad) has ended its line; only line ends, blanks and a
  /// Ctrl-Z still belong to it after that.
  Took Take(uint8_t byte);

  uint64_t bytes() const { return bytes_; }
  uint64_t records() const { return records_; }
  uint64_t bad_records() const { return bad_records_; }
  bool started() const { return bytes_ > 0; }
  bool closed() const { return closed_; }
  /// What was wrong with the last bad record, with its number; empty
  /// while every record was good.
  const std::string& last_fault() const { return last_fault_; }
  /// The version the code carries among its data (kVersionMark, the version,
  /// a NUL), in the order the good data records came; empty while none has
  /// come whole.
  const std::string& carried_version() const { return carried_version_; }

 private:
  // Checks the finished line; true when it was a closing record.
  bool EndLine();
  // Looks for the version text in the next data byte.
  void ScanData(uint8_t byte);

  std::string line_;
  bool overlong_ = false;
  uint64_t bytes_ = 0;
  uint64_t line_number_ = 0;
  uint64_t records_ = 0;
  uint64_t bad_records_ = 0;
  bool closed_ = false;
  std::string last_fault_;
  size_t mark_matched_ = 0;  // bytes of the mark seen so far
  bool in_version_ = false;  // the mark came: the version follows
  std::string version_;      // of the version text under way
  std::string carried_version_;
};

}  // namespace modem_sim

#endif  // KAVRO_MODEM_SIM_SRECORD_IMAGE_H_
