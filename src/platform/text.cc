// The text helpers every layer needs, kept below all of them.
#include "platform/text.h"

#include <cstring>

namespace kavro {

// Searches, cuts and makes texts printable; a found offset is raised by one, leaving 0 for "not
// found", and TextCopy undoes that shift.
size_t TextPos(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  size_t at = text.find(pattern);
  return at == std::string_view::npos ? 0 : at + 1;
}

std::string TextCopy(std::string_view text, long start, long count) {
  if (start < 1) start = 1;
  if (count <= 0) return {};
  size_t from = static_cast<size_t>(start - 1);
  // Without this, substr would throw for an offset beyond the size.
  if (from >= text.size()) return {};
  return std::string(text.substr(from, static_cast<size_t>(count)));
}

std::string VisibleText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    // Where char is signed, 0xE9 would compare as negative and pass for a control character.
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += c;
    } else if (byte < 0x20) {
      shown += '^';
      shown += static_cast<char>(byte + 0x40);
    } else if (byte == 0x7F) {
      shown += "^?";
    } else {
      shown += '?';
    }
  }
  return shown;
}

// The returned string is a copy, so a later strerror call cannot change it.
std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace kavro
