// The one place that decides what an answer buffer keeps.
#include "modem/response_reader.h"

namespace kavro {

void ResponseReader::Assign(std::string_view text) {
  text_ = std::string(text.substr(0, size_));
  index_ = static_cast<unsigned>(text_.size() + 1 < kMaxResponseIndex ? text_.size() + 1
                                                                      : kMaxResponseIndex);
}

void ResponseReader::Take(uint8_t c) {
  last_char_ = c;
  // Line ends are never kept, so answers on separate lines run together.
  if (c == '\r' || c == '\n') return;
  if (text_.size() < size_) {
    text_ += static_cast<char>(c);
  } else if (when_full_ == WhenFull::kKeepLatest && size_ > 0) {
    text_.erase(0, 1);
    text_ += static_cast<char>(c);
  }
  if (index_ < kMaxResponseIndex) ++index_;
}

}  // namespace kavro
