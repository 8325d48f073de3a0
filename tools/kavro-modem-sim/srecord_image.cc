// Checks the downloaded S-records as the modem would, so that a damaged
// transfer is caught.
#include "srecord_image.h"

#include <string_view>

#include "package/srecord_format.h"

namespace modem_sim {
namespace {

using kavro::srecord::AddressBytes;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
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
  const bool line_end = byte == '\r' || byte == '\n' || byte == kavro::srecord::kEndOfFile;
  const bool blank = byte == ' ' || byte == '\t';
  if (closed_) {
    if (!line_end && !blank) return Took::kClosedBefore;
    ++bytes_;
    return Took::kTail;
  }
  ++bytes_;
  if (line_end) return EndLine() ? Took::kClosed : Took::kMore;
  if (line_.size() < kavro::srecord::kLongestRecord) {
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
  bool closing = line_.size() >= 2 && line_[0] == 'S' && kavro::srecord::IsClosing(line_[1]);
  if (!fault.empty()) {
    ++bad_records_;
    last_fault_ = "record " + std::to_string(line_number_) + ": " + fault;
  } else if (kavro::srecord::IsData(line_[1])) {
    // The data bytes lie between the count and address and the checksum.
    const size_t first = 2 + 2 * (1 + static_cast<size_t>(AddressBytes(line_[1])));
    for (size_t at = first; at + 2 < line_.size(); at += 2) {
      ScanData(static_cast<uint8_t>(HexValue(line_[at]) * 16 + HexValue(line_[at + 1])));
    }
  }
  line_.clear();
  overlong_ = false;
  if (closing) closed_ = true;
  return closing;
}

void SrecordImage::ScanData(uint8_t byte) {
  namespace fw = kavro::firmware;
  if (in_version_) {
    if (byte == 0) {
      carried_version_ = version_;
      in_version_ = false;
    } else if (byte < 0x20 || byte > 0x7E || version_.size() == fw::kLongestVersion) {
      in_version_ = false;  // no version text after all
    } else {
      version_.push_back(static_cast<char>(byte));
      return;
    }
  }
  // The mark has no byte that begins it again inside, so a mismatch starts over.
  const char c = static_cast<char>(byte);
  mark_matched_ = c == fw::kVersionMark[mark_matched_] ? mark_matched_ + 1
                  : c == fw::kVersionMark[0]           ? 1
                                                       : 0;
  if (mark_matched_ == fw::kVersionMark.size()) {
    mark_matched_ = 0;
    in_version_ = true;
    version_.clear();
  }
}

}  // namespace modem_sim
