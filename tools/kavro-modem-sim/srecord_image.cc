// Checks the downloaded S-records as the modem would, so that a damaged
// transfer is caught.
#include "srecord_image.h"

#include <string_view>

namespace modem_sim {
namespace {

// The longest record: "S", type, 255 bytes in hex.
constexpr size_t kLongestLine = 2 + 2 * 255;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Address bytes of each record type; 0 for a type that does not exist.
int AddressBytes(char type) {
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

// Empty when |line| is a good record, otherwise what is wrong with it.
std::string RecordFault(std::string_view line) {
  if (line.size() < 2 || line[0] != 'S') return "not an S-record";
  int address_bytes = AddressBytes(line[1]);
  if (address_bytes == 0) return "unknown record type S" + std::string(1, line[1]);
  std::string_view hex = line.substr(2);
  if (hex.size() % 2 != 0) return "odd number of hex digits";
  unsigned sum = 0;
  size_t count = hex.size() / 2;
  for (size_t i = 0; i < count; ++i) {
    int high = HexValue(hex[2 * i]);
    int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return "not a hex digit";
    sum += static_cast<unsigned>(high * 16 + low);
  }
  if (count < 1) return "no count";
  unsigned stated = static_cast<unsigned>(HexValue(hex[0]) * 16 + HexValue(hex[1]));
  if (stated != count - 1) return "count does not match the record's length";
  if (stated < static_cast<unsigned>(address_bytes) + 1) return "count too small for the address";
  if ((sum & 0xFF) != 0xFF) return "checksum does not match";
  return {};
}

}  // namespace

SrecordImage::Took SrecordImage::Take(uint8_t byte) {
  const bool line_end = byte == '\r' || byte == '\n' || byte == 0x1A;
  const bool blank = byte == ' ' || byte == '\t';
  if (closed_) {
    if (!line_end && !blank) return Took::kClosedBefore;
    ++bytes_;
    return Took::kTail;
  }
  ++bytes_;
  if (line_end) return EndLine() ? Took::kClosed : Took::kMore;
  if (line_.size() < kLongestLine) {
    line_.push_back(static_cast<char>(byte));
  } else {
    overlong_ = true;
  }
  return Took::kMore;
}

bool SrecordImage::EndLine() {
  // Blanks at the end of a line are no part of the record.
  while (!line_.empty() && (line_.back() == ' ' || line_.back() == '\t')) line_.pop_back();
  if (line_.empty() && !overlong_) return false;
  ++line_number_;
  ++records_;
  std::string fault = overlong_ ? "longer than any record" : RecordFault(line_);
  bool closing = line_.size() >= 2 && line_[0] == 'S' &&
                 (line_[1] == '7' || line_[1] == '8' || line_[1] == '9');
  if (!fault.empty()) {
    ++bad_records_;
    last_fault_ = "record " + std::to_string(line_number_) + ": " + fault;
  }
  line_.clear();
  overlong_ = false;
  if (closing) closed_ = true;
  return closing;
}

}  // namespace modem_sim
