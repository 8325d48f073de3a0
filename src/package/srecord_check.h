// A streaming check of Motorola S-record text.
#ifndef KAVRO_PACKAGE_SRECORD_CHECK_H_
#define KAVRO_PACKAGE_SRECORD_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavro {

/// Checks S-record text fed in pieces of any size, never holding more than one
/// line: every line a well-formed record (S0 to S9 but S4, a count that covers
/// the address and the checksum, hex digits in upper case, a correct checksum,
/// an S0 header only as the first record),
/// every line ended by CR LF or CR CR LF, and a closing S7, S8 or S9 record as
/// the last record.
class SrecordCheck {
 public:
  /// Checks the next |size| bytes. False from the first fault on.
  bool Feed(const uint8_t* data, size_t size);
  /// Call after the last byte: true when the whole text was good and closed.
  bool Finish();
  /// What was wrong, with its line number; empty while all is well.
  const std::string& error() const { return error_; }
  /// Records checked so far.
  uint64_t records() const { return records_; }

 private:
  bool Fault(const std::string& what);
  bool CheckLine();

  std::string line_;
  std::string error_;
  uint64_t line_number_ = 1;
  uint64_t records_ = 0;
  int pending_cr_ = 0;
  bool closed_ = false;
};

}  // namespace kavro

#endif  // KAVRO_PACKAGE_SRECORD_CHECK_H_
