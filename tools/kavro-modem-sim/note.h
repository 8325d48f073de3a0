// The simulated modem's running account of what happens on the line, one
// line per event on standard error.
#ifndef KAVRO_MODEM_SIM_NOTE_H_
#define KAVRO_MODEM_SIM_NOTE_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace modem_sim {

/// |text| with every byte outside printable ASCII written as \xHH, so that
/// what the program sent cannot drive the terminal that shows the account.
inline std::string Visible(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

inline void Note(const std::string& text) {
  std::fprintf(stderr, "kavro-modem-sim: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace modem_sim

#endif  // KAVRO_MODEM_SIM_NOTE_H_
