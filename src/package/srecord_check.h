// A streaming check of Motorola S-record text.
#ifndef KAVRO_PACKAGE_SRECORD_CHECK_H_
#define KAVRO_PACKAGE_SRECORD_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavro {

/// Checks S-record text fed in pieces of any size, never holding more than one
/// line. It takes the text as stored firmware files have it: lines ended by
/// CR LF, CR CR LF, LF or CR alone, blank lines, blanks at the end of a line,
/// hex digits in either case, and a Ctrl-Z (the DOS end of file) as the last
/// byte. Every record must be well formed: S0 to S9 but S4, a count that
/// covers the address and the checksum, a correct checksum, an S0 header only
/// as the first record; a closing S7, S8 or S9 record must be the last one,
/// and the last line must be ended (by a line end or the Ctrl-Z).
class SrecordCheck {
 public:
  /// Checks the next |size| bytes. False from the first fault on.
  bool Feed(const uint8_t* data, size_t size);
  /// Call after the last byte: true when the whole text was good and closed.
  bool Finish();
  /// What was wrong and where: the record's number and the offset of its
  /// first byte in the text ("record 3, at byte 52: a wrong checksum"), or
  /// the offset alone; empty while all is well.
  const std::string& error() const { return error_; }
  /// Records checked so far.
  uint64_t records() const { return records_; }
  /// After a fault: the line (from 1) of the bad record, or of the byte the
  /// fault names. A line ends at LF, CR LF or CR CR LF, or at a CR alone.
  uint64_t fault_line() const { return fault_line_; }

 private:
  bool Fault(const std::string& what);
  bool RecordFault(const std::string& what);
  bool EndLine();
  bool CheckLine();

  std::string line_;
  std::string error_;
  uint64_t offset_ = 0;      // bytes taken so far
  uint64_t line_start_ = 0;  // offset of the current line's first byte
  uint64_t blank_at_ = 0;    // offset of the first of the blanks seen last
  uint64_t records_ = 0;
  uint64_t line_number_ = 1;  // the line of the byte being taken
  uint64_t pending_cr_ = 0;   // CRs not yet known to end a line of their own
  uint64_t record_line_ = 1;  // the line of the current record
  uint64_t fault_line_ = 0;
  bool blanks_ = false;       // blanks after the current line's text
  bool end_of_file_ = false;  // the Ctrl-Z has come
  bool closed_ = false;
};

}  // namespace kavro

#endif  // KAVRO_PACKAGE_SRECORD_CHECK_H_
