/*
 * Turns text into printable ASCII byte by byte, so no control sequence survives.
 */
#include "platform/console/console.h"

namespace kavro {

std::string VisibleText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += c;
    } else if (byte < 0x20) {
      shown += '^';
      // Adding 0x40 gives caret notation: Esc, 0x1B, becomes 0x5B and shows as ^[.
      shown += static_cast<char>(byte + 0x40);
    } else if (byte == 0x7F) {
      shown += "^?";
    } else {
      shown += '?';
    }
  }
  return shown;
}

}  // namespace kavro
