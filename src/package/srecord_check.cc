// Catches damaged firmware before any of it reaches the modem.
#include "package/srecord_check.h"

#include "package/srecord_format.h"

namespace kavro {

namespace {

using srecord::AddressBytes;
using srecord::kEndOfFile;
using srecord::kLongestRecord;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool SrecordCheck::Feed(const uint8_t* data, size_t size) {
  if (!error_.empty()) return false;
  for (size_t i = 0; i < size; ++i, ++offset_) {
    const char c = static_cast<char>(data[i]);
    // CRs before anything but a line feed each ended a line; CR LF and
    // CR CR LF end one.
    if (c != '\r' && c != '\n') {
      line_number_ += pending_cr_;
      pending_cr_ = 0;
    }
    if (end_of_file_) return Fault("a byte after the end-of-file mark (Ctrl-Z)");
    if (c == kEndOfFile) {
      // The DOS end of file also ends a last line that had no line end.
      if (!EndLine()) return false;
      end_of_file_ = true;
    } else if (c == '\r' || c == '\n') {
      // Any run of line ends: CR LF, CR CR LF, LF or CR alone, blank lines.
      if (!EndLine()) return false;
      if (c == '\r') {
        ++pending_cr_;
      } else {
        ++line_number_;
        pending_cr_ = 0;
      }
    } else if (c == ' ' || c == '\t') {
      // At the end of a line, or a line of blanks alone.
      if (!blanks_) blank_at_ = offset_;
      blanks_ = true;
    } else {
      if (blanks_) {
        if (!line_.empty()) return RecordFault("a blank inside the record");
        offset_ = blank_at_;
        return Fault("a blank before a record");
      }
      if (line_.empty()) {
        line_start_ = offset_;
        record_line_ = line_number_;
      }
      if (line_.size() >= kLongestRecord) return RecordFault("a line too long for a record");
      line_.push_back(c);
    }
  }
  return true;
}

bool SrecordCheck::Finish() {
  if (!error_.empty()) return false;
  if (!line_.empty()) return RecordFault("the last line has no line end");
  if (!closed_) return Fault("no closing S7, S8 or S9 record at the end");
  return true;
}

bool SrecordCheck::Fault(const std::string& what) {
  fault_line_ = line_number_ + pending_cr_;
  error_ = "at byte " + std::to_string(offset_) + ": " + what;
  return false;
}

bool SrecordCheck::RecordFault(const std::string& what) {
  fault_line_ = record_line_;
  error_ = "record " + std::to_string(records_ + 1) + ", at byte " + std::to_string(line_start_) +
           ": " + what;
  return false;
}

bool SrecordCheck::EndLine() {
  blanks_ = false;
  if (line_.empty()) return true;  // a blank line
  bool good = CheckLine();
  line_.clear();
  return good;
}

bool SrecordCheck::CheckLine() {
  if (closed_) return RecordFault("a line after the closing record");
  if (line_.size() < 4 || line_[0] != 'S') return RecordFault("not an S-record");
  const char type = line_[1];
  const int address_bytes = AddressBytes(type);
  if (address_bytes == 0) return RecordFault(std::string("no record type S") + type);
  if (type == '0' && records_ != 0) return RecordFault("a header record after the first record");
  if ((line_.size() - 2) % 2 != 0) return RecordFault("an odd count of hex digits");

  unsigned sum = 0;
  size_t bytes = (line_.size() - 2) / 2;
  unsigned last = 0;
  for (size_t i = 0; i < bytes; ++i) {
    int high = HexValue(line_[2 + 2 * i]);
    int low = HexValue(line_[3 + 2 * i]);
    if (high < 0 || low < 0) return RecordFault("a character that is no hex digit");
    last = static_cast<unsigned>(high * 16 + low);
    if (i + 1 < bytes) sum += last;
  }
  const unsigned count = static_cast<unsigned>(HexValue(line_[2]) * 16 + HexValue(line_[3]));
  if (count != bytes - 1) return RecordFault("the count does not match the length of the record");
  if (count < static_cast<unsigned>(address_bytes) + 1) {
    return RecordFault("the count leaves no room for the address and the checksum");
  }
  if (last != (~sum & 0xFFu)) return RecordFault("a wrong checksum");

  ++records_;
  if (srecord::IsClosing(type)) closed_ = true;
  return true;
}

}  // namespace kavro
